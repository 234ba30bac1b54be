/*
 * Checks the log, trace and perf writers against a temporary application folder, along with the
 * helpers behind them: path choice, the trace switch, rotated names and time stamps. The fixture
 * points LOCALAPPDATA into that folder, so appended lines land under app(), where the tests read
 * them back. Standard error is swapped at descriptor level into a file in a second folder, which
 * keeps the echo apart from the files under test. A stamp cannot be predicted, so after_stamp
 * checks it against clock readings and hands back the rest of the line for an exact comparison.
 */
#include "adapters/engine_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/support.hpp"

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace engine_files {
namespace {
namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::ScopedEnv;
using testing_support::read_all;

// Runs f with standard error sent to a file and answers what was written.
template <class F>
std::string capture_stderr(const fs::path& file, F f) {
    // Text still buffered by stdio belongs to the old target; without this flush it would turn up
    // in the captured file.
    std::fflush(stderr);
    // dup2 closes what descriptor 2 held, so this duplicate is what allows the original standard
    // error to be put back afterwards.
    int saved = ::dup(STDERR_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // Descriptor 2 belongs to the whole process, so the output of threads started by f is captured
    // as well, provided f joins them before it returns.
    f();
    // This flush has to come before descriptor 2 is restored, or buffered bytes would go to the
    // real standard error and be absent from the result.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits at line feeds and leaves them out. A closing line feed adds no element, while an empty
// line does: "a\n" gives one line, "a\n\n" gives "a" and "". Text after the last line feed counts
// as a line too, so "a\nb" gives two.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Writes in blocks of 64 KiB, so a large file needs no buffer of its own size: 150000 bytes go out
// as 65536, 65536 and 18928. Existing content is replaced, and size 0 leaves an empty file, which
// the perf case with limit 0 relies on.
void make_file_of_size(const fs::path& p, std::uint64_t size, char fill = 'x') {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    std::string block(1 << 16, fill);
    std::uint64_t left = size;
    while (left > 0) {
        auto n = std::min<std::uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Splits "<ms> rest" and checks the stamp lies in [lo, hi].
std::string after_stamp(const std::string& line, std::uint64_t lo, std::uint64_t hi) {
    // The split is at the first space alone, so blanks that belong to the message survive. A line
    // logged with an empty message is the stamp and one space, and gives "".
    std::size_t sp = line.find(' ');
    EXPECT_NE(sp, std::string::npos) << line;
    if (sp == std::string::npos) return {};
    std::string digits = line.substr(0, sp);
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << line;
    std::uint64_t ms = std::stoull(digits);
    EXPECT_GE(ms, lo);
    EXPECT_LE(ms, hi);
    return line.substr(sp + 1);
}

// GoogleTest builds a new fixture object for each test, so folders and variables start afresh. env
// is declared last and therefore destroyed first, before the folders its values point into.
class EngineFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // Values inherited from the shell that runs the tests would change paths and switches, so
        // the four variables start out unset.
        for (const char* name : {"LOCALAPPDATA", "XDG_RUNTIME_DIR", "CORVANE_NO_JOURNAL", "CORVANE_TRACE"})
            env.unset(name);
        // "local" is named here but not created. The first append has to make it, and a test can
        // tell that nothing was written by finding tmp empty.
        env.set("LOCALAPPDATA", (tmp.path() / "local").string());
    }
    // The folder the code under test should derive from LOCALAPPDATA. Asking for the path creates
    // nothing, so a test that plants files there calls create_directories first.
    fs::path app() const { return tmp.path() / "local" / "Corvane"; }

    TempDir tmp;
    TempDir scratch;  // for captured output, never an application folder
    ScopedEnv env;
};

// LOCALAPPDATA wins if it holds an absolute path. Unset, empty or relative, it is passed over for
// XDG_RUNTIME_DIR, which is held to the same rule: "relative" with "/r" gives "/r/Corvane", while
// "" with "rel" gives no folder.
TEST_F(EngineFiles, AppDataFolderFromEnvironment) {
    struct Case {
        std::optional<std::string> local;
        std::optional<std::string> runtime;
        std::optional<std::string> expected;
    };
    for (const Case& c : {
             Case{"/l", "/r", "/l/Corvane"},
             Case{std::nullopt, "/r", "/r/Corvane"},
             Case{"", "/r", "/r/Corvane"},
             Case{"relative", "/r", "/r/Corvane"},
             Case{"/l", std::nullopt, "/l/Corvane"},
             Case{std::nullopt, std::nullopt, std::nullopt},
             Case{std::nullopt, "", std::nullopt},
             Case{"", "rel", std::nullopt},
         }) {
        // Both variables are set or unset on each row, so nothing carries over from the row
        // before.
        if (c.local) env.set("LOCALAPPDATA", *c.local); else env.unset("LOCALAPPDATA");
        if (c.runtime) env.set("XDG_RUNTIME_DIR", *c.runtime); else env.unset("XDG_RUNTIME_DIR");
        auto dir = app_data_dir();
        std::string label = c.local.value_or("<unset>") + " / " + c.runtime.value_or("<unset>");
        if (c.expected) {
            ASSERT_TRUE(dir) << label;
            EXPECT_EQ(dir->string(), *c.expected) << label;
        } else {
            EXPECT_FALSE(dir) << label;
        }
    }
}

TEST_F(EngineFiles, LogPathAndPerfPath) {
    EXPECT_EQ(log_path("device.log"), app() / "device.log");
    EXPECT_EQ(perf_log_path(), app() / "perf.jsonl");
    // A log name has to be one plain file name. Empty names, the two dot names and names with a
    // slash get no path, so a log cannot land outside the application folder.
    for (std::string_view bad : {"", ".", "..", "../x.log", "a/b.log"}) {
        EXPECT_FALSE(log_path(bad)) << bad;
    }
    // The presence of the variable turns the logs off, whatever its value: "", "0" and "no" act
    // alike. The perf path does not depend on it.
    for (std::string value : {"", "0", "no"}) {
        env.set("CORVANE_NO_JOURNAL", value);
        EXPECT_FALSE(log_path("device.log")) << value;
        EXPECT_EQ(perf_log_path(), app() / "perf.jsonl") << value;
    }
    // The switch is cleared first, so that the two refusals below can come only from having no
    // folder; SetUp already unset XDG_RUNTIME_DIR.
    env.unset("CORVANE_NO_JOURNAL");
    env.unset("LOCALAPPDATA");
    EXPECT_FALSE(log_path("device.log"));
    EXPECT_FALSE(perf_log_path());
}

TEST_F(EngineFiles, DeviceLogLinesAndEcho) {
    std::uint64_t before = now_ms();
    std::string err = capture_stderr(scratch.path() / "err", [] {
        append_device_log("device opened");
        append_device_log("");
        append_device_log("  spaced  text ");
    });
    std::uint64_t after = now_ms();
    // The echo has a prefix and no stamp, the file a stamp and no prefix. An empty message still
    // makes a line, and blanks inside or around a message are kept.
    EXPECT_EQ(err, "[engine] device opened\n[engine] \n[engine]   spaced  text \n");
    auto lines = lines_of(read_all(app() / "device.log"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(after_stamp(lines[0], before, after), "device opened");
    EXPECT_EQ(after_stamp(lines[1], before, after), "");
    EXPECT_EQ(after_stamp(lines[2], before, after), "  spaced  text ");
    // lines_of gives the same result with or without a closing line feed, so the last byte is
    // checked by itself.
    EXPECT_EQ(read_all(app() / "device.log").back(), '\n');
    EXPECT_FALSE(fs::exists(app() / "trace.log"));
}

TEST_F(EngineFiles, FilesAndFolderArePrivate) {
    append_device_log("x");
    append_trace_log("y");
    struct stat st {};
    ASSERT_EQ(::stat(app().c_str(), &st), 0);
    // The folder mode must be exactly 0700. For the files it is enough that group and others have
    // no bits, so 0600 would pass.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const char* name : {"device.log", "trace.log"}) {
        ASSERT_EQ(::stat((app() / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0077, 0u) << name;
    }
}

TEST_F(EngineFiles, NoJournalKeepsEchoAndPerfLog) {
    // An empty value still counts as set, so this turns off both logs while the echo and the perf
    // file carry on.
    env.set("CORVANE_NO_JOURNAL", "");
    auto perf = perf_log_path();
    ASSERT_TRUE(perf);
    std::string err = capture_stderr(scratch.path() / "err", [&] {
        append_device_log("kept on stderr");
        append_trace_log("dropped");
        append_perf_line(*perf, R"({"t":1})", kPerfLimitBytes);
    });
    EXPECT_EQ(err, "[engine] kept on stderr\n");
    EXPECT_FALSE(fs::exists(app() / "device.log"));
    EXPECT_FALSE(fs::exists(app() / "trace.log"));
    EXPECT_EQ(read_all(app() / "perf.jsonl"), "{\"t\":1}\n");
}

TEST_F(EngineFiles, NoFolderWritesNothing) {
    env.unset("LOCALAPPDATA");
    env.unset("XDG_RUNTIME_DIR");
    std::string err = capture_stderr(scratch.path() / "err", [] {
        append_device_log("only echoed");
        append_trace_log("nowhere");
    });
    EXPECT_EQ(err, "[engine] only echoed\n");
    // The captured text lies in scratch, so an entry in tmp could only come from the code under
    // test.
    EXPECT_TRUE(fs::is_empty(tmp.path()));
    EXPECT_FALSE(perf_log_path());
}

TEST_F(EngineFiles, XdgRuntimeFolderIsUsedWithoutLocalAppData) {
    env.unset("LOCALAPPDATA");
    // Neither "run" nor the folder below it exists yet, so the append has to create both levels.
    env.set("XDG_RUNTIME_DIR", (tmp.path() / "run").string());
    capture_stderr(scratch.path() / "err", [] { append_device_log("runtime"); });
    auto lines = lines_of(read_all(tmp.path() / "run" / "Corvane" / "device.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(after_stamp(lines[0], 0, now_ms()), "runtime");
}

TEST_F(EngineFiles, UnwritableFolderIsSilent) {
    // The base is a file, so the folder cannot be made.
    std::ofstream(tmp.path() / "local") << "a file";
    env.set("LOCALAPPDATA", (tmp.path() / "local").string());
    std::string err = capture_stderr(scratch.path() / "err", [] {
        append_device_log("lost");
        append_trace_log("lost");
        // Folders cannot be created under /proc, even by root, so this path fails whoever runs the
        // tests.
        append_perf_line("/proc/corvane-no-such/perf.jsonl", "lost", 10);
    });
    // The echo does not depend on the file: the message still reaches standard error, with no word
    // about the failed writes.
    EXPECT_EQ(err, "[engine] lost\n");
    EXPECT_EQ(read_all(tmp.path() / "local"), "a file");
}

TEST_F(EngineFiles, BrokenStandardErrorDoesNotKillTheProcess) {
    int fds[2];
    // With the reading end closed, a write to this pipe raises SIGPIPE, which by default ends the
    // process. Getting past the append is therefore the main check here.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    std::fflush(stderr);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
    append_device_log("into a broken pipe");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    // The line must reach the file even though its echo could not be delivered.
    auto lines = lines_of(read_all(app() / "device.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(after_stamp(lines[0], 0, now_ms()), "into a broken pipe");
}

TEST_F(EngineFiles, TraceLogLinesWithoutEcho) {
    std::uint64_t before = now_ms();
    std::string err = capture_stderr(scratch.path() / "err", [] {
        append_trace_log("locate bar 3");
        append_trace_log("arm");
    });
    std::uint64_t after = now_ms();
    // Trace lines are not echoed. In the file they carry the word "engine" between stamp and
    // message, which device lines do not.
    EXPECT_EQ(err, "");
    auto lines = lines_of(read_all(app() / "trace.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_stamp(lines[0], before, after), "engine locate bar 3");
    EXPECT_EQ(after_stamp(lines[1], before, after), "engine arm");
}

TEST_F(EngineFiles, TraceLogRotatesAboveFourMebibytes) {
    struct Case {
        std::uint64_t size;
        bool rotates;
    };
    // The size found before the append decides, and it must be strictly above the limit: a file of
    // exactly kTraceRotateBytes still grows, one byte more and it is moved aside.
    for (const Case& c : {Case{kTraceRotateBytes - 1, false}, Case{kTraceRotateBytes, false},
                          Case{kTraceRotateBytes + 1, true}, Case{kTraceRotateBytes + 4096, true}}) {
        fs::create_directories(app());
        // Seven "o" bytes stand for an older rotated file. They are still there if no rotation
        // took place, and replaced by a file of c.size bytes if one did.
        make_file_of_size(app() / "trace.log.1", 7, 'o');
        make_file_of_size(app() / "trace.log", c.size);
        append_trace_log("next");
        auto current = read_all(app() / "trace.log");
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(app() / "trace.log.1"), c.size) << c.size;
            auto lines = lines_of(current);
            ASSERT_EQ(lines.size(), 1u) << c.size;
            EXPECT_EQ(after_stamp(lines[0], 0, now_ms()), "engine next");
        } else {
            EXPECT_EQ(read_all(app() / "trace.log.1"), "ooooooo") << c.size;
            ASSERT_GT(current.size(), c.size);
            // The filler has no line feed, so the new line starts at offset c.size; the further 1
            // leaves out its closing line feed.
            EXPECT_EQ(after_stamp(current.substr(c.size, current.size() - c.size - 1), 0, now_ms()),
                      "engine next");
        }
        fs::remove_all(app());
    }
}

TEST_F(EngineFiles, FailedTraceRotationAppendsToTheBigFile) {
    // A folder that is not empty stands where the rotated file should go, so the rename cannot
    // succeed.
    fs::create_directories(app() / "trace.log.1" / "occupied");
    make_file_of_size(app() / "trace.log", kTraceRotateBytes + 1);
    append_trace_log("still written");
    EXPECT_TRUE(fs::is_directory(app() / "trace.log.1"));
    auto current = read_all(app() / "trace.log");
    ASSERT_GT(current.size(), kTraceRotateBytes + 1);
    // The filler takes kTraceRotateBytes + 1 bytes and the closing line feed one more, hence the 2
    // taken off the length.
    EXPECT_EQ(after_stamp(current.substr(kTraceRotateBytes + 1, current.size() - kTraceRotateBytes - 2), 0,
                          now_ms()),
              "engine still written");
}

TEST_F(EngineFiles, TraceLinesFromThreadsNeverInterleave) {
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Each thread repeats its own letter 300 times, so bytes from another thread inside a
            // line would show. The 1600 lines come to about half a mebibyte, which stays under the
            // rotation limit.
            std::string payload(300, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) append_trace_log(std::to_string(t) + ":" + std::to_string(i) + ":" + payload);
        });
    }
    for (auto& th : threads) th.join();
    auto lines = lines_of(read_all(app() / "trace.log"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::set<std::string> seen;
    for (const auto& line : lines) {
        std::string rest = after_stamp(line, 0, now_ms());
        ASSERT_EQ(rest.rfind("engine ", 0), 0u) << rest;
        rest.erase(0, 7);
        // After the prefix of 7 characters is cut, a line reads like "3:17:ddd...": the colons are
        // at 1 and 4, thread 3 must have written "d", and "3:17" identifies the line.
        std::size_t a = rest.find(':'), b = rest.find(':', a + 1);
        ASSERT_NE(b, std::string::npos);
        int t = std::stoi(rest.substr(0, a));
        EXPECT_EQ(rest.substr(b + 1), std::string(300, static_cast<char>('a' + t)));
        seen.insert(rest.substr(0, b));
    }
    // The line count alone would accept a lost line made up for by a repeated one; 1600 distinct
    // keys rule that out.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(EngineFiles, DeviceLinesFromThreadsStayWhole) {
    constexpr int kThreads = 6, kLines = 50;
    // The threads are started and joined inside the captured call, so none of them writes after
    // standard error has been restored.
    capture_stderr(scratch.path() / "err", [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kLines; ++i) append_device_log("thread " + std::to_string(t) + " line " + std::to_string(i));
            });
        for (auto& th : threads) th.join();
    });
    auto lines = lines_of(read_all(app() / "device.log"));
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
    std::set<std::string> seen;
    for (const auto& line : lines) seen.insert(after_stamp(line, 0, now_ms()));
    EXPECT_EQ(seen.size(), lines.size());
    EXPECT_TRUE(seen.contains("thread 5 line 49"));
}

TEST_F(EngineFiles, TraceSwitch) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // The words "true", "on" and "1" count in lower case only, after white space around them is
    // removed. That includes Unicode blanks such as the no-break and ideographic spaces, but not a
    // blank inside the word. A value that is not valid UTF-8 is off.
    for (const Case& c : {
             Case{"true", true},
             Case{"on", true},
             Case{"1", true},
             Case{"  on  ", true},
             Case{"\t1\n", true},
             Case{"\u00A0true\u3000", true},
             Case{"\u2003on\u2029", true},
             Case{"On", false},
             Case{"TRUE", false},
             Case{"yes", false},
             Case{"2", false},
             Case{"", false},
             Case{"o n", false},
             Case{"on\u200B", false},  // zero width space is not white space
             Case{"\xFFon", false},
             Case{std::nullopt, false},
         }) {
        if (c.value) env.set("CORVANE_TRACE", *c.value); else env.unset("CORVANE_TRACE");
        EXPECT_EQ(trace_enabled(), c.on) << c.value.value_or("<unset>");
    }
}

TEST_F(EngineFiles, PerfLineRotatesAtTheLimit) {
    struct Case {
        std::uint64_t size;
        std::uint64_t limit;
        bool rotates;
    };
    // Here reaching the limit is enough, unlike the trace log: 10 bytes with limit 10 rotates, 9
    // does not, and an empty file with limit 0 does.
    for (const Case& c : {Case{kPerfLimitBytes, kPerfLimitBytes, true}, Case{kPerfLimitBytes - 1, kPerfLimitBytes, false},
                          Case{10, 10, true}, Case{11, 10, true}, Case{9, 10, false}, Case{0, 0, true}}) {
        fs::path dir = tmp.path() / "perf-dir";
        fs::create_directories(dir);
        make_file_of_size(dir / "perf.1.jsonl", 3, 'o');
        make_file_of_size(dir / "perf.jsonl", c.size);
        append_perf_line(dir / "perf.jsonl", "{\"sample\":2}", c.limit);
        std::string label = std::to_string(c.size) + "/" + std::to_string(c.limit);
        if (c.rotates) {
            EXPECT_EQ(fs::file_size(dir / "perf.1.jsonl"), c.size) << label;
            EXPECT_EQ(read_all(dir / "perf.jsonl"), "{\"sample\":2}\n") << label;
        } else {
            EXPECT_EQ(read_all(dir / "perf.1.jsonl"), "ooo") << label;
            EXPECT_EQ(read_all(dir / "perf.jsonl"), std::string(c.size, 'x') + "{\"sample\":2}\n") << label;
        }
        fs::remove_all(dir);
    }
}

TEST_F(EngineFiles, PerfLineCreatesFoldersAndRotatesNamesWithoutExtension) {
    fs::path deep = tmp.path() / "a" / "b" / "perf";
    // The first call finds no file and creates the folders. It leaves "one\n", which is 4 bytes,
    // so the second call meets the limit of 4 and moves that file aside before writing.
    append_perf_line(deep, "one", 4);
    EXPECT_EQ(read_all(deep), "one\n");
    append_perf_line(deep, "two", 4);
    EXPECT_EQ(read_all(deep), "two\n");
    EXPECT_EQ(read_all(tmp.path() / "a" / "b" / "perf.1.jsonl"), "one\n");
}

TEST_F(EngineFiles, RotatedNames) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The "1" goes before the last extension, and "jsonl" stands in when there is none; the
    // leading dot of ".hidden" does not start an extension. A stem that is empty, ".." or not
    // UTF-8 becomes "perf", and an extension that is not UTF-8 becomes "jsonl".
    for (const Case& c : {
             Case{"/d/perf.jsonl", "/d/perf.1.jsonl"},
             Case{"/d/perf", "/d/perf.1.jsonl"},
             Case{"/d/trace.log", "/d/trace.1.log"},
             Case{"/d/a.b.c", "/d/a.b.1.c"},
             Case{"/d/.hidden", "/d/.hidden.1.jsonl"},
             Case{"/d/x.", "/d/x.1."},
             Case{"perf.jsonl", "perf.1.jsonl"},
             Case{"/d/", "/d/perf.1.jsonl"},
             Case{"/d/..", "/d/perf.1.jsonl"},
             Case{"/d/\xFF.log", "/d/perf.1.log"},
             Case{"/d/p.\xFE", "/d/p.1.jsonl"},
             Case{"/d/caf\xC3\xA9.json", "/d/caf\xC3\xA9.1.json"},
         }) {
        EXPECT_EQ(rotated_name(c.in).string(), c.out) << c.in;
    }
}

TEST(EngineFilesStamp, MillisecondsSinceEpoch) {
    using namespace std::chrono;
    using tp = system_clock::time_point;
    struct Case {
        tp at;
        std::uint64_t ms;
    };
    // Times before the epoch give 0 instead of wrapping round to a huge unsigned number, and parts
    // of a millisecond are cut off, not rounded: 1 s plus 500999999 ns gives 1500.
    for (const Case& c : {
             Case{tp{}, 0},
             Case{tp{} - milliseconds(1), 0},
             Case{tp{} - hours(24 * 365), 0},
             Case{tp{} + duration_cast<system_clock::duration>(nanoseconds(999'999)), 0},
             Case{tp{} + duration_cast<system_clock::duration>(seconds(1) + nanoseconds(500'999'999)), 1500},
             Case{tp{} + duration_cast<system_clock::duration>(seconds(1'700'000'000)), 1'700'000'000'000},
         }) {
        EXPECT_EQ(stamp_ms(c.at), c.ms);
    }
    auto lo = static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    auto now = now_ms();
    EXPECT_GE(now, lo);
    // The bound is about fifty years in milliseconds, so a clock answering in seconds would fail
    // it.
    EXPECT_GT(now, 1'600'000'000'000u);
}

}  // namespace
}  // namespace engine_files
