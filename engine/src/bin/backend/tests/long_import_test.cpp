// Long audio brought in through the real engine, which relays the import to
// the stand-in: the body streams to a hidden file beside the kept ones, so
// neither process holds it whole; uploads refused or cut short leave nothing.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;
using namespace std::chrono_literals;

class LongImports : public ::testing::Test {
protected:
    void SetUp() override {
        testing_support::write_text(home.tmp.path() / "sound.json", kNoCards);
        auto vars = home.vars();
        // Port 0 lets the system pick a free one, which is then read from the process's own log
        // line. If that line does not come, value_or(0) makes the assertion below fail with the
        // log.
        vars.push_back("CORVANE_UI_PORT=0");
        vars.push_back("CORVANE_ROOT=" + home.root.string());
        backend = std::make_unique<net_testing::Child>(CORVANE_BACKEND_BIN, std::vector<std::string>{}, vars,
                                                       home.tmp.path() / "standin-err.txt");
        studio_port = backend->port_after("[backend] listening on port ").value_or(0);
        ASSERT_NE(studio_port, 0) << backend->err();
        vars = home.vars();
        vars.push_back("CORVANE_ENGINE_PORT=0");
        vars.push_back("CORVANE_SIDECAR_URL=http://127.0.0.1:" + std::to_string(studio_port) + "/");
        engine = std::make_unique<net_testing::Child>(CORVANE_ENGINE_BIN, std::vector<std::string>{"--engine"}, vars,
                                                      home.tmp.path() / "engine-err.txt");
        engine_port = engine->port_after("[engine] control API listening on port ").value_or(0);
        ASSERT_NE(engine_port, 0) << engine->err();
        // Read only once the engine has said it listens.
        auto found = json::parse(testing_support::read_all(home.discovery));
        ASSERT_TRUE(found && found->get("token"));
        token = found->get("token")->as_string();
        // The song runs at 96000 Hz, the rate of the long clip imported below.
        auto made = ask(engine_port, "POST", "/api/session/edit",
                        R"({"song":"Demo","edit":{"family":"song","op":"create","name":"Demo","bpm":120,"sample_rate":96000}})");
        ASSERT_EQ(made.status, 200) << made.body;
        imports = home.root / "Demo" / "studio" / "imports";
    }

    // An exchange that fails gives a default Reply, so a lost connection shows up as a wrong
    // status in the test and not as a crash.
    net_testing::Reply ask(std::uint16_t port, std::string_view method, std::string_view target,
                           std::string_view body = {}) {
        auto r = net_testing::exchange(port, request(method, target, body, std::string(kBrowser) + cookie(token)));
        return r.value_or(net_testing::Reply{});
    }
    // Builds the head alone, so a test can send the body in pieces, in part or not at all. The
    // length field must bring its own line end, because the last one added here is the blank line
    // that closes the head.
    std::string upload_head(std::string_view name, std::string_view length_field) const {
        return "POST /api/session/Demo/import?file=" + std::string(name) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
               std::string(kBrowser) + cookie(token) + std::string(length_field) + "\r\n";
    }
    // What the imports folder holds (hidden files too).
    std::vector<std::string> held() const {
        std::vector<std::string> out;
        // With the error code a folder that does not exist yet reads as empty instead of throwing,
        // as before the first import.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(imports, ec)) out.push_back(e.path().filename().string());
        // Directory order is not defined, so the names are sorted to be comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Waits (at most 10 s) until the imports folder holds nothing.
    bool emptied() const {
        for (int i = 0; i < 200 && !held().empty(); ++i) std::this_thread::sleep_for(50ms);
        // Looked at once more after the loop, so a folder emptied during the last pause still
        // counts.
        return held().empty();
    }
    // Counts the tracks in the session file on the disk. A file that is missing or unreadable
    // counts as 0.
    std::size_t tracks() {
        auto doc = json::parse(testing_support::read_all(home.root / "Demo" / "studio" / "session.json"));
        return doc && doc->get("tracks") ? doc->get("tracks")->as_array().size() : 0;
    }
    // Reads one figure from Linux's /proc status text. For "VmRSS:   5120 kB" the search stops
    // after the colon, stol skips the blanks and ends at the unit, giving 5120. A missing field
    // gives -1, which callers must rule out before checking an upper limit.
    static long status_kib(pid_t pid, std::string_view field) {
        const std::string status = testing_support::read_all("/proc/" + std::to_string(pid) + "/status");
        const auto at = status.find(field);
        return at == std::string::npos ? -1 : std::stol(status.substr(at + field.size()));
    }
    // VmHWM is the highest resident size since the process began, while VmRSS is the size at this
    // moment.
    static long peak_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }
    static long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

