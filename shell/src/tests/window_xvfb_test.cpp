// The GTK window layer and the update question under Xvfb: sizes and places
// read with xwininfo, the store written by a user close, the reopen at the
// stored place, and the dialog's buttons and dismissal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>
#include <regex>
#include <thread>

#include "route_server.hpp"
#include "testing/support.hpp"
#include "tool_run.hpp"
#include "window_store.hpp"

#ifdef SHELL_WINDOW_PROBE

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A pid of -1 means the process did not start. The descriptors are the parent's ends: "in" is
// written to reach the child's standard input, "out" is read for its standard output, and both
// stay -1 without pipes.
struct Spawned {
    pid_t pid = -1;
    int in = -1, out = -1;
};

Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool piped) {
    int in[2] = {-1, -1}, out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (piped) {
        // Close-on-exec keeps the parent's ends out of the child, and out of others started later.
        // The copies that dup2 makes on 0 and 1 do not carry the flag, so those two survive the
        // exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args, envp;
    // posix_spawn wants arrays of char pointers ending in null. The pointers borrow from argv and
    // env, which outlive the call.
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Spawned s;
    if (posix_spawn(&s.pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here so that reading "out" reports the end once the child has
    // gone; a write end still open in the parent would hide it.
    if (piped) {
        ::close(in[0]);
        ::close(out[1]);
        s.in = in[1];
        s.out = out[0];
    }
    return s;
}

// Owns one probe process and talks to it in lines, sending a command and reading the reply. It is
// built from the fixture's environment, which carries the display and the page address.
class Probe {
public:
    Probe(const std::vector<std::string>& env) : p_(spawn({SHELL_WINDOW_PROBE}, env, true)) {}
    ~Probe() {
        // The check matters because kill with a pid of -1 signals every process the user may
        // signal. The wait after the kill reaps the child, so no zombie is left.
        if (p_.pid > 0) {
            ::kill(p_.pid, SIGKILL);
            ::waitpid(p_.pid, nullptr, 0);
        }
        ::close(p_.in);
        ::close(p_.out);
    }
    // The next line, within the wait.
    std::string line(std::chrono::milliseconds wait = 10s) {
        // The deadline is set once, so output arriving in pieces does not extend it. Bytes past
        // the newline stay in buf_ for the next call, since one read may bring two lines.
        // "timeout" and "closed" come back as ordinary text, and a comparison with the expected
        // reply then fails and shows them.
        auto end = std::chrono::steady_clock::now() + wait;
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "timeout";
            pollfd p{p_.out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "timeout";
            char b[512];
            ssize_t n = ::read(p_.out, b, sizeof b);
            if (n <= 0) return "closed";
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }
    std::string ask(const std::string& cmd) {
        std::string l = cmd + "\n";
        [[maybe_unused]] auto n = ::write(p_.in, l.data(), l.size());
        return line();
    }

private:
    Spawned p_;
    std::string buf_;
};

struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
};

// Gives no value while no window has that name or while it is not yet mapped, so callers can poll
// it. A line such as "Width: 640" yields 640, and a missing one yields -1. The search is
// case-sensitive, so "Border width" is not taken for "Width".
std::optional<Geometry> window_geometry(const std::string& display, const std::string& name) {
    auto r = shell_test::run_tool({"/usr/bin/xwininfo", "-display", display, "-name", name});
    if (r.status != 0) return std::nullopt;
    auto number = [&](const std::string& key) {
        std::smatch m;
        std::regex re(key + ":\\s+(-?\\d+)");
        return std::regex_search(r.out, m, re) ? std::stoi(m[1]) : -1;
    };
    if (r.out.find("Map State: IsViewable") == std::string::npos) return std::nullopt;
    return Geometry{number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
                    number("Height")};
}

// Polls f every 50 ms until its result is true or the time is up. The result may be a bool or an
// optional; f runs at least once, and its last result is returned even when it is false or empty.
template <class F>
auto eventually(F f, std::chrono::milliseconds wait = 10s) {
    auto end = std::chrono::steady_clock::now() + wait;
    auto v = f();
    while (!v && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        v = f();
    }
    return v;
}

class Xvfb : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xwininfo")) GTEST_SKIP() << "no Xvfb or xwininfo";
        int fds[2];
        // A plain pipe without close-on-exec, as Xvfb has to inherit the write end under the same
        // number that is passed to -displayfd.
        ASSERT_EQ(::pipe(fds), 0);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        std::string fd = std::to_string(fds[1]);
        // With -displayfd the server picks a free display itself and writes its number to the
        // pipe, so runs side by side do not collide.
        xvfb_ = spawn({"/usr/bin/Xvfb", "-displayfd", fd, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, env,
                      false);
        ::close(fds[1]);
        ASSERT_GT(xvfb_.pid, 0);
        // The number is read a byte at a time up to the newline, so "99" and a newline become
        // ":99". The parent's write end is already closed, so if Xvfb dies the read ends at once
        // and the number stays empty.
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (::poll(&p, 1, 10000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty());
        display_ = ":" + number;
        // Going through a map leaves one entry per name, so the values set below replace inherited
        // ones instead of standing beside them as duplicates.
        std::map<std::string, std::string> vars;
        for (auto& e : env) {
            auto eq = e.find('=');
            if (eq != std::string::npos) vars[e.substr(0, eq)] = e.substr(eq + 1);
        }
        vars["DISPLAY"] = display_;
        // Keeps GTK on the Xvfb display even when the tests are run from a Wayland session.
        vars["GDK_BACKEND"] = "x11";
        vars["HOME"] = dir_.path().string();
        vars["XDG_CONFIG_HOME"] = (dir_.path() / "cfg").string();
        vars["XDG_RUNTIME_DIR"] = dir_.path().string();
        vars["PROBE_URL"] = server_.base() + "/page";
        vars.erase("CORVANE_LANGUAGE");
        for (auto& [k, v] : vars) env_.push_back(k + "=" + v);
        server_.set("/page", {200, "<!doctype html><title>page</title><p>page</p>", "text/html"});
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when there may be no server to stop.
        if (xvfb_.pid > 0) {
            ::kill(xvfb_.pid, SIGTERM);
            ::waitpid(xvfb_.pid, nullptr, 0);
        }
    }
    fs::path store() const { return dir_.path() / "cfg" / "com.menthil.corvane" / "insert-windows.json"; }

    testing_support::TempDir dir_{"shellwin-xvfb"};
    shell_test::RouteServer server_;
    Spawned xvfb_;
    std::string display_;
    std::vector<std::string> env_;
};

TEST_F(Xvfb, WindowsOpenCloseAndReopenWhereTheyWere) {
    Probe probe(env_);
    ASSERT_EQ(probe.line(), "ready");
    ASSERT_EQ(probe.ask("open insert-eq eq 640 360 Effect One"), "opened");
    auto first = eventually([&] { return window_geometry(display_, "Effect One"); });
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->width, 640);
    EXPECT_EQ(first->height, 360);

    // A second open of the label only focuses it.
    ASSERT_EQ(probe.ask("open insert-eq eq 300 200 Other Title"), "opened");
    // A single label shows that no second window was made. The move below still finds the window
    // as "Effect One", so its title was kept as well.
    EXPECT_EQ(probe.ask("labels"), "labels insert-eq");

    ASSERT_EQ(probe.ask("move insert-eq 120 80"), "moved");
    // The reply "moved" only says that the request was made; the X server applies it later, so the
    // place is polled.
    ASSERT_TRUE(eventually([&] {
        auto g = window_geometry(display_, "Effect One");
        return g && g->x == 120 && g->y == 80;
    }));
    ASSERT_EQ(probe.ask("close insert-eq"), "done");
    ASSERT_TRUE(eventually([&] { return fs::exists(store()); }));
    effect_windows::WindowStates expected;
    expected.windows["eq"] = {120, 80, 640, 360};
    EXPECT_EQ(testing_support::read_all(store()), effect_windows::serialise_window_states(expected));

    // Reopened under another label with the same key: at the stored place.
    ASSERT_EQ(probe.ask("open insert-eq2 eq 300 200 Effect Two"), "opened");
    // Waits for the stored place, not just for the window, as it may be seen before it is
    // positioned. The stored 640 by 360 must also win over the 300 by 200 asked for here.
    auto again = eventually([&] {
        auto g = window_geometry(display_, "Effect Two");
        return g && g->x == 120 && g->y == 80 ? g : std::nullopt;
    });
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->width, 640);
    EXPECT_EQ(again->height, 360);

    // Destroyed after a move: the store keeps the last user close.
    ASSERT_EQ(probe.ask("move insert-eq2 300 300"), "moved");
    ASSERT_EQ(probe.ask("destroy insert-eq2"), "done");
    EXPECT_TRUE(eventually([&] { return !window_geometry(display_, "Effect Two").has_value(); }));
    // Had the destroy saved its rectangle, the store would now hold 300, 300 instead of 120, 80.
    EXPECT_EQ(testing_support::read_all(store()), effect_windows::serialise_window_states(expected));
}

TEST_F(Xvfb, UpdateQuestionInBothLanguagesWithItsButtonsAndDismissal) {
    Probe probe(env_);
    ASSERT_EQ(probe.line(), "ready");
    struct Case {
        std::string language, title, action, answer;
    };
    // Each row ends its dialog, so the next one starts without a question open. Dismissing counts
    // as "later", the same as the Later button.
    const Case cases[] = {
        {"en", "Update available", "press Later", "answer later"},
        {"fr", "Mise à jour disponible", "press Installer", "answer install"},
        {"en", "Update available", "dismiss", "answer later"},
        {"en", "Update available", "press Install", "answer install"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(probe.ask("ask " + c.language), "asking");
        ASSERT_TRUE(eventually([&] {
            auto tree = shell_test::run_tool({"/usr/bin/xwininfo", "-display", display_, "-root", "-tree"});
            return tree.out.find(c.title) != std::string::npos;
        })) << c.title;
        // The probe's reply and the waiting task's answer, in either order.
        std::set<std::string> lines{probe.ask(c.action), probe.line()};
        // The braces above evaluate left to right, so the command is sent before the second line
        // is awaited. The set then forgets which of the two came first.
        const std::string done = c.action == "dismiss" ? "dismissed" : "pressed";
        EXPECT_EQ(lines, (std::set<std::string>{done, c.answer})) << c.language << " " << c.action;
    }
}

}  // namespace

#endif
