// The real corvane program started as the engine with temporary folders.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <thread>

#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace {

using testing_support::TempDir;
namespace fs = std::filesystem;

// The outcome of one run. exit_code stays -1 when the process had to be stopped or died by a
// signal, so still_running must be read with it to tell these apart.
struct Run {
    std::string err;
    int exit_code = -1;     // when it ended by itself
    bool still_running = false;
    int stop_status = 0;    // the wait status after it was stopped
};

// Starts corvane with `args` in a clean environment plus `vars`; waits until
// it ends or its standard error (or the file `until_in`) holds `until`, then
// stops it.
Run run_corvane(const TempDir& dir, std::vector<std::string> args, const std::vector<std::string>& vars,
                std::string_view until = {}, std::chrono::milliseconds limit = std::chrono::seconds(10),
                const std::filesystem::path& until_in = {}, int stop_with = SIGTERM) {
    // Standard error goes to a file, not a pipe, so the child cannot block on a full pipe while
    // the parent sleeps. A later run in the same folder truncates it.
    const auto err_path = dir.path() / "stderr.txt";
    const pid_t pid = ::fork();
    if (pid == 0) {
        // argv and envp hold bare pointers into args and env_text, so those strings must stay
        // alive and unchanged until execve replaces the process. Both arrays need the closing
        // null.
        std::vector<char*> argv{const_cast<char*>(CORVANE_BIN)};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // This list is the child's whole environment: nothing is inherited from the test process,
        // so a variable a test leaves out is truly unset in the engine.
        std::vector<std::string> env_text = vars;
        env_text.push_back("PATH=/usr/bin:/bin");
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        // Opened in the child and copied onto descriptor 2 before execve, so even the program's
        // first line is caught. If execve fails, the child leaves with code 127, which no test
        // here expects.
        FILE* f = std::fopen(err_path.c_str(), "w");
        ::dup2(::fileno(f), 2);
        ::execve(CORVANE_BIN, argv.data(), envp.data());
        ::_exit(127);
    }
    Run run;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has
        // ended. This check comes before the text check, so a process that has already ended is
        // reported by its exit code even if it wrote the awaited text.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        run.err = testing_support::read_all(err_path);
        const std::string watched = until_in.empty() ? run.err : testing_support::read_all(until_in);
        // Reaching the limit takes the same branch as finding the text, so still_running alone
        // does not prove that the text appeared; callers check the output too. An empty `until`
        // lets the process run for the full limit.
        if ((!until.empty() && watched.find(until) != std::string::npos) ||
            std::chrono::steady_clock::now() - start > limit) {
            // The second waitpid blocks until the process is gone, so its files no longer change
            // under the caller, and it yields the status that shows how the process ended.
            run.still_running = true;
            ::kill(pid, stop_with);
            ::waitpid(pid, &status, 0);
            run.stop_status = status;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Read once more, because the child may have written between the last poll and its end.
    run.err = testing_support::read_all(err_path);
    return run;
}

// Studio and Desk can be opened; Mono has too few channels, Held fails when its stream is opened
// and Deep offers a refused sample format. The default_output line must stay last, without a
// trailing comma, because BackgroundOpenerPaths finds "studio" by the line break after it.
constexpr std::string_view kSound = R"({
  "wasapi": [
    {"name": "Studio", "id": "studio", "output": {"channels": 2}, "input": {"channels": 2}},
    {"name": "Desk", "id": "desk", "output": {"channels": 2}, "input": {"channels": 2}},
    {"name": "Mono", "id": "mono", "output": {"channels": 1}},
    {"name": "Held", "id": "held", "output": {"channels": 2}, "stream_error": "device busy"},
    {"name": "Deep", "id": "deep", "output": {"channels": 2, "format": "i24"}}
  ],
  "default_output": "studio"
})";

