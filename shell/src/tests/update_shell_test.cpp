// The update flow of a running corvane under Xvfb, built with a test key,
// against an update server on 127.0.0.1: the question in both languages,
// its dismissal, answers that offer nothing newer, refused signatures, and
// a full install that swaps the program folder and relaunches the new copy.

#include <gtest/gtest.h>

#include "route_server.hpp"
#include "shell_page_support.hpp"
#include "signing_fixture.hpp"
#include "updater.hpp"

#ifdef SHELL_SIGNED_CORVANE

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kTar = TAR_BIN;

// The installed program and the update are the same binary in two folders that differ only in
// marker.txt, so the marker tells which of them is in place.
class UpdateShell : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also skips the test body, so machines without these tools report a
        // skip and not a failure.
        if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/xdotool")) GTEST_SKIP() << "no Xvfb or xdotool";
        ASSERT_FALSE(sx.x.display.empty()) << "Xvfb gave no display";
        fs::create_directories(sx.ui);
        testing_support::write_text(sx.ui / "index.html", "<!doctype html><title>update fixture</title><p>studio</p>");
        fs::create_directories(program);
        // The program is copied into a temporary folder because an install swaps the whole folder
        // it lives in.
        fs::copy_file(SHELL_SIGNED_CORVANE, program / "corvane");
        testing_support::write_text(program / "marker.txt", "0.1.0");
        // The new version: the same program with another marker.
        const fs::path next = work.path() / "next" / "app";
        fs::create_directories(next);
        fs::copy_file(SHELL_SIGNED_CORVANE, next / "corvane");
        testing_support::write_text(next / "marker.txt", "0.2.0");
        // Packing from the parent folder puts everything under a single top folder, `app`, in the
        // archive.
        auto packed = shell_test::run_tool({kTar, "-czf", package.string(), "-C", next.parent_path().string(), "app"});
        ASSERT_EQ(packed.status, 0) << packed.out;
    }
    void TearDown() override {
        // The relaunched copy was started by the old program and is no child of this test. It is
        // therefore killed by its pid and watched until it is gone, not waited for.
        if (relaunched > 0) {
            ::kill(relaunched, SIGKILL);
            shell_test::process_gone(relaunched, 5s);
        }
        stop();
    }
    void stop() {
        // The reset makes a second call do nothing, which matters because tests call stop()
        // themselves and TearDown calls it again.
        if (shell_child) {
            (void)shell_child->kill();
            (void)shell_child->wait();
            shell_child.reset();
        }
    }
    std::string check_target() const { return "/api/updates/linux/" + updates::machine_arch() + "/tar.gz/0.1.0"; }
    // The server offers `version`, its package signed by `key` for `signed_for`.
    void offer(const std::string& version, const std::string& signed_for, const shell_test::KeyPair& key) {
        // The version in the signed comment is chosen apart from the offered one. A case can thus
        // offer 0.2.0 with a signature made for 0.0.5.
        const std::string sig = key.sign(package, "timestamp:1\tversion:" + signed_for);
        server.set("/pkg.tar.gz", {200, testing_support::read_all(package), "application/gzip"});
        // The server is set to answer only this exact path, so a request with another platform,
        // architecture or current version would not get the offer.
        server.set(check_target(), {200, R"({"version":")" + version + R"(","notes":"  Fixes  ","url":")" +
                                             server.base() + R"(/pkg.tar.gz","signature":")" +
                                             shell_test::base64_of(sig) + R"("})"});
    }
    void start(std::optional<std::string> language) {
        // The backend of the case before has let its port go.
        ASSERT_TRUE(shell_test::eventually([&] { return backend::check_port_free(sx.backend_port); }, 10s));
        auto env = sx.environment();
        // Settings go into the temporary home, away from those of the user who runs the tests.
        env["XDG_CONFIG_HOME"] = (sx.home.dir.path() / "config").string();
        env["CORVANE_ENGINE_PORT"] = std::to_string(shell_test::unused_port(sx.backend_port));
        env["CORVANE_UPDATE_ENDPOINT"] =
            server.base() + "/api/updates/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}";
        // Without a language the variable is removed, so that one set in the surrounding
        // environment cannot decide the texts.
        if (language) env["CORVANE_LANGUAGE"] = *language;
        else env.erase("CORVANE_LANGUAGE");
        auto started = sx.start(env, program / "corvane");
        ASSERT_TRUE(started) << started.error();
        shell_child = std::move(*started);
    }
    bool asked_check(std::chrono::milliseconds within = 30s) {
        return shell_test::eventually([&] { return !server.asked().empty(); }, within);
    }
    bool dialog_shown(const std::string& title, std::chrono::milliseconds within = 30s) {
        // The window tree shows titles in quotes. Searching with the quotes matches the whole
        // title, not a part of a longer one.
        return shell_test::eventually([&] { return sx.window_tree().find("\"" + title + "\"") != std::string::npos; },
                                      within);
    }
    // A key press in the dialog whose title begins with `title`.
    bool press(const std::string& title, const std::string& key) {
        // The search pattern is anchored at the beginning of the title, and the first window found
        // is taken. With no match there is no id to read and the press fails.
        auto found = shell_test::xdotool(sx.x.display, {"search", "--onlyvisible", "--name", "^" + title});
        std::istringstream in(found.out);
        std::string id;
        if (!(in >> id)) return false;
        // Key presses go to the window that has the focus, so the focus is set first and --sync
        // waits until it has moved.
        return shell_test::xdotool(sx.x.display, {"windowfocus", "--sync", id}).status == 0 &&
               shell_test::xdotool(sx.x.display, {"key", "--clearmodifiers", key}).status == 0;
    }
    std::vector<std::string> programs_folder() {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(program.parent_path())) out.push_back(e.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted to be comparable.
        std::sort(out.begin(), out.end());
        return out;
    }

    shell_test::ShellUnderXvfb sx{BRIDGE_BACKEND_BIN, shell_test::unused_port()};
    // `program` and `package` are built from this folder, so it has to be declared before them.
    testing_support::TempDir work{"shell-update"};
    fs::path program = work.path() / "programs" / "app";
    fs::path package = work.path() / "corvane.tar.gz";
    shell_test::KeyPair key = shell_test::KeyPair::existing(fs::path(SHELL_TEST_UPDATE_KEY_DIR) / "update.pub",
                                                            fs::path(SHELL_TEST_UPDATE_KEY_DIR) / "update.key");
    shell_test::RouteServer server;
    std::unique_ptr<shell::Child> shell_child;
    pid_t relaunched = -1;
};

