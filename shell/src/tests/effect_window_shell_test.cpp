// The real corvane under Xvfb with the real engine and backend stand-in: a
// fixture main page makes a song with an equaliser and opens its insert
// window through open_effect_window; the built insert page runs in it.

#include <gtest/gtest.h>
#include <fcntl.h>

#include <map>
#include <regex>
#include <thread>

#include "backend.hpp"
#include "fork_spawner.hpp"
#include "shell_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <class F>
bool eventually(F f, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

std::uint16_t free_port(std::uint16_t from) {
    for (std::uint16_t p = from;; ++p)
        if (backend::check_port_free(p)) return p;
}

std::string run_tool(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

TEST(EffectWindowShell, OpenEffectWindowShowsTheInsertPage) {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    if (!fs::exists(fs::path(CORVANE_UI_DIST_DIR) / "index.html")) GTEST_SKIP() << "the pages are not built";
    shell_test::ShellHome home;
    shell::ForkSpawner spawner;
    shell_test::PrivateX x(spawner);
    ASSERT_FALSE(x.display.empty()) << "Xvfb gave no display";

    // The built pages, their start page kept as app.html; the fixture is the main window's page.
    fs::path res = home.dir.path() / "res";
    fs::path ui = res / "corvane-backend" / "ui" / "dist";
    fs::create_directories(ui.parent_path());
    fs::copy(CORVANE_UI_DIST_DIR, ui, fs::copy_options::recursive);
    fs::rename(ui / "index.html", ui / "app.html");
    fs::copy_file(fs::path(EFFECT_WINDOW_FIXTURES) / "index.html", ui / "index.html");
    fs::create_symlink(BRIDGE_BACKEND_BIN, res / "corvane-backend" / "corvane-backend");
    testing_support::write_text(home.dir.path() / "sound.json", R"({"wasapi": []})");
    const std::uint16_t backend_port = free_port(static_cast<std::uint16_t>(29000 + ::getpid() % 8000));
    const std::uint16_t engine_port = free_port(static_cast<std::uint16_t>(backend_port + 1));

    shell::SpawnRequest run;
    run.program = CORVANE_BIN;
    run.env = shell::current_environment();
    run.env.erase("CORVANE_ENGINE_DISCOVERY");
    run.env["DISPLAY"] = x.display;
    run.env["GDK_BACKEND"] = "x11";
    run.env["HOME"] = home.dir.path().string();
    run.env["XDG_RUNTIME_DIR"] = home.data.string();
    run.env["XDG_CONFIG_HOME"] = (home.dir.path() / "config").string();
    run.env["CORVANE_RESOURCE_DIR"] = res.string();
    run.env["CORVANE_BACKEND_PORT"] = std::to_string(backend_port);
    run.env["CORVANE_ENGINE_PORT"] = std::to_string(engine_port);
    run.env["CORVANE_VIRTUAL_SOUND"] = (home.dir.path() / "sound.json").string();
    int err = ::open((home.dir.path() / "shell.err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    run.stderr_fd = err;
    auto shell_child = spawner.spawn(run);
    ::close(err);
    ASSERT_TRUE(shell_child) << shell_child.error();

    const fs::path trace = home.data / "Corvane" / "trace.log";
    auto text = [&] { return testing_support::read_all(trace); };
    const bool done = eventually([&] { return text().find(" fixture done ") != std::string::npos; }, 90s);
    // The insert page in the new window reads the song through the bridge and traces it.
    const std::regex page_read(R"(\d+ page studio read \d+ ms)");
    const bool page_ran = done && eventually([&] { return std::regex_search(text(), page_read); }, 30s);
    const std::string tree = run_tool("DISPLAY=" + x.display + " xwininfo -root -tree 2>/dev/null");
    const bool retitled = eventually([&] {
        const std::string t = run_tool("DISPLAY=" + x.display + " xwininfo -root -tree 2>/dev/null");
        return t.find("\"Voix ") != std::string::npos && t.find("\"Ouverture\"") == std::string::npos;
    }, 20s);
    (void)(*shell_child)->kill();
    (void)(*shell_child)->wait();

    ASSERT_TRUE(done) << text() << testing_support::read_all(home.dir.path() / "shell.err");
    EXPECT_NE(text().find(" fixture opened ok null"), std::string::npos) << text();
    EXPECT_TRUE(page_ran) << text();
    // The page's own title replaced the one the window opened with.
    EXPECT_TRUE(retitled) << run_tool("DISPLAY=" + x.display + " xwininfo -root -tree 2>/dev/null");
}

}  // namespace
