// The real `corvane --engine` serving HTTP on 127.0.0.1, beside the real
// corvane-backend, on temporary folders.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "entrypoints/control/access.hpp"
#include "entrypoints/control/tests/net_support.hpp"
#include "json/text_reader.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using net_testing::Child;
using net_testing::Client;
using testing_support::read_all;
using testing_support::TempDir;
using testing_support::write_text;

// Returns what the command writes to standard output, read until the pipe closes. The exit status
// is dropped and a failed start gives an empty string, so callers must judge by the text.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// Each test gets its own temporary folder and starts its own engine process. The port, token and
// key are unknown until start_engine has read them, so requests can be built only after that call.
class EngineOverHttp : public ::testing::Test {
protected:
    void SetUp() override {
        write_text(tmp.path() / "sound.json", R"({"wasapi": []})");
        fs::create_directories(tmp.path() / "ui" / "assets");
        fs::create_directories(tmp.path() / "root");
        write_text(tmp.path() / "ui" / "index.html", "<html>corvane</html>");
        write_text(tmp.path() / "ui" / "assets" / "app.js", "export {}");
        write_text(tmp.path() / "secret.txt", "secret");
        // A link inside the served folder whose target lies outside it; the first test expects it
        // to be answered like a missing file.
        fs::create_symlink(tmp.path() / "secret.txt", tmp.path() / "ui" / "assets" / "link.js");
    }

    // Settings, discovery file, song root and web folder are all pointed into the temporary
    // folder, so runs share no files. Port 0 lets the system pick a free port, which is why the
    // real one has to be read back.
    std::vector<std::string> vars(const std::string& extra = {}) {
        std::vector<std::string> v{"HOME=" + tmp.path().string(),
                                   "LOCALAPPDATA=" + (tmp.path() / "local").string(),
                                   "CORVANE_APP_SETTINGS=" + (tmp.path() / "settings.json").string(),
                                   "CORVANE_VIRTUAL_SOUND=" + (tmp.path() / "sound.json").string(),
                                   "CORVANE_ENGINE_PORT=0",
                                   "CORVANE_ENGINE_DISCOVERY=" + (tmp.path() / "run" / "engine.json").string(),
                                   "CORVANE_ENGINE_ROOT=" + (tmp.path() / "root").string(),
                                   "CORVANE_ENGINE_UI_DIR=" + (tmp.path() / "ui").string()};
        if (!extra.empty()) v.push_back(extra);
        return v;
    }

    // Waits for the listening line on stderr before reading engine.json, then checks that the file
    // names the same port and process. The order matters: the line is printed once the server has
    // started, so the file can be expected to exist by then.
    void start_engine(const std::string& extra = {}) {
        engine = std::make_unique<Child>(CORVANE_BIN, std::vector<std::string>{"--engine"}, vars(extra),
                                         tmp.path() / "engine-err.txt");
        auto p = engine->port_after("[engine] control API listening on port ");
        ASSERT_TRUE(p) << engine->err();
        port = *p;
        auto found = json::parse(read_all(tmp.path() / "run" / "engine.json"));
        ASSERT_TRUE(found.has_value());
        token = found->get("token")->as_string();
        // The browser key is computed from the token, so the test derives it as the engine does.
        // Requests send the token in X-Engine-Token and the key in X-Corvane-Key.
        key = auth::browser_key(token);
        EXPECT_EQ(found->get("port")->number().u, port);
        EXPECT_EQ(found->get("pid")->number().u, static_cast<std::uint64_t>(engine->pid()));
    }

    std::string curl(const std::string& args) {
        // The status code is appended to the body after one space, so a single string comparison
        // covers both; an empty body with status 200 gives " 200".
        return run("/usr/bin/curl -s -o - -w ' %{http_code}' " + args + " 2>/dev/null");
    }
    // The single quotes keep the shell from acting on characters such as "?" and "&" in the path.
    std::string url(const std::string& path) { return "'http://127.0.0.1:" + std::to_string(port) + path + "'"; }

