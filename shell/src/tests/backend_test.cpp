/*
 * Checks how the studio backend is configured, found, launched and ended. The port tests work on
 * the parser and on real loopback sockets; the fixture tests run a fake backend in a temporary
 * home and read back the record it leaves of its environment and descriptors; the layout tests
 * only place files and ask which paths are picked. The fixture passes its port through
 * CORVANE_BACKEND_PORT, so that variable must be set before start_backend is called.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend.hpp"
#include "fork_spawner.hpp"
#include "shell_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One text serves for every bad value, whether malformed or out of range.
const std::string kPortError = "CORVANE_BACKEND_PORT must be a TCP port between 1 and 65535";

// An unset variable gives the default 47617, while an empty one is an error. One leading plus is
// accepted; a space, a minus or trailing letters are not. 65536 is one past the top of the range
// and must fail, not wrap to 0. Rows with an empty port expect the error.
TEST(BackendPort, ParsesTheVariable) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::uint16_t> port;
    } cases[] = {{std::nullopt, 47617}, {"8080", 8080}, {"+8080", 8080}, {"65535", 65535}, {"1", 1},
                 {"0", {}},             {"65536", {}},  {"-1", {}},      {" 1", {}},       {"", {}},
                 {"+", {}},             {"99999999999", {}}, {"80a", {}}};
    for (const auto& c : cases) {
        auto r = backend::parse_backend_port(c.value ? std::optional<std::string_view>(*c.value) : std::nullopt);
        if (c.port) {
            EXPECT_EQ(r.value(), *c.port) << *c.value;
        } else {
            ASSERT_FALSE(r) << *c.value;
            EXPECT_EQ(r.error(), kPortError);
        }
    }
}

// A server's listener (servers set SO_REUSEADDR, and so do their TIME_WAIT leftovers).
struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    std::uint16_t port = 0;
    Listener() {
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The port stays 0 here, so the system picks a free one, and getsockname reads it back
        // below.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd); }
};

// A listening socket must block the check, but the remains of a closed connection must not, or a
// quick restart of the program would find its own port taken.
TEST(BackendPort, HeldPortIsInUseButTimeWaitIsNot) {
    std::uint16_t port;
    {
        Listener held;
        port = held.port;
        auto r = backend::check_port_free(port);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "port " + std::to_string(port) +
                                 " is already in use: Address already in use (os error 98). Close the program "
                                 "holding it and restart corvane");
        // A served connection closed by the server side leaves TIME_WAIT behind.
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // The side that closes first is the one left in TIME_WAIT, so the accepted socket is
        // closed before the client's. The pause lets that close reach the client first; closing
        // both at once could leave the state on the wrong end.
        int s = ::accept(held.fd, nullptr, nullptr);
        ::close(s);
        std::this_thread::sleep_for(50ms);
        ::close(c);
    }
    // Gives the client's close time to arrive, and with it the server end time to enter TIME_WAIT.
    std::this_thread::sleep_for(50ms);
    {
        // The leftover is there: a bind without SO_REUSEADDR still fails.
        int plain = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_NE(::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(plain);
    }
    auto free = backend::check_port_free(port);
    EXPECT_TRUE(free) << free.error();
}

// Each test gets its own home, port and launcher. The member order matters: res is built from
// home, and launcher points at spawner.
struct BackendFixture : testing::Test {
    shell_test::ShellHome home;
    shell::ForkSpawner spawner;
    fs::path res = home.dir.path() / "res";
    backend::BackendLauncher launcher{&spawner, &shell::system_clock(), {}};
    std::uint16_t port = 0;

    // The probe is closed at the end of its block, so the port is known and free again when a test
    // starts its backend. The resource folder is left unmade; each test decides what is installed.
    void SetUp() override {
        {
            Listener probe;
            port = probe.port;
        }
        home.env.set("CORVANE_BACKEND_PORT", std::to_string(port));
        launcher.layout.resources = res;
        launcher.layout.exe_dir = home.dir.path() / "bin";
        fs::create_directories(*launcher.layout.exe_dir);
    }
    // Puts the fake program, by a link, at the path where an installed backend is looked for.
    void install() {
        fs::create_directories(res / "corvane-backend");
        fs::create_symlink(shell_test::kFake, res / "corvane-backend" / "corvane-backend");
    }
};

TEST_F(BackendFixture, StartsInstalledBackendWithItsEnvironment) {
    install();
    fs::create_directories(res / "tools");
    // Empty files will do, since the tools are only looked up here and not run.
    testing_support::write_text(res / "tools" / "rubberband-r3", "");
    testing_support::write_text(home.dir.path() / "bin" / "plevik", "");
    // Set to a known value so that the expected PATH below can be spelled out in full.
    home.env.set("PATH", "/usr/bin:/bin");
    auto b = backend::start_backend(launcher, 47615);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->port(), port);
    pid_t pid = b->child().pid();
    auto rec = shell_test::read_record(home.records, "backend", pid);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->var("CORVANE_UI_PORT"), std::to_string(port));
    EXPECT_EQ(rec->var("CORVANE_ROOT"), (home.dir.path() / "studio").string());
    EXPECT_EQ(rec->var("CORVANE_STOP_WITH_PARENT"), "1");
    EXPECT_EQ(rec->var("CORVANE_ENGINE_PORT"), "47615");
    EXPECT_EQ(rec->var("CORVANE_UI_FOLDER"), (res / "corvane-backend" / "ui" / "dist").string());
    EXPECT_EQ(rec->var("CORVANE_PLEVIK"), (home.dir.path() / "bin" / "plevik").string());
    EXPECT_EQ(rec->var("CORVANE_RUBBERBAND"), (res / "tools" / "rubberband-r3").string());
    // The tools folder goes in front, so its programs are found before the system's.
    EXPECT_EQ(rec->var("PATH"), (res / "tools").string() + ":/usr/bin:/bin");
    // Only the three standard descriptors may reach the child; another number here would be one
    // leaked from the shell.
    EXPECT_EQ(rec->fds, (std::vector<int>{0, 1, 2}));
    // Dropping the Backend ends the process.
    { auto dropped = std::move(*b); }
    EXPECT_TRUE(shell_test::process_gone(pid, 1s));
}

// With no tools folder and no plevik beside the program, their variables are left out altogether,
// not set to empty text.
TEST_F(BackendFixture, WithoutToolsPathIsUnchanged) {
    install();
    home.env.set("PATH", "/usr/bin:/bin");
    auto b = backend::start_backend(launcher, std::nullopt);
    ASSERT_TRUE(b) << b.error();
    auto rec = shell_test::read_record(home.records, "backend", b->child().pid());
    EXPECT_EQ(rec->var("PATH"), "/usr/bin:/bin");
    EXPECT_EQ(rec->var("CORVANE_RUBBERBAND"), std::nullopt);
    EXPECT_EQ(rec->var("CORVANE_PLEVIK"), std::nullopt);
}

TEST_F(BackendFixture, StandardInputClosingEndsTheBackend) {
    install();
    auto b = backend::start_backend(launcher, std::nullopt);
    ASSERT_TRUE(b) << b.error();
    // The shell's end is the only writer: the child's stdin is a pipe.
    auto link = fs::read_symlink("/proc/" + std::to_string(b->child().pid()) + "/fd/0");
    EXPECT_TRUE(link.string().starts_with("pipe:")) << link;
}

// One fake backend exits at once, the other never listens. The first must be reported by its exit
// status, the second by the port once the time limit has passed.
TEST_F(BackendFixture, StartFailures) {
    struct Case {
        std::string mode;
        std::string error;
    } cases[] = {
        {"exit", "the studio backend stopped while starting (exit status: 5)"},
        {"never", "the studio backend did not answer on port " + std::to_string(port) + " in time"},
    };
    install();
    // Shortened so that the case that never answers ends soon.
    launcher.ready_limit = 500ms;
    for (const auto& c : cases) {
        home.env.set("FAKE_BACKEND_MODE", c.mode);
        auto start = std::chrono::steady_clock::now();
        auto b = backend::start_backend(launcher, std::nullopt);
        ASSERT_FALSE(b);
        EXPECT_EQ(b.error(), c.error);
        if (c.mode == "exit") {
            // Well under the 500 ms limit, which shows that the exit was noticed while waiting and
            // not after the limit ran out.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
        }
    }
    // The backend that never listened was ended.
    for (auto& e : fs::directory_iterator(home.records)) {
        auto name = e.path().stem().string();
        // Record names end in the process id: from "backend-4321" the part after the dash gives
        // 4321. Both cases left a record, so both processes are checked.
        EXPECT_TRUE(shell_test::process_gone(std::stoi(name.substr(name.find('-') + 1)), 1s));
    }
}

TEST_F(BackendFixture, NotExecutable) {
    fs::create_directories(res / "corvane-backend");
    // The file is there but lacks the execute bit, so it is found as the installed backend and the
    // failure comes from launching it.
    testing_support::write_text(res / "corvane-backend" / "corvane-backend", "plain text");
    auto b = backend::start_backend(launcher, std::nullopt);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), "cannot start " + (res / "corvane-backend" / "corvane-backend").string() +
                             ": Permission denied (os error 13)");
}

// An invalid port, then a held one. The empty record folder at the end shows that no backend was
// launched in either case.
TEST_F(BackendFixture, PortErrorsComeFirst) {
    install();
    home.env.set("CORVANE_BACKEND_PORT", "0");
    EXPECT_EQ(backend::start_backend(launcher, std::nullopt).error(), kPortError);
    Listener held;
    home.env.set("CORVANE_BACKEND_PORT", std::to_string(held.port));
    EXPECT_TRUE(backend::start_backend(launcher, std::nullopt).error().starts_with("port "));
    EXPECT_TRUE(fs::is_empty(home.records));
}

// A development backend that its group may write to (0775) is treated as not found; with 0755 the
// same file is started.
TEST_F(BackendFixture, DevelopmentBackendOnlyWhenPrivate) {
    fs::path dev = home.dir.path() / "dev-backend";
    // A copy, not a link: chmod follows links and would change the mode of the fake program that
    // other tests share.
    fs::copy_file(shell_test::kFake, dev);
    launcher.layout.dev_root = home.dir.path();
    launcher.layout.dev_backend = dev;
    ::chmod(dev.c_str(), 0775);
    auto refused = backend::start_backend(launcher, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "studio backend not found (installed app: resources/corvane-backend; development: build the "
              "corvane-backend target in " +
                  home.dir.path().string() + ")");
    ::chmod(dev.c_str(), 0755);
    auto b = backend::start_backend(launcher, std::nullopt);
    ASSERT_TRUE(b) << b.error();
    auto rec = shell_test::read_record(home.records, "backend", b->child().pid());
    // The home holds no built pages, so no folder is passed on.
    EXPECT_EQ(rec->var("CORVANE_UI_FOLDER"), std::nullopt);
}

// Adds one piece at a time. A development root alone gives nothing until its ui/dist holds
// index.html, and an installed backend then takes precedence over it.
TEST(BackendLayout, UserInterfaceFolder) {
    testing_support::TempDir dir;
    backend::Layout l;
    EXPECT_EQ(backend::ui_folder(l), std::nullopt);
    l.dev_root = dir.path();
    EXPECT_EQ(backend::ui_folder(l), std::nullopt);
    fs::create_directories(dir.path() / "ui" / "dist");
    testing_support::write_text(dir.path() / "ui" / "dist" / "index.html", "");
    EXPECT_EQ(backend::ui_folder(l), dir.path() / "ui" / "dist");
    l.resources = dir.path() / "res";
    fs::create_directories(*l.resources / "corvane-backend");
    testing_support::write_text(*l.resources / "corvane-backend" / "corvane-backend", "");
    // The installed path is given although no ui/dist was made there; the backend file alone
    // decides.
    EXPECT_EQ(backend::ui_folder(l), *l.resources / "corvane-backend" / "ui" / "dist");
}

// The build tree writes the pages to <build>/ui/dist and plevik to its own
// folder; the shell run from there finds both.
TEST(BackendLayout, BuildTreePagesAndPlevik) {
    testing_support::TempDir dir;
    backend::Layout l;
    l.dev_root = dir.path() / "checkout";
    l.dev_ui = dir.path() / "build" / "ui" / "dist";
    l.dev_plevik = dir.path() / "build" / "bin" / "plevik";
    l.exe_dir = dir.path() / "build" / "engine";
    // All the paths are set but nothing exists on disk yet, so neither the pages nor the tool may
    // be reported.
    EXPECT_EQ(backend::ui_folder(l), std::nullopt);
    EXPECT_TRUE(backend::add_tool_env(l, std::nullopt).empty());
    fs::create_directories(*l.dev_ui);
    testing_support::write_text(*l.dev_ui / "index.html", "");
    fs::create_directories(l.dev_plevik->parent_path());
    testing_support::write_text(*l.dev_plevik, "");
    EXPECT_EQ(backend::ui_folder(l), *l.dev_ui);
    using Vars = std::vector<std::pair<std::string, std::string>>;
    // The program's own folder has no plevik yet, so the one from the build tree is used.
    EXPECT_EQ(backend::add_tool_env(l, std::nullopt), (Vars{{"CORVANE_PLEVIK", l.dev_plevik->string()}}));
    // Installed, plevik beside the program wins.
    fs::create_directories(*l.exe_dir);
    testing_support::write_text(*l.exe_dir / "plevik", "");
    EXPECT_EQ(backend::add_tool_env(l, std::nullopt), (Vars{{"CORVANE_PLEVIK", (*l.exe_dir / "plevik").string()}}));
}

}  // namespace
