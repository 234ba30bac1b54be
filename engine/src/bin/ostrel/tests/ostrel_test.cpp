// The real ostrel under a private Xvfb, with the test plug-ins.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "adapters/vst3/plugin.hpp"
#include "adapters/vst3/preset_codec.hpp"
#include "bin/ostrel/tests/ostrel_harness.hpp"

namespace ostrel_test {
namespace {

using testing_support::read_all;
using testing_support::write_text;

// Class ids as 32 hex characters in upper case, the spelling in which the "different plugin" error
// prints the expected id.
constexpr const char* kGainId = "69614754006E00000000000000000001";
constexpr const char* kSynthId = "6E795354687400000000000000000001";

// The component state of TestGain: (id, value) for 5, 7, 9 and 10.
std::string gain_state(double gain, double cc = 0.0, double cc_plain = 0.0) {
    std::string out;
    const std::pair<std::uint32_t, double> values[] = {{5, gain}, {7, 0.0}, {9, cc}, {10, cc_plain}};
    for (auto [id, v] : values) {
        // Each record is 12 bytes without padding, the id and then the double in the machine's
        // byte order, so the four make 48 bytes. Tests compare this string byte for byte with what
        // the plugin wrote.
        out.append(reinterpret_cast<const char*>(&id), 4);
        out.append(reinterpret_cast<const char*>(&v), 8);
    }
    return out;
}

// The id must have at least 32 characters, as the copy reads that many. It lands at offset 8,
// behind the 4-byte magic and the 4-byte version. Without a controller string the state carries no
// controller part at all, which is different from an empty one.
std::string preset_bytes(const std::string& id, const std::string& component,
                         std::optional<std::string> controller = std::nullopt) {
    std::string bytes = vst3::build_preset(id, vst3::PluginState{component, std::move(controller)});
    std::memcpy(bytes.data() + 8, id.data(), 32);  // the id exactly as given, case kept
    return bytes;
}

// The next answer to a command, past the parameter reports the poll makes
// whenever it sees a value move (also one the test set).
std::optional<std::string> answer(Editor& e) {
    for (;;) {
        auto l = e.line();
        if (!l || !l->starts_with("param ")) return l;
    }
}

// Every test gets a fresh folder, call log and X server. The constructor of x_ sets DISPLAY and
// SetUp then names the log, both before a test body starts its first editor.
class Ostrel : public ::testing::Test {
protected:
    fs::path file(const std::string& name) const { return dir_.path() / name; }
    std::string log_text() const { return read_all(log_); }
    bool logged(const std::string& line) const {
        // The added line ends make only whole lines match, the first and last included: "scale 1"
        // is not found in "scale 1.5".
        return ("\n" + log_text()).find("\n" + line + "\n") != std::string::npos;
    }
    // Starts ostrel and expects "ready 1".
    std::unique_ptr<Editor> open(std::vector<std::string> args) {
        auto e = std::make_unique<Editor>(args);
        EXPECT_EQ(e->line(), "ready 1");
        return e;
    }
    // A capture is answered in a turn of the loop; a turn later the first
    // poll, which only fills the table, is over.
    void past_first_poll(Editor& e) {
        // A value changed before that poll would enter the table as its starting value and never
        // be reported, so tests that wait for a report call this first.
        e.send("capture " + file("first.vstpreset").string() + "\n");
        EXPECT_EQ(e.line(), "capture ok");
        std::this_thread::sleep_for(150ms);
    }
    ::Window window(const char* cls = kGlfwClass) {
        ::Window w = 0;
        // The condition stores each try in w, so the window found by the last one is returned, or
        // 0 after a failed expectation.
        EXPECT_TRUE(eventually([&] { return (w = x_.find_window(cls)) != 0; }));
        return w;
    }

    testing_support::TempDir dir_{"ostrel-test"};
    fs::path log_ = dir_.path() / "calls.log";
    testing_support::ScopedEnv env_;
    Xvfb x_;

