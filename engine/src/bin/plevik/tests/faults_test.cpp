// The plevik tool failing or killed at each system call of an edit, an undo
// and a redo (strace injects the fault), and killed at random moments in
// serve mode: afterwards session.json parses, every answer told what is on
// disk, and the history walks through each acknowledged state exactly once.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "bin/plevik/tests/tool_harness.hpp"

namespace {

using namespace tool_harness;

constexpr std::string_view kUndo = R"({"family":"history","direction":"undo"})";
constexpr std::string_view kRedo = R"({"family":"history","direction":"redo"})";
constexpr std::string_view kRead = R"({"family":"read","what":"session"})";

std::string set_bpm(int bpm) {
    return R"({"family":"project","op":"settings","bpm":)" + std::to_string(bpm) + "}";
}

bool have_strace() { return std::system("strace -V > /dev/null 2>&1") == 0; }

// The bpm of a session document, or none when it is not one of ours.
std::optional<int> bpm_of(const json::Value& doc) {
    const json::Value* b = doc.is_object() ? doc.get("bpm") : nullptr;
    if (!b || !b->is_number()) return std::nullopt;
    return static_cast<int>(b->number().as_double());
}

// What one answer line said: changed, refused, an error, or nothing (killed).
enum class Said { changed, unchanged, refused, error, nothing };

Said said(const ToolRun& r) {
    // An answer that could not be written is no answer: the edit may have landed.
    if (r.err == "plevik: failed to write standard output\n") return Said::nothing;
    if (r.out.empty() || r.out.back() != '\n') return r.err.starts_with("plevik: ") ? Said::error : Said::nothing;
    auto v = json::parse(std::string_view(r.out).substr(0, r.out.size() - 1));
    if (!v || !v->is_object()) return Said::nothing;
    const json::Value* refused = v->get("refused");
    if (refused && !refused->is_null()) return Said::refused;
    const json::Value* changed = v->get("changed");
    return changed && changed->is_bool() && changed->as_bool() ? Said::changed : Said::unchanged;
}

class Faults : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        studio_ = root_ / "song" / "studio";
    }

    // A fresh song at bpm 100 edited to 101 and 102, then undone once when
    // undone is true: history [100, 101, 102].
    void make_song(bool undone) {
        fs::remove_all(root_ / "song");
        spit(studio_ / "session.json", R"({"version":2,"bpm":100,"time_signature":"4/4","tracks":[]})");
        ASSERT_EQ(answer(studio_, set_bpm(101)), kChanged);
        ASSERT_EQ(answer(studio_, set_bpm(102)), kChanged);
        if (undone) {
            ASSERT_TRUE(answer(studio_, kUndo).starts_with(R"({"changed":true)"));
        }
    }

    std::optional<int> current() {
        auto v = json::parse(slurp(studio_ / "session.json"));
        EXPECT_TRUE(v) << "session.json no longer parses";
        return v ? bpm_of(*v) : std::nullopt;
    }

    // The whole history as bpm values, bottom to top, walked by one serve
    // process: undo to the bottom, then redo to the top, reading session.json
    // after every step. The answers must agree with the reads.
    std::vector<int> walk() {
        const std::optional<int> start = current();
        std::string input;
        const std::string read = request(studio_, kRead) + "\n";
        for (int i = 0; i < 8; ++i) input += request(studio_, kUndo) + "\n" + read;
        for (int i = 0; i < 16; ++i) input += request(studio_, kRedo) + "\n" + read;
        ToolRun r = run(input, "--serve");
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < r.out.size();) {
            const std::size_t lf = r.out.find('\n', at);
            lines.push_back(r.out.substr(at, lf - at));
            at = lf + 1;
        }
        EXPECT_EQ(lines.size(), 48u) << r.out;
        std::vector<int> down, up;
        for (std::size_t i = 0; i + 1 < lines.size(); i += 2) {
            auto step = json::parse(lines[i]);
            auto doc = json::parse(lines[i + 1]);
            if (!step || !doc || !step->get("ok") || !doc->get("ok")) {
                ADD_FAILURE() << lines[i] << "\n" << lines[i + 1];
                break;
            }
            const bool changed = step->get("ok")->get("changed")->as_bool();
            const auto bpm = bpm_of(*doc->get("ok")->get("detail"));
            EXPECT_TRUE(bpm) << lines[i + 1];
            if (changed && bpm) (i < 16 ? down : up).push_back(*bpm);
        }
        // Bottom to top as the redos went, which must retrace the undos.
        std::vector<int> history{down.empty() ? start.value_or(-1) : down.back()};
        history.insert(history.end(), up.begin(), up.end());
        std::vector<int> retraced(down.rbegin(), down.rend());
        retraced.push_back(start.value_or(-1));
        EXPECT_TRUE(history.size() >= retraced.size() &&
                    std::equal(retraced.begin(), retraced.end(), history.begin()))
            << "undo and redo disagree";
        // Every undo and redo changed the document.
        for (std::size_t k = 1; k < history.size(); ++k) EXPECT_NE(history[k], history[k - 1]) << k;
        return history;
    }

    // One run of the tool on input with a fault injected by strace.
    ToolRun traced(const std::string& input, const std::string& fault, const fs::path& log = {}) {
        const fs::path in = root_ / ".stdin", out = root_ / ".stdout", err = root_ / ".stderr";
        spit(in, input);
        // Followed into every thread: the journal's lines are written beside the session.
        std::string cmd = "strace -f -qq -o '" + (log.empty() ? std::string("/dev/null") : log.string()) + "' ";
        cmd += fault + " '" + std::string(PLEVIK_BINARY) + "' < '" + in.string() + "' > '" + out.string() +
               "' 2> '" + err.string() + "'";
        const int raw = std::system(cmd.c_str());
        ToolRun r;
        r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    fs::path studio_;
};

