// The real corvane under Xvfb with the real backend stand-in and a fixture
// page: a screenshot after the page's /api calls, engine kills with the song
// reloaded and the give-up, a killed backend, the error pages and a fatal start.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "backend.hpp"
#include "engine_child.hpp"
#include "engine_client.hpp"
#include "entrypoints/control/access.hpp"
#include "fork_spawner.hpp"
#include "shell_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls f every 50 ms until it holds or the time is up. f runs once more after the deadline, so a
// condition that came true during the last sleep still counts and a zero wait still tests it once.
// f can run many times and must bear repeats.
template <class F>
bool eventually(F f, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return f();
}

// The page: three /api calls with the key the shell put in its session
// storage, then one colour for "all answered" and a trace line after its
// next paint.
constexpr std::string_view kFixturePage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>fixture</title>
<style>html,body{margin:0;height:100%;background:#808080}</style></head>
<body><script>
const key = {'X-Corvane-Key': sessionStorage.getItem('studio-key') || ''};
const post = (p, b) => fetch(p, {method: 'POST', headers: {'Content-Type': 'application/json', ...key}, body: JSON.stringify(b)});
(async () => {
  let ok = false;
  try {
    const a = await post('/api/preferences', {theme: 'forest'});
    const b = await post('/api/ui/state', {song: 'Demo', clips: [], range: null, start_bar: 1, track: null});
    const c = await fetch('/api/config', {headers: key});
    ok = a.ok && b.ok && c.ok;
  } catch (e) {}
  document.body.style.background = ok ? '#2e8b57' : '#b22222';
  requestAnimationFrame(() => requestAnimationFrame(() =>
    post('/api/trace', {events: [{at_ms: Date.now(), event: ok ? 'painted ok' : 'painted failed'}]})));
})();
</script></body></html>
)";

// True when the process has no /proc entry or is a zombie, so a killed child counts as ended even
// before its parent reaps it. The command name stands in parentheses and may hold spaces or ')'
// itself, so the state letter is taken after the last ')': in "41 (a) b) Z 7" it is the 'Z' two
// places further on.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Live processes whose parent is pid.
std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        // Only all-digit names are processes; this also keeps std::stoi below from throwing on
        // entries such as "self".
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto close = text.rfind(')');
        // A process can vanish between the listing and the read, which leaves no text. Without
        // this check npos + 2 would wrap round to 1 and substr would throw on the empty string.
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        long ppid;
        // The state and the parent's pid come first after the name: " S 812 ..." gives 'S' and
        // 812. Zombies are left out, so a dead child that nobody has reaped yet does not count as
        // live.
        if (rest >> state >> ppid && ppid == parent && state != 'Z') out.push_back(std::stoi(name));
    }
    return out;
}

