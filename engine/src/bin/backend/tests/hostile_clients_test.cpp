// Hostile clients against the real engine and the stand-in in front of it:
// bodies sent without credentials, floods of idle connections at the
// open-file limit, and a phone holding many event streams.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "bin/backend/backend.hpp"
#include "bin/backend/companion/companion_listener.hpp"
#include "bin/backend/companion/companion_routes.hpp"
#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;
using namespace backend_standin;
using namespace std::chrono_literals;

// The stand-in with its phone listener and the engine relaying to it,
// optionally each under an open-file limit ("soft:hard", set by prlimit
// before they start).
class HostileClients : public ::testing::Test {
protected:
    void start(const std::string& nofile = {}) {
        testing_support::write_text(home.tmp.path() / "sound.json", kNoCards);
        const std::string run = std::to_string(++runs);  // each start its own error files
        auto program = [&](const std::string& bin, std::vector<std::string> args) {
            if (nofile.empty()) return std::pair{bin, args};
            args.insert(args.begin(), {"--nofile=" + nofile, bin});
            return std::pair{std::string("/usr/bin/prlimit"), args};
        };
        auto vars = home.vars();
        for (std::string v : {"CORVANE_UI_PORT=0", "CORVANE_COMPANION_LISTEN=127.0.0.1:0"}) vars.push_back(v);
        vars.push_back("CORVANE_ROOT=" + home.root.string());
        auto [backend_bin, backend_args] = program(CORVANE_BACKEND_BIN, {});
        backend = std::make_unique<net_testing::Child>(backend_bin, backend_args, vars, home.tmp.path() / ("standin-err-" + run + ".txt"));
        studio_port = backend->port_after("[backend] listening on port ").value_or(0);
        phone_port = backend->port_after("[backend] companion listening on 127.0.0.1:").value_or(0);
        ASSERT_NE(studio_port, 0) << backend->err();
        ASSERT_NE(phone_port, 0) << backend->err();
        vars = home.vars();
        vars.push_back("CORVANE_ENGINE_PORT=0");
        vars.push_back("CORVANE_SIDECAR_URL=http://127.0.0.1:" + std::to_string(studio_port) + "/");
        auto [engine_bin, engine_args] = program(CORVANE_ENGINE_BIN, {"--engine"});
        engine = std::make_unique<net_testing::Child>(engine_bin, engine_args, vars, home.tmp.path() / ("engine-err-" + run + ".txt"));
        engine_port = engine->port_after("[engine] control API listening on port ").value_or(0);
        ASSERT_NE(engine_port, 0) << engine->err();
        auto found = json::parse(testing_support::read_all(home.discovery));
        ASSERT_TRUE(found && found->get("token"));
        token = found->get("token")->as_string();

        authority = "127.0.0.1:" + std::to_string(phone_port);
        auto record = json::parse(testing_support::read_all(home.discovery.parent_path() / "companion.json"));
        ASSERT_TRUE(record && record->get("code")) << backend->err();
        ASSERT_NO_FATAL_FAILURE(pairing = pair(record->get("code")->as_string()));
    }

