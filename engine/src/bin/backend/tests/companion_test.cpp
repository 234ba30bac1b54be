// The phone companion: its messages, the companion listener's pairing and
// refusals, and the note socket in front of the real engine, on both
// listeners.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <regex>

#include "bin/backend/companion/companion_listener.hpp"
#include "bin/backend/companion/companion_pairing.hpp"
#include "bin/backend/companion/companion_routes.hpp"
#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;
using namespace backend_standin;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Each row is parsed alone, and its kind is the index of the variant alternative expected: 0 for
// ping, 1 for target, 2 for on, 3 for off. The rows pin both ends of the ranges: pitch 0 to 127 is
// read and 128 or -1 is dropped; velocity starts at 1, so 0 is dropped. An unknown extra member is
// tolerated. The last row is a well-formed target whose song name alone fills
// kCompanionFrameLimit, so its length is what gets it dropped.
TEST(CompanionMessages, OnlyThePagesFourKindsWithTheirRangesAreRead) {
    struct Case {
        std::string text;
        int kind;  // variant index, -1: dropped
    } cases[] = {
        {R"({"type":"ping","t":1234.5})", 0},
        {R"({"type":"target","song":"Demo","track":"Keys"})", 1},
        {R"({"type":"on","pitch":60,"velocity":100})", 2},
        {R"({"type":"on","pitch":0,"velocity":1})", 2},
        {R"({"type":"on","pitch":127,"velocity":127,"extra":true})", 2},
        {R"({"type":"off","pitch":127})", 3},
        {R"({"type":"on","pitch":128,"velocity":100})", -1},
        {R"({"type":"on","pitch":-1,"velocity":100})", -1},
        {R"({"type":"on","pitch":60,"velocity":0})", -1},
        {R"({"type":"on","pitch":60,"velocity":128})", -1},
        {R"({"type":"on","pitch":60.5,"velocity":100})", -1},
        {R"({"type":"on","pitch":"60","velocity":100})", -1},
        {R"({"type":"on","pitch":60})", -1},
        {R"({"type":"off"})", -1},
        {R"({"type":"ping"})", -1},
        {R"({"type":"ping","t":"now"})", -1},
        {R"({"type":"target","song":"Demo","track":3})", -1},
        {R"({"type":"program","value":1})", -1},
        {R"({"pitch":60,"velocity":100})", -1},
        {R"([{"type":"off","pitch":1}])", -1},
        {"not json", -1},
        {R"({"type":"target","song":")" + std::string(kCompanionFrameLimit, 'x') + R"(","track":"Keys"})", -1},
    };
    for (const auto& c : cases) {
        auto m = read_companion_message(c.text);
        // An unread message becomes -1, so one comparison checks both whether the text was read
        // and which alternative it became.
        EXPECT_EQ(m ? static_cast<int>(m->index()) : -1, c.kind) << c.text;
    }
    // The index says nothing about the fields. Pitch and velocity get different values here, so
    // swapping them would show.
    auto on = read_companion_message(R"({"type":"on","pitch":61,"velocity":90})");
    ASSERT_TRUE(on);
    EXPECT_EQ(std::get<NoteOnMessage>(*on).pitch, 61);
    EXPECT_EQ(std::get<NoteOnMessage>(*on).velocity, 90);
    // The whole text is compared, so member order counts too, as do the fixed channel 0 and the
    // 10000 ms limit that the caller does not pass.
    EXPECT_EQ(live_note_body(61, 90, true), R"({"events":[{"pitch":61,"velocity":90,"channel":0,"on":true}],"max_ms":10000})");
}