// Covers the three ways to end without an install: nothing newer is offered, the question is
// dismissed, or it is accepted and the signature is refused. In all of them the program must keep
// running and its folder must stay as it was.
TEST_F(UpdateShell, NothingIsInstalledUnlessASignedNewerPackageIsAccepted) {
    testing_support::TempDir other_dir("shell-update-other");
    shell_test::KeyPair other(other_dir.path());
    struct Case {
        std::string name;
        std::optional<std::string> language;
        std::function<void()> arrange;
        std::string title;  // empty: no question
        std::string key;    // pressed in the question
        std::string error;  // part of the "[updates] " line; empty: none
    };
    // The arrange functions run later, one per round, as they all change the same server. The
    // cases also cover the language: "EN" gives English just as "en" does, and no language at all
    // gives French.
    const Case cases[] = {
        {"no update", "en", [&] { server.set(check_target(), {204, ""}); }, "", "", ""},
        {"older version", "en", [&] { offer("0.0.9", "0.0.9", key); }, "", "", ""},
        {"same version", std::nullopt, [&] { offer("0.1.0", "0.1.0", key); }, "", "", ""},
        {"dismissed in French", std::nullopt, [&] { offer("0.2.0", "0.2.0", key); }, "Mise à jour disponible",
         "Escape", ""},
        {"another key", "EN", [&] { offer("0.2.0", "0.2.0", other); }, "Update available", "Return", "made with key"},
        {"signed for an older version", "en", [&] { offer("0.2.0", "0.0.5", key); }, "Update available", "Return",
         "signed for version 0.0.5"},
    };
    for (const auto& c : cases) {
        // The answer has to be in place before the program starts, because it checks without being
        // told to. Clearing the list keeps the requests of the round before out of this one's
        // count.
        c.arrange();
        server.clear_asked();
        start(c.language);
        ASSERT_TRUE(asked_check()) << c.name << "\n" << sx.err();
        if (c.title.empty()) {
            // That no dialog appears can only be shown by giving it time to appear.
            std::this_thread::sleep_for(1500ms);
            EXPECT_EQ(sx.window_tree().find("Update available"), std::string::npos) << c.name;
            EXPECT_EQ(sx.window_tree().find("Mise à jour"), std::string::npos) << c.name;
        } else {
            ASSERT_TRUE(dialog_shown(c.title)) << c.name << "\n" << sx.window_tree();
            // Four bytes, "Upda" or "Mise", are enough to find the dialog and keep the accented
            // letter out of the search pattern.
            ASSERT_TRUE(press(c.title.substr(0, 4), c.key)) << c.name;
            EXPECT_TRUE(shell_test::eventually([&] { return sx.window_tree().find(c.title) == std::string::npos; }, 10s))
                << c.name;
        }
        if (c.error.empty()) {
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(sx.err().find("[updates] "), std::string::npos) << c.name << "\n" << sx.err();
            // A single request means that the package was not fetched: it is downloaded only after
            // the question is accepted.
            EXPECT_EQ(server.asked(), std::vector<std::string>{check_target()}) << c.name;
        } else {
            EXPECT_TRUE(shell_test::eventually([&] { return sx.err().find("[updates] ") != std::string::npos; }, 10s))
                << c.name;
            EXPECT_NE(sx.err().find(c.error), std::string::npos) << c.name << "\n" << sx.err();
        }
        // The program goes on, untouched.
        EXPECT_FALSE(shell_child->try_wait().value().has_value()) << c.name;
        EXPECT_EQ(testing_support::read_all(program / "marker.txt"), "0.1.0") << c.name;
        // Nothing else may lie beside `app`, neither an unpacked package nor an old folder set
        // aside.
        EXPECT_EQ(programs_folder(), std::vector<std::string>{"app"}) << c.name;
        // The next round uses the same backend port, so this program has to end first.
        stop();
    }
}