// Runs one shell per test against a temp home and a private X display. start_shell() launches it,
// endpoint() and next_engine() find its engine through the discovery file, and backend_pid() finds
// the backend among its child processes.
class ShellUnderX : public ::testing::Test, protected shell_test::ShellUnderXvfb {
protected:
    // The backend port comes from the test's pid and lies between 20000 and 28999, so test
    // processes running side by side seldom share one: pid 5000 gives 35000 % 9000 = 8000, port
    // 28000. Tests within one process all get the same port.
    ShellUnderX() : ShellUnderXvfb(CORVANE_BACKEND_BIN, static_cast<std::uint16_t>(20000 + (::getpid() * 7) % 9000)) {}
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs, so it must cope
        // with an empty shell_child.
        if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
        ASSERT_FALSE(x.display.empty()) << "Xvfb gave no display";
        fs::create_directories(ui);
        testing_support::write_text(ui / "index.html", std::string(kFixturePage));
    }
    void TearDown() override {
        if (shell_child) {
            (void)shell_child->kill();
            (void)shell_child->wait();
        }
    }

    void start_shell(const std::map<std::string, std::string>& extra = {}) {
        auto env = environment();
        env["CORVANE_APP_SETTINGS"] = (home.dir.path() / "config" / "settings.json").string();
        // No engine port is assumed: the tests take the real one from the discovery file.
        env["CORVANE_ENGINE_PORT"] = "0";
        // Applied last, so a test's own values replace the ones set above, the engine port
        // included.
        for (auto& [k, v] : extra) env[k] = v;
        auto started = start(env);
        ASSERT_TRUE(started) << started.error();
        shell_child = std::move(*started);
    }
    fs::path discovery() { return home.data / "Corvane" / "engine.json"; }
    // Reads the discovery file afresh on each call. The file can still name an engine that has
    // died, so a returned endpoint does not prove that its process lives.
    std::optional<supervisor::Endpoint> endpoint() {
        auto e = supervisor::read_endpoint(testing_support::read_all(discovery()));
        if (!e) return std::nullopt;
        return *e;
    }
    // A published engine other than `not_pid` that answers its /status.
    std::optional<supervisor::Endpoint> next_engine(std::uint32_t not_pid, std::chrono::milliseconds within = 20s) {
        std::optional<supervisor::Endpoint> found;
        eventually(
            [&] {
                auto e = endpoint();
                // Right after a kill the file may still hold the old engine, so the excluded pid
                // and any pid that has ended are passed over and the file is read again at the
                // next poll. A not_pid of 0 excludes no engine.
                if (!e || e->pid == not_pid || ended(static_cast<pid_t>(e->pid))) return false;
                auto status = engine_client::exchange(e->port, "GET", "/status", e->token, std::nullopt, 2s);
                if (!status || status->status != 200) return false;
                found = e;
                return true;
            },
            within);
        return found;
    }
    // Folds the outcome into one string, "200 ..." or "failed: ...", so a test can compare the
    // first three characters, search the body, and print the same text when it fails.
    std::string engine_call(const supervisor::Endpoint& e, std::string_view method, std::string_view path,
                            std::optional<std::string_view> body = std::nullopt) {
        auto r = engine_client::exchange(e.port, method, path, e.token, body, 10s);
        return r ? std::to_string(r->status) + " " + r->body : "failed: " + r.error();
    }
    // Asks ImageMagick for a single pixel as text such as "srgb(46,139,87)". The tool's error
    // output is joined in, so a failed conversion shows up in the comparison's message.
    std::string screenshot_colour(const fs::path& png, int left, int top) {
        return shell_test::run_tool("convert '" + png.string() + "' -format '%[pixel:p{" + std::to_string(left) + "," + std::to_string(top) +
                   "}]' info: 2>&1");
    }
    bool take_screenshot(const fs::path& png) {
        if (fs::exists("/usr/bin/import"))
            shell_test::run_tool("/usr/bin/import -display " + x.display + " -window root '" + png.string() + "' 2>&1");
        else if (fs::exists("/usr/bin/xwd"))
            shell_test::run_tool("/usr/bin/xwd -display " + x.display + " -root -silent | convert xwd:- '" + png.string() + "' 2>&1");
        // The file decides, not the tool's exit status; with neither tool installed nothing is
        // written.
        return fs::exists(png) && fs::file_size(png) > 0;
    }
    // Tells the backend from the shell's other children by the file its /proc exe link names. An
    // unreadable link gives an empty path, so a child that has just vanished simply does not
    // match. Check for -1 before passing the result to kill(), where -1 means every process the
    // caller may signal.
    pid_t backend_pid() {
        for (pid_t c : children_of(shell_child->pid())) {
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(c) + "/exe", ec).filename() == "corvane-backend") return c;
        }
        return -1;
    }

    // Tests that end the shell themselves reset this, so that TearDown does not kill and wait a
    // second time.
    std::unique_ptr<shell::Child> shell_child;
};