// Checks the listener's rules as plain functions, with no socket or engine: which addresses it may
// bind, what a method and path lead to, which edits and bodies a phone may send, and the shape of
// random tokens.
TEST(CompanionListenerRules, AddressesPathsEditsAndTokens) {
    struct Address {
        std::string text;
        bool ok;
        // The text authority_of must give back. It is compared only for accepted rows, so refused
        // rows leave it empty.
        std::string authority;
    } addresses[] = {
        {"192.168.1.20:47620", true, "192.168.1.20:47620"},
        {"127.0.0.1:0", true, "127.0.0.1:0"},
        {"[fe80::1]:8080", true, "[fe80::1]:8080"},
        {"0.0.0.0:47620", false, ""},
        {"[::]:47620", false, ""},
        {"phone.local:47620", false, ""},
        {"192.168.1.20", false, ""},
        {"192.168.1.20:70000", false, ""},
        {"192.168.1.20:-1", false, ""},
    };
    // An accepted address is a literal IP of one interface with a port. Wildcards, host names, a
    // missing port, and ports out of range such as 70000 or -1 give no value. Port 0 is accepted;
    // the fixture below relies on that to get a free port.
    for (const auto& a : addresses) {
        auto at = parse_companion_address(a.text);
        EXPECT_EQ(at.has_value(), a.ok) << a.text;
        if (at) {
            EXPECT_EQ(authority_of(*at), a.authority);
        }
    }

    // The kind depends on method and path together: /api/companion/pair is pair for POST but none
    // for GET, and DELETE on /api/preferences is none although GET and POST are api. Whatever is
    // not listed for the phone must come out as none, including an asset path that climbs out with
    // "..".
    struct Path {
        std::string method, path;
        CompanionPath kind;
    } paths[] = {
        {"GET", "/companion.html", CompanionPath::page},
        {"GET", "/assets/companion-abc.js", CompanionPath::asset},
        {"GET", "/assets/../engine.json", CompanionPath::none},
        {"GET", "/index.html", CompanionPath::none},
        {"GET", "/", CompanionPath::none},
        {"GET", "/api/companion/midi", CompanionPath::socket},
        {"POST", "/api/companion/pair", CompanionPath::pair},
        {"GET", "/api/companion/pair", CompanionPath::none},
        {"POST", "/api/companion/pairing", CompanionPath::none},
        {"POST", "/api/companion/forget", CompanionPath::none},
        {"GET", "/api/preferences", CompanionPath::api},
        {"POST", "/api/preferences", CompanionPath::api},
        {"POST", "/api/session/edit", CompanionPath::api},
        {"GET", "/api/transport/state", CompanionPath::api},
        {"POST", "/api/transport/pass_by_song", CompanionPath::api},
        {"POST", "/api/transport/stop", CompanionPath::api},
        {"POST", "/api/click", CompanionPath::api},
        {"POST", "/api/transport/locate", CompanionPath::api},
        {"POST", "/api/transport/track_live_by_song", CompanionPath::api},
        {"POST", "/api/master/gain", CompanionPath::api},
        {"POST", "/api/trace", CompanionPath::api},
        {"GET", "/api/trace", CompanionPath::none},
        {"GET", "/api/events", CompanionPath::api},
        {"GET", "/api/session/Demo/events", CompanionPath::api},
        {"GET", "/api/session/Demo/inserts/events", CompanionPath::api},
        {"POST", "/api/session/Demo/mix/meters/reset", CompanionPath::api},
        {"POST", "/api/transport/batch_by_song", CompanionPath::none},
        {"POST", "/api/transport/export_by_song", CompanionPath::none},
        {"GET", "/api/sessions", CompanionPath::none},
        {"GET", "/api/hardware/devices", CompanionPath::none},
        {"POST", "/api/ui/state", CompanionPath::none},
        {"GET", "/api/fs/folders", CompanionPath::none},
        {"GET", "/mcp", CompanionPath::none},
        {"DELETE", "/api/preferences", CompanionPath::none},
    };
    for (const auto& p : paths) EXPECT_EQ(companion_path_kind(p.method, p.path), p.kind) << p.method << " " << p.path;

    // An edit is judged by its family, its op or what, and its exact members. The same configure
    // that passes with gain_db, mute, solo or pan is refused once it also carries kind, input or
    // new_name.
    struct Edit {
        std::string body;
        bool allowed;
    } edits[] = {
        {R"({"song":"D","edit":{"family":"read","what":"info"}})", true},
        {R"({"song":"D","edit":{"family":"tracks","op":"configure","name":"Keys","gain_db":-3}})", true},
        {R"({"song":"D","edit":{"family":"tracks","op":"master_gain","gain_db":-3}})", true},
        {R"({"song":"D","edit":{"family":"midi","op":"content","track":"Keys","clip":1,"notes":[]}})", true},
        {R"({"song":"D","edit":{"family":"read","what":"songs"}})", false},
        {R"({"song":"D","edit":{"family":"tracks","op":"add","name":"X"}})", false},
        {R"({"song":"D","edit":{"family":"song","op":"delete","name":"D"}})", false},
        {R"({"song":"D","edit":{"family":"history","direction":"undo"}})", false},
        {R"({"song":"D","edit":{"family":"midi","op":"clip"}})", false},
        {R"({"song":"D","edit":{"family":"tracks","op":"configure","name":"Keys","mute":true,"solo":false,"pan":0.5}})", true},
        // Only what the page sends: no other member of a track, no member beside song and edit.
        {R"({"song":"D","edit":{"family":"tracks","op":"configure","name":"Keys","kind":"audio"}})", false},
        {R"({"song":"D","edit":{"family":"tracks","op":"configure","name":"Keys","input":3}})", false},
        {R"({"song":"D","edit":{"family":"tracks","op":"configure","name":"Keys","new_name":"X"}})", false},
        {R"({"song":"D","edit":{"family":"midi","op":"content","track":"Keys","clip":1,"notes":[],"length_bars":64}})", false},
        {R"({"song":"D","edit":{"family":"read","what":"info","extra":1}})", false},
        {R"({"song":"D","edit":{"family":"read","what":"info"},"fallback":1})", false},
        {R"({"song":"D"})", false},
        {"", false},
    };
    for (const auto& e : edits) {
        EXPECT_EQ(companion_edit_allowed(e.body), e.allowed) << e.body;
        // The general body check must agree with the edit check for this route, so the two cannot
        // drift apart. Its path is given without the /api prefix.
        EXPECT_EQ(companion_body_allowed("/session/edit", e.body), e.allowed) << e.body;
    }

    // Bodies are held to a list of members per route, so an unknown member refuses the whole body
    // instead of being ignored. An empty body counts as no members, which is enough for stop; text
    // that is not JSON, or an array where an object belongs, is refused. A route outside the list
    // is refused whatever it carries.
    struct Body {
        std::string path, body;
        bool allowed;
    } bodies[] = {
        {"/transport/pass_by_song", R"({"song":"D"})", true},
        // A pass that arms a track would add it and record into it.
        {"/transport/pass_by_song", R"({"song":"D","arm":"New"})", false},
        {"/transport/pass_by_song", R"({"song":"D","input":2})", false},
        {"/transport/pass_by_song", R"({"song":"D","start_bar":3,"loop":true})", false},
        {"/transport/stop", "{}", true},
        {"/transport/stop", "", true},
        {"/transport/stop", R"({"x":1})", false},
        {"/click", R"({"mode":"on","frame":null})", true},
        {"/transport/locate", R"({"frame":48000})", true},
        {"/transport/track_live_by_song", R"({"song":"D","track":"Keys","gain_db":-3,"pan":0})", true},
        {"/transport/track_live_by_song", R"({"song":"D","track":"Keys","mute":true})", false},
        {"/master/gain", R"({"gain_db":-2})", true},
        {"/preferences", R"({"language":"en","theme":"forest"})", true},
        {"/preferences", R"({"language":"en","studio_root":"/"})", false},
        {"/session/D/mix/meters/reset", R"({"track":null})", true},
        {"/session/D/mix/meters/reset", "[1]", false},
        {"/transport/batch_by_song", R"({"song":"D"})", false},
        {"/transport/stop", "not json", false},
    };
    for (const auto& b : bodies) EXPECT_EQ(companion_body_allowed(b.path, b.body), b.allowed) << b.path << " " << b.body;

    // Sixteen random bytes are written as two hex digits each, which gives 32 characters. Two
    // draws in a row must differ.
    const std::string a = random_hex(16), b = random_hex(16);
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
    EXPECT_NE(a, b);
}