    // The phone trades the studio's code for its own secret.
    std::string pair(const std::string& code) {
        const std::string body = R"({"code":")" + code + R"("})";
        net_testing::Client c(phone_port);
        c.send(phone_head("POST", "/api/companion/pair", false) + "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
        auto paired = c.reply(false, 3s);
        EXPECT_TRUE(paired && paired->status == 200) << backend->err();
        auto device = json::parse(paired ? paired->body : std::string());
        EXPECT_TRUE(device && device->get("device")) << (paired ? paired->body : "no answer");
        return device && device->get("device") ? device->get("device")->as_string() : std::string();
    }
    // A second phone, paired with a new code from the studio.
    std::string pair_another() {
        net_testing::Client c(studio_port);
        c.send(studio_head("POST", "/api/companion/pairing") + "Content-Length: 0\r\n\r\n");
        auto r = c.reply(false, 3s);
        auto v = json::parse(r ? r->body : std::string());
        EXPECT_TRUE(v && v->get("url")) << (r ? r->body : "no answer");
        if (!v || !v->get("url")) return {};
        const std::string url = v->get("url")->as_string();
        return pair(url.substr(url.find("#pair=") + 6));
    }
    void create_demo() {
        const std::string body =
            R"({"song":"Demo","edit":{"family":"song","op":"create","name":"Demo","bpm":120,"sample_rate":48000}})";
        net_testing::Client c(engine_port);
        c.send(studio_head("POST", "/api/session/edit") + "Content-Length: " + std::to_string(body.size()) +
               "\r\n\r\n" + body);
        auto r = c.reply();
        ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    }

    std::string studio_head(std::string_view method, std::string_view target) const {
        return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
               std::string(kBrowser) + cookie(token);
    }
    std::string phone_head(std::string_view method, std::string_view target, bool paired = true) const {
        return phone_head(method, target, paired ? pairing : std::string());
    }
    std::string phone_head(std::string_view method, std::string_view target, const std::string& secret) const {
        return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " + authority + "\r\n" +
               std::string(kBrowser) + "Origin: http://" + authority + "\r\n" +
               (secret.empty() ? std::string() : "X-Corvane-Key: " + secret + "\r\n");
    }
    std::string socket_head(const std::string& secret) const {
        return phone_head("GET", kCompanionSocketPath, secret) +
               "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    }
    // Threads of the process now.
    static int threads(pid_t pid) {
        const std::string status = testing_support::read_all("/proc/" + std::to_string(pid) + "/status");
        const auto at = status.find("Threads:");
        return at == std::string::npos ? -1 : std::stoi(status.substr(at + 8));
    }
    // The answer to a whole request, waited for at most `wait`.
    static std::optional<net_testing::Reply> ask(std::uint16_t port, const std::string& head,
                                                 std::chrono::milliseconds wait = 3s) {
        net_testing::Client c(port);
        c.send(head + "\r\n");
        return c.reply(false, wait);
    }
    // Each server answers a request that carries its credentials.
    void expect_reachable(std::string_view when) {
        auto status = ask(engine_port, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Engine-Token: " + token + "\r\n");
        EXPECT_TRUE(status && status->status == 200) << "engine " << when;
        auto prefs = ask(studio_port, studio_head("GET", "/api/preferences"));
        EXPECT_TRUE(prefs && prefs->status == 200) << "studio port " << when;
        auto page = ask(phone_port, phone_head("GET", "/api/preferences"));
        EXPECT_TRUE(page && page->status == 200) << "phone port " << when;
    }
    // Opens `count` streams one after the other, each once the one before
    // has its status line; how many were answered 503. The others stay open.
    static int busy(std::vector<std::unique_ptr<net_testing::Client>>& streams, int count, std::uint16_t port,
                    const std::string& head) {
        int refused = 0;
        for (int i = 0; i < count; ++i) {
            streams.push_back(std::make_unique<net_testing::Client>(port));
            streams.back()->send(head + "\r\n");
            if (!streams.back()->wait_for("\r\n", 3s)) continue;
            refused += streams.back()->pending().starts_with("HTTP/1.1 503") ? 1 : 0;
        }
        return refused;
    }
    // Soft open-file limit of the process.
    static long soft_nofile(pid_t pid) {
        const std::string limits = testing_support::read_all("/proc/" + std::to_string(pid) + "/limits");
        const auto at = limits.find("Max open files");
        if (at == std::string::npos) return -1;
        return std::stol(limits.substr(at + 14));
    }

    Home home;
    std::unique_ptr<net_testing::Child> engine, backend;
    std::uint16_t engine_port = 0, studio_port = 0, phone_port = 0;
    std::string token, pairing, authority;
    int runs = 0;
};

TEST_F(HostileClients, ABodyWithoutCredentialsIsAnsweredBeforeItIsSent) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string big = "Content-Type: application/json\r\nContent-Length: 8000000\r\n";
    struct Case {
        std::string what;
        std::uint16_t port;
        std::string head;
    } cases[] = {
        {"engine, browser path", engine_port,
         "POST /api/session/edit HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kBrowser) + big},
        {"engine, token path", engine_port, "POST /transport/play HTTP/1.1\r\nHost: 127.0.0.1\r\n" + big},
        {"engine, wrong token", engine_port,
         "POST /transport/play HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Engine-Token: " + std::string(32, '0') + "\r\n" + big},
        {"studio port", studio_port,
         "POST /api/session/edit HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kBrowser) + big},
        {"phone port, unpaired", phone_port, phone_head("POST", "/api/session/edit", false) + big},
    };
    for (const auto& c : cases) {
        // Many at once, none of them sending a byte of its body.
        std::vector<std::unique_ptr<net_testing::Client>> clients;
        for (int i = 0; i < 24; ++i) {
            clients.push_back(std::make_unique<net_testing::Client>(c.port));
            clients.back()->send(c.head + "\r\n");
        }
        int refused = 0;
        for (auto& client : clients) {
            auto r = client->reply(false, 3s);
            refused += r && r->status == 401 ? 1 : 0;
        }
        EXPECT_EQ(refused, 24) << c.what;
    }
    expect_reachable("after the bodies");
}

TEST_F(HostileClients, OneAddressKeepsOnlyItsShareOfThePhonesListener) {
    ASSERT_NO_FATAL_FAILURE(start());
    constexpr std::size_t kIdle = kCompanionConnectionsPerPeer + 8;
    std::vector<std::unique_ptr<net_testing::Client>> idle;
    for (std::size_t i = 0; i < kIdle; ++i) {
        idle.push_back(std::make_unique<net_testing::Client>(phone_port));
        if (i == 0) idle.back()->send("GET /api/pref");  // a head that never ends
    }
    // The ones that waited longest for a head made room for the newer.
    for (std::size_t i = 0; i < kIdle - kCompanionConnectionsPerPeer; ++i)
        EXPECT_TRUE(idle[i]->closed_within(2s)) << i;
    auto page = ask(phone_port, phone_head("GET", "/api/preferences"));
    EXPECT_TRUE(page && page->status == 200);
}

TEST_F(HostileClients, AnIdleFloodAtTheOpenFileLimitLeavesTheServersReachable) {
    // A soft limit below the hard one is raised at start.
    ASSERT_NO_FATAL_FAILURE(start("1024:4096"));
    EXPECT_EQ(soft_nofile(engine->pid()), 4096);
    EXPECT_EQ(soft_nofile(backend->pid()), 4096);
    engine.reset();
    backend.reset();

    // At a hard limit of 1024, 1100 idle connections on each listener in turn.
    ASSERT_NO_FATAL_FAILURE(start("1024:1024"));
    for (std::uint16_t port : {engine_port, studio_port, phone_port}) {
        std::vector<std::unique_ptr<net_testing::Client>> idle;
        for (int i = 0; i < 1100; ++i) idle.push_back(std::make_unique<net_testing::Client>(port));
        expect_reachable("during a flood of port " + std::to_string(port));
    }
}

TEST_F(HostileClients, APhonesStreamsLeaveTheStudiosStreamsAndRelaysAnswering) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string create_body =
        R"({"song":"Demo","edit":{"family":"song","op":"create","name":"Demo","bpm":120,"sample_rate":48000}})";
    {
        net_testing::Client c(engine_port);
        c.send(studio_head("POST", "/api/session/edit") + "Content-Length: " + std::to_string(create_body.size()) +
               "\r\n\r\n" + create_body);
        auto r = c.reply();
        ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    }

    // 66 streams held open by one paired phone.
    std::vector<std::unique_ptr<net_testing::Client>> phone;
    EXPECT_EQ(busy(phone, 66, phone_port, phone_head("GET", "/api/events")), 66 - kPhoneStreams);

    // The studio page's own session stream and a relayed call still answer.
    net_testing::Client session(engine_port);
    session.send(studio_head("GET", "/api/session/Demo/events") + "\r\n");
    EXPECT_TRUE(session.wait_for("HTTP/1.1 200", 3s)) << session.pending();
    auto relayed = ask(engine_port, studio_head("GET", "/api/preferences"));
    EXPECT_TRUE(relayed && relayed->status == 200) << (relayed ? relayed->body : "no answer");

    // Meter streams on the studio port have their cap as well.
    std::vector<std::unique_ptr<net_testing::Client>> meters;
    EXPECT_EQ(busy(meters, kStudioStreams + 8, studio_port, studio_head("GET", "/api/session/Demo/inserts/events")), 8);
}

TEST_F(HostileClients, APhonesNoteSocketsAreCappedAndLeaveTheStudioAnswering) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(create_demo());
    const int before = threads(backend->pid());

    // One paired phone asks for six times its share of sockets: the extra ones are
    // refused before the upgrade, and no thread is left behind for them.
    constexpr int kAsked = 6 * kSocketsPerPhone;
    std::vector<std::unique_ptr<net_testing::Client>> sockets;
    EXPECT_EQ(busy(sockets, kAsked, phone_port, socket_head(pairing)), kAsked - kSocketsPerPhone);
    int opened = 0;
    for (auto& s : sockets) opened += s->pending().starts_with("HTTP/1.1 101") ? 1 : 0;
    EXPECT_EQ(opened, kSocketsPerPhone);
    EXPECT_LE(threads(backend->pid()), before + kSocketsPerPhone + 4);

    // Another phone still has its own share.
    const std::string other = pair_another();
    ASSERT_FALSE(other.empty());
    std::vector<std::unique_ptr<net_testing::Client>> others;
    EXPECT_EQ(busy(others, 1, phone_port, socket_head(other)), 0);
    EXPECT_TRUE(others.back()->pending().starts_with("HTTP/1.1 101")) << others.back()->pending();

    // The studio's session stream and a relayed call answer.
    net_testing::Client session(engine_port);
    session.send(studio_head("GET", "/api/session/Demo/events") + "\r\n");
    EXPECT_TRUE(session.wait_for("HTTP/1.1 200", 3s)) << session.pending();
    auto relayed = ask(engine_port, studio_head("GET", "/api/preferences"));
    EXPECT_TRUE(relayed && relayed->status == 200) << (relayed ? relayed->body : "no answer");
    expect_reachable("with the sockets open");

    // A socket the phone closes gives its place back.
    sockets.clear();
    bool again = false;
    for (int i = 0; i < 20 && !again; ++i) {
        std::vector<std::unique_ptr<net_testing::Client>> retry;
        again = busy(retry, 1, phone_port, socket_head(pairing)) == 0 && retry.back()->pending().starts_with("HTTP/1.1 101");
        if (!again) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(again);
}

}  // namespace