    // Polls every 20 ms, because the engine needs a moment to notice closed connections. Fewer
    // threads than n also count as success.
    bool threads_back_to(std::size_t n, std::chrono::milliseconds within = 3s) {
        auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            if (engine->threads() <= n) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    TempDir tmp;
    std::unique_ptr<Child> engine;
    std::uint16_t port = 0;
    std::string token, key;
};

TEST_F(EngineOverHttp, TokenFilesAndBrowserChecksOverCurl) {
    if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    start_engine();
    EXPECT_EQ(engine->err().find("[engine] CORVANE_SIDECAR_URL"), std::string::npos);
    // The trailing space lets further curl arguments be joined on directly.
    const std::string tok = "-H 'X-Engine-Token: " + token + "' ";
    // Each expected text is the exact body, a space and the status. The option --path-as-is stops
    // curl from resolving "../" itself, so the engine really receives that path. With no backend
    // configured, unknown /api/ paths and /mcp get the engine's own 404, which carries a code.
    struct Case {
        std::string args;
        std::string out;
    } cases[] = {
        {url("/status"), R"({"error":"invalid engine token","code":"unauthorized"} 401)"},
        {tok + url("/nowhere"), R"({"error":"unknown endpoint","code":"not_found"} 404)"},
        {tok + "-X PUT " + url("/status"), R"({"error":"OTHER","code":"method_not_allowed"} 405)"},
        {url("/"), "<html>corvane</html> 200"},
        {url("/sessions"), "<html>corvane</html> 200"},
        {url("/assets/app.js"), "export {} 200"},
        {"--path-as-is " + url("/assets/../../secret.txt"), R"({"error":"unknown file","code":"not_found"} 404)"},
        {url("/assets/link.js"), R"({"error":"unknown file","code":"not_found"} 404)"},
        {url("/a%00b"), R"({"error":"unknown file","code":"not_found"} 404)"},
        {"-H 'Host: evil.example' " + url("/"), R"({"error":"Host not allowed","code":"web.host"} 400)"},
        {url("/api/transport"), R"({"error":"invalid engine token","code":"unauthorized"} 401)"},
        {"-H 'X-Corvane-Key: " + key + "' " + url("/api/transport/nowhere"), R"({"error":"unknown endpoint","code":"not_found"} 404)"},
        {"-H 'X-Corvane-Key: " + key + "' " + url("/mcp"), R"({"error":"unknown endpoint","code":"not_found"} 404)"},
        {"-H 'X-Corvane-Key: " + key + "' " + url("/api/events?limit=0"), " 200"},
        // The key's old cookie alone opens nothing.
        {"-b corvane_browser=" + key + " " + url("/api/transport"), R"({"error":"invalid engine token","code":"unauthorized"} 401)"},
        {"-b corvane_browser=" + key + " " + url("/api/events?limit=0"), R"({"error":"invalid engine token","code":"unauthorized"} 401)"},
        {"-b corvane_browser=" + key + " -X POST -d '{}' " + url("/api/transport/stop"), R"({"error":"invalid engine token","code":"unauthorized"} 401)"},
    };
    for (const auto& c : cases) EXPECT_EQ(curl(c.args), c.out) << c.args;

    // 413 before any body byte is sent, then the connection closes.
    Client c(port);
    // Announces a body of 9000000 bytes but sends none, so the answer can only come from the
    // header; an engine that waited for the body would give no reply here.
    c.send("POST /transport/play HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Engine-Token: " + token +
           "\r\nContent-Length: 9000000\r\n\r\n");
    auto r = c.reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 413);
    EXPECT_TRUE(c.closed_within(2s));

