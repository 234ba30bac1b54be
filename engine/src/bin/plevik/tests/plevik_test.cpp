// The plevik tool run as a process on real studio folders.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "adapters/history_journal.hpp"
#include "adapters/session_store.hpp"
#include "bin/plevik/tests/tool_harness.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace fs = std::filesystem;

namespace {

using tool_harness::slurp;
using tool_harness::spit;
using tool_harness::ToolRun;

// Gives the tests a path two levels below root_ and leaves it uncreated. Tests that need a session
// call make_session, so OneShotReadingErrors can check that a failed request writes no
// session.json there.
class PlevikTool : public tool_harness::ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        studio_ = root_ / "song" / "studio";
    }

    // Builds the request text by hand. The studio path is escaped, but edit goes in verbatim, so
    // it must already be valid JSON. caller_holds_lock is left out altogether when holds is false,
    // which exercises the tool's default for an absent field.
    std::string request(std::string_view edit, bool holds = false) const {
        std::string s = "{\"studio\":";
        json::append_escaped(s, studio_.string());
        if (holds) s += ",\"caller_holds_lock\":true";
        s += ",\"edit\":";
        s += edit;
        s += "}";
        return s;
    }

    void make_session(std::string_view text) {
        fs::create_directories(studio_);
        spit(studio_ / "session.json", text);
    }

    fs::path studio_;
};

constexpr std::string_view kUndo = R"({"family":"history","direction":"undo"})";
constexpr std::string_view kRedo = R"({"family":"history","direction":"redo"})";
// The bare answer, without a line feed. One-shot mode prints it followed by "\n", while serve mode
// wraps it as {"ok":...}, so tests add whichever frame they expect.
constexpr std::string_view kNothingToUndo =
    R"({"changed":false,"refused":{"kind":"nothing","key":"error.nothing_to_undo","params":{}},"detail":null})";

TEST_F(PlevikTool, OneShotReadingErrors) {
    struct Case {
        std::string input;
        std::string err;
    };
    const std::string one = request(kUndo);
    // Columns count from 1 and point at the character where reading gave up. With two requests
    // glued together that is the first byte of the second one, hence size() + 1. For a missing
    // field it is the closing brace: column 2 in "{}" and column 52 in the 52-byte object whose
    // edit fields sit at the top level.
    for (const Case& c : {
             Case{"", "plevik: bad request: EOF while parsing a value at line 1 column 0\n"},
             Case{one + one, "plevik: bad request: trailing characters at line 1 column " +
                                 std::to_string(one.size() + 1) + "\n"},
             Case{"{}", "plevik: bad request: missing field `studio` at line 1 column 2\n"},
             Case{"{\"studio\":\"x\",\"family\":\"history\",\"direction\":\"undo\"}",
                  "plevik: bad request: missing field `edit` at line 1 column 52\n"},
             Case{"\xff\xfe", "plevik: stream did not contain valid UTF-8\n"},
         }) {
        ToolRun r = run(c.input);
        EXPECT_EQ(r.status, 1) << c.input;
        EXPECT_EQ(r.err, c.err) << c.input;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(studio_ / "session.json"));
}

TEST_F(PlevikTool, OneShotAnswersARefusalWithStatusZero) {
    make_session(R"({"bpm":120})");
    // Whitespace after the request is not counted as trailing characters, unlike the second
    // request in OneShotReadingErrors.
    ToolRun r = run(request(kUndo) + "\n\n  \t\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kNothingToUndo) + "\n");
    EXPECT_EQ(slurp(studio_ / "session.json"), R"({"bpm":120})");
}

TEST_F(PlevikTool, OneShotEditorErrorsGoToStandardError) {
    // The text is 8 bytes long, so reading it ends at column 8. The message lacks the "bad
    // request: " prefix because the request itself was well formed and the session was at fault.
    make_session("{\"bpm\": ");  // damaged
    ToolRun r = run(request(kUndo));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "plevik: EOF while parsing a value at line 1 column 8\n");
    make_session(R"({"bpm":120})");
    // Directions are case-sensitive. This is reported as an editor error, not as a bad request, so
    // the edit's contents are judged after the request has been read.
    r = run(request(R"({"family":"history","direction":"Undo"})"));
    EXPECT_EQ(r.err, "plevik: unknown history direction Undo\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(slurp(studio_ / "session.json"), R"({"bpm":120})");
}

TEST_F(PlevikTool, ServeAnswersEachLine) {
    make_session(R"({"bpm":120})");
    // Nine lines go in and six answers come out: the three blank lines get none, and the object
    // spread over three lines gives three separate errors. The last request is answered although
    // no line feed ends it.
    const std::string input = request(kUndo) + "\r\n" +     // CRLF
                              "\n   \t \n\xc2\xa0\n" +        // blank lines, also Unicode blanks
                              "{\n  \"studio\": \"x\"\n}\n" +  // spread over lines: each fails
                              "not json\n" + request(kUndo);   // no final line feed
    ToolRun r = run(input, "--serve");
    // Failed lines are reported in the output and leave the exit status at 0, unlike one-shot
    // mode.
    EXPECT_EQ(r.status, 0);
    const std::string ok = std::string("{\"ok\":") + std::string(kNothingToUndo) + "}\n";
    // The second error is at column 10 because two spaces and the 8 characters of "studio" with
    // its quotes make a complete string where an object was expected. In "not json" the n starts
    // like null, so reading fails at the o in column 2.
    EXPECT_EQ(r.out, ok +
                         "{\"error\":\"bad request: EOF while parsing an object at line 1 column 1\"}\n"
                         "{\"error\":\"bad request: invalid type: string \\\"studio\\\", expected struct "
                         "EditRequest at line 1 column 10\"}\n"
                         "{\"error\":\"bad request: expected value at line 1 column 1\"}\n"
                         "{\"error\":\"bad request: expected ident at line 1 column 2\"}\n" +
                         ok);
}

TEST_F(PlevikTool, ServeModeSwitch) {
    make_session(R"({"bpm":120})");
    const std::string two = request(kUndo) + "\n" + request(kUndo) + "\n";
    // The flag counts wherever it stands among the arguments. The 8 extra bytes per answer are the
    // 6 of {"ok": plus the closing brace and the line feed.
    EXPECT_EQ(run(two, "a --serve b").out.size(), 2 * (std::string(kNothingToUndo).size() + 8));
    for (const char* args : {"--serve=1", "--SERVE", "serve"}) {
        ToolRun r = run(two, args);
        EXPECT_EQ(r.status, 1) << args;  // one-shot: two requests are trailing characters
        EXPECT_NE(r.err.find("trailing characters"), std::string::npos) << args;
    }
}

TEST_F(PlevikTool, ServeStopsAtAnInvalidLine) {
    make_session(R"({"bpm":120})");
    // A line that is not UTF-8 ends the session instead of producing an error answer: the valid
    // request after it goes unanswered, yet the status stays 0. One-shot mode exits with 1 on such
    // input.
    ToolRun r = run(request(kUndo) + "\n\xff\n" + request(kUndo) + "\n", "--serve");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("{\"ok\":") + std::string(kNothingToUndo) + "}\n");
}