TEST_F(UpdateShell, AnAcceptedUpdateIsInstalledAndTheNewCopyStarts) {
    offer("0.2.0", "0.2.0", key);
    start("en");
    ASSERT_TRUE(dialog_shown("Update available")) << sx.window_tree() << sx.err();
    // The pid is noted before accepting, since the new copy is recognised by having been given it.
    const pid_t old = shell_child->pid();
    ASSERT_TRUE(press("Update", "Return"));
    // The new copy runs from the same place, given only "--after-pid <old pid>".
    const fs::path exe = program / "corvane";
    relaunched = shell_test::relaunched_copy(exe, old, 30s);
    ASSERT_GT(relaunched, 0) << sx.err();
    // The new copy is the same binary and still asks as version 0.1.0, so the old answer would
    // offer it the update once more.
    server.set(check_target(), {204, ""});  // the new copy finds nothing newer
    auto ended = shell_test::exit_within(*shell_child, 10s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->text(), "exit status: 0");
    // The old program has ended, and dropping it here leaves TearDown nothing to stop.
    shell_child.reset();
    EXPECT_EQ(testing_support::read_all(program / "marker.txt"), "0.2.0");
    // Request 0 is the check and request 1 the package. at() throws if there was no second
    // request, which fails the test.
    EXPECT_EQ(server.asked().at(1), "/pkg.tar.gz");
    // The old folder is removed; the new copy brings up its window.
    EXPECT_TRUE(shell_test::eventually([&] { return programs_folder() == std::vector<std::string>{"app"}; }, 20s))
        << ::testing::PrintToString(programs_folder());
    EXPECT_TRUE(shell_test::eventually(
        [&] { return sx.window_tree().find("\"corvane\": (\"corvane\" \"Corvane\")  1440x900") != std::string::npos; },
        30s))
        << sx.window_tree() << sx.err();
    EXPECT_EQ(sx.err().find("[updates] "), std::string::npos) << sx.err();
}

}  // namespace

#endif