// The order of the kills matters. Three engine kills are made good by restarts, the backend is
// killed while the last engine still runs to answer for it, and only then comes the fourth engine
// kill. All four must fall within the shell's one-minute window, so longer waits in between could
// make the last kill look like an early one.
TEST_F(ShellUnderX, PageCallsTheApiWithItsKeyThenKillsRestartAndReloadUntilTheFourth) {
    start_shell();
    const fs::path trace = home.data / "Corvane" / "trace.log";
    // Waits for either outcome, as the page traces "painted ok" or "painted failed"; a failed page
    // is then reported by the next check at once and not after 30 s.
    ASSERT_TRUE(eventually([&] { return testing_support::read_all(trace).find(" page painted") != std::string::npos; },
                           30s))
        << err();
    EXPECT_NE(testing_support::read_all(trace).find(" page painted ok\n"), std::string::npos)
        << testing_support::read_all(trace) << err();
    // The exact text the page posted, so the call went all the way through to the stored file.
    EXPECT_EQ(testing_support::read_all(home.dir.path() / "config" / "preferences.json"), R"({"theme":"forest"})");

    if (!fs::exists("/usr/bin/import") && !fs::exists("/usr/bin/xwd")) {
        ADD_FAILURE() << "neither import nor xwd is installed (scripts/setup.sh)";
    } else {
        // The page turns #2e8b57, which is 46, 139, 87 in decimal, when all three calls succeeded,
        // and #b22222 otherwise. The trace line awaited above is posted two animation frames after
        // the colour change, so the capture comes after the page had its turn to paint.
        const fs::path png = home.dir.path() / "window.png";
        ASSERT_TRUE(take_screenshot(png));
        // The window at the top left shows the page's "all answered" colour.
        EXPECT_EQ(screenshot_colour(png, 700, 450), "srgb(46,139,87)");
        // Keeps a copy for a person to look at, only when the variable names a target.
        if (const char* keep = std::getenv("CORVANE_SHELL_SCREENSHOT")) fs::copy_file(png, keep, fs::copy_options::overwrite_existing);
    }

    // The song the page named is reloaded by every new engine.
    auto engine = next_engine(0);
    ASSERT_TRUE(engine);
    // The song has the name the page posted as its UI state, and must exist before the first kill
    // so that a new engine has something to reload.
    EXPECT_EQ(engine_call(*engine, "POST", "/api/session/edit",
                          R"({"song":"Demo","edit":{"family":"song","op":"create","name":"Demo","bpm":120,"sample_rate":48000}})")
                  .substr(0, 3),
              "200");
    for (int kill = 1; kill <= 3; ++kill) {
        ASSERT_EQ(::kill(static_cast<pid_t>(engine->pid), SIGKILL), 0);
        // Passing the killed pid keeps the stale discovery file from being taken for the new
        // engine.
        auto next = next_engine(engine->pid);
        ASSERT_TRUE(next) << "kill " << kill << "\n" << err();
        // Polled, since an engine may answer /status before it holds the song again.
        EXPECT_TRUE(eventually([&] { return engine_call(*next, "GET", "/project/held").find("Demo") != std::string::npos; },
                               20s))
            << "kill " << kill << ": " << engine_call(*next, "GET", "/project/held") << "\n" << err();
        engine = next;
    }
    // Looked up only now, so finding it also shows that a backend is running after three engine
    // deaths.
    const pid_t standin = backend_pid();
    ASSERT_GT(standin, 0);
    const std::string log = err();
    EXPECT_NE(log.find("corvane-backend: POST /api/hardware/engine-restarted 200\n"), std::string::npos) << log;

    // A killed backend is not started again; the relay answers 502.
    ASSERT_EQ(::kill(standin, SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return ended(standin); }, 5s));
    // Page calls carry a key derived from the engine's token, so it is worked out from the engine
    // running now.
    const std::string key = "X-Corvane-Key: " + auth::browser_key(engine->token);
    EXPECT_TRUE(eventually(
        [&] {
            // curl drops the body and prints just the status code. The request goes to the
            // engine's port, which relays to the backend.
            return shell_test::run_tool("curl -s -o /dev/null -w '%{http_code}' -H '" + key + "' http://127.0.0.1:" +
                       std::to_string(engine->port) + "/api/preferences") == "502";
        },
        5s));
    // A restart that should not happen can only be ruled out after giving it time. The dead
    // backend is no false match, because children_of() leaves out zombies.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(backend_pid(), -1);

    // The fourth crash within a minute ends supervision: no new engine.
    ASSERT_EQ(::kill(static_cast<pid_t>(engine->pid), SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return err().find("engine: crashed too often, automatic restarts stopped") != std::string::npos; },
                           10s))
        << err();
    std::this_thread::sleep_for(1500ms);
    // The file still names the killed engine, so no successor has published itself.
    EXPECT_EQ(endpoint()->pid, engine->pid);
    // An empty status means that the shell is still running.
    EXPECT_FALSE(shell_child->try_wait().value().has_value());  // the window stays
    for (pid_t c : children_of(shell_child->pid())) {  // WebKit's own processes may remain
        std::error_code ec;
        const std::string exe = fs::read_symlink("/proc/" + std::to_string(c) + "/exe", ec).filename().string();
        EXPECT_NE(exe, "corvane");
        EXPECT_NE(exe, "corvane-backend");
    }

    // Killed, the shell leaves nothing behind.
    ASSERT_EQ(::kill(shell_child->pid(), SIGKILL), 0);
    (void)shell_child->wait();
    // The shell is already killed and waited for, so TearDown must find nothing here.
    shell_child.reset();
}