    void SetUp() override { env_.set("CORVANE_TEST_PLUGIN_LOG", log_.string()); }
};

// These runs end on their own, with no command sent. The table shows that argument errors give
// status 2, even with a valid plugin named, and a failed load gives 1. The last --plugin wins, and
// --title takes the next word whatever it is, here "--plugin". TestSynth loads but answers "ready
// 0" and ends with 0.
TEST_F(Ostrel, CommandLinesEndBeforeLoadingOrWithTheirLoadResult) {
    struct Case {
        std::vector<std::string> args;
        std::string first_line_start;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, "error loading : Plugin not found", 1},
        {{"--Title", "x"}, "error unknown argument --Title", 2},
        {{"--title=x", "--plugin", plugin("TestSynth")}, "error unknown argument --title=x", 2},
        {{"--plugin", plugin("TestSynth"), "word"}, "error unknown argument word", 2},
        {{"--plugin", plugin("TestSynth"), "--surface"}, "error unknown editor surface  (default, win32)", 2},
        {{"--surface", "win32", "--surface", "Win32"}, "error unknown editor surface Win32 (default, win32)", 2},
        {{"--plugin", "/nonexistent/None.vst3"}, "error loading /nonexistent/None.vst3: Plugin not found", 1},
        {{"--plugin", "/nonexistent/None.vst3", "--plugin", plugin("TestSynth")}, "ready 0", 0},
        {{"--title", "--plugin", "--plugin", plugin("TestSynth")}, "ready 0", 0},
    };
    for (const Case& c : cases) {
        Editor e(c.args);
        const auto lines = e.rest();
        ASSERT_EQ(lines.size(), 1u) << c.first_line_start;
        EXPECT_TRUE(lines[0].starts_with(c.first_line_start)) << lines[0];
        EXPECT_EQ(e.status(), c.status) << c.first_line_start;
    }
}

TEST_F(Ostrel, StartPresetsAreCheckedBeforeThePluginIsTouched) {
    // 0.75 differs from the 0.5 that an untouched TestGain saves, so finding it in a capture
    // proves that the preset was applied.
    const std::string gain = gain_state(0.75);
    std::string lower = kGainId;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // The same id with the bytes of its first three groups reversed: 69614754 becomes 54476169 and
    // 006E becomes 6E00. The last 16 characters stay as they are.
    const std::string swapped = std::string("544761696E000000") + std::string(kGainId).substr(16);
    std::string v2 = preset_bytes(kGainId, gain);
    // Byte 4 is the low byte of the little-endian version behind the magic.
    v2[4] = 2;
    std::string big_id = kSynthId;
    struct Case {
        std::string name;
        std::string plugin;
        std::string bytes;
        std::string answer;  // "" for ready, else the error after "loading <path>: "
    };
    // A header is 48 bytes, so 47 is the longest file that is too short. The two large cases meet
    // the limit from both sides: 40000000 + 27108865 is 67108865, one byte over, and 40000000 +
    // 27108864 is exactly 67108864. Neither part exceeds the limit alone, so the sum must be what
    // is checked.
    const std::vector<Case> cases = {
        {"short", plugin("TestGain"), std::string(47, 'x'), "vstpreset too short for header"},
        {"version", plugin("TestGain"), v2, "unsupported vstpreset version 2 (expected 1)"},
        {"other", plugin("TestGain"), preset_bytes("0123456789abcdef0123456789abcdef", gain),
         "vstpreset is for a different plugin (class id 0123456789abcdef0123456789abcdef, expected " +
             std::string(kGainId) + ")"},
        {"lowercase", plugin("TestGain"), preset_bytes(lower, gain), ""},
        {"byte order", plugin("TestGain"), preset_bytes(swapped, gain), ""},
        {"compatible", plugin("TestSynth"), preset_bytes("0123456789ABCDEF0123456789ABCDEF", "any bytes"), "ready 0"},
        {"too large", plugin("TestSynth"),
         preset_bytes(kSynthId, std::string(40000000, 'a'), std::string(27108865, 'b')),
         "combined plugin state payload is too large (67108865 bytes, maximum 67108864)"},
        {"exactly the limit", plugin("TestSynth"),
         preset_bytes(kSynthId, std::string(40000000, 'a'), std::string(27108864, 'b')), "ready 0"},
    };
    for (const Case& c : cases) {
        const fs::path p = file(c.name + ".vstpreset");
        write_text(p, c.bytes);
        Editor e({"--plugin", c.plugin, "--preset", p.string()});
        const auto first = e.line();
        if (c.answer.empty()) {
            EXPECT_EQ(first, "ready 1") << c.name;
            e.send("capture " + file(c.name + ".out").string() + "\n");
            EXPECT_EQ(e.line(), "capture ok") << c.name;
            // The state goes through the plugin and back, so an accepted but ignored preset would
            // fail here.
            auto back = vst3::read_preset(read_all(file(c.name + ".out")));
            ASSERT_TRUE(back) << c.name;
            EXPECT_EQ(back->component, gain) << c.name;
            e.send("close\n");
            EXPECT_EQ(e.status(), 0);
        } else if (c.answer == "ready 0") {
            EXPECT_EQ(first, "ready 0") << c.name;
            EXPECT_EQ(e.status(), 0) << c.name;
        } else {
            EXPECT_EQ(first, "error loading " + p.string() + ": " + c.answer) << c.name;
            EXPECT_EQ(e.status(), 1) << c.name;
        }
    }
    // Read after all cases have run; the full path picks out the line of the "compatible" case.
    // The name is the file's name without its extension.
    EXPECT_NE(log_text().find("setState type=TrackPreset path=" + file("compatible.vstpreset").string() +
                              " name=compatible"),
              std::string::npos);
}

// Neither path names a file to read, yet open still demands "ready 1". The empty rest shows that
// no error line follows later.
TEST_F(Ostrel, MissingAndFolderPresetsAreSkipped) {
    for (const std::string& p : {file("none.vstpreset").string(), dir_.path().string()}) {
        auto e = open({"--plugin", plugin("TestGain"), "--preset", p});
        e->send("close\n");
        EXPECT_EQ(e->rest(), std::vector<std::string>{});
        EXPECT_EQ(e->status(), 0);
    }
}

TEST_F(Ostrel, CapturesWriteThePluginStateAndReplaceWhole) {
    auto e = open({"--plugin", plugin("TestGain")});
    const fs::path out = file("patch.vstpreset");
    const fs::path elsewhere = file("elsewhere");
    write_text(elsewhere, "keep");
    // The target starts as a link to another file. The capture must replace the link itself and
    // leave the file behind it with its old text.
    fs::create_symlink(elsewhere, out);
    e->send("param 5 0.25\ncapture " + out.string() + "\n");
    EXPECT_EQ(answer(*e), "capture ok");
    const std::string bytes = read_all(out);
    EXPECT_FALSE(fs::is_symlink(out));
    EXPECT_EQ(read_all(elsewhere), "keep");
    // The controller is an empty string and not nullopt, so the file lists a "Cont" chunk of size
    // zero.
    EXPECT_EQ(bytes, vst3::build_preset(kGainId, vst3::PluginState{gain_state(0.25), std::string()}));
    // The chunk list follows the 48-byte header and the 48 bytes of gain state, at 96. Its own id
    // and count take 8 more, so the first entry is at 104 (0x68), and the second comes 20 bytes
    // later, at 0x7C.
    EXPECT_EQ(bytes.substr(0x68, 4), "Comp");
    EXPECT_EQ(bytes.substr(0x7C, 4), "Cont");

    // The second capture replaces the first; a failed one leaves what is there.
    e->send("param 5 0.5\ncapture  " + out.string() + " \n");
    // The extra blanks around the path in that command are not part of it, so the same file is
    // written again.
    EXPECT_EQ(answer(*e), "capture ok");
    EXPECT_EQ(vst3::read_preset(read_all(out))->component, gain_state(0.5));
    const fs::path folder_target = file("taken");
    // A file cannot replace a folder, and the one inside it lets the test see that the content
    // survived.
    fs::create_directories(folder_target / "inside");
    const fs::path missing = file("no/such/folder/p.vstpreset");
    e->send("capture " + folder_target.string() + "\ncapture " + missing.string() + "\n");
    EXPECT_TRUE(answer(*e)->starts_with("capture err " + folder_target.string() + ": write vstpreset: "));
    EXPECT_EQ(answer(*e), "capture err " + missing.string() +
                             ": write vstpreset: No such file or directory (os error 2)");
    // A capture does not create missing folders, unlike the save on close, which goes through
    // report_saved.
    EXPECT_FALSE(fs::exists(file("no")));
    EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
    // The failed captures must not leave their temporary files beside the targets.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".tmp"); }), 0);

    // Control characters of a path are escaped in the reply.
    e->send("capture " + file("a\x01" "b").string() + "/x\n");
    // The folder does not exist, so the path comes back in an error line, with its one control
    // byte spelled as four characters.
    EXPECT_EQ(answer(*e), "capture err " + file("a\\x01b").string() +
                             "/x: write vstpreset: No such file or directory (os error 2)");
    e->send("close\n");
    EXPECT_EQ(e->status(), 0);
}

TEST_F(Ostrel, ParameterChangesAreReportedByThePoll) {
    auto e = open({"--plugin", plugin("TestGain")});
    past_first_poll(*e);
    e->send("param 5 0.25\n");
    EXPECT_EQ(e->line(), "param 5 0.25");
    // Out of range and read-only, "MIDI CC " and plain "MIDI CC" titles.
    e->send("param 5 1.5\nparam 5 nan\nparam 9 0.7\nparam 10 0.7\nparam 7 0.3\n");
    // Of the five changes only this one may be reported. A report of another would show up in
    // place of "capture ok" below or in the rest after the close.
    EXPECT_EQ(e->line(), "param 10 0.7");
    e->send("capture " + file("p.vstpreset").string() + "\n");
    EXPECT_EQ(e->line(), "capture ok");
    // The first 12 bytes are the record of parameter 5: still 0.25, so neither 1.5 nor nan reached
    // it.
    EXPECT_EQ(vst3::read_preset(read_all(file("p.vstpreset")))->component.substr(0, 12), gain_state(0.25).substr(0, 12));
    e->send("close\n");
    EXPECT_EQ(e->rest(), std::vector<std::string>{});
}

TEST_F(Ostrel, DriftingParametersAreComparedPollToPoll) {
    auto e = open({"--plugin", variant("DriftGain")});
    std::map<std::string, int> reports;
    const auto end = std::chrono::steady_clock::now() + 800ms;
    // The search starts at index 6, behind "param ", and so finds the space after the id: "param 2
    // 0.5" is counted under "param 2".
    auto count = [&](const std::string& l) { ++reports[l.substr(0, l.find(' ', 6))]; };
    while (std::chrono::steady_clock::now() < end)
        if (auto l = e->line(50ms)) count(*l);
    e->send("close\n");
    for (const auto& l : e->rest()) count(l);  // the last poll whole
    EXPECT_EQ(e->status(), 0);
    EXPECT_GE(reports["param 2"], 5);
    // Equal counts hold only if all lines of a poll have been read, which is why the output is
    // drained to its end first.
    EXPECT_EQ(reports["param 3"], reports["param 2"]);
    EXPECT_EQ(reports["param 4"], reports["param 2"]);
    // count() asks for the keys without creating them, as operator[] would.
    EXPECT_EQ(reports.count("param 1") + reports.count("param 5") + reports.count("param 6"), 0u);
}

TEST_F(Ostrel, EveryWayToCloseEndsWithStatusZero) {
    struct Case {
        std::string name;
        std::string surface;
        bool user;              // the window manager's close, else the input
        std::string input;      // sent before the input is closed
        bool save;
    };
    const std::vector<Case> cases = {
        {"close line", "default", false, "close\n", false},
        {"end of input", "default", false, "", false},
        {"not UTF-8", "default", false, "\xff\xfe\n", false},
        {"close line saves", "default", false, "close\n", true},
        {"user close", "default", true, "", false},
        {"user close saves", "default", true, "", true},
        {"user close, win32", "win32", true, "", true},
        {"close line, win32", "win32", false, "close\n", false},
    };
    for (const Case& c : cases) {
        // Two levels of folders are missing, and each case has its own, so a file found here
        // cannot come from an earlier case.
        const fs::path saved = file("saves") / c.name / "deep" / "patch.vstpreset";
        std::vector<std::string> args = {"--plugin", plugin("TestGain"), "--surface", c.surface};
        if (c.save) args.insert(args.end(), {"--save-on-close", saved.string()});
        auto e = open(args);
        if (c.user) {
            // The input stays open in these cases, so the process has to end although no end of
            // input ever reaches its reader.
            x_.close(window(c.surface == "win32" ? kWin32Class : kGlfwClass));
        } else {
            e->send(c.input);
            e->close_input();
        }
        const auto lines = e->rest();
        EXPECT_EQ(e->status(), 0) << c.name;
        EXPECT_EQ(lines, c.save ? std::vector<std::string>{"saved ok"} : std::vector<std::string>{}) << c.name;
        EXPECT_EQ(fs::exists(saved), c.save) << c.name;
        if (c.save) {
            // No command changed the gain, so the saved value is the plugin's initial 0.5.
            EXPECT_EQ(vst3::read_preset(read_all(saved))->component, gain_state(0.5)) << c.name;
        }
        // The cases share one X server. A window left over from this one could be taken for the
        // next editor's.
        EXPECT_TRUE(eventually([&] { return x_.find_window(kGlfwClass) == 0 && x_.find_window(kWin32Class) == 0; }))
            << c.name;
    }
}

TEST_F(Ostrel, AFailedSaveOnCloseIsItsLastLine) {
    // The parent of the save path is a regular file. Creating folders fails quietly, and the write
    // then reports the reason. The status stays 0, since a failed save does not count as a failed
    // run.
    const fs::path blocked = file("file");
    write_text(blocked, "x");
    auto e = open({"--plugin", plugin("TestGain"), "--save-on-close", (blocked / "p.vstpreset").string()});
    x_.close(window());
    const auto lines = e->rest();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "saved err " + (blocked / "p.vstpreset").string() +
                            ": write vstpreset: Not a directory (os error 20)");
    EXPECT_EQ(e->status(), 0);
}