// Drives the pairing object alone, as one story in which each step depends on the codes made and
// spent before it.
TEST(CompanionPairing, ACodePairsOnePhoneOnceWithinItsLifeAndForgettingUnpairsEveryPhone) {
    auto now = CompanionPairing::Clock::now();
    // The clock is a lambda that reads the local now by reference, so moving now ages the codes
    // without any sleeping.
    CompanionPairing pairing([&] { return now; });
    // No code has been made yet, and an empty text must not pass for one.
    EXPECT_FALSE(pairing.pair(""));
    const std::string code = pairing.new_code();
    // A code short of its first character is refused, and the failed try does not use the code up:
    // the same code pairs on the next line.
    EXPECT_FALSE(pairing.pair(code.substr(1)));
    const auto first = pairing.pair(code);
    ASSERT_TRUE(first);
    // The phone's secret is 64 hex digits, twice the length of a code, so the two can be told
    // apart by shape.
    EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{64}"))) << *first;
    EXPECT_TRUE(pairing.is_paired(*first));
    // Spent: a second device with the same code gets nothing.
    EXPECT_FALSE(pairing.pair(code));
    // A new code pairs a second phone; the code given before it is void.
    const std::string old = pairing.new_code(), next = pairing.new_code();
    // Asking for next voided old at once, although old was never used. Trying it also leaves next
    // usable.
    EXPECT_FALSE(pairing.pair(old));
    const auto second = pairing.pair(next);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(pairing.is_paired(*first) && pairing.is_paired(*second));
    // A code is only good for the exchange; it never counts as the secret of a paired phone.
    EXPECT_FALSE(pairing.is_paired(code));
    EXPECT_FALSE(pairing.is_paired(""));
    // A code expires unused.
    const std::string late = pairing.new_code();
    // The code's age is now exactly kCodeLife, and that already counts as expired. Below, a code
    // one second younger than that still pairs, so the two steps fix the boundary from both sides.
    now += CompanionPairing::kCodeLife;
    EXPECT_FALSE(pairing.pair(late));
    const std::string fresh = pairing.new_code();
    now += CompanionPairing::kCodeLife - std::chrono::seconds(1);
    EXPECT_TRUE(pairing.pair(fresh));
    // Forgotten: no phone is paired, and no code is left.
    const std::string unused = pairing.new_code();
    // Forgetting has to drop the pending code as well; otherwise unused could still pair a phone
    // afterwards.
    pairing.forget();
    EXPECT_FALSE(pairing.is_paired(*first));
    EXPECT_FALSE(pairing.is_paired(*second));
    EXPECT_FALSE(pairing.pair(unused));
}

