#pragma once
// The stand-in as a process for the tests: its environment under a temp
// folder, a published engine record (fake or from a real engine), and
// requests with or without the browser key; the real engine and the stand-in
// in front of it as one fixture.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bin/backend/backend.hpp"
#include "entrypoints/control/access.hpp"
#include "entrypoints/control/tests/net_support.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace standin_test {

namespace fs = std::filesystem;

inline std::string request(std::string_view method, std::string_view target, std::string_view body = {},
                           std::string_view extra = {}) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// A temp home: settings, data folder (discovery file, trace.log), studio root.
struct Home {
    testing_support::TempDir tmp{"corvane-standin"};
    fs::path root = tmp.path() / "root";
    fs::path local = tmp.path() / "local";
    fs::path discovery = tmp.path() / "run" / "engine.json";
    fs::path settings = tmp.path() / "config" / "settings.json";

    Home() {
        fs::create_directories(root);
        fs::create_directories(discovery.parent_path());
    }
    std::vector<std::string> vars() const {
        return {"HOME=" + tmp.path().string(), "LOCALAPPDATA=" + local.string(),
                "CORVANE_APP_SETTINGS=" + settings.string(), "CORVANE_ENGINE_DISCOVERY=" + discovery.string(),
                "CORVANE_ENGINE_ROOT=" + root.string(), "CORVANE_VIRTUAL_SOUND=" + (tmp.path() / "sound.json").string()};
    }
};

class Standin {
public:
    Standin(const Home& home, std::vector<std::string> extra = {}) {
        auto v = home.vars();
        v.push_back("CORVANE_UI_PORT=0");
        v.push_back("CORVANE_ROOT=" + home.root.string());
        for (auto& e : extra) v.push_back(std::move(e));
        child = std::make_unique<net_testing::Child>(CORVANE_BACKEND_BIN, std::vector<std::string>{}, v,
                                                     home.tmp.path() / "standin-err.txt");
        if (auto p = child->port_after("[backend] listening on port ")) port = *p;
    }
    net_testing::Reply ask(const std::string& text) {
        auto r = net_testing::exchange(port, text);
        EXPECT_TRUE(r) << text;
        return r.value_or(net_testing::Reply{});
    }
    std::string err() const { return child->err(); }

    std::unique_ptr<net_testing::Child> child;
    std::uint16_t port = 0;
};

// Virtual sound without any card.
inline constexpr std::string_view kNoCards = R"({"wasapi": []})";

// One stereo loopback card whose input hears the output `frames` later.
inline std::string loopback_card(int frames) {
    return R"({"wasapi":[{"name":"Loopback","id":"loopback","output":{"channels":2},"input":{"channels":2},"loopback_frames":)" +
           std::to_string(frames) + R"(}],"default_output":"loopback","default_input":"loopback"})";
}

// The real engine on a free port, publishing into the home's discovery file.
class Engine {
public:
    // program: the engine's executable, the build's unless given.
    explicit Engine(const Home& home, std::vector<std::string> extra = {}, std::string_view sound = kNoCards,
                    const std::string& program = CORVANE_ENGINE_BIN) {
        testing_support::write_text(home.tmp.path() / "sound.json", sound);
        auto v = home.vars();
        v.push_back("CORVANE_ENGINE_PORT=0");
        for (auto& e : extra) v.push_back(std::move(e));
        static int started = 0;  // each its own error file
        child = std::make_unique<net_testing::Child>(program, std::vector<std::string>{"--engine"}, v,
                                                     home.tmp.path() / ("engine-err-" + std::to_string(++started) + ".txt"));
        if (auto p = child->port_after("[engine] control API listening on port ")) port = *p;
        if (auto found = json::parse(testing_support::read_all(home.discovery)); found && found->get("token"))
            token = found->get("token")->as_string();
    }
    std::string key() const { return auth::browser_key(token); }

    std::unique_ptr<net_testing::Child> child;
    std::uint16_t port = 0;
    std::string token;
};

// engine.json naming a process that is not an engine, with a known token.
inline std::string publish_fake(const Home& home, std::uint16_t port = 9) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    testing_support::write_text(home.discovery, R"({"port":)" + std::to_string(port) + R"(,"token":")" + token +
                                                    R"(","pid":)" + std::to_string(::getpid()) + "}");
    return token;
}

// The header line a studio page sends its key in (once a cookie, hence the name).
inline std::string cookie(const std::string& token) {
    return "X-Corvane-Key: " + auth::browser_key(token) + "\r\n";
}

// A browser's request: it names itself.
inline constexpr std::string_view kBrowser = "User-Agent: Mozilla/5.0\r\n";