TEST_F(Ostrel, TheWindowFollowsAFixedView) {
    auto e = open({"--plugin", plugin("TestGain"), "--title", "Gain ✓"});
    const ::Window w = window();
    EXPECT_TRUE(eventually([&] { return x_.size_of(w) == Xvfb::Geometry{400, 300}; }));
    // An assertion and not an expectation, because the next line reads the first child.
    ASSERT_TRUE(eventually([&] { return x_.children_of(w).size() == 1; }));
    // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
    EXPECT_EQ(x_.size_of(x_.children_of(w)[0]), (Xvfb::Geometry{400, 300}));
    // The user's size goes back to the view's.
    x_.resize(w, 700, 500);
    // resize returns only after the server has handled the request, so the old size seen here
    // means that the editor put it back.
    EXPECT_TRUE(eventually([&] { return x_.size_of(w) == Xvfb::Geometry{400, 300}; }));
    e->send("close\n");
    EXPECT_EQ(e->status(), 0);
    // The log is read after the process has ended, when the calls made during the close are in it.
    EXPECT_TRUE(logged("removed"));
    EXPECT_TRUE(logged("setFrame null"));
    // The refused size must not even be offered to the view.
    EXPECT_FALSE(logged("onSize 700 500"));
}

TEST_F(Ostrel, AConstrainedViewSetsTheWindowInTheSameStep) {
    auto e = open({"--plugin", variant("AspectGain")});
    const ::Window w = window();
    EXPECT_TRUE(eventually([&] { return x_.size_of(w) == Xvfb::Geometry{400, 300}; }));
    x_.resize(w, 800, 500);
    // The view keeps the 4:3 of its 400 by 300: width 800 stays and the height becomes 800 * 3 / 4
    // = 600.
    EXPECT_TRUE(eventually([&] { return x_.size_of(w) == Xvfb::Geometry{800, 600}; }));
    EXPECT_TRUE(eventually([&] {
        const auto c = x_.children_of(w);
        return c.size() == 1 && x_.size_of(c[0]) == Xvfb::Geometry{800, 600};
    }));
    e->send("close\n");
    EXPECT_EQ(e->status(), 0);
    EXPECT_TRUE(logged("onSize 800 600"));
}