// The status a socket upgrade gets; extra holds whole header lines.
int upgrade_status(std::uint16_t port, const std::string& origin, const std::string& extra) {
    // The upgrade is written by hand so that a test can leave out or falsify any header. The
    // kBrowser text and extra must end their own lines, since they are joined as they are.
    std::string text = "GET /api/companion/midi HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" + std::string(kBrowser);
    // An empty origin leaves the header out altogether, which is the missing Origin case and not
    // an empty value.
    if (!origin.empty()) text += "Origin: " + origin + "\r\n";
    text += extra;
    net_testing::Client c(port);
    c.send(text + "\r\n");
    // Zero stands for no complete answer in time and cannot be mistaken for an HTTP status.
    if (!c.wait_for("\r\n\r\n", 5s)) return 0;
    // Skips the nine characters of "HTTP/1.1 " and reads the next three, so "HTTP/1.1 403
    // Forbidden" gives 403.
    return std::stoi(c.pending().substr(9, 3));
}

// A phone's browser on the note socket.
class Phone {
public:
    // The handshake's status (101 when open).
    int open(std::uint16_t port, const std::string& origin, const std::string& cookie, const std::string& protocols = {}) {
        beast::error_code ec;
        ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return 0;
        // The decorator adds the headers to the upgrade request before it is sent. The stream
        // keeps it after open() returns, so it captures the strings by copy; references to the
        // parameters would dangle.
        ws_.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
            if (!origin.empty()) req.set(beast::http::field::origin, origin);
            if (!cookie.empty()) req.set(beast::http::field::cookie, cookie);
            if (!protocols.empty()) req.set(beast::http::field::sec_websocket_protocol, protocols);
            req.set(beast::http::field::user_agent, "Mozilla/5.0");
        }));
        websocket::response_type res;
        // When the server declines the upgrade, ec is set but res still holds its answer, so the
        // status is returned without looking at ec.
        ws_.handshake(res, "127.0.0.1:" + std::to_string(port), std::string(kCompanionSocketPath), ec);
        chosen = std::string(res[beast::http::field::sec_websocket_protocol]);
        return static_cast<int>(res.result_int());
    }
    void send(const std::string& text, bool binary = false) {
        // The choice between text and binary holds for every later write on the stream, so it is
        // set anew for each message.
        ws_.binary(binary);
        ws_.write(net::buffer(text));
    }
    // The next message whose type is type, skipping others; empty on a time-out.
    std::string next(std::string_view type) {
        ws_.next_layer().socket().set_option(net::socket_base::receive_buffer_size(65536));
        // At most twenty messages of other types are passed over, so a server that keeps talking
        // cannot hold the loop for ever.
        for (int i = 0; i < 20; ++i) {
            beast::flat_buffer b;
            beast::error_code ec;
            timeval limit{5, 0};
            ::setsockopt(ws_.next_layer().socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            ws_.read(b, ec);
            if (ec) return {};
            std::string text = beast::buffers_to_string(b.data());
            // The closing quote is part of the search, so looking for "song" does not stop at a
            // type that merely starts that way. It relies on the backend writing no spaces around
            // the colon.
            if (text.find(R"("type":")" + std::string(type) + "\"") != std::string::npos) return text;
            // Passed-over messages are kept, because errors() later looks among them for refusals.
            skipped.push_back(std::move(text));
        }
        return {};
    }
    // Everything sent before this has been handled by the backend.
    bool settled(int n) {
        // The pong repeats the ping's number, so settled(2) accepts only {"type":"pong","t":2} and
        // a late pong from settled(1) fails it. Use a new number for each call.
        send(R"({"type":"ping","t":)" + std::to_string(n) + "}");
        return next("pong") == R"({"type":"pong","t":)" + std::to_string(n) + "}";
    }
    // The engine's refusals passed on since the last look.
    std::vector<std::string> errors() {
        // Only messages that next() has already read and passed over are seen here. Call settled()
        // first, or a refusal still on its way is missed.
        std::vector<std::string> out;
        for (auto& m : skipped)
            if (m.find(R"("type":"error")") != std::string::npos) out.push_back(m);
        // Everything passed over is dropped, not just the errors, so the next look starts empty.
        skipped.clear();
        return out;
    }
    std::vector<std::string> skipped;
    std::string chosen;  // the subprotocol the server chose

    void close() {
        beast::error_code ec;
        ws_.close(websocket::close_code::normal, ec);
    }

private:
    // Declared before ws_, which is built on it: members are constructed in this order and
    // destroyed in reverse, so the context outlives the stream.
    net::io_context io_;
    websocket::stream<beast::tcp_stream> ws_{io_};
};