    // Declared first and so destroyed last: the folder outlasts the two processes that write in
    // it.
    Home home;
    std::unique_ptr<net_testing::Child> engine, backend;
    std::uint16_t engine_port = 0, studio_port = 0;
    std::string token;
    fs::path imports;
};

TEST_F(LongImports, TenMinutesOfStereo96kHzStreamThroughTheEngineToATrack) {
    if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    const fs::path source = home.tmp.path() / "long.wav";
    // 96000 frames of 2 channels at 3 bytes for 600 s make 345,600,000 bytes of sound, hence the
    // check for more than 300 million below.
    const std::string make = "sox -n -r 96000 -c 2 -b 24 '" + source.string() + "' synth 600 sine 440 gain -6";
    ASSERT_EQ(std::system(make.c_str()), 0);
    const auto size = fs::file_size(source);
    ASSERT_GT(size, 300'000'000u);

    // The engine's resident memory before and while it relays the body.
    const long engine_base_kib = resident_kib(engine->pid());
    long relay_kib = 0;
    net_testing::Client c(engine_port);
    c.send(upload_head("long.wav", "Content-Length: " + std::to_string(size) + "\r\n"));
    {
        std::ifstream in(source, std::ios::binary);
        std::vector<char> piece(1 << 20);
        // The last read comes up short and fails, but gcount() still holds its bytes, so the
        // second condition sends them. The read after that yields 0 and ends the loop.
        for (int n = 0; in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0; ++n) {
            c.send(std::string_view(piece.data(), static_cast<std::size_t>(in.gcount())));
            // One look at the engine's memory per 16 MiB sent, the first after the opening piece,
            // so relay_kib is set even for a short body.
            if (n % 16 == 0) relay_kib = std::max(relay_kib, resident_kib(engine->pid()));
        }
    }
    // The answer comes only after the import is done, hence the long wait.
    auto r = c.reply(false, 180s);
    ASSERT_TRUE(r) << backend->err();
    ASSERT_EQ(r->status, 200) << r->body;

    // Kept as it came, nothing else beside it, and on a track of its length.
    EXPECT_EQ(held(), std::vector<std::string>{"long.wav"});
    ASSERT_EQ(fs::file_size(imports / "long.wav"), size);
    {
        std::ifstream a(source, std::ios::binary), b(imports / "long.wav", std::ios::binary);
        std::vector<char> x(1 << 20), y(1 << 20);
        bool same = true;
        // read() returns the stream itself, so gcount() tells how much this call brought, the
        // short last piece included. The sizes were found equal above, so b cannot hold a longer
        // tail.
        while (same && a.read(x.data(), static_cast<std::streamsize>(x.size())).gcount() > 0) {
            b.read(y.data(), static_cast<std::streamsize>(y.size()));
            same = a.gcount() == b.gcount() && std::equal(x.begin(), x.begin() + a.gcount(), y.begin());
        }
        EXPECT_TRUE(same);
    }
    auto answer = json::parse(testing_support::read_all(home.root / "Demo" / "studio" / "session.json"));
    ASSERT_TRUE(answer && answer->get("tracks")) << r->body;
    // Points into answer, which must stay alive until the last check on the track.
    const json::Value* track = nullptr;
    for (const auto& t : answer->get("tracks")->as_array())
        if (t.get("name")->as_string() == "long") track = &t;
    ASSERT_NE(track, nullptr) << r->body;
    EXPECT_EQ(track->get("channels")->number().as_double(), 2);
    ASSERT_TRUE(track->get("clips") && track->get("clips")->as_array().size() == 1);
    EXPECT_NEAR(track->get("clips")->as_array().at(0).get("duration_s")->number().as_double(), 600.0, 1e-6);

    // Neither the relay nor the stand-in held the file whole: a quarter of
    // its size is a wide margin over their own needs. (The engine then loads
    // the song's new clip for playback, so only its figure while relaying
    // tells of the relay.)
    const long limit_kib = static_cast<long>(size / 4 / 1024);
    const long backend_kib = peak_kib(backend->pid());
    // A figure that could not be read is -1 and would slip under the limit, so it is ruled out
    // first. The engine's base is treated the same way below.
    EXPECT_GT(backend_kib, 0);
    EXPECT_LT(backend_kib, limit_kib) << "stand-in peak " << backend_kib << " KiB for a " << size << "-byte file";
    EXPECT_GT(engine_base_kib, 0);
    EXPECT_LT(relay_kib - engine_base_kib, limit_kib)
        << "engine from " << engine_base_kib << " to " << relay_kib << " KiB while relaying a " << size << "-byte file";
}