// The expected counts follow from the sequence: the first engine opens Pulled and loses it,
// restart one opens it and loses it again, and restart two skips it and opens Studio. That makes
// two openings of Pulled and two restarts. Both JSON files are written before the shell starts, so
// the first engine already finds them.
TEST_F(ShellUnderX, AnUnpluggedCardRestartsTwiceTheSecondSkippingIt) {
    // The remembered card stops after 800 ms in every engine; the system
    // default stays.
    testing_support::write_text(
        home.dir.path() / "sound.json",
        R"({"wasapi": [{"name": "Pulled", "id": "pulled", "output": {"channels": 2}, "input": {"channels": 2},
                        "unplug_after_ms": 800},
                       {"name": "Studio", "id": "studio", "output": {"channels": 2}, "input": {"channels": 2}}],
            "default_output": "studio"})");
    testing_support::write_text(home.data / "Corvane" / "device.json",
                                R"({"host": "WASAPI", "output": "pulled", "label": "Pulled"})");
    start_shell();
    const fs::path device_log = home.data / "Corvane" / "device.log";
    auto log = [&] { return testing_support::read_all(device_log); };
    // Reads the log anew on each call, so it can be polled while the engine writes.
    auto count = [&](std::string_view text) {
        std::size_t n = 0;
        const std::string all = log();
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    };
    // The fallback's opening comes after both restarts, so the 40 s have to cover the whole
    // sequence.
    ASSERT_TRUE(eventually([&] { return count("Studio opened after ") >= 1; }, 40s)) << log() << err();
    EXPECT_NE(log().find("Pulled: it stopped responding twice in a row; waiting until it is plugged in again; "
                         "using the system default output"),
              std::string::npos)
        << log();
    std::this_thread::sleep_for(3s);  // the card stays away: no third restart
    EXPECT_EQ(count("engine restart (DeviceLost)"), 2u) << log();
    EXPECT_EQ(count("Pulled opened after "), 2u) << log();
    auto e = endpoint();
    ASSERT_TRUE(e);
    // Entries in /proc environ end in a NUL. Searching with that NUL pins the end of the value, so
    // "=1" cannot match a longer one such as "=10".
    const std::string env = testing_support::read_all("/proc/" + std::to_string(e->pid) + "/environ");
    EXPECT_NE(env.find(std::string("CORVANE_ENGINE_SKIP_LAST_DEVICE=1") + '\0'), std::string::npos);
}