// Starts the backend with its companion listener on and a small page folder, and gives the tests a
// phone's view of that listener. The helpers share code, which is good for one pairing, and
// device, which holds the secret once paired() has run.
class CompanionWithEngine : public WithEngine {
protected:
    void SetUp() override {
        ui = home.tmp.path() / "ui";
        fs::create_directories(ui / "assets");
        // The page names phone-1.js, which in turn imports shared-2.js. Neither mentions
        // studio-3.js, so it is an existing file that the listener must not serve.
        testing_support::write_text(ui / "companion.html", R"(<script type="module" src="/assets/phone-1.js"></script>)");
        testing_support::write_text(ui / "assets" / "phone-1.js", R"(import "./shared-2.js")");
        testing_support::write_text(ui / "assets" / "shared-2.js", "export const x = 1");
        testing_support::write_text(ui / "assets" / "studio-3.js", "export const y = 2");
        testing_support::write_text(ui / "index.html", "<p>studio</p>");
        // Port 0 lets the system choose a free port, so test runs side by side do not collide.
        ASSERT_NO_FATAL_FAILURE(start({"CORVANE_COMPANION_LISTEN=127.0.0.1:0", "CORVANE_UI_FOLDER=" + ui.string()}));
        // The chosen port is known only from the line the backend logs. Without that line the port
        // stays 0 and the next check stops the set-up.
        phone_port = s->child->port_after("[backend] companion listening on 127.0.0.1:").value_or(0);
        ASSERT_NE(phone_port, 0) << s->err();
        authority = "127.0.0.1:" + std::to_string(phone_port);
        read_record();
    }
    // Loads the current code and url from the file beside the discovery file. Call it again after
    // a new code has been made, since code otherwise still holds the earlier one.
    void read_record() {
        auto record = json::parse(testing_support::read_all(home.discovery.parent_path() / "companion.json"));
        ASSERT_TRUE(record && record->get("code") && record->get("url")) << s->err();
        code = record->get("code")->as_string();
        url = record->get("url")->as_string();
    }
    // The page's exchange of a code for its phone's secret: the answer.
    net_testing::Reply pair_with(std::string_view with) {
        // The Origin is needed: the exchange is refused with 403 without it, even when the code is
        // right.
        return phone("POST", "/api/companion/pair", R"({"code":")" + std::string(with) + R"("})", own_origin());
    }
    // Pairs a phone with the record's code; its secret.
    std::string pair_phone() {
        // Spends the current code. Any failure gives an empty string and no test failure here, so
        // the caller must check the result.
        auto r = pair_with(code);
        auto v = json::parse(r.body);
        const json::Value* device = v ? v->get("device") : nullptr;
        return r.status == 200 && device && device->is_string() ? device->as_string() : std::string();
    }
    // A request on the companion listener.
    net_testing::Reply phone(std::string_view method, std::string_view target, std::string_view body = {},
                             std::string extra = {}, std::string host = {}) {
        // An empty host means the listener's own authority; a test passes another one to try the
        // Host check. Like kBrowser, extra must consist of whole header lines.
        std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: " +
                           (host.empty() ? authority : host) + "\r\n" + std::string(kBrowser) + extra +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
        return net_testing::exchange(phone_port, text).value_or(net_testing::Reply{});
    }
    // Pairs on the first call and reuses the secret afterwards. A code works once, so pairing
    // again on each call would fail from the second on.
    std::string paired() {
        if (device.empty()) device = pair_phone();
        return "X-Corvane-Key: " + device + "\r\n";
    }
    std::string own_origin() const { return "Origin: http://" + authority + "\r\n"; }
    // The engine's note calls so far; waited for a little until there are `want`.
    std::size_t engine_notes(std::size_t want = 0) const { return engine_track_calls(want, "/live_notes").size(); }
    // Both kinds of track matter: the socket refuses Voice as a target because it is not an
    // instrument, and accepts Keys.
    void make_song() {
        ASSERT_NO_FATAL_FAILURE(create_song());
        ASSERT_NO_FATAL_FAILURE(add_track("Voice", "audio"));
        ASSERT_NO_FATAL_FAILURE(add_track("Keys", "instrument"));
        ASSERT_NO_FATAL_FAILURE(prepare());
        ASSERT_EQ(ask("POST", "/api/ui/state", R"({"song":"Demo"})").status, 200);
    }

    fs::path ui;
    std::uint16_t phone_port = 0;
    // The authority is host and port as they appear in Host and Origin headers. The device stays
    // empty until paired() is first called.
    std::string code, url, authority, device;
};