// Replaces the (empty) track list of a song folder's session.json with a JSON array.
inline void set_tracks(const fs::path& studio, std::string_view tracks) {
    auto doc = json::parse(testing_support::read_all(studio / "session.json"));
    ASSERT_TRUE(doc && doc->get("tracks") && doc->get("tracks")->is_array());
    ASSERT_TRUE(doc->get("tracks")->as_array().empty());
    auto list = json::parse(tracks);
    ASSERT_TRUE(list && list->is_array()) << tracks;
    doc->as_object().set("tracks", std::move(*list));
    testing_support::write_text(studio / "session.json", json::to_compact(*doc));
}

// The real engine and the stand-in in front of it, asked as the studio page.
// A fixture's own SetUp calls start() under ASSERT_NO_FATAL_FAILURE.
class WithEngine : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    // The engine on the given virtual sound, then the stand-in with extra variables.
    void start(std::vector<std::string> standin_extra = {}, std::string_view sound = kNoCards) {
        engine = std::make_unique<Engine>(home, std::vector<std::string>{}, sound);
        ASSERT_NE(engine->port, 0) << engine->child->err();
        s = std::make_unique<Standin>(home, std::move(standin_extra));
        ASSERT_NE(s->port, 0) << s->err();
    }
    net_testing::Reply ask(std::string_view method, std::string_view target, std::string_view body = {}) {
        return s->ask(request(method, target, body, std::string(kBrowser) + cookie(engine->token)));
    }
    // Requests each answered with its status and keyed error code.
    struct Refused {
        std::string method, target, body;
        std::uint16_t status;
        std::string code;
    };
    void expect_refused(const std::vector<Refused>& cases) {
        for (const auto& c : cases) {
            auto r = ask(c.method, c.target, c.body);
            EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << " " << r.body;
            EXPECT_NE(r.body.find(R"("code":")" + c.code + "\""), std::string::npos) << c.target << " " << r.body;
        }
    }
    net_testing::Reply edit(std::string_view e, std::string_view song = "Demo") {
        return ask("POST", "/api/session/edit", R"({"song":")" + std::string(song) + R"(","edit":)" + std::string(e) + "}");
    }
    // A new song at 120 bpm and 48 kHz.
    void create_song(std::string_view song = "Demo") {
        auto r = edit(R"({"family":"song","op":"create","name":")" + std::string(song) +
                          R"(","bpm":120,"sample_rate":48000})",
                      song);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // A mono track without input.
    void add_track(std::string_view name, std::string_view kind, std::string_view song = "Demo") {
        auto r = edit(R"({"family":"tracks","op":"add","name":")" + std::string(name) + R"(","kind":")" +
                          std::string(kind) + R"(","channels":1,"input":null})",
                      song);
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // The song loaded in the engine.
    // The song loaded: the engine loads it in the background, so this waits
    // (up to ~20 s) until its status shows the load it started finished.
    void prepare(std::string_view song = "Demo") {
        auto r = ask("POST", "/api/transport/prepare_by_song", R"({"song":")" + std::string(song) + R"("})");
        ASSERT_EQ(r.status, 200) << r.body;
        auto answer = json::parse(r.body);
        ASSERT_TRUE(answer) << r.body;
        const json::Value* id = answer->get("load_id");
        if (!id || !id->is_number()) return;
        const double want = id->number().as_double();
        for (int i = 0; i < 1000; ++i) {
            auto st = net_testing::exchange(engine->port,
                                            request("GET", "/status", {}, "X-Engine-Token: " + engine->token + "\r\n"));
            ASSERT_TRUE(st);
            ASSERT_EQ(st->status, 200) << st->body;
            auto v = json::parse(st->body);
            ASSERT_TRUE(v) << st->body;
            const json::Value* loading = v->get("project_loading");
            const json::Value* at = v->get("project_load_id");
            if (loading && loading->is_bool() && !loading->as_bool() && at && at->is_number() && at->number().as_double() >= want)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "the engine did not finish loading " << song;
    }
    // The song's info: its folder and tracks; null when it cannot be read.
    json::Value info(std::string_view song = "Demo") {
        auto v = json::parse(edit(R"({"family":"read","what":"info"})", song).body);
        return v && v->get("detail") ? *v->get("detail") : json::Value();
    }
    // The engine's trace of its track calls in order, "api /track/<n><route>", only
    // those of one route when given; waited for a little until there are `want`.
    std::vector<std::string> engine_track_calls(std::size_t want = 0, std::string_view route = {}) const {
        std::vector<std::string> out;
        for (int i = 0; i < 100; ++i) {
            out.clear();
            const std::string log = testing_support::read_all(home.local / "Corvane" / "trace.log");
            for (std::size_t at = log.find("api /track/"); at != std::string::npos; at = log.find("api /track/", at + 1)) {
                std::string call = log.substr(at, log.find(' ', at + 4) - at);
                const std::size_t after_number = call.find('/', 11);
                if (route.empty() || (after_number != std::string::npos && call.substr(after_number) == route))
                    out.push_back(std::move(call));
            }
            if (out.size() >= want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return out;
    }

    Home home;
    std::unique_ptr<Engine> engine;
    std::unique_ptr<Standin> s;
};

}  // namespace standin_test
