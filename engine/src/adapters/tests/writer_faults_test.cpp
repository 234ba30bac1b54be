// One failed call (strace injects it) in the writers of take WAVs and of the
// settings file: an error answer leaves the older file as it was and nothing
// beside it; an OK answer means the new file landed whole.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "adapters/app_settings.hpp"
#include "adapters/wav.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Neither check of a landed file can take these bytes for the new content, so old and new are told
// apart.
constexpr const char* kOld = "older bytes\n";

// A file that cannot be opened gives an empty string, which differs from kOld, so a lost older
// file fails the comparison too.
std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// 3000 frames of two channels, with values from 0 to 100/202, about 0.495, well inside full scale.
// The result is the same on each call, so wav_landed can call it again for the expected count.
std::vector<float> samples() {
    std::vector<float> s(2 * 3000);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 101) / 202.0f;
    return s;
}

// The name travels to the child process in the environment, and the file must match the path that
// FaultedWriterRun writes for that name.
struct Writer {
    const char* name;
    const char* file;
    // The new file is whole.
    bool (*landed)(const fs::path& target);
};

// Checks that the file reads back with its channels and full sample count; the sample values are
// not compared.
bool wav_landed(const fs::path& target) {
    auto w = wav::read_wav_f32(target);
    return w && w->channels == 2 && w->samples->size() == samples().size();
}

bool settings_landed(const fs::path& target) {
    return app_settings::read_studio_root(target) == fs::path("/studio/new");
}

const Writer kWriters[] = {
    {"wav", "take_3.wav", wav_landed},
    {"settings", "settings.json", settings_landed},
};

// Under strace: runs the writer named by the environment on the file in its
// folder and leaves the answer beside the folder.
TEST(WriterFaults, FaultedWriterRun) {
    const char* which = std::getenv("CORVANE_WRITER_FAULT");
    const char* folder = std::getenv("CORVANE_WRITER_FAULT_FOLDER");
    if (which == nullptr || folder == nullptr) GTEST_SKIP() << "run by WriterFaults.OneFailedCallIsAnsweredTruly";
    std::string answer;
    if (std::string_view(which) == "wav") {
        auto r = wav::write_wav_24bit(fs::path(folder) / "take_3.wav", samples(), 2, 48000);
        answer = r ? "ok" : "error: " + r.error();
    } else {
        auto r = app_settings::write_studio_root(fs::path(folder) / "settings.json", "/studio/new");
        answer = r ? "ok" : "error: " + r.error().text();
    }
    // The answer lies outside the writer's folder, so it does not show up in the listing of what
    // the writer left, nor among the traced calls on that folder.
    std::ofstream(fs::path(folder).parent_path() / "answer") << answer;
}

struct WriterRun {
    std::string answer;
    std::vector<std::string> files;
};

// Starts from a fresh folder holding just the older file, so one run's leftovers cannot reach the
// next. If the child dies before it answers, the answer stays empty, which is neither "ok" nor an
// error text.
WriterRun run_writer(const Writer& w, const fs::path& root, const std::string& strace_args) {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / "out");
    testing_support::write_text(root / "out" / w.file, kOld);
    // The child is this same test program, found through the parent's process id because
    // /proc/self would name the process that opens it. The filter keeps it to the one writer test,
    // so it does not start further runs.
    const std::string cmd = std::string("CORVANE_WRITER_FAULT=") + w.name + " CORVANE_WRITER_FAULT_FOLDER='" +
                            (root / "out").string() + "' timeout -s KILL 60 strace -f -qq " + strace_args + " /proc/" +
                            std::to_string(::getpid()) +
                            "/exe --gtest_filter=WriterFaults.FaultedWriterRun > /dev/null 2>&1";
    std::system(cmd.c_str());
    WriterRun run;
    std::ifstream in(root / "answer");
    std::getline(in, run.answer);
    for (const auto& e : fs::directory_iterator(root / "out")) run.files.push_back(e.path().filename().string());
    return run;
}

TEST(WriterFaults, OneFailedCallIsAnsweredTruly) {
    if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    const std::string calls = "openat,write,fsync,fdatasync,close,rename,renameat,renameat2";
    for (const Writer& w : kWriters) {
        SCOPED_TRACE(w.name);
        TempDir dir;
        const fs::path root = dir.path() / "run";
        const fs::path log = dir.path() / "trace";
        // strace counts calls per thread: the numbers are the main thread's.
        const WriterRun clean = run_writer(w, root, "-y -o '" + log.string() + "' -e trace=" + calls);
        ASSERT_EQ(clean.answer, "ok");
        ASSERT_TRUE(w.landed(root / "out" / w.file));
        // Each call's number among the calls of its name, for those on the folder.
        std::vector<std::pair<std::string, int>> targets;
        // Calls outside the folder are counted too, because strace's "when" counts them as well.
        // If two openat calls load libraries and the next opens a file in the folder, the target
        // is openat number 3.
        std::map<std::string, int> counts;
        std::ifstream in(log);
        std::string main_pid;
        for (std::string line; std::getline(in, line);) {
            const std::string pid = line.substr(0, line.find_first_not_of("0123456789"));
            if (main_pid.empty()) main_pid = pid;
            if (pid != main_pid) continue;
            line = line.substr(line.find_first_not_of(' ', pid.size()));
            const auto paren = line.find('(');
            // A "resumed" line has no opening parenthesis, so a call that strace splits over two
            // lines is counted once.
            if (paren == std::string::npos) continue;
            const std::string name = line.substr(0, paren);
            if (calls.find(name) == std::string::npos) continue;
            const int n = ++counts[name];
            if (line.find((root / "out").string()) != std::string::npos) targets.emplace_back(name, n);
        }
        // Guards against a trace that was not understood: with no targets the loop below would
        // pass without testing anything.
        ASSERT_GE(targets.size(), 4u);
        int errors = 0;
        for (const auto& [name, n] : targets) {
            const WriterRun run =
                run_writer(w, root, "-o /dev/null -e inject=" + name + ":error=EIO:when=" + std::to_string(n));
            const std::string what = name + " #" + std::to_string(n) + " answered " + run.answer;
            std::string files;
            for (const auto& f : run.files) files += f + " ";
            // Holds for both answers: a temporary file left behind is a failure even when the new
            // file landed.
            EXPECT_EQ(run.files, std::vector<std::string>{w.file}) << what << ", left " << files;
            if (run.answer == "ok") {
                EXPECT_TRUE(w.landed(root / "out" / w.file)) << what;
            } else {
                ++errors;
                EXPECT_TRUE(run.answer.starts_with("error: ")) << what;
                EXPECT_TRUE(bytes_of(root / "out" / w.file) == kOld) << what << ": the older file changed";
            }
        }
        // At least one injected failure must surface as an error; if the faults never took effect,
        // each run would answer "ok" and the checks above would still pass.
        EXPECT_GT(errors, 0);
    }
}

}  // namespace