TEST_F(CompanionWithEngine, ACodePairsOnePhoneOnceANewCodeAnotherAndTheStudioForgetsThem) {
    const fs::path record = home.discovery.parent_path() / "companion.json";
    struct stat st{};
    ASSERT_EQ(::stat(record.c_str(), &st), 0);
    // The record holds a live pairing code, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{32}"))) << code;
    // The code sits in the URL's fragment, which a browser keeps to itself and does not send in
    // the request for the page.
    EXPECT_EQ(url, "http://" + authority + "/companion.html#pair=" + code);

    // The page holds no secret; the API needs a paired phone.
    EXPECT_EQ(phone("GET", "/companion.html").status, 200);
    EXPECT_EQ(phone("GET", "/api/transport/state").status, 401);
    // The code, as the cookie it once set or as a key, opens nothing.
    EXPECT_EQ(phone("GET", "/api/transport/state", {}, "Cookie: corvane_companion=" + code + "\r\n").status, 401);
    EXPECT_EQ(phone("GET", "/api/transport/state", {}, "X-Corvane-Key: " + code + "\r\n").status, 401);
    // Well formed but wrong. Neither this try nor the one below without an Origin may spend the
    // real code, which pairs a phone right after.
    EXPECT_EQ(pair_with("0123456789abcdef0123456789abcdef").status, 401);
    EXPECT_EQ(phone("POST", "/api/companion/pair", R"({"code":")" + code + R"("})").status, 403);  // no Origin

    const std::string first = pair_phone();
    ASSERT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{64}"))) << first;
    const std::string first_key = "X-Corvane-Key: " + first + "\r\n";
    EXPECT_EQ(phone("GET", "/api/transport/state", {}, first_key).status, 200);
    // Replayed by a second device, the code is refused.
    auto again = pair_with(code);
    EXPECT_EQ(again.status, 401);
    EXPECT_NE(again.body.find(R"("code":"unauthorized")"), std::string::npos) << again.body;

    // A new code from the studio pairs a second phone; the phone listener cannot make one.
    EXPECT_EQ(phone("POST", "/api/companion/pairing", "{}", first_key + own_origin()).status, 404);
    // On the studio's own listener too, a request without the key cannot make a code.
    EXPECT_EQ(s->ask(request("POST", "/api/companion/pairing", "{}", std::string(kBrowser))).status, 401);
    auto given = ask("POST", "/api/companion/pairing", "{}");
    ASSERT_EQ(given.status, 200) << given.body;
    const std::string old_code = code;
    // The new code replaces the one in the file, and the answer below is compared with the url
    // read from there, so both must name the same code.
    ASSERT_NO_FATAL_FAILURE(read_record());
    EXPECT_NE(code, old_code);
    // The life is told in seconds: 300 is five minutes.
    EXPECT_EQ(given.body, R"({"url":")" + url + R"(","expires_in_s":300})");
    const std::string second = pair_phone();
    ASSERT_FALSE(second.empty());
    EXPECT_NE(second, first);
    EXPECT_EQ(phone("GET", "/api/transport/state", {}, "X-Corvane-Key: " + second + "\r\n").status, 200);
    // Pairing the second phone must not unpair the first.
    EXPECT_EQ(phone("GET", "/api/transport/state", {}, first_key).status, 200);

    // Forgotten, neither phone reaches anything.
    EXPECT_EQ(ask("POST", "/api/companion/forget", "{}").status, 200);
    EXPECT_EQ(phone("GET", "/api/transport/state", {}, first_key).status, 401);
    EXPECT_EQ(phone("GET", "/api/transport/state", {}, "X-Corvane-Key: " + second + "\r\n").status, 401);

    // Codes and secrets are never logged.
    for (const std::string& secret : {old_code, code, first, second}) EXPECT_EQ(s->err().find(secret), std::string::npos) << s->err();
}