    // The log lies under the folder given as LOCALAPPDATA. It must show the refused PUT, hold no
    // "GET" from the many reads above, and never contain the token, which is checked in stderr
    // too.
    std::string trace = read_all(tmp.path() / "local" / "Corvane" / "trace.log");
    EXPECT_NE(trace.find(" engine api /status "), std::string::npos) << trace;  // the PUT
    EXPECT_EQ(trace.find("GET"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(token), std::string::npos);
    EXPECT_EQ(engine->err().find(token), std::string::npos);
}

TEST_F(EngineOverHttp, StreamsAndTheRelayToCorvaneBackendEndAndLeaveNoThreads) {
    // The backend starts first, because its port has to be known before the engine's
    // CORVANE_SIDECAR_URL can be written.
    Child backend(CORVANE_BACKEND_BIN, {}, {"CORVANE_UI_PORT=0", "CORVANE_ROOT=" + (tmp.path() / "root").string()},
                  tmp.path() / "backend-err.txt");
    auto backend_port = backend.port_after("[backend] listening on port ");
    ASSERT_TRUE(backend_port) << backend.err();
    start_engine("CORVANE_SIDECAR_URL=http://127.0.0.1:" + std::to_string(*backend_port) + "/");
    // The pause lets threads of the start-up settle before they are counted. A baseline taken too
    // early would be too low, and the final comparison could then fail with no stream left open.
    std::this_thread::sleep_for(300ms);
    const std::size_t baseline = engine->threads();
    // Despite its name this holds the key as a header line of its own; the real cookie form is
    // tried further down and refused.
    const std::string cookie = "X-Corvane-Key: " + key + "\r\n";
    auto browser = [&](std::string method, std::string target, std::string body = {}) {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };

    {  // Relayed, byte for byte.
        Client c(port);
        c.send(browser("POST", "/mcp", R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})"));
        // The relayed answer ends with the connection, so once it has closed, pending() can be
        // compared with the complete response.
        ASSERT_TRUE(c.closed_within(3s));
        const std::string body =
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"no tools are served by this backend"}})";
        char size[16];
        // A chunk starts with its length in hexadecimal: this body has 98 bytes, so the size line
        // reads 62.
        std::snprintf(size, sizeof size, "%zx", body.size());
        EXPECT_EQ(c.pending(), "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n"
                               "Content-Type: application/json\r\n\r\n" +
                                   std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n");
    }
    {  // Unrouted under /api/: the backend's preferences, and its 404 without code.
        auto saved = net_testing::exchange(port, browser("POST", "/api/preferences", R"({"theme":"forest"})"));
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->body, R"({"theme":"forest"})");
        auto unknown = net_testing::exchange(port, browser("GET", "/api/transport/nowhere"));
        ASSERT_TRUE(unknown);
        EXPECT_EQ(unknown->status, 404);
        // The engine's own 404 for this path has a "code" field, as the first test shows; its
        // absence here proves that the backend answered.
        EXPECT_EQ(unknown->body, R"({"error":"unknown endpoint"})");
        // The key's old cookie alone is refused before anything reaches the backend.
        auto cookie_only = net_testing::exchange(
            port, "GET /api/preferences HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: corvane_browser=" + key + "\r\n\r\n");
        ASSERT_TRUE(cookie_only);
        EXPECT_EQ(cookie_only->status, 401);
    }
    {  // Streams: the head and a first event at once; gone when the clients go.
        std::vector<std::unique_ptr<Client>> clients;
        // Alternates the two kinds of stream: even numbers follow a song, odd ones the transport,
        // so clients[0] and clients[1] below are one of each.
        for (int i = 0; i < 6; ++i) {
            clients.push_back(std::make_unique<Client>(port));
            clients.back()->send(browser("GET", i % 2 ? "/api/events" : "/api/session/Song/events"));
            // An event ends with an empty line and its chunk with one more line break, so this
            // sequence means that the first event has arrived whole.
            ASSERT_TRUE(clients.back()->wait_for("\n\n\r\n"));
            EXPECT_TRUE(clients.back()->pending().starts_with(
                "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"));
        }
        // Each open stream is expected to hold at least one thread. This also gives the last check
        // its meaning, since the count must have risen before it can fall back.
        EXPECT_GE(engine->threads(), baseline + 6);
        EXPECT_NE(clients[0]->pending().find(R"(data: {"song":"Song","revision":"0:0:0:0"})"), std::string::npos);
        EXPECT_NE(clients[1]->pending().find(R"(event: transport)"), std::string::npos);
    }
    // The clients were destroyed with the block above, which closes their connections, so the
    // stream threads have to end by themselves.
    EXPECT_TRUE(threads_back_to(baseline)) << engine->threads() << " > " << baseline;
}

