// scripts/run.sh as a user starts it on a desktop, on a private X server
// with the virtual sound host: the built tree's shell finds its pages and
// plevik, makes the demo song, and the studio's home page asks for the songs.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "engine_client.hpp"
#include "shell_page_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One environment variable of a running process.
std::optional<std::string> environ_of(pid_t pid, const std::string& name) {
    std::istringstream in(testing_support::read_all("/proc/" + std::to_string(pid) + "/environ"));
    std::string entry;
    while (std::getline(in, entry, '\0'))
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    return std::nullopt;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto& task : fs::directory_iterator("/proc/" + std::to_string(parent) + "/task", ec)) {
        std::istringstream in(testing_support::read_all(task.path() / "children"));
        pid_t pid;
        while (in >> pid) out.push_back(pid);
    }
    return out;
}

TEST(RunScriptShell, TheDesktopPathShowsTheHomePageWithTheDemoSong) {
    if (!fs::exists("/usr/bin/Xvfb") || !fs::exists("/usr/bin/sox")) GTEST_SKIP() << "no Xvfb or sox";
    if (!fs::exists(fs::path(BUILD_DIR) / "ui" / "dist" / "index.html")) GTEST_SKIP() << "the pages are not built";
    shell_test::ShellUnderXvfb sx(BRIDGE_BACKEND_BIN, shell_test::unused_port());
    ASSERT_FALSE(sx.x.display.empty()) << "Xvfb gave no display";
    const fs::path root = sx.home.dir.path() / "studio-root";
    testing_support::write_text(sx.home.dir.path() / "sound.json",
                                R"({"wasapi": [{"name": "Loopback", "id": "loopback", "output": {"channels": 2},
                                    "input": {"channels": 2}, "loopback_frames": 0}],
                                    "default_output": "loopback", "default_input": "loopback"})");
    auto env = sx.environment();
    env.erase("CORVANE_RESOURCE_DIR");  // the build tree's own layout
    env.erase("CORVANE_ENGINE_ROOT");
    env.erase("CORVANE_ROOT");
    env["CORVANE_ENGINE_PORT"] = std::to_string(shell_test::unused_port(sx.backend_port));
    env["CORVANE_RUN_BUILT"] = "1";
    env["CORVANE_BUILD_DIR"] = BUILD_DIR;
    env["CORVANE_ROOT"] = root.string();
    env["XDG_CONFIG_HOME"] = (sx.home.dir.path() / "config").string();
    auto started = sx.start(env, RUN_SCRIPT);
    ASSERT_TRUE(started) << started.error();
    std::unique_ptr<shell::Child> shell_child = std::move(*started);
    struct Stop {
        shell::Child& c;
        ~Stop() {
            (void)c.kill();
            (void)c.wait();
        }
    } stop{*shell_child};

    // The demo song, its takes made on the way.
    for (const char* take : {"Batterie", "Basse", "Nappe"})
        EXPECT_TRUE(shell_test::eventually(
            [&] { return fs::exists(root / "Demo" / "studio" / "pistes" / take / "prise_1.wav"); }, 60s))
            << take << sx.err();

    // The page ran on the engine's origin with its key: its trace lines
    // reach the backend, its first reads (the song list among them) done.
    const std::regex asked(R"( page studio read \d+ ms)");
    auto trace = [&] { return testing_support::read_all(sx.trace); };
    ASSERT_TRUE(shell_test::eventually([&] { return std::regex_search(trace(), asked); }, 90s))
        << trace() << sx.err() << sx.window_tree();
    EXPECT_EQ(sx.err().find("invalid engine token"), std::string::npos) << sx.err();

    // What the home page lists, asked of the engine with its token.
    auto endpoint = json::parse(testing_support::read_all(sx.home.data / "Corvane" / "engine.json"));
    ASSERT_TRUE(endpoint && endpoint->is_object());
    const auto port = static_cast<std::uint16_t>(endpoint->get("port")->number().as_double());
    const std::string token = endpoint->get("token")->as_string();
    auto listed = engine_client::exchange(port, "GET", "/sessions/summary", token, std::nullopt, 10s);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->status, 200u) << listed->body;
    EXPECT_NE(listed->body.find("\"Demo\""), std::string::npos) << listed->body;

    // The demo plays on the virtual card: every track's meter and the master's move.
    auto post = [&](const std::string& path, const std::string& body) {
        return engine_client::exchange(port, "POST", path, token, body, 30s);
    };
    auto prepared = post("/transport/prepare_by_song", R"({"song":"Demo"})");
    ASSERT_TRUE(prepared && prepared->status == 200) << (prepared ? prepared->body : prepared.error());
    auto played = post("/transport/play", R"({"from":0})");
    ASSERT_TRUE(played && played->status == 200) << (played ? played->body : played.error());
    std::string meters;
    auto loud = [](const json::Value& m) {
        const json::Value* peak = m.get("peak_max_db");
        return peak != nullptr && peak->is_number() && peak->number().as_double() > -60.0;
    };
    const bool moving = shell_test::eventually(
        [&] {
            auto r = engine_client::exchange(port, "GET", "/mix/meters", token, std::nullopt, 5s);
            if (!r || r->status != 200) return false;
            meters = r->body;
            auto m = json::parse(meters);
            if (!m || !m->get("tracks") || !m->get("master")) return false;
            const auto& tracks = m->get("tracks")->as_array();
            return tracks.size() == 5 && std::all_of(tracks.begin(), tracks.end(), loud) && loud(*m->get("master"));
        },
        15s);
    EXPECT_TRUE(moving) << meters;
    (void)post("/transport/stop", "{}");

    // The backend was given plevik from the build tree.
    const fs::path backend = fs::canonical(BRIDGE_BACKEND_BIN);
    std::optional<std::string> plevik;
    for (pid_t c : children_of(shell_child->pid())) {
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string(c) + "/exe", ec) == backend)
            plevik = environ_of(c, "CORVANE_PLEVIK");
    }
    EXPECT_EQ(plevik, std::optional<std::string>(PLEVIK_BIN));
}

}  // namespace