TEST_F(Ostrel, TheViewsOwnRequestsReachTheWindow) {
    auto e = open({"--plugin", variant("RequestGain")});
    const ::Window w = window();
    EXPECT_TRUE(eventually([&] { return x_.size_of(w) == Xvfb::Geometry{520, 390}; }));
    e->send("close\n");
    EXPECT_EQ(e->status(), 0);
    // The request with a width of 0 is refused with 2; the valid one gets 0, and its size is the
    // one the window ends with.
    EXPECT_TRUE(logged("resizeView 0 5 -> 2"));
    EXPECT_TRUE(logged("resizeView 520 390 -> 0"));
}

TEST_F(Ostrel, TheWindowScaleReachesTheView) {
    for (const int dpi : {144, 96}) {
        // Without this the second round would still find "scale 1.5" from the first.
        std::filesystem::remove(log_);
        x_.set_dpi(dpi);
        auto e = open({"--plugin", variant("ScaleGain")});
        e->send("close\n");
        EXPECT_EQ(e->status(), 0);
        // 144 / 96 is 1.5. Each round also checks that the other scale is absent.
        EXPECT_EQ(logged("scale 1.5"), dpi == 144) << dpi;
        EXPECT_EQ(logged("scale 1"), dpi == 96) << dpi;  // the remembered 1.0 at attachment
    }
}

