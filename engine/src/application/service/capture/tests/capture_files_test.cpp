/*
 * Checks the files that capture::write_outputs leaves on disk: their contents, their names, the
 * cleanup of older ones, and what remains after a refusal or a failed system call. The failure
 * test runs this same executable again under strace. In that child, FaultedWriterRun does the
 * writing and leaves its answer beside the output folder, and run_faulted collects both for the
 * parent.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "adapters/wav.hpp"
#include "application/service/capture/handle.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using capture::InputChannels;
using testing_support::TempDir;

// Sample i holds (i % 977) / 977, so neighbouring channels of a frame differ and a wrongly picked
// channel shows up.
recorder::TakeBuffer take_of(std::size_t frames, std::size_t channels) {
    recorder::TakeBuffer t;
    t.channels = channels;
    std::vector<float> s(frames * channels);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 977) / 977.0f;
    t.append(s.data(), frames);
    // Set by hand, so that a test can see the count carried into the result.
    t.dropped_frames = 3;
    return t;
}

TEST(CaptureFiles, OneFloatFilePerOutput) {
    TempDir dir;
    // The take runs 100 frames past kBlockFrames, so the last frame read below lies beyond the
    // first block's worth of frames.
    const auto take = take_of(recorder::TakeBuffer::kBlockFrames + 100, 4);
    auto r = capture::write_outputs(dir.path() / "a" / "b", take, {InputChannels::mono(3), InputChannels::stereo(0, 2)},
                                    44100, -12, 5, {});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->files.size(), 2u);
    EXPECT_EQ(r->frames, take.frames());
    EXPECT_EQ(r->dropped_frames, 3u);
    EXPECT_EQ(r->first_session_frame, -12);
    EXPECT_EQ(r->take_id, 5);
    const auto all = take.to_vector();
    struct Want {
        // For output i, channels is the file's channel count and picks names the take channel
        // behind each of them.
        std::uint16_t channels;
        std::vector<std::size_t> picks;
    };
    const std::vector<Want> wants = {{1, {3}}, {2, {0, 2}}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto name = fs::path(r->files[i]).filename().string();
        EXPECT_TRUE(name.starts_with("take_5_")) << name;
        auto w = wav::read_wav_f32(r->files[i]);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->sample_rate, 44100u);
        ASSERT_EQ(w->channels, wants[i].channels);
        ASSERT_EQ(w->samples->size(), take.frames() * wants[i].channels);
        // Compares the first and the last frame. The file is indexed by its own channel count, the
        // take by its 4 channels.
        for (std::size_t f : {std::size_t{0}, std::size_t{recorder::TakeBuffer::kBlockFrames + 99}})
            for (std::size_t c = 0; c < wants[i].picks.size(); ++c)
                EXPECT_EQ((*w->samples)[f * wants[i].channels + c], all[f * 4 + wants[i].picks[c]]);
    }
    // Both files belong to take 5, so the rest of the name has to tell them apart.
    EXPECT_NE(r->files[0], r->files[1]);
}

TEST(CaptureFiles, StaleCaptureFilesGoOnlyFromTheTakeCache) {
    // cleaned says whether the stale take_1_900.wav is expected to disappear from the folder.
    struct Case {
        const char* name;
        fs::path folder;
        bool cleaned;
    };
    TempDir dir;
    const std::vector<Case> cases = {
        {"the engine's take cache", dir.path() / "song/studio/.engine_cache/takes", true},
        {"any other folder", dir.path() / "elsewhere", false},
        {"a folder named takes", dir.path() / "song/takes", false},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.folder);
        // Only take_1_900.wav may be removed: take_1_901.wav is on the keep list passed below, and
        // the other two don't have the form of a capture file name.
        for (const char* n : {"take_1_900.wav", "take_1_901.wav", "take_notes.wav", "prise_01.wav"})
            testing_support::write_text(c.folder / n, "x");
        auto r = capture::write_outputs(c.folder, take_of(10, 2), {InputChannels::stereo(0, 1)}, 48000, 0, 2,
                                        {c.folder / "take_1_901.wav"});
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_TRUE(fs::exists(r->files[0])) << c.name;
        EXPECT_EQ(fs::exists(c.folder / "take_1_900.wav"), !c.cleaned) << c.name;
        EXPECT_TRUE(fs::exists(c.folder / "take_1_901.wav")) << c.name << ": a kept file stays";
        EXPECT_TRUE(fs::exists(c.folder / "take_notes.wav")) << c.name << ": not a capture-file name";
        EXPECT_TRUE(fs::exists(c.folder / "prise_01.wav")) << c.name;
    }
}

// A name needs two numbers, of which the first may be negative, the lower-case extension and
// nothing in front of "take_".
TEST(CaptureFiles, CaptureFileNames) {
    for (const char* yes : {"take_1_0.wav", "take_-3_12.wav", "take_42_7.wav"})
        EXPECT_TRUE(capture::is_capture_file_name(yes)) << yes;
    for (const char* no : {"take_.wav", "take_a_1.wav", "take_1_.wav", "take_1_2.WAV", "xtake_1_2.wav", "take_12.wav"})
        EXPECT_FALSE(capture::is_capture_file_name(no)) << no;
}

TEST(CaptureFiles, RefusedOutputsWriteNothing) {
    TempDir dir;
    const fs::path folder = dir.path() / "out";
    auto none = capture::write_outputs(folder, take_of(10, 2), {}, 48000, 0, 1, {});
    EXPECT_EQ(none.error(), "at least one capture output is required");
    auto high = capture::write_outputs(folder, take_of(10, 2), {InputChannels::mono(2)}, 48000, 0, 1, {});
    // Messages count inputs from 1, so channel index 2 is reported as input 3.
    EXPECT_EQ(high.error(), "input 3 is not available: the interface records 2 inputs");
    // Neither refusal may create the folder, so the outputs have to be checked before the disk is
    // touched.
    EXPECT_FALSE(fs::exists(folder));
    // A regular file in the place of a parent folder makes it impossible to create "sub".
    testing_support::write_text(dir.path() / "file", "x");
    auto blocked = capture::write_outputs(dir.path() / "file" / "sub", take_of(10, 2), {InputChannels::mono(0)}, 48000,
                                          0, 1, {});
    ASSERT_FALSE(blocked);
}

// Under strace: writes three outputs into the folder named by the
// environment and leaves the answer beside it.
TEST(CaptureFiles, FaultedWriterRun) {
    // The variable is set only by run_faulted, so an ordinary run of the suite skips this test.
    const char* folder = std::getenv("CORVANE_CAPTURE_FAULT_FOLDER");
    if (folder == nullptr) GTEST_SKIP() << "run by CaptureFiles.AFailedCallLeavesNoTakeFile";
    auto r = capture::write_outputs(folder, take_of(300, 2),
                                    {InputChannels::mono(0), InputChannels::stereo(0, 1), InputChannels::mono(1)},
                                    48000, 0, 7, {});
    // Written outside the output folder, so that a listing of the folder shows nothing but what
    // write_outputs left.
    std::ofstream(fs::path(folder).parent_path() / "answer") << (r ? "ok" : "error: " + r.error());
}

struct FaultRun {
    std::string answer;
    std::vector<std::string> files;
};

// Empties root before each run, so an answer from an earlier run can't be mistaken for this one.
// If the child is killed or stops before it answers, the answer stays empty and the caller's check
// fails.
FaultRun run_faulted(const fs::path& root, const std::string& strace_args) {
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root / "out");
    // The executable is named by this process's id because /proc/self/exe would lead to strace
    // itself inside the child. The timeout kills a hanging run after 60 seconds.
    const std::string cmd = "CORVANE_CAPTURE_FAULT_FOLDER='" + (root / "out").string() +
                            "' timeout -s KILL 60 strace -qq " + strace_args + " /proc/" +
                            std::to_string(::getpid()) + "/exe --gtest_filter=CaptureFiles.FaultedWriterRun > /dev/null 2>&1";
    std::system(cmd.c_str());
    FaultRun run;
    std::ifstream in(root / "answer");
    std::getline(in, run.answer);
    for (const auto& e : fs::directory_iterator(root / "out")) run.files.push_back(e.path().filename().string());
    return run;
}

// A failed open, write or sync of any take file answers an error and leaves no
// take file behind, neither the one that failed nor those written before it.
TEST(CaptureFiles, AFailedCallLeavesNoTakeFile) {
    if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    const fs::path root = dir.path() / "run";
    const fs::path log = dir.path() / "trace";
    // The first run injects nothing and only logs the calls. The -y option prints the path behind
    // each descriptor, which lets write and fsync lines be matched to take files below.
    const FaultRun clean = run_faulted(root, "-y -o '" + log.string() + "' -e trace=openat,write,fsync");
    ASSERT_EQ(clean.answer, "ok");
    ASSERT_EQ(clean.files.size(), 3u);
    // Each call's number among the calls of its name, for those on take files.
    std::vector<std::pair<std::string, int>> targets;
    std::map<std::string, int> counts;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        const auto paren = line.find('(');
        if (paren == std::string::npos) continue;
        const std::string name = line.substr(0, paren);
        if (name != "openat" && name != "write" && name != "fsync") continue;
        // Counts calls on other files too, since the when= of strace numbers all traced calls of
        // that name. If the third openat is the first on a take file, the target is openat with 3.
        const int n = ++counts[name];
        if (line.find("/out/take_7_") != std::string::npos) targets.emplace_back(name, n);
    }
    // Three files, each with at least one open, one write and one sync, make nine.
    ASSERT_GE(targets.size(), 9u);
    for (const auto& [name, n] : targets) {
        // Each target gets its own run, in which that single call fails with EIO.
        const FaultRun run = run_faulted(root, "-o /dev/null -e inject=" + name + ":error=EIO:when=" + std::to_string(n));
        const std::string what = name + " #" + std::to_string(n);
        EXPECT_TRUE(run.answer.starts_with("error: ")) << what << ": " << run.answer;
        std::string left;
        for (const auto& f : run.files) left += f + " ";
        EXPECT_TRUE(run.files.empty()) << what << " left " << left;
    }
}

}  // namespace
