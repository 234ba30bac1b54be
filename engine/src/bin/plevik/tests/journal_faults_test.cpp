// The song's files under faults the journal and the store must answer truly:
// a failed stat (strace injects it), pipes and links planted in their place,
// files past the size limit, leftover temporaries, a crash between the
// journal and the session, a standard input or output that fails.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "bin/plevik/tests/tool_harness.hpp"

namespace {

using namespace tool_harness;

constexpr std::string_view kUndo = R"({"family":"history","direction":"undo"})";
constexpr std::string_view kRedo = R"({"family":"history","direction":"redo"})";
constexpr std::string_view kCounts = R"({"family":"read","what":"counts"})";
constexpr std::string_view kHistory = R"({"family":"read","what":"history"})";
constexpr std::string_view kSession = R"({"family":"read","what":"session"})";

std::string add_track(std::string_view name) {
    return R"({"family":"tracks","op":"add","name":")" + std::string(name) + "\"}";
}

bool have_strace() { return std::system("strace -V > /dev/null 2>&1") == 0; }

// A document's track names joined, "" for none.
std::string names(const json::Value& doc) {
    std::string out;
    const json::Value* tracks = doc.is_object() ? doc.get("tracks") : nullptr;
    if (!tracks || !tracks->is_array()) return "?";
    for (const json::Value& t : tracks->as_array()) out += t.get("name")->as_string();
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

class JournalFaults : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        studio_ = root_ / "song" / "studio";
    }

    // Current AB, undo ["", "A"], redo ["ABC"].
    void make_song() {
        fs::remove_all(root_ / "song");
        spit(studio_ / "session.json", R"({"version":2,"bpm":100,"time_signature":"4/4","tracks":[]})");
        for (const char* n : {"A", "B", "C"}) ASSERT_EQ(answer(studio_, add_track(n)), kChanged);
        ASSERT_EQ(answer(studio_, kUndo), R"({"changed":true,"refused":null,"detail":{"undo":2,"redo":1}})");
    }

    // "current | undo, oldest first | redo, oldest first", as a read sees it.
    std::string history() {
        auto doc = json::parse(slurp(studio_ / "session.json"));
        if (!doc) return "session.json does not parse";
        auto h = json::parse(answer(studio_, kHistory));
        if (!h || !h->get("detail") || !h->get("detail")->is_object()) return "no history";
        std::string out = names(*doc) + " |";
        for (const char* side : {"undo", "redo"}) {
            for (const json::Value& d : h->get("detail")->get(side)->as_array()) out += " [" + names(d) + "]";
            if (std::string_view(side) == "undo") out += " |";
        }
        return out;
    }

    // The tool under strace (followed into its threads), with a command
    // line tail such as "--serve" and environment assignments before it.
    ToolRun traced(const std::string& input, const std::string& strace_args, const std::string& args = "",
                   const std::string& env = "") {
        const fs::path in = root_ / ".stdin", out = root_ / ".stdout", err = root_ / ".stderr";
        spit(in, input);
        const std::string cmd = env + " timeout -s KILL 60 strace -f -qq " + strace_args + " '" + PLEVIK_BINARY +
                                "' " + args + " < '" + in.string() + "' > '" + out.string() + "' 2> '" +
                                err.string() + "'";
        const int raw = std::system(cmd.c_str());
        ToolRun r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    // The 1-based numbers, among the main thread's calls in an strace log,
    // of the calls whose line holds needle.
    static std::vector<int> call_numbers(const fs::path& log, std::string_view needle) {
        std::vector<int> out;
        std::string main;
        int n = 0;
        for (const std::string& line : lines_of(slurp(log))) {
            const std::string pid = line.substr(0, line.find(' '));
            if (main.empty()) main = pid;
            if (pid != main || line.find("resumed>") != std::string::npos) continue;
            ++n;
            if (line.find(needle) != std::string::npos) out.push_back(n);
        }
        return out;
    }

    fs::path studio_;
};