// Writes the sound description and returns the variables that keep the engine inside `dir`.
// LOCALAPPDATA decides the data folder, so the engine's files land in local/Corvane. Port 0 lets
// the system pick a free port; tests that need another port erase that exact string first.
std::vector<std::string> folders(const TempDir& dir, std::string_view sound = kSound) {
    testing_support::write_text(dir.path() / "sound.json", sound);
    return {"HOME=" + dir.path().string(), "LOCALAPPDATA=" + (dir.path() / "local").string(),
            "CORVANE_APP_SETTINGS=" + (dir.path() / "settings.json").string(),
            "CORVANE_VIRTUAL_SOUND=" + (dir.path() / "sound.json").string(), "CORVANE_ENGINE_PORT=0"};
}

TEST(EngineProcess, WithoutEngineFlagStartsTheShell) {
    TempDir dir;
    // Without a display the shell cannot build its windows and says so.
    for (const auto& args : {std::vector<std::string>{}, {"--ENGINE"}, {"--engine=1"}}) {
        // Arguments that merely resemble the flag must behave like no argument at all, matching
        // the exact comparison in is_engine_mode.
        auto run = run_corvane(dir, args, folders(dir));
        EXPECT_EQ(run.exit_code, 101);
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_NE(run.err.find("error while building the corvane app"), std::string::npos) << run.err;
    }
}

TEST(EngineProcess, BadPortEndsWithOneLine) {
    TempDir dir;
    const std::pair<const char*, const char*> cases[] = {
        {"", "cannot parse integer from empty string"},
        {"-1", "invalid digit found in string"},
        {"80a", "invalid digit found in string"},
        {"65536", "number too large to fit in target type"},
    };
    for (const auto& [port, text] : cases) {
        auto vars = folders(dir);
        // The old entry must go before the new one is added, or the environment would hold the
        // name twice and the value read would depend on the lookup.
        std::erase(vars, "CORVANE_ENGINE_PORT=0");
        // For the first case this gives "CORVANE_ENGINE_PORT=", a variable that is set but empty,
        // which the loader rejects instead of using its default port.
        vars.push_back(std::string("CORVANE_ENGINE_PORT=") + port);
        auto run = run_corvane(dir, {"--engine"}, vars);
        EXPECT_EQ(run.exit_code, 1) << port;
        // The whole output is compared, so this also proves that nothing was printed before the
        // configuration was checked.
        EXPECT_EQ(run.err, std::string("[engine] CORVANE_ENGINE_PORT: ") + text + "\n");
    }
}

