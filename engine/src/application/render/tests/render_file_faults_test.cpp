// One failed call (strace injects it) in a render file's write: an error
// answer leaves the older render as it was and nothing beside it; an OK
// answer means the new one landed whole.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "adapters/wav.hpp"
#include "application/render/render_file.hpp"
#include "testing/strace_faults.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Runs the render writer in a child process under strace and compares its answer with what is left
// on disk. A first run without a fault lists the calls that touch the output folder; the loop then
// repeats the run once per listed call with that call injected. FaultedRenderRun is the child's
// body and skips unless its environment variable names the folder. Its verdict travels back
// through a file called answer, which the parent reads after the child ends.
constexpr const char* kOld = "older render\n";
constexpr std::size_t kFrames = 3000;

TEST(RenderFileFaults, FaultedRenderRun) {
    const char* folder = std::getenv("CORVANE_RENDER_FAULT_FOLDER");
    if (folder == nullptr) GTEST_SKIP() << "run by RenderFileFaults.OneFailedCallIsAnsweredTruly";
    std::vector<float> samples(2 * kFrames, 0.25f);
    auto r = offline::write_render_file(fs::path(folder) / "mix.wav", samples, 48000);
    // The answer goes beside the output folder, not into it, so the later listing of that folder
    // shows only what the render left.
    std::ofstream(fs::path(folder).parent_path() / "answer") << (r ? "ok" : "error: " + r.error());
}

TEST(RenderFileFaults, OneFailedCallIsAnsweredTruly) {
    if (!strace_faults::have_strace()) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    const fs::path root = dir.path() / "run";
    const fs::path out = root / "out";
    auto run = [&](const std::string& args) {
        std::error_code ec;
        // Wiping the root also removes the previous answer. A child that dies before answering
        // then yields an empty string, which is neither "ok" nor an "error: " text and fails the
        // check below.
        fs::remove_all(root, ec);
        fs::create_directories(out);
        testing_support::write_text(out / "mix.wav", kOld);
        strace_faults::run_self("RenderFileFaults.FaultedRenderRun", "CORVANE_RENDER_FAULT_FOLDER='" + out.string() + "'",
                                args, dir.path() / "err");
        std::ifstream in(root / "answer");
        std::string answer;
        std::getline(in, answer);
        return answer;
    };
    auto names = [&] {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(out)) v.push_back(e.path().filename().string());
        return v;
    };
    auto landed = [&] {
        auto w = wav::read_wav_f32(out / "mix.wav");
        return w && w->channels == 2 && w->samples->size() == 2 * kFrames;
    };
    ASSERT_EQ(run(strace_faults::trace_args(dir.path() / "trace")), "ok");
    ASSERT_TRUE(landed());
    const auto targets = strace_faults::calls_on(dir.path() / "trace", out.string());
    // An empty list would make the loop below pass without testing anything.
    ASSERT_GE(targets.size(), 4u);
    int errors = 0;
    for (const auto& [name, n] : targets) {
        const std::string answer = run(strace_faults::inject_args(name, n));
        const std::string what = name + " #" + std::to_string(n) + " answered " + answer;
        // Holds for both answers: a forgotten temporary would add a second name, and a lost target
        // would leave none.
        EXPECT_EQ(names(), std::vector<std::string>{"mix.wav"}) << what;
        if (answer == "ok") {
            EXPECT_TRUE(landed()) << what;
        } else {
            ++errors;
            EXPECT_TRUE(answer.starts_with("error: ")) << what;
            std::ifstream in(out / "mix.wav", std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            EXPECT_TRUE(s.str() == kOld) << what << ": the older render changed";
        }
    }
    // If every run answered "ok", the injected faults would not have reached the writer and the
    // error branch would be untested.
    EXPECT_GT(errors, 0);
}

}  // namespace