// A stat of the journal that fails with EIO is an error, never "no journal":
// each one, in one-shot and serve mode, for an edit, an undo and a redo,
// either lands whole or answers an error with both files as they were.
TEST_F(JournalFaults, AFailedStatOfTheJournalIsAnErrorAndNothingLands) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    struct Op {
        const char* name;
        std::string edit;
        std::string landed;  // the history once it landed
    };
    const std::string before = "AB | [] [A] | [ABC]";
    const std::vector<Op> ops = {
        {"edit", add_track("D"), "ABD | [] [A] [AB] |"},
        {"undo", std::string(kUndo), "A | [] | [ABC] [AB]"},
        {"redo", std::string(kRedo), "ABC | [] [A] [AB] |"},
    };
    make_song();
    ASSERT_EQ(history(), before);
    const fs::path saved = root_ / "saved";
    fs::copy(root_ / "song", saved, fs::copy_options::recursive);
    int errors = 0;
    for (const Op& op : ops) {
        for (const bool serve : {false, true}) {
            const std::string input = request(studio_, op.edit) + "\n";
            const std::string mode = serve ? "--serve" : "";
            const fs::path log = root_ / ".trace";
            fs::remove_all(root_ / "song");
            fs::copy(saved, root_ / "song", fs::copy_options::recursive);
            traced(input, "-o '" + log.string() + "' -e trace=newfstatat", mode);
            const std::vector<int> stats = call_numbers(log, "historique.journal");
            ASSERT_GE(stats.size(), 2u) << op.name;
            for (const int when : stats) {
                const std::string where = std::string(op.name) + (serve ? " serve" : "") + ", journal stat #" +
                                          std::to_string(when);
                fs::remove_all(root_ / "song");
                fs::copy(saved, root_ / "song", fs::copy_options::recursive);
                const std::string session = slurp(studio_ / "session.json");
                const std::string journal = slurp(studio_ / "historique.journal");
                ToolRun r = traced(input, "-o /dev/null -e trace=newfstatat -e inject=newfstatat:error=EIO:when=" +
                                              std::to_string(when),
                                   mode);
                std::string reply = r.out;
                if (serve) {
                    EXPECT_EQ(r.status, 0) << where;
                    auto v = json::parse(std::string_view(reply).substr(0, reply.find('\n')));
                    ASSERT_TRUE(v && v->is_object()) << where << ": " << r.out;
                    reply = v->get("ok") ? json::to_compact(*v->get("ok")) : std::string();
                }
                if (reply.starts_with(R"({"changed":true)")) {
                    EXPECT_EQ(history(), op.landed) << where;
                } else {
                    ++errors;
                    EXPECT_TRUE(serve ? r.out.starts_with(R"({"error":)") : r.status == 1 && r.out.empty())
                        << where << ": " << r.out << r.err;
                    EXPECT_EQ(slurp(studio_ / "session.json"), session) << where;
                    EXPECT_EQ(slurp(studio_ / "historique.journal"), journal) << where;
                    EXPECT_EQ(history(), before) << where;
                }
                if (HasFailure()) return;
            }
        }
    }
    EXPECT_GT(errors, 0);
}

// A pipe at session.json or at the journal is refused at once: the edit
// never waits on it with the lock held, and the song works again once a
// file is back in its place.
TEST_F(JournalFaults, APipeAtTheSessionOrTheJournalIsRefusedWithoutWaiting) {
    for (const char* name : {"session.json", "historique.journal"}) {
        make_song();
        const fs::path p = studio_ / name;
        const std::string kept = slurp(p);
        fs::remove(p);
        ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
        // The counts read no session when it cannot be read: they answer, unwaiting.
        const bool journal = std::string_view(name) == "historique.journal";
        for (const std::string& edit : {add_track("D"), std::string(kUndo), std::string(kCounts)}) {
            ToolRun r = run(request(studio_, edit), "", 20);
            if (!journal && edit == kCounts) {
                EXPECT_EQ(r.out, detail(R"({"undo":2,"redo":1})") + "\n") << name << ": " << r.err;
                continue;
            }
            EXPECT_EQ(r.status, 1) << name << " " << edit << ": " << r.out;
            EXPECT_EQ(r.err, "plevik: " + p.string() + ": not a regular file\n") << name << " " << edit;
        }
        EXPECT_TRUE(fs::is_fifo(p)) << name;
        fs::remove(p);
        spit(p, kept);
        EXPECT_EQ(answer(studio_, kCounts), detail(R"({"undo":2,"redo":1})")) << name;
        EXPECT_EQ(answer(studio_, add_track("D")), kChanged) << name;
    }
}

