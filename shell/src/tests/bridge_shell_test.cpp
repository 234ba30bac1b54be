// The real corvane under Xvfb with the real engine and backend stand-in: a
// fixture page served from the engine's interface folder calls the commands
// through window.__CORVANE__ and reports each outcome to /api/trace.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>
#include <map>
#include <thread>

#include "json/text_reader.hpp"
#include "shell_test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// "fixture <name> <value>" lines of the trace, by name (the last wins).
std::map<std::string, std::string> fixture_lines(const std::string& trace, std::vector<std::string>* origins) {
    std::map<std::string, std::string> out;
    std::istringstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
        // The search text is nine characters long with its two spaces, so at + 9 is where the name
        // begins.
        auto at = line.find(" fixture ");
        if (at == std::string::npos) continue;
        std::string rest = line.substr(at + 9);
        auto space = rest.find(' ');
        // The rest "set_title ok null" gives the name set_title and the value "ok null". Without a
        // space the whole rest is the name and the value is empty.
        std::string name = rest.substr(0, space), value = space == std::string::npos ? "" : rest.substr(space + 1);
        // The trace keeps the text in its JSON string form.
        if (auto plain = json::parse("\"" + value + "\""); plain && plain->is_string()) value = plain->as_string();
        // The map keeps one value a name, so each origin is also collected here, in trace order,
        // for a caller that wants them all.
        if (name == "origin" && origins) origins->push_back(value);
        out[name] = value;
    }
    return out;
}

TEST(BridgeShell, FixturePageCallsTheCommandsThroughTheBridge) {
    if (!fs::exists("/usr/bin/Xvfb")) GTEST_SKIP() << "no Xvfb";
    // The process id spreads the backend port over 21000 to 28999, so that test runs side by side
    // tend to use different ones.
    shell_test::ShellUnderXvfb sx(BRIDGE_BACKEND_BIN, static_cast<std::uint16_t>(21000 + ::getpid() % 8000));
    ASSERT_FALSE(sx.x.display.empty()) << "Xvfb gave no display";

    // The fixture has to be in the interface folder before the start, because its index.html is
    // the page the main window loads.
    fs::create_directories(sx.ui);
    fs::copy_file(fs::path(BRIDGE_FIXTURES) / "index.html", sx.ui / "index.html");
    fs::copy_file(fs::path(BRIDGE_FIXTURES).parent_path() / "fixture_report.js", sx.ui / "fixture_report.js");
    // The engine's port is chosen here and handed over in the environment, because the page's
    // origin is compared with it further down.
    const std::uint16_t engine_port = shell_test::free_port(static_cast<std::uint16_t>(sx.backend_port + 1));

    auto env = sx.environment();
    // Settings go under the temporary home, so the run neither reads nor changes those of the
    // user.
    env["XDG_CONFIG_HOME"] = (sx.home.dir.path() / "config").string();
    env["CORVANE_ENGINE_PORT"] = std::to_string(engine_port);
    auto shell_child = sx.start(env);
    ASSERT_TRUE(shell_child) << shell_child.error();

    // The backend keeps the pages' trace beside the engine's logs.
    const fs::path& trace = sx.trace;
    // The trace grows while the page runs, so every poll reads and parses the file again.
    auto lines = [&] { return fixture_lines(testing_support::read_all(trace), nullptr); };
    // The wait ends at the page's "done" line or after 90 seconds. The result is kept so that a
    // timeout can be reported with details.
    const bool done = shell_test::eventually([&] { return lines().contains("done"); }, 90s);
    std::vector<std::string> origins;
    // This second reading, made after the wait, also collects the origins, and the checks below
    // work on it.
    auto got = fixture_lines(testing_support::read_all(trace), &origins);
    // Without "done" the other checks would mean little. FAIL leaves the test at once, after
    // printing the files made, the trace and the shell's error output.
    if (!done) {
        std::string files;
        for (auto& e : fs::recursive_directory_iterator(sx.home.dir.path())) files += e.path().string() + "\n";
        FAIL() << files << testing_support::read_all(trace) << sx.err();
    }

    const std::string origin = "http://127.0.0.1:" + std::to_string(engine_port);
    for (const auto& o : origins) EXPECT_EQ(o, origin);  // the navigation elsewhere never happened
    EXPECT_FALSE(got.contains("reloaded"));
    // Successful calls are reported as "ok" with the JSON value and refused ones as "err" with the
    // command's text. For example, track with a fraction must give the full range message, not a
    // rounded number.
    std::map<std::string, std::string> expected = {
        {"bridge", "object function function function function"},
        {"transport_state", "has mode"},
        {"transport_query", "has mode"},
        {"relative_route", "err the route must begin with \"/\": transport/state"},
        {"dotdot_route", "err the route holds a \"..\" segment"},
        {"missing_body", "err transport_command: argument body: missing"},
        {"wrong_kind", "err live_master: argument gainDb: expected a number"},
        {"fraction", "err live_track: argument track: expected an integer from 0 to 4294967295"},
        {"not_object", "err live_master: the arguments are not a JSON object"},
        {"case_changed", "err unknown command: Transport_state"},
        {"channel", "err unknown capture channel: 3"},
        {"watch_inserts", "ok null"},
        {"unwatch_inserts", "ok null"},
        {"watch_meters", "ok null"},
        {"meters_after_unwatch", "0"},
        {"set_title", "ok null"},
        {"restart_engine", "ok null"},
        {"api_after_restart", "200"},
        {"restart_order", "restarting:requested,restarted:requested"},
        {"state_after_restart", "ok"},
        {"stayed", "yes"},
    };
    // A name the page did not report is created empty by got[name], so it fails against its
    // expected text.
    for (const auto& [name, value] : expected) EXPECT_EQ(got[name], value) << name;
    // The trace is added once after the whole comparison, not with each mismatch.
    if (HasFailure()) ADD_FAILURE() << testing_support::read_all(trace) << sx.err();
    // Every second of the watch brought meters.
    std::istringstream counts(got["meters_per_second"]);
    // The value is a list with commas, one count for each second: "9,10,9" is read as three
    // numbers, each of which must be above 0.
    std::string c;
    int seconds = 0;
    while (std::getline(counts, c, ',')) {
        ++seconds;
        EXPECT_GT(std::stoi(c), 0) << got["meters_per_second"];
    }
    EXPECT_EQ(seconds, 3);

    // The title set by the page, then the page's own close ends the program.
    const std::string tree = sx.window_tree();
    EXPECT_NE(tree.find("\"Fixture Title\""), std::string::npos) << tree;
    // try_wait holds a status once the program has ended by itself, which is what the page's close
    // must bring about within 20 seconds.
    EXPECT_TRUE(shell_test::eventually([&] { return (*shell_child)->try_wait().value().has_value(); }, 20s));
    // A program still running has failed the check above. It is killed and reaped so that it does
    // not outlive the test.
    if (!(*shell_child)->try_wait().value().has_value()) {
        (void)(*shell_child)->kill();
        (void)(*shell_child)->wait();
    }
}

}  // namespace