TEST_F(PlevikTool, UndoAndRedoThroughTheJournal) {
    make_session(R"({"bpm":140,"tracks":[]})");
    auto before = json::parse(R"({"bpm":120,"tracks":[{"name":"Basse"}]})");
    // Pushes the state to return to, while session.json holds the later one. This gives the tool
    // one undo step without making an edit through it first.
    ASSERT_TRUE(history_journal::push(studio_, *before));

    ToolRun r = run(request(kUndo));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"changed\":true,\"refused\":null,\"detail\":{\"undo\":0,\"redo\":1}}\n");
    auto now = json::parse(slurp(studio_ / "session.json"));
    ASSERT_TRUE(now);
    // Compares parsed values, so the layout of the written file does not matter.
    EXPECT_EQ(*now, *before);

    // This is a new process, so the redo step must have survived the previous one on disk. The
    // undo finds nothing, the first redo brings back the 140 bpm state, and the second has nothing
    // left.
    r = run(request(kUndo) + "\n" + request(kRedo) + "\n" + request(kRedo) + "\n", "--serve");
    EXPECT_EQ(r.out,
              std::string("{\"ok\":") + std::string(kNothingToUndo) + "}\n" +
                  "{\"ok\":{\"changed\":true,\"refused\":null,\"detail\":{\"undo\":1,\"redo\":0}}}\n"
                  "{\"ok\":{\"changed\":false,\"refused\":{\"kind\":\"nothing\",\"key\":\"error.nothing_to_redo\","
                  "\"params\":{}},\"detail\":null}}\n");
    auto back = json::parse(slurp(studio_ / "session.json"));
    ASSERT_TRUE(back);
    EXPECT_EQ(json::to_compact(*back), R"({"bpm":140,"tracks":[]})");
}

TEST_F(PlevikTool, CallerHoldsLockIsChecked) {
    make_session(R"({"bpm":120})");
    // Held by us: the tool believes the claim and does not wait.
    {
        // The block limits the lock's lifetime: the run below needs it gone to test a false claim.
        // If the tool ignored the claim here, it would wait for a lock this test holds until run
        // returns.
        auto lock = session_store::lock_studio(studio_);
        ASSERT_TRUE(lock);
        ToolRun r = run(request(kUndo, true));
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // Held by nobody: the claim is false, the tool takes the lock itself and
    // gives it back.
    ToolRun r = run(request(kUndo, true));
    EXPECT_EQ(r.status, 0) << r.err;
    auto lock = session_store::try_lock_studio(studio_);
    EXPECT_TRUE(lock);
}

TEST_F(PlevikTool, AnEditWaitsForTheLock) {
    make_session(R"({"bpm":120})");
    // The lock must be held before the tool starts, or it could answer at once and the
    // empty-output check would fail.
    auto lock = session_store::lock_studio(studio_);
    ASSERT_TRUE(lock);
    spit(root_ / "stdin", request(kUndo));
    // The shell puts the tool in the background and prints its process id, so this test can go on
    // while the tool waits. Error output goes to the same file, so a failure message would also
    // break the comparisons below.
    const std::string cmd = std::string("'") + PLEVIK_BINARY + "' < '" + (root_ / "stdin").string() + "' > '" +
                            (root_ / "stdout").string() + "' 2>&1 & echo $!";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[32] = {};
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    // While we hold the lock the tool has answered nothing.
    ::usleep(300 * 1000);
    EXPECT_EQ(slurp(root_ / "stdout"), "");
    lock->release();
    // Polls up to 500 times with 10 ms pauses, about 5 seconds, and stops at the first output. The
    // comparison after it then fails with the actual text if the tool stayed silent.
    for (int i = 0; i < 500 && slurp(root_ / "stdout").empty(); ++i) ::usleep(10 * 1000);
    EXPECT_EQ(slurp(root_ / "stdout"), std::string(kNothingToUndo) + "\n");
}

}  // namespace