// session.json and a journal entry past the size limit are refused before
// they are read: sparse files of 1 GiB answer at once.
TEST_F(JournalFaults, FilesPastTheSizeLimitAreRefusedUnread) {
    make_song();
    const auto grow = [](const fs::path& p, std::uintmax_t size) {
        fs::remove(p);
        spit(p, "");
        fs::resize_file(p, size);
    };
    grow(studio_ / "session.json", std::uintmax_t{1} << 30);
    for (const std::string& edit : {add_track("D"), std::string(kSession)}) {
        const std::string e = error(studio_, edit);
        EXPECT_EQ(e, (studio_ / "session.json").string() +
                         ": the file is larger than 512 MiB, the most a song's file may hold (CORVANE_SESSION_MAX_MB)")
            << edit;
    }
    // The limit is a setting: at 1 MiB a session of 2 MiB is refused too.
    spit(studio_ / "session.json", R"({"version":2,"tracks":[],"pad":")" + std::string(2 << 20, 'x') + "\"}");
    ToolRun small = run(request(studio_, kSession), "", 0);
    ASSERT_EQ(small.status, 0) << small.err;
    const std::string limited = "CORVANE_SESSION_MAX_MB=1 '" + std::string(PLEVIK_BINARY) + "'";
    spit(root_ / ".in", request(studio_, kSession));
    EXPECT_NE(std::system((limited + " < '" + (root_ / ".in").string() + "' > /dev/null 2>&1").c_str()), 0);

    // A journal of one endless line: refused, and nothing lands.
    spit(studio_ / "session.json", R"({"version":2,"bpm":100,"time_signature":"4/4","tracks":[]})");
    grow(studio_ / "historique.journal", std::uintmax_t{1} << 30);
    spit(root_ / ".in", request(studio_, add_track("D")));
    const fs::path err = root_ / ".err";
    EXPECT_NE(std::system((limited + " < '" + (root_ / ".in").string() + "' > /dev/null 2> '" + err.string() + "'")
                              .c_str()),
              0);
    EXPECT_EQ(slurp(err), "plevik: " + (studio_ / "historique.journal").string() +
                              ": an entry is larger than 1 MiB, the most a song's file may hold "
                              "(CORVANE_SESSION_MAX_MB)\n");
    EXPECT_EQ(fs::file_size(studio_ / "historique.journal"), std::uintmax_t{1} << 30);
    EXPECT_EQ(slurp(studio_ / "session.json"), R"({"version":2,"bpm":100,"time_signature":"4/4","tracks":[]})");
}

// A link at session.json is not followed for reading either: the document
// outside never becomes the song.
TEST_F(JournalFaults, ALinkAtTheSessionIsRefusedForReading) {
    make_song();
    const fs::path outside = root_ / "outside.json";
    const std::string foreign = R"({"version":2,"bpm":100,"time_signature":"4/4","tracks":[{"name":"Z"}]})";
    spit(outside, foreign);
    fs::remove(studio_ / "session.json");
    fs::create_symlink(outside, studio_ / "session.json");
    const std::string loop = std::system_category().message(ELOOP);
    for (const std::string& edit : {add_track("D"), std::string(kSession), std::string(kUndo)})
        EXPECT_EQ(error(studio_, edit), (studio_ / "session.json").string() + ": " + loop) << edit;
    EXPECT_TRUE(fs::is_symlink(studio_ / "session.json"));
    EXPECT_EQ(slurp(outside), foreign);
}

// Temporary names never collide with a leftover of a crashed process, even
// one whose pid and count were the same (strace makes getpid answer 1), and
// the leftovers of the song's own files go once its lock is taken.
TEST_F(JournalFaults, LeftoverTemporariesNeitherCollideNorStay) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    make_song();
    const std::vector<std::string> stale = {"session.1.0.tmp", "session.1.1.tmp", "historique.1.0.tmp",
                                            "session.77.3.00000000deadbeef.tmp"};
    for (const std::string& n : stale) spit(studio_ / n, "left by a crash");
    spit(studio_ / "session.json.tmp", "not ours");
    spit(studio_ / "session.take.tmp", "not ours");
    ToolRun r = traced(request(studio_, add_track("D")), "-o /dev/null -e inject=getpid:retval=1");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(kChanged) + "\n");
    for (const std::string& n : stale) EXPECT_FALSE(fs::exists(studio_ / n)) << n;
    EXPECT_TRUE(fs::exists(studio_ / "session.json.tmp"));
    EXPECT_TRUE(fs::exists(studio_ / "session.take.tmp"));
    EXPECT_EQ(history(), "ABD | [] [A] [AB] |");
}