TEST(EngineProcess, NoDataFolderEndsWithOneLine) {
    TempDir dir;
    // folders() is left out on purpose: with no HOME, XDG_DATA_HOME or LOCALAPPDATA, the loader
    // has nowhere to put the discovery file.
    auto run = run_corvane(dir, {"--engine"}, {"CORVANE_APP_SETTINGS=" + (dir.path() / "s.json").string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, "[engine] no runtime or data directory\n");
}

TEST(EngineProcess, StartsOnTheNullBackendListensAndPublishesItsPort) {
    TempDir dir;
    // Killed outright, the engine leaves its discovery file to be read.
    auto run = run_corvane(dir, {"--engine"}, folders(dir), "opened after", std::chrono::seconds(10), {}, SIGKILL);
    EXPECT_TRUE(run.still_running) << run.err;
    // Position 0 means that this is the very first line: the engine is ready on the NullBackend
    // before any real device is opened.
    EXPECT_EQ(run.err.find("[engine] NullBackend ready; opening the real audio device in the background\n"), 0u)
        << run.err;
    const std::string listening = "[engine] control API listening on port ";
    const auto at = run.err.find(listening);
    ASSERT_NE(at, std::string::npos) << run.err;
    // Takes the text between the prefix and the line break. With the prefix at `at` and a line
    // ending in "port 50123", the length works out as 5 and port is "50123".
    const std::string port = run.err.substr(at + listening.size(), run.err.find('\n', at) - at - listening.size());
    auto found = json::parse(testing_support::read_all(dir.path() / "local/Corvane/engine.json"));
    ASSERT_TRUE(found.has_value());
    // Comparing the compact JSON text also checks the type: a port stored as a string would carry
    // quotes and differ from the logged digits.
    EXPECT_EQ(json::to_compact(*found->get("port")), port);
    EXPECT_EQ(found->get("token")->as_string().size(), 32u);
    EXPECT_TRUE(found->get("pid")->is_u64());
}

TEST(EngineProcess, TermAndIntRemoveTheDiscoveryFileAndEndByTheSignal) {
    // Each signal gets a fresh folder, so a discovery file left by the first run cannot affect the
    // second.
    for (int sig : {SIGTERM, SIGINT}) {
        TempDir dir;
        const fs::path discovery = dir.path() / "local/Corvane/engine.json";
        auto run = run_corvane(dir, {"--engine"}, folders(dir), "control API listening", std::chrono::seconds(10), {},
                               sig);
        ASSERT_TRUE(run.still_running) << run.err;
        // The engine must clean up and still die by the signal itself, so that its parent sees the
        // true cause; a normal exit, even with code 0, fails here.
        EXPECT_TRUE(WIFSIGNALED(run.stop_status) && WTERMSIG(run.stop_status) == sig) << sig << " " << run.stop_status;
        EXPECT_FALSE(fs::exists(discovery)) << sig << ": " << testing_support::read_all(discovery);
    }
}

TEST(EngineProcess, PortInUseEndsWithOneLine) {
    TempDir dir;
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // sin_port stays zero from the initialiser, so bind picks a free port, and getsockname then
    // writes the real one back into addr. The socket is kept listening until the engine has ended;
    // closed earlier, the port would be free again.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
    auto vars = folders(dir);
    std::erase(vars, "CORVANE_ENGINE_PORT=0");
    vars.push_back("CORVANE_ENGINE_PORT=" + std::to_string(ntohs(addr.sin_port)));
    auto run = run_corvane(dir, {"--engine"}, vars);
    ::close(held);
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(run.err.find("control API listening"), std::string::npos) << run.err;
    // The discovery file must not be published when listening failed, or a reader would be sent to
    // a port held by another program.
    EXPECT_FALSE(fs::exists(dir.path() / "local/Corvane/engine.json"));
}

TEST(EngineProcess, BackgroundOpenerPaths) {
    // One start of the engine with a given device record, skip flag and default output. log must
    // not be empty, because its last entry is the text that ends the run.
    struct Case {
        const char* name;
        std::string device_json;  // empty: none
        bool skip;
        std::string default_output;
        std::vector<std::string> log;  // in order
        std::vector<std::string> absent;
    };
    const std::string desk = R"({"host": "WASAPI", "output": "desk", "label": "Desk"})";
    // A remembered device is used only if it is listed and the skip flag is off; otherwise the log
    // names the reason and the default output is opened. A missing or broken record goes to the
    // default without that message. When the default itself cannot be opened, the engine stays on
    // the NullBackend and keeps running.
    const Case cases[] = {
        {"no record", "", false, "studio", {"Studio opened after "}, {"using the system default output"}},
        {"remembered listed", desk, false, "studio", {"Desk opened after "}, {"using the system default output"}},
        {"remembered unlisted", R"({"host": "WASAPI", "output": "Gone", "label": "Gone card"})", false, "studio",
         {"Gone card: not listed by Windows (unplugged or switched off); using the system default output",
          "Studio opened after "},
         {}},
        {"skip flag", desk, true, "studio",
         {"Desk: it stopped responding twice in a row; waiting until it is plugged in again; using the system "
          "default output",
          "Studio opened after "},
         {"Desk opened"}},
        {"ASIO driver gone", R"({"host": "ASIO", "output": "Focus", "label": "Focus"})", false, "studio",
         {"Focus: its ASIO driver is no longer installed; using the system default output", "Studio opened after "},
         {}},
        {"broken record", "{not json", false, "studio", {"Studio opened after "}, {"using the system default output"}},
        {"mono output", "", false, "mono", {"output device needs at least two channels; staying on the NullBackend (no sound)"}, {}},
        {"busy stream", "", false, "held", {"; staying on the NullBackend (no sound)"}, {"opened after"}},
        {"refused format", "", false, "deep", {"unsupported sample format i24; staying on the NullBackend (no sound)"}, {}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        std::string sound(kSound);
        // The searched text includes the line break so that it matches the default_output value
        // and not the id of the first device. Only 8 characters, the word and its two quotes, are
        // replaced, so the line break stays.
        sound.replace(sound.find("\"studio\"\n"), 8, "\"" + c.default_output + "\"");
        auto vars = folders(dir, sound);
        if (c.skip) vars.push_back("CORVANE_ENGINE_SKIP_LAST_DEVICE=1");
        // The record has to be on disk before the engine starts, and so does the folder that holds
        // it.
        std::filesystem::create_directories(dir.path() / "local/Corvane");
        if (!c.device_json.empty()) testing_support::write_text(dir.path() / "local/Corvane/device.json", c.device_json);
        // Each line reaches standard error before the log file: the engine is stopped only once
        // the file holds the last line (stopped between the two, the file would miss it).
        const auto log_path = dir.path() / "local/Corvane/device.log";
        auto run = run_corvane(dir, {"--engine"}, vars, c.log.back(), std::chrono::seconds(20), log_path);
        EXPECT_TRUE(run.still_running) << c.name << "\n" << run.err;
        const std::string log = testing_support::read_all(log_path);
        // The search for each line starts after the end of the previous match, so the texts must
        // appear in the listed order, though other lines may stand between them.
        std::size_t at = 0;
        for (const auto& line : c.log) {
            const auto found = log.find(line, at);
            ASSERT_NE(found, std::string::npos) << c.name << ": " << line << "\n" << log;
            at = found + line.size();
        }
        // This covers only what was logged up to the stop, which follows soon after the last
        // expected line.
        for (const auto& text : c.absent) EXPECT_EQ(log.find(text), std::string::npos) << c.name << "\n" << log;
    }
}

}  // namespace

namespace {

// The device log's lines as (milliseconds, message).
std::vector<std::pair<std::uint64_t, std::string>> device_log_lines(const TempDir& dir) {
    // A line is split at its first space: "812 Studio opened" becomes 812 and "Studio opened".
    // Lines without a space are skipped; in the others the first word must start with digits, or
    // stoull throws and the test fails.
    std::vector<std::pair<std::uint64_t, std::string>> out;
    std::istringstream in(testing_support::read_all(dir.path() / "local/Corvane/device.log"));
    for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        out.emplace_back(std::stoull(line.substr(0, space)), line.substr(space + 1));
    }
    return out;
}

// Gives the time of the first line that contains the text, or nullopt if none does, so callers
// must check it before using the time.
std::optional<std::uint64_t> logged_at(const std::vector<std::pair<std::uint64_t, std::string>>& lines,
                                       std::string_view text) {
    for (const auto& [ms, message] : lines) {
        if (message.find(text) != std::string::npos) return ms;
    }
    return std::nullopt;
}

TEST(EngineProcess, StallAndUnplugAreDeclaredLostAfterOneAndAHalfSeconds) {
    struct Case {
        const char* card;
        std::string script;  // the device's loss keys
        std::string reason;
    };
    // Both cards fall silent 800 ms after opening, and only the device list tells the cases apart:
    // Stalls stays listed, while Pulled vanishes and comes back at 3000 ms.
    const Case cases[] = {
        {"Stalls", R"("stall_after_ms": 800)", "(still listed by Windows: its driver stalled)"},
        {"Pulled", R"("unplug_after_ms": 800, "replug_after_ms": 3000)", "(no longer listed by Windows: disconnected)"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string sound = std::string(R"({"wasapi": [{"name": ")") + c.card + R"(", "id": "card", )" +
                                  R"("output": {"channels": 2}, "input": {"channels": 2}, )" + c.script +
                                  R"(}], "default_output": "card"})";
        // Pulled has to run on until the card is listed again; Stalls has nothing more to wait for
        // once the NullBackend has taken over.
        const bool replug = std::string_view(c.card) == "Pulled";
        const std::string until = replug ? "is listed by Windows again" : "NullBackend running";
        auto run = run_corvane(dir, {"--engine"}, folders(dir, sound), until, std::chrono::seconds(12));
        EXPECT_TRUE(run.still_running) << c.card << "\n" << run.err;
        const auto lines = device_log_lines(dir);
        const auto opened = logged_at(lines, std::string(c.card) + " opened after ");
        const auto lost = logged_at(lines, std::string("the sound card ") + c.card + " stopped responding " + c.reason);
        ASSERT_TRUE(opened && lost) << c.card << "\n" << run.err;
        // The streams start just before the open is logged; the last callback
        // comes 800 ms (and one period) after.
        const std::int64_t after_last = static_cast<std::int64_t>(*lost) - static_cast<std::int64_t>(*opened) - 800;
        // With the open logged at 100 and the loss at 2450, after_last is 2450 - 100 - 800 = 1550.
        // The bounds allow 50 ms below and 250 ms above the nominal 1500 for logging and polling
        // delays. The times are cast to signed first, because a loss logged too early would
        // otherwise wrap to a huge number.
        EXPECT_GE(after_last, 1450) << c.card;
        EXPECT_LE(after_last, 1750) << c.card;
        EXPECT_TRUE(logged_at(lines, "dead streams parked, NullBackend running")) << run.err;
        if (replug) {
            const auto back = logged_at(lines, "Pulled, is listed by Windows again: restart the app");
            ASSERT_TRUE(back) << run.err;
            // The card returns 3000 ms into the script, so an earlier message would mean that its
            // return was announced while it was still gone.
            EXPECT_GE(*back - *opened, 3000u);
        }
    }
}

TEST(EngineProcess, TraceWritesPerformanceLines) {
    TempDir dir;
    auto vars = folders(dir);
    vars.push_back("CORVANE_TRACE=1");
    // No text is awaited, so the engine runs for the full 3.5 seconds, enough for at least two
    // lines written about a second apart.
    auto run = run_corvane(dir, {"--engine"}, vars, {}, std::chrono::milliseconds(3500));
    EXPECT_TRUE(run.still_running) << run.err;
    std::istringstream in(testing_support::read_all(dir.path() / "local/Corvane/perf.jsonl"));
    std::vector<json::Value> lines;
    for (std::string line; std::getline(in, line);) {
        auto v = json::parse(line);
        ASSERT_TRUE(v) << line;
        lines.push_back(std::move(*v));
    }
    ASSERT_GE(lines.size(), 2u) << run.err;
    // Starts at the second line, since each gap needs the one before it. A gap under 1000 ms would
    // mean lines written too often; 300 ms are allowed for a late wake-up.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto gap = lines[i].get("t_ms")->number().u - lines[i - 1].get("t_ms")->number().u;
        EXPECT_GE(gap, 1000u);
        EXPECT_LE(gap, 1300u);
    }
    // The last line is checked because the device is opened in the background, so an early line
    // may have been written before Studio was in use.
    EXPECT_EQ(lines.back().get("device")->as_string(), "Studio");
    EXPECT_EQ(lines.back().get("engine")->get("window_blocks")->number().u, 512u);
    EXPECT_EQ(lines.back().get("trace"), nullptr);
}

}  // namespace