// Both cases share one fixture, so each turn has to clear up after itself. The unusable program
// made by the first case is still in place for the second, whose expected line names the held port
// and not the program.
TEST_F(ShellUnderX, BackendFailuresShowTheErrorPageAndStopTheEngine) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string line;
    } cases[] = {
        {"not executable",
         [&] {
             // Removed first, so that the new file is created without an execute bit; writing over
             // the old one in place would keep its mode. Starting it then fails with error 13.
             fs::remove(res / "corvane-backend" / "corvane-backend");
             testing_support::write_text(res / "corvane-backend" / "corvane-backend", "plain text");
         },
         "[backend] cannot start " + (res / "corvane-backend" / "corvane-backend").string() +
             ": Permission denied (os error 13)\n"},
        {"port held", [&] {}, "[backend] port " + std::to_string(backend_port) + " is already in use: "},
    };
    for (auto& c : cases) {
        // Closes the socket at the end of the turn, also when an ASSERT returns early. A
        // unique_ptr does not call its deleter on null, so the turn without a socket closes
        // nothing.
        std::unique_ptr<int, void (*)(int*)> held(nullptr, [](int* fd) {
            ::close(*fd);
            delete fd;
        });
        if (c.name == "port held") {
            // SOCK_CLOEXEC keeps the listening socket out of the shell started below, which would
            // otherwise hold the port itself.
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;  // an earlier test's connections may still be in TIME_WAIT
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(backend_port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            ASSERT_EQ(::listen(fd, 1), 0);
            held.reset(new int(fd));
        }
        c.prepare();
        start_shell();
        ASSERT_TRUE(eventually([&] { return err().find("[backend] ") != std::string::npos; }, 25s)) << c.name;
        EXPECT_NE(err().find(c.line), std::string::npos) << c.name << "\n" << err();
        // The engine was published before the backend failed, and its file is still needed here to
        // learn which pid must end.
        auto e = endpoint();
        ASSERT_TRUE(e) << c.name;
        EXPECT_TRUE(eventually([&] { return ended(static_cast<pid_t>(e->pid)); }, 5s)) << c.name;
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(shell_child->try_wait().value().has_value()) << c.name;  // the page stays up
        const fs::path png = home.dir.path() / "error.png";
        // The pixel check is dropped, not failed, when no capture could be made.
        if (take_screenshot(png)) {  // a page, not the bare screen
            EXPECT_NE(screenshot_colour(png, 400, 300), "srgb(0,0,0)") << c.name;
        }
        (void)shell_child->kill();
        (void)shell_child->wait();
        shell_child.reset();
        // Otherwise endpoint() could return this turn's dead engine in the next one, and the check
        // that the engine ended would pass at once.
        fs::remove(discovery());
    }
}

TEST_F(ShellUnderX, AnEngineThatCannotStartEndsTheShell) {
    // Replaces the "0" that start_shell() sets; -1 is no port an engine could listen on.
    start_shell({{"CORVANE_ENGINE_PORT", "-1"}});
    std::optional<shell::ExitStatus> status;
    ASSERT_TRUE(eventually(
        [&] {
            auto s = shell_child->try_wait();
            // Two layers: s is false if the wait itself failed, and *s is empty while the shell
            // still runs. Only with both set is there an exit status to keep.
            if (s && *s) status = **s;
            return status.has_value();
        },
        30s))
        << err();
    shell_child.reset();
    EXPECT_EQ(status->text(), "exit status: 1") << err();
    EXPECT_NE(err().find("corvane: "), std::string::npos) << err();
    EXPECT_TRUE(backend::check_port_free(backend_port));  // no backend was started
}

}  // namespace