// Killed between the journal's append and the session's rename, the song's
// reads see the history as the next edit will make it, and write nothing.
TEST_F(JournalFaults, ReadsAfterACrashBeforeTheRenameSeeTheHistoryAsItIs) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    for (const std::string& op : {add_track("D"), std::string(kUndo), std::string(kRedo)}) {
        make_song();
        const fs::path saved = root_ / "saved";
        fs::remove_all(saved);
        fs::copy(root_ / "song", saved, fs::copy_options::recursive);
        const fs::path log = root_ / ".trace";
        const std::string input = request(studio_, op);
        traced(input, "-o '" + log.string() + "' -e trace=rename,renameat,renameat2");
        const std::vector<int> renames = call_numbers(log, "session.json\"");
        ASSERT_EQ(renames.size(), 1u) << slurp(log);
        fs::remove_all(root_ / "song");
        fs::copy(saved, root_ / "song", fs::copy_options::recursive);
        const std::string session = slurp(studio_ / "session.json");
        traced(input, "-o /dev/null -e trace=rename,renameat,renameat2 -e inject=rename,renameat,renameat2:signal="
                      "SIGKILL:when=" + std::to_string(renames[0]));
        ASSERT_EQ(slurp(studio_ / "session.json"), session) << op;
        const std::string journal = slurp(studio_ / "historique.journal");
        ASSERT_NE(journal, slurp(saved / "studio" / "historique.journal")) << op << ": the journal was not appended";
        EXPECT_EQ(answer(studio_, kCounts), detail(R"({"undo":2,"redo":1})")) << op;
        EXPECT_EQ(history(), "AB | [] [A] | [ABC]") << op;
        EXPECT_EQ(slurp(studio_ / "historique.journal"), journal) << op << ": a read wrote";
        EXPECT_EQ(answer(studio_, kUndo), R"({"changed":true,"refused":null,"detail":{"undo":1,"redo":2}})") << op;
    }
}

// A standard input that fails to read is an error line with status 1 (the
// serve loop just ends); an answer that cannot be written is status 1.
TEST_F(JournalFaults, FailedStandardStreamsAreAnswered) {
    make_song();
    const std::string tool = "'" + std::string(PLEVIK_BINARY) + "'";
    const fs::path err = root_ / ".err", out = root_ / ".out";
    // A folder as standard input: every read fails with EISDIR.
    const auto status = [](int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; };
    EXPECT_EQ(status(std::system((tool + " < '" + root_.string() + "' 2> '" + err.string() + "'").c_str())), 1);
    EXPECT_EQ(slurp(err), "plevik: failed to read standard input: " + std::system_category().message(EISDIR) + "\n");
    EXPECT_EQ(status(std::system(
                  (tool + " --serve < '" + root_.string() + "' > '" + out.string() + "' 2> /dev/null").c_str())),
              0);
    EXPECT_EQ(slurp(out), "");
    spit(root_ / ".in", request(studio_, kCounts));
    EXPECT_EQ(status(std::system(
                  (tool + " < '" + (root_ / ".in").string() + "' > /dev/full 2> '" + err.string() + "'").c_str())),
              1);
    EXPECT_EQ(slurp(err), "plevik: failed to write standard output\n");
}

// Power loss: the journal's lines are on disk before the session that needs
// them is renamed into place, and a journal the edit made has its name on
// disk too (the folder synced) before that rename; the folder is synced
// again after it.
TEST_F(JournalFaults, TheJournalIsDurableBeforeTheSessionIsRenamed) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    spit(studio_ / "session.json", R"({"version":2,"bpm":100,"time_signature":"4/4","tracks":[]})");
    for (const bool first : {true, false}) {
        const fs::path log = root_ / ".trace";
        ToolRun r = traced(request(studio_, add_track(first ? "A" : "B")),
                           "-y -o '" + log.string() + "' -e trace=fsync,fdatasync,rename,renameat,renameat2");
        ASSERT_EQ(r.out, std::string(kChanged) + "\n") << r.err;
        // The calls in the order they ended; a call cut by another thread's
        // line ends at its "resumed" line.
        std::vector<std::string> order;
        std::map<std::string, std::string> open;  // by thread
        for (const std::string& line : lines_of(slurp(log))) {
            const std::string pid = line.substr(0, line.find(' '));
            std::string call = line.substr(line.find_first_not_of(' ', line.find(' ')));
            if (call.find("<unfinished ...>") != std::string::npos) {
                open[pid] = call;
                continue;
            }
            if (call.starts_with("<...")) call = open[pid];
            const bool folder = call.find(studio_.string() + ">") != std::string::npos;
            if (call.starts_with("fdatasync(") && call.find("historique.journal>") != std::string::npos)
                order.push_back("journal sync");
            else if (call.starts_with("fsync(") && folder)
                order.push_back("folder sync");
            else if (call.starts_with("rename") && call.find("/session.json\"") != std::string::npos)
                order.push_back("session rename");
        }
        const std::vector<std::string> want =
            first ? std::vector<std::string>{"journal sync", "folder sync", "session rename", "folder sync"}
                  : std::vector<std::string>{"journal sync", "session rename", "folder sync"};
        EXPECT_EQ(order, want) << (first ? "first edit" : "second edit") << "\n" << slurp(log);
    }
}

}  // namespace