constexpr std::string_view kCalls =
    "openat,write,writev,pwrite64,rename,renameat,renameat2,fsync,fdatasync,ftruncate,unlink";

// How many times each traced call happens in one run of the operation. strace
// counts a call's injections per thread, so each call must come from one
// thread only for a fault to hit one place: a call made by two threads fails.
std::map<std::string, int> call_counts(const fs::path& log) {
    std::map<std::string, std::map<std::string, int>> by_thread;
    std::istringstream in(slurp(log));
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string thread = line.substr(0, space);
        const std::string call = line.substr(line.find_first_not_of(' ', space));
        const std::size_t paren = call.find('(');
        if (call.starts_with("<...") || paren == std::string::npos || paren == 0) continue;
        ++by_thread[call.substr(0, paren)][thread];
    }
    std::map<std::string, int> n;
    for (const auto& [call, threads] : by_thread) {
        EXPECT_EQ(threads.size(), 1u) << call << " is made by " << threads.size() << " threads";
        n[call] = threads.begin()->second;
    }
    return n;
}

TEST_F(Faults, EveryCallOfAnEditUndoOrRedoFailingOrKilledLeavesATruthfulHistory) {
    if (!have_strace()) GTEST_SKIP() << "strace is not installed";
    struct Op {
        const char* name;
        bool undone;           // the song starts with one step undone
        std::string edit;
        std::vector<int> done;  // the history once the operation landed
        std::vector<int> kept;  // the history when it did not
        int now_done, now_kept;  // session.json's bpm in either case
    };
    const std::vector<Op> ops = {
        {"edit", false, set_bpm(150), {100, 101, 102, 150}, {100, 101, 102}, 150, 102},
        {"edit over a redo", true, set_bpm(150), {100, 101, 150}, {100, 101, 102}, 150, 101},
        {"undo", false, std::string(kUndo), {100, 101, 102}, {100, 101, 102}, 101, 102},
        {"redo", true, std::string(kRedo), {100, 101, 102}, {100, 101, 102}, 102, 101},
    };
    const char* faults[] = {"error=ENOSPC", "error=EACCES", "signal=SIGKILL"};
    int runs = 0;
    for (const Op& op : ops) {
        make_song(op.undone);
        const fs::path saved = root_ / "saved";
        fs::remove_all(saved);
        fs::copy(root_ / "song", saved, fs::copy_options::recursive);
        const std::string input = request(studio_, op.edit);
        const fs::path log = root_ / ".trace";
        traced(input, "-e trace=" + std::string(kCalls), log);
        const auto counts = call_counts(log);
        ASSERT_FALSE(counts.empty()) << op.name;
        // The journal's lines and the session's file are both among the faulted calls.
        for (const char* call : {"writev", "fdatasync", "write", "fsync", "rename"})
            EXPECT_TRUE(counts.contains(call)) << op.name << ": no " << call;
        for (const auto& [call, count] : counts) {
            for (int when = 1; when <= count; ++when) {
                for (const char* fault : faults) {
                    if (call == "unlink" && std::string_view(fault) != "signal=SIGKILL") continue;
                    const std::string where = std::string(op.name) + ": " + call + " #" + std::to_string(when) +
                                              " " + fault;
                    fs::remove_all(root_ / "song");
                    fs::copy(saved, root_ / "song", fs::copy_options::recursive);
                    ToolRun r = traced(input, "-e trace=" + call + " -e inject=" + call + ":" + fault +
                                                  ":when=" + std::to_string(when));
                    ++runs;
                    const Said s = said(r);
                    const auto now = current();
                    ASSERT_TRUE(now) << where;
                    const std::vector<int> history = walk();
                    if (s == Said::changed) {
                        EXPECT_EQ(*now, op.now_done) << where;
                        EXPECT_EQ(history, op.done) << where;
                    } else if (s == Said::error) {
                        EXPECT_EQ(*now, op.now_kept) << where << "\n" << r.err;
                        EXPECT_EQ(history, op.kept) << where << "\n" << r.err;
                    } else {
                        EXPECT_EQ(s, Said::nothing) << where << "\n" << r.out;
                        const bool landed = *now == op.now_done;
                        EXPECT_TRUE(landed || *now == op.now_kept) << where;
                        EXPECT_EQ(history, landed ? op.done : op.kept) << where;
                    }
                    if (HasFailure()) return;
                }
            }
        }
    }
    std::cout << runs << " faulted runs\n";
    EXPECT_GT(runs, 40);
}