TEST_F(CompanionWithEngine, TheListenerServesOnlyThePageItsFilesAndTheCompanionsRoutes) {
    // Needed before the table runs, since several rows read or edit Demo or start a pass on it.
    make_song();
    struct Case {
        std::string method, target, body, extra;
        int status;
        // The error code looked for in the body; empty means only the status is checked. An empty
        // host means the listener's own.
        std::string code;
        std::string host = {};
    } cases[] = {
        {"GET", "/assets/phone-1.js", "", "", 200, ""},
        {"GET", "/assets/shared-2.js", "", "", 200, ""},
        {"GET", "/assets/studio-3.js", "", paired(), 404, ""},
        {"GET", "/index.html", "", paired(), 404, ""},
        {"GET", "/index.html", "", "", 401, "unauthorized"},
        {"GET", "/api/transport/state", "", "", 401, "unauthorized"},
        {"GET", "/api/transport/state", "", "X-Corvane-Key: " + std::string(64, '0') + "\r\n", 401, "unauthorized"},
        {"GET", "/api/transport/state", "", paired(), 400, "web.host", "127.0.0.1:" + std::to_string(s->port)},
        {"GET", "/api/transport/state", "", paired(), 400, "web.host", "evil.example:80"},
        {"GET", "/api/transport/state", "", paired(), 200, ""},
        {"GET", "/api/preferences", "", paired(), 200, ""},
        {"GET", "/api/sessions", "", paired(), 404, ""},
        {"GET", "/api/hardware/devices", "", paired(), 404, ""},
        {"POST", "/api/transport/stop", "{}", paired(), 403, "web.origin"},
        {"POST", "/api/transport/stop", "{}", paired() + "Origin: http://127.0.0.1:" + std::to_string(s->port) + "\r\n",
         403, "web.origin"},
        {"POST", "/api/transport/stop", "{}", paired() + own_origin(), 200, ""},
        {"POST", "/api/session/edit", R"({"song":"Demo","edit":{"family":"read","what":"info"}})",
         paired() + own_origin(), 200, ""},
        {"POST", "/api/session/edit", R"({"song":"Demo","edit":{"family":"tracks","op":"configure","name":"Keys","gain_db":-4}})",
         paired() + own_origin(), 200, ""},
        {"POST", "/api/session/edit", R"({"song":"Demo","edit":{"family":"song","op":"delete","name":"Demo"}})",
         paired() + own_origin(), 404, ""},
        // A pass that arms a missing track adds it and records; a configure that turns a track into another kind.
        {"POST", "/api/transport/pass_by_song", R"({"song":"Demo","arm":"Intruder"})", paired() + own_origin(), 404, ""},
        {"POST", "/api/session/edit", R"({"song":"Demo","edit":{"family":"tracks","op":"configure","name":"Keys","kind":"audio"}})",
         paired() + own_origin(), 404, ""},
        {"POST", "/api/transport/pass_by_song", R"({"song":"Demo"})", paired() + own_origin(), 200, ""},
        {"POST", "/api/transport/stop", "{}", paired() + own_origin(), 200, ""},
        {"POST", "/api/ui/state", R"({"song":"Other"})", paired() + own_origin(), 404, ""},
    };
    // The rows run in order against one backend, so their effects add up: the pass that is allowed
    // to start is stopped by the row after it, and the edits are looked for in the song
    // afterwards.
    for (const auto& c : cases) {
        auto r = phone(c.method, c.target, c.body, c.extra, c.host);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.extra << "\n" << r.body;
        if (!c.code.empty()) {
            EXPECT_NE(r.body.find(R"("code":")" + c.code + "\""), std::string::npos) << r.body;
        }
        // The backend holds the engine's token on the phone's behalf, so no answer may contain it,
        // whether the request was allowed or refused.
        EXPECT_EQ(r.body.find(engine->token), std::string::npos) << c.target;
    }
    // The edits the phone may make reached the song; the others did not.
    auto info = ask("POST", "/api/session/edit", R"({"song":"Demo","edit":{"family":"read","what":"info"}})");
    // The gain of -4 came from the one configure that was allowed. Intruder is absent because the
    // arming pass was refused before it could add a track.
    EXPECT_NE(info.body.find(R"("gain_db":-4)"), std::string::npos) << info.body;
    EXPECT_EQ(info.body.find("Intruder"), std::string::npos) << info.body;
    // Keys is the only instrument in the song, so finding this kind shows that the refused
    // configure did not turn it into audio.
    EXPECT_NE(info.body.find(R"("kind":"instrument","channels")"), std::string::npos) << info.body;  // Keys
    // Still Demo, so the phone's attempt to set Other changed nothing.
    EXPECT_NE(ask("GET", "/api/ui/state").body.find(R"("song":"Demo")"), std::string::npos);

    // A stream comes through the listener.
    net_testing::Client events(phone_port);
    events.send("GET /api/events HTTP/1.1\r\nHost: " + authority + "\r\n" + std::string(kBrowser) + paired() + "\r\n");
    ASSERT_TRUE(events.wait_for("event: transport", 5s)) << events.pending();
    EXPECT_EQ(events.pending().find(engine->token), std::string::npos);
}