TEST_F(EngineOverHttp, ABackendElsewhereTurnsForwardingOffWithOneLine) {
    start_engine("CORVANE_SIDECAR_URL=http://192.0.2.1:8080");
    std::string err = engine->err();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n') >= 1, true);
    EXPECT_NE(err.find("[engine] CORVANE_SIDECAR_URL is not used (it names a host other than this machine's loopback): "
                       "forwarding to the backend is off\n"),
              std::string::npos)
        << err;
    // With forwarding off, /mcp is an unknown address even for a request that carries neither
    // token nor key, hence 404 and not 401.
    auto r = net_testing::exchange(port, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
}

// A pipe planted at a song's session.json or journal is refused at once:
// more edits of that song than there are workers never hold them, and
// /status answers beside them.
TEST_F(EngineOverHttp, APipeInASongNeverHoldsTheWorkers) {
    if (!fs::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    start_engine();
    const fs::path studio = tmp.path() / "root" / "Pipe" / "studio";
    const std::string tok = "-H 'X-Engine-Token: " + token + "' -H 'Content-Type: application/json' ";
    const std::string body = R"({"studio":")" + studio.string() + R"(","edit":{"family":"tracks","op":"add","name":"A"}})";
    // Each round rebuilds the folder, so only the named file is a pipe. In the journal round
    // session.json stays valid, and the refusal must then come from the journal.
    for (const char* name : {"session.json", "historique.journal"}) {
        fs::remove_all(studio);
        fs::create_directories(studio);
        write_text(studio / "session.json", R"({"version":2,"bpm":120,"tracks":[]})");
        // mkfifo fails on a path that exists, so the session file just written has to go first.
        // For the journal there is nothing to remove, which is not an error.
        fs::remove(studio / name);
        ASSERT_EQ(::mkfifo((studio / name).c_str(), 0644), 0);
        // Six requests run as background jobs of one shell, and "wait" holds that shell until all
        // have finished, so run returns every status code, one per line.
        std::string all;
        for (int i = 0; i < 6; ++i)
            all += "/usr/bin/curl -s --max-time 20 -o /dev/null -w '%{http_code}\\n' " + tok + "-d '" + body + "' " +
                   url("/session/edit") + " & ";
        const std::string codes = run(all + "wait");
        EXPECT_EQ(std::count(codes.begin(), codes.end(), '\n'), 6) << name << ": " << codes;
        // curl reports 000 when it got no response at all, which is what an edit stuck on the pipe
        // would show after its 20 seconds.
        EXPECT_EQ(codes.find("000"), std::string::npos) << name << ": an edit waited on the pipe\n" << codes;
        EXPECT_EQ(codes.find("200"), std::string::npos) << name << ": " << codes;
        // Asked once the six edits are over; a worker still held by the pipe could keep this
        // request past its 5 seconds.
        EXPECT_TRUE(curl("--max-time 5 " + tok + url("/status")).ends_with(" 200")) << name;
    }
}

// Long requests run beside the workers: with more recording batches in
// flight than there are workers, each looping until the transport stops,
// /status, the transport and the meters answer while none of the batches
// has; stops then end the batches, those that waited their turn included.
TEST_F(EngineOverHttp, LongRequestsLeaveTheWorkersToShortOnes) {
    start_engine();
    // Content-Length is always sent, as 0 for an empty body, so one helper serves both GET and
    // POST.
    auto token_request = [&](std::string method, std::string target, std::string body = {}) {
        return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Engine-Token: " + token +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body;
    };
    const std::string batch = R"({"start_frame":0,"end_frame":48000,"record_start_frame":0,"folder":")" +
                              (tmp.path() / "takes").string() +
                              R"(","outputs":[],"takes":1,"metronome":false,"loop_laps":true})";
    std::vector<std::unique_ptr<Client>> batches;
    // The requests are only sent, not awaited; the clients stay in the vector so that the
    // connections remain open until the answers are collected.
    for (int i = 0; i < 6; ++i) {
        batches.push_back(std::make_unique<Client>(port));
        batches.back()->send(token_request("POST", "/record/passage_batch", batch));
    }
    bool playing = false;
    // Allows up to 100 tries with 50 ms between them, about 5 seconds plus the time of the
    // requests. Each try is itself a check, since the state must be answered while the batches are
    // in flight.
    for (int i = 0; i < 100 && !playing; ++i) {
        auto state = net_testing::exchange(port, token_request("GET", "/transport/state"));
        ASSERT_TRUE(state) << "the transport did not answer beside the batches";
        playing = state->body.find(R"("mode":"playing")") != std::string::npos;
        if (!playing) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(playing);
    for (const char* target : {"/status", "/transport", "/mix/meters"}) {
        auto answer = net_testing::exchange(port, token_request("GET", target));
        ASSERT_TRUE(answer) << target << " did not answer beside the batches";
        EXPECT_EQ(answer->status, 200) << target << ": " << answer->body;
    }
    // A request that acts on the transport must get through as well, not just the reads above.
    auto located = net_testing::exchange(port, token_request("POST", "/transport/locate", R"({"frame":0})"));
    ASSERT_TRUE(located);
    EXPECT_EQ(located->status, 200) << located->body;
    // Not one byte may have arrived yet. Without this check, batches that failed at once would
    // make the quick answers above prove nothing.
    for (auto& b : batches) EXPECT_EQ(b->pending(), "") << "a batch ended before the transport stopped";

    std::vector<std::optional<net_testing::Reply>> answers(batches.size());
    // One stop is not enough: a batch that was waiting its turn may begin only after an earlier
    // one has ended, and then needs a stop of its own.
    for (int round = 0; round < 100; ++round) {
        auto stopped = net_testing::exchange(port, token_request("POST", "/transport/stop"));
        ASSERT_TRUE(stopped);
        bool all = true;
        for (std::size_t i = 0; i < batches.size(); ++i) {
            // Waits only 100 ms per batch, so an unfinished one does not delay the next stop.
            // Answers already received are kept and not read again.
            if (!answers[i]) answers[i] = batches[i]->reply(false, 100ms);
            all = all && answers[i].has_value();
        }
        if (all) break;
    }
    for (auto& a : answers) {
        ASSERT_TRUE(a) << "a batch never ended";
        EXPECT_EQ(a->status, 200) << a->body;
    }
}