// A serve process, fed and read line by line.
class Server {
public:
    Server() {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            ::execl(PLEVIK_BINARY, PLEVIK_BINARY, "--serve", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = ::fdopen(out[0], "r");
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server() {
        if (to_ >= 0) ::close(to_);
        if (from_) std::fclose(from_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }

    std::string ask(const std::string& line) {
        const std::string l = line + "\n";
        if (::write(to_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return {};
        char buf[4096];
        std::string answer;
        while (std::fgets(buf, sizeof buf, from_)) {
            answer += buf;
            if (answer.back() == '\n') break;
        }
        return answer;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    std::FILE* from_ = nullptr;
};

TEST_F(Faults, AServeProcessSeesASongMadeAnewWithAJournalOfTheSameLength) {
    make_song(false);
    Server serve;
    ASSERT_TRUE(serve.ask(request(studio_, set_bpm(150))).starts_with(R"({"ok":{"changed":true)"));
    const std::string journal = slurp(studio_ / "historique.journal");
    // Another process deletes the song and makes it again: bpm 200 on disk,
    // one undo entry (bpm 7) padded to the old journal's length.
    fs::remove_all(root_ / "song");
    spit(studio_ / "session.json", R"({"version":2,"bpm":200,"time_signature":"4/4","tracks":[]})");
    std::string fresh = "corvane-history\t1\npush\t{\"version\":2,\"bpm\":7,\"time_signature\":\"4/4\",\"tracks\":[],\"pad\":\"\"}\n";
    ASSERT_LT(fresh.size(), journal.size());
    fresh.insert(fresh.size() - 3, journal.size() - fresh.size(), 'x');
    ASSERT_EQ(fresh.size(), journal.size());
    spit(studio_ / "historique.journal", fresh);
    EXPECT_EQ(serve.ask(request(studio_, kUndo)),
              R"({"ok":{"changed":true,"refused":null,"detail":{"undo":0,"redo":1}}})" "\n");
    EXPECT_EQ(current(), 7);
}

// A serve process making edits, undos and redos is killed at a random moment,
// again and again; every acknowledged step stays in the history once.
TEST_F(Faults, ServeKilledAtRandomMomentsKeepsEveryAcknowledgedStep) {
    make_song(false);
    std::mt19937 rng(20261219);
    // The history as the answers told it, bottom to top, and where we are.
    std::vector<int> states{100, 101, 102};
    std::size_t at = 2;
    int next_bpm = 103;
    constexpr int kRounds = 300;
    int interrupted = 0, landed_unanswered = 0;
    long span_us = 1000;
    for (int round = 0; round < kRounds; ++round) {
        // One serve process for a few lines, killed after a random delay.
        std::vector<std::string> ops;
        std::string input;
        for (int i = 0; i < 6; ++i) {
            const int pick = static_cast<int>(rng() % 4);
            std::string e = pick == 0 ? std::string(kUndo) : pick == 1 ? std::string(kRedo) : set_bpm(next_bpm++);
            if (next_bpm > 240) next_bpm = 103;
            ops.push_back(e);
            input += request(studio_, e) + "\n";
        }
        const fs::path in = root_ / ".serve-in", out = root_ / ".serve-out";
        spit(in, input);
        spit(out, "");  // a child killed before it opens the file leaves it empty
        const pid_t child = ::fork();
        if (child == 0) {
            const int fd_in = ::open(in.c_str(), O_RDONLY);
            const int fd_out = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int fd_null = ::open("/dev/null", O_WRONLY);
            ::dup2(fd_in, 0);
            ::dup2(fd_out, 1);
            ::dup2(fd_null, 2);
            ::execl(PLEVIK_BINARY, PLEVIK_BINARY, "--serve", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto started = std::chrono::steady_clock::now();
        if (round == 0) {
            // The first round runs whole: how long six lines take on this machine.
            int status = 0;
            ::waitpid(child, &status, 0);
            span_us = std::max<long>(1000, std::chrono::duration_cast<std::chrono::microseconds>(
                                               std::chrono::steady_clock::now() - started).count());
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % span_us));
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
        }
        // Apply what was acknowledged, in order, to the expected history.
        const std::string answers = slurp(out);
        std::size_t pos = 0;
        std::size_t line = 0;
        const auto model = [&] {
            std::string m = "round " + std::to_string(round) + " at " + std::to_string(at) + " of";
            for (int b : states) m += " " + std::to_string(b);
            return m + "\n" + input + answers;
        };
        for (; line < ops.size(); ++line) {
            const std::size_t lf = answers.find('\n', pos);
            if (lf == std::string::npos) break;
            auto a = json::parse(std::string_view(answers).substr(pos, lf - pos));
            pos = lf + 1;
            ASSERT_TRUE(a && a->get("ok")) << answers;
            const bool changed = a->get("ok")->get("changed")->as_bool();
            const std::string& e = ops[line];
            if (e == kUndo) {
                ASSERT_EQ(changed, at > 0) << model();
                if (changed) --at;
            } else if (e == kRedo) {
                ASSERT_EQ(changed, at + 1 < states.size()) << model();
                if (changed) ++at;
            } else {
                ASSERT_TRUE(changed) << model();
                states.resize(at + 1);
                states.push_back(*bpm_of(*json::parse(e)));
                ++at;
            }
        }
        // The first unanswered operation may or may not have landed.
        const auto now = current();
        ASSERT_TRUE(now) << round;
        if (line < ops.size()) ++interrupted;
        // The machine's speed moves under a parallel run: kills that keep
        // missing the work come sooner, kills before any answer later.
        if (round > 0 && line == ops.size()) span_us = std::max<long>(200, span_us * 3 / 4);
        if (round > 0 && line == 0) span_us = span_us * 5 / 4 + 1;
        if (*now != states[at] && line < ops.size()) {
            ++landed_unanswered;
            const std::string& e = ops[line];
            if (e == kUndo && at > 0 && states[at - 1] == *now) {
                --at;
            } else if (e == kRedo && at + 1 < states.size() && states[at + 1] == *now) {
                ++at;
            } else if (e != kUndo && e != kRedo && bpm_of(*json::parse(e)) == *now) {
                states.resize(at + 1);
                states.push_back(*now);
                ++at;
            }
        }
        ASSERT_EQ(*now, states[at]) << model();
        // Keep the history short enough for the walk to see it whole.
        if (states.size() > 6) {
            make_song(false);
            states = {100, 101, 102};
            at = 2;
            continue;
        }
        if (round % 25 == 24) {
            // The walk leaves the song at its top.
            EXPECT_EQ(walk(), states) << "round " << round;
            at = states.size() - 1;
            if (HasFailure()) return;
        }
    }
    // The kills did come in the middle of the work.
    std::cout << "interrupted " << interrupted << " of " << kRounds << " rounds, " << landed_unanswered
              << " with a step on disk but unanswered\n";
    EXPECT_GT(interrupted, kRounds / 4);
}

}  // namespace