// Follows the notes by counting the calls that reach the engine. A browser page cannot set headers
// of its own on a WebSocket, so the key travels as a second subprotocol beside the plain name.
TEST_F(CompanionWithEngine, TheSocketPlaysCheckedNotesAndEndsWhatAClosedSocketHeld) {
    make_song();
    // Called for its effect: it fills device, which the offer below needs.
    paired();
    const std::string page_protocols = "corvane, corvane-key." + device;
    const std::string page_offer = "Sec-WebSocket-Protocol: " + page_protocols + "\r\n";
    // Refusals: a foreign or missing Origin, no pairing, the studio's own key on the phone's listener.
    EXPECT_EQ(upgrade_status(phone_port, "http://evil.example", page_offer), 403);
    // The offer carries a valid key in both 403 cases, so the Origin alone decides. With the right
    // Origin and no key, the answer below is 401 instead.
    EXPECT_EQ(upgrade_status(phone_port, "", page_offer), 403);
    EXPECT_EQ(upgrade_status(phone_port, "http://" + authority, ""), 401);
    EXPECT_EQ(upgrade_status(phone_port, "http://" + authority, "Cookie: corvane_companion=" + code + "\r\n"), 401);
    const std::string studio_origin = "http://127.0.0.1:" + std::to_string(s->port);
    const std::string studio_key = auth::browser_key(engine->token);
    const std::string studio_protocols = "corvane, corvane-key." + studio_key;
    const std::string studio_offer = "Sec-WebSocket-Protocol: " + studio_protocols + "\r\n";
    EXPECT_EQ(upgrade_status(s->port, "http://evil.example", studio_offer), 403);
    EXPECT_EQ(upgrade_status(s->port, "", studio_offer), 403);
    EXPECT_EQ(upgrade_status(s->port, studio_origin, ""), 401);
    // The right key in a cookie is still refused; it counts only when offered as a subprotocol.
    EXPECT_EQ(upgrade_status(s->port, studio_origin, "Cookie: corvane_browser=" + studio_key + "\r\n"), 401);

    Phone p;
    ASSERT_EQ(p.open(phone_port, "http://" + authority, "", page_protocols), 101);
    // The server picks the plain name, so the entry with the key is not echoed in its answer.
    EXPECT_EQ(p.chosen, "corvane");
    // The server speaks first: the song arrives before the phone has sent anything.
    EXPECT_EQ(p.next("song"), R"({"type":"song","song":"Demo"})");
    p.send(R"({"type":"target","song":"Elsewhere","track":"Keys"})");
    EXPECT_NE(p.next("error").find(R"("code":"companion.song_not_loaded")"), std::string::npos);
    p.send(R"({"type":"target","song":"Demo","track":"Voice"})");
    EXPECT_NE(p.next("error").find("not an instrument"), std::string::npos);
    // The later counts are relative to this one, so earlier calls to the engine do not matter.
    const std::size_t before = engine_notes();
    // Notes before a ready target go nowhere.
    p.send(R"({"type":"on","pitch":60,"velocity":100})");
    p.send(R"({"type":"target","song":"Demo","track":"Keys"})");
    // The note sent just before the target is not made up for once the target is ready; the count
    // at the end of the next block covers it.
    EXPECT_EQ(p.next("ready"), R"({"type":"ready","song":"Demo","track":"Keys"})");

    // Frames outside the rules are dropped before the engine.
    for (std::string bad : {R"({"type":"on","pitch":128,"velocity":100})", R"({"type":"on","pitch":60,"velocity":0})",
                            R"({"type":"off","pitch":"60"})", R"({"type":"sysex","data":[240,247]})", "{"})
        p.send(bad);
    // A valid note but for its padding, which takes it past the frame limit.
    p.send(R"({"type":"on","pitch":60,"velocity":100,"pad":")" + std::string(kCompanionFrameLimit, 'x') + "\"}");
    // The very text that plays below as a text frame, sent as a binary one, which must be dropped.
    p.send(R"({"type":"on","pitch":60,"velocity":100})", true);
    // Without this an unchanged count would prove nothing, since the frames might simply not have
    // been handled yet.
    ASSERT_TRUE(p.settled(1));
    EXPECT_EQ(engine_notes(), before);

    p.send(R"({"type":"on","pitch":60,"velocity":100})");
    p.send(R"({"type":"off","pitch":60})");
    p.send(R"({"type":"on","pitch":64,"velocity":90})");
    ASSERT_TRUE(p.settled(2));
    // Each on and off is one call: 60 on, 60 off and 64 on make three.
    EXPECT_EQ(engine_notes(), before + 3);
    EXPECT_TRUE(p.errors().empty());

    // 64 is still held: closing the socket ends it.
    p.close();
    // The socket is closed, so no ping can tell when the backend is done; the expected count is
    // passed to wait for it. Only 64 was still held, so exactly one call is added to the three.
    EXPECT_EQ(engine_notes(before + 4), before + 4);
    // The log line may come a little after the close, so it is polled for up to 100 times 20 ms,
    // about two seconds.
    for (int i = 0; i < 100 && s->err().find("GET /api/companion/midi 101") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    // The line break right after 101 is part of the search, so nothing may follow the status on
    // that line.
    EXPECT_NE(s->err().find("corvane-backend: GET /api/companion/midi 101\n"), std::string::npos) << s->err();

    // The studio's own page uses the loopback listener's socket with its key.
    Phone desk;
    ASSERT_EQ(desk.open(s->port, studio_origin, "", studio_protocols), 101);
    EXPECT_EQ(desk.chosen, "corvane");
    EXPECT_EQ(desk.next("song"), R"({"type":"song","song":"Demo"})");
    desk.send(R"({"type":"target","song":"Demo","track":"Keys"})");
    EXPECT_FALSE(desk.next("ready").empty());
    desk.send(R"({"type":"on","pitch":67,"velocity":80})");
    ASSERT_TRUE(desk.settled(3));
    // Four calls came from the phone, and 67 on is the fifth.
    EXPECT_EQ(engine_notes(), before + 5);
    EXPECT_TRUE(desk.errors().empty());
    // A track list change tells the page and ends held notes.
    ASSERT_EQ(ask("POST", "/api/session/edit",
                     R"({"song":"Demo","edit":{"family":"tracks","op":"add","name":"Bass","kind":"instrument","channels":1,"input":null}})")
                  .status,
              200);
    EXPECT_EQ(desk.next("tracks"), R"({"type":"tracks"})");
    // Adding the track ended 67, the one note held, which makes the sixth call. The desk had sent
    // no off for it.
    EXPECT_EQ(engine_notes(before + 6), before + 6);
    desk.close();
}

}  // namespace