// A song name too long for any folder is refused as a name on every route
// that turns names into folders, never answered 500 "File name too long".
TEST_F(EngineOverHttp, ASongNameTooLongForAFolderIsRefused) {
    start_engine();
    // Common file systems allow 255 bytes in a folder name, so 300 characters cannot become a
    // folder.
    const std::string name(300, 'x');
    // The two edit_by_song cases expect status 200 even though the name is refused, so the status
    // alone cannot show the refusal. The search for session.invalid_name in the body is what
    // covers all six cases.
    struct Case {
        std::string target, body;
        int status;
    } cases[] = {
        {"/session/edit_by_song", R"({"song":")" + name + R"(","edit":{"family":"tracks","op":"add","name":"A"}})", 200},
        {"/session/edit_by_song", R"({"song":")" + name + R"(","edit":{"family":"read","what":"session"}})", 200},
        {"/sessions", R"({"name":")" + name + R"("})", 400},
        {"/sessions", R"({"name":")" + name + R"(","location":")" + (tmp.path() / "far").string() + R"("})", 400},
        {"/transport/prepare_by_song", R"({"song":")" + name + R"("})", 400},
        {"/transport/export_by_song", R"({"song":")" + name + R"("})", 400},
    };
    for (const auto& c : cases) {
        auto r = net_testing::exchange(port, "POST " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Engine-Token: " +
                                                 token + "\r\nContent-Length: " + std::to_string(c.body.size()) +
                                                 "\r\n\r\n" + c.body);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, c.status) << c.target << " " << c.body.substr(0, 60) << ": " << r->body;
        EXPECT_NE(r->body.find("session.invalid_name"), std::string::npos) << c.target << ": " << r->body;
    }
    // A refusal must come before anything is created: the song root stays empty, and the separate
    // location named in one request does not appear either.
    EXPECT_TRUE(fs::is_empty(tmp.path() / "root"));
    EXPECT_FALSE(fs::exists(tmp.path() / "far"));
}

}  // namespace