TEST_F(LongImports, UploadsRefusedOrCutShortLeaveNothing) {
    // Taken before the first upload and compared once at the end, so no refused or broken upload
    // on either port may have added a track.
    const std::size_t before = tracks();
    struct Port {
        std::string what;
        std::uint16_t port;
    };
    for (const Port& at : {Port{"through the engine", engine_port}, Port{"at the stand-in", studio_port}}) {
        // Past the cap, or of no stated length: refused from the head alone.
        struct Refusal {
            // The first length is 4,294,967,297, one byte past 4 GiB; it is computed in 64 bits
            // because 32 cannot hold it. The second upload is chunked and so states no length.
            std::string length_field;
            std::uint16_t status;
            std::string code;
        } refusals[] = {
            {"Content-Length: " + std::to_string((std::uint64_t(4) << 30) + 1) + "\r\n", 413, "body_too_large"},
            {"Transfer-Encoding: chunked\r\n", 411, "length_required"},
        };
        for (const auto& refusal : refusals) {
            net_testing::Client c(at.port);
            // Only the head is sent. An answer within 5 s proves that the server does not wait for
            // a body before refusing.
            c.send(upload_head("big.wav", refusal.length_field));
            auto r = c.reply(false, 5s);
            ASSERT_TRUE(r) << at.what << " " << refusal.length_field;
            EXPECT_EQ(r->status, refusal.status) << at.what << " " << r->body;
            EXPECT_NE(r->body.find("\"" + refusal.code + "\""), std::string::npos) << at.what << " " << r->body;
            EXPECT_TRUE(held().empty()) << at.what;
        }

        // Cut short: the hidden file grows while the body comes, and goes
        // with the client.
        {
            net_testing::Client c(at.port);
            // The head promises 100,000,000 bytes and the loop sends 8,388,608, so the server is
            // still waiting for more when the client goes.
            c.send(upload_head("cut.wav", "Content-Length: 100000000\r\n"));
            const std::string piece(1 << 20, 'x');
            for (int i = 0; i < 8; ++i) c.send(piece);
            bool writing = false;
            for (int i = 0; i < 200 && !writing; ++i) {
                auto now = held();
                // Exactly one file under its hidden name: the upload is being written and has not
                // yet taken the name cut.wav.
                writing = now.size() == 1 && now[0].starts_with(".upload-");
                if (!writing) std::this_thread::sleep_for(50ms);
            }
            EXPECT_TRUE(writing) << at.what;
        }
        // The client closed its connection at the end of the block above. The server notices this
        // in its own time, so the folder is polled and not checked at once.
        EXPECT_TRUE(emptied()) << at.what << ": " << (held().empty() ? "" : held()[0]);

        // A whole body that is no audio is refused, and its file goes too.
        auto r = ask(at.port, "POST", "/api/session/Demo/import?file=notes.wav", std::string(300000, 'n'));
        EXPECT_EQ(r.status, 400) << at.what << " " << r.body;
        EXPECT_NE(r.body.find("import.audio_unreadable"), std::string::npos) << r.body;
        // No waiting here: by the time the refusal is answered the file must be gone.
        EXPECT_TRUE(held().empty()) << at.what;
    }
    EXPECT_EQ(tracks(), before);
}

}  // namespace
