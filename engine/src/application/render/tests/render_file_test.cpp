// Render files: 2-channel float WAV read back by libsndfile and sox, written
// through a temporary sibling that never survives a failure.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "application/render/render_file.hpp"
#include "application/render/tests/offline_support.hpp"
#include "testing/support.hpp"

namespace {

using namespace offline_test;
using testing_support::TempDir;

// Writes files with write_render_file and checks content, mode and the names left in the folder,
// for good targets, a symlink, targets that cannot be created and a write stopped by a size limit.
// ramp supplies the samples: two per frame, from -0.5 up to just under 0.5, repeating every 977
// values. That period is odd, so left and right swap places in the pattern at each repeat and a
// channel mix-up shows. run lets sox give a second opinion on a file that read_wav has already
// read.
std::vector<float> ramp(std::size_t frames) {
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i % 977) / 977.0f - 0.5f;
    return v;
}

// Returns what the command prints on standard output, joined from chunks of up to 255 characters.
// A pipe that cannot be opened gives an empty string, which then fails the caller's comparison.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

TEST(RenderFile, IsATwoChannelFloatWavThatBothReadersAgreeOn) {
    TempDir dir;
    const auto path = dir.path() / "mix.wav";
    const auto samples = ramp(12345);
    ASSERT_TRUE(offline::write_render_file(path, samples, 44100));
    auto w = read_wav(path);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->channels, 2);
    EXPECT_EQ(w->rate, 44100);
    EXPECT_EQ(w->format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
    EXPECT_EQ(w->format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    EXPECT_EQ(w->frames, 12345);
    // Exact equality is fair here, because 32-bit floats are stored as they are, without scaling
    // or rounding.
    EXPECT_EQ(w->samples, samples);
    const std::string sox = CORVANE_SOX;
    // The expected count is per channel: 12345, not the 24690 values stored.
    EXPECT_EQ(run("'" + sox + "' --i -s '" + path.string() + "'"), "12345\n");
    EXPECT_EQ(run("'" + sox + "' --i -e '" + path.string() + "'"), "Floating Point PCM\n");
    EXPECT_EQ(run("'" + sox + "' --i -c '" + path.string() + "'"), "2\n");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"mix.wav"});
}

TEST(RenderFile, ReplacesALinkAtTheTargetInsteadOfFollowingIt) {
    TempDir dir;
    const auto victim = dir.path() / "victim.txt";
    testing_support::write_text(victim, "keep me");
    ASSERT_EQ(::symlink(victim.c_str(), (dir.path() / "out.wav").c_str()), 0);
    ASSERT_TRUE(offline::write_render_file(dir.path() / "out.wav", ramp(10), 48000));
    // Writing through the link would have replaced this text with WAV data.
    EXPECT_EQ(testing_support::read_all(victim), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "out.wav"));
    EXPECT_EQ(read_wav(dir.path() / "out.wav")->frames, 10);
}

TEST(RenderFile, BadTargetsFailAtCreationAndLeaveNothing) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "folder");
    std::filesystem::create_directory(dir.path() / "locked");
    ::chmod((dir.path() / "locked").c_str(), 0555);
    struct Case {
        std::filesystem::path target;
        std::string error;
        bool unprivileged;
    };
    const Case cases[] = {
        {dir.path() / "missing" / "a.wav", "create render file: No such file or directory", false},
        {dir.path() / "folder", "create render file: Is a directory", false},
        {dir.path() / "locked" / "a.wav", "create render file: Permission denied", true},
    };
    for (const auto& c : cases) {
        std::expected<void, std::string> r;
        {
            // Root may write into a 0555 folder, so the permission case is meaningful only when
            // the guard reports ok and is passed over otherwise. The guard ends with this block,
            // before the results are checked.
            testing_support::Unprivileged user;
            if (c.unprivileged && !user.ok()) continue;
            r = offline::write_render_file(c.target, ramp(10), 48000);
        }
        ASSERT_FALSE(r) << c.target;
        EXPECT_EQ(r.error(), c.error);
    }
    // The folder "missing" must not have been created on the way, and no temporary may remain
    // beside the targets.
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"folder", "locked"}));
    EXPECT_TRUE(names_in(dir.path() / "folder").empty());
    EXPECT_TRUE(names_in(dir.path() / "locked").empty());
}

TEST(RenderFile, AWriteFailingPartWayLeavesTheOldFileByteForByte) {
    TempDir dir;
    const auto path = dir.path() / "song.wav";
    ASSERT_TRUE(offline::write_render_file(path, ramp(100), 48000));
    const std::string old = testing_support::read_all(path);
    // The size limit applies to a whole process, and a lowered hard limit cannot be raised again
    // without privilege. Setting it in a child keeps the later tests out of its reach.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal kills the process at the limit. Ignored, it lets the write fail
        // with "File too large", so the writer can report the error and clean up.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        // 48000 frames of two 4-byte samples need 384000 bytes, so the 100000-byte limit strikes
        // after about a quarter of the data.
        auto r = offline::write_render_file(path, ramp(48000), 48000);  // 384 kB
        // The verdict leaves through the exit code. _exit skips destructors, so the child's copy
        // of dir does nothing to the folder the parent still has to inspect.
        const bool ok = !r && r.error().starts_with("write render file: File too large");
        if (!ok) std::fprintf(stderr, "%s\n", r ? "written" : r.error().c_str());
        ::_exit(ok ? 0 : 1);
    }
    EXPECT_EQ(testing_support::wait_child(child), 0);
    EXPECT_EQ(testing_support::read_all(path), old);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"song.wav"});
}

}  // namespace