TEST_F(Ostrel, TheWin32SurfaceIsAPlainWindowOfItsClass) {
    auto e = open({"--plugin", plugin("TestGain"), "--surface", "win32"});
    const ::Window w = window(kWin32Class);
    EXPECT_TRUE(eventually([&] { return x_.size_of(w) == Xvfb::Geometry{400, 300}; }));
    EXPECT_TRUE(eventually([&] { return x_.children_of(w).size() == 1; }));
    // The poll and its reports must work the same on this surface, so the change waits until the
    // table is filled.
    past_first_poll(*e);
    e->send("param 5 0.125\n");
    EXPECT_EQ(e->line(), "param 5 0.125");
    e->send("close\n");
    EXPECT_EQ(e->status(), 0);
}

TEST_F(Ostrel, WithoutADisplayTheSurfaceFailsWithStatusZero) {
    // Replaces the DISPLAY of the fixture's server with one where no server is expected. Editor is
    // used directly because open would demand "ready 1". The plugin itself is fine, so the status
    // is 0 and not the 1 of a failed load.
    env_.set("DISPLAY", ":4095");
    for (const auto& [surface, text] : std::vector<std::pair<std::string, std::string>>{
             {"default", "error the window system: "}, {"win32", "error the editor window could not be created"}}) {
        Editor e({"--plugin", plugin("TestGain"), "--surface", surface});
        const auto lines = e.rest();
        ASSERT_EQ(lines.size(), 1u) << surface;
        EXPECT_TRUE(lines[0].starts_with(text)) << lines[0];
        EXPECT_EQ(e.status(), 0);
    }
}

}  // namespace
}  // namespace ostrel_test
