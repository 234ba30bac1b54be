// Audition through the renderer's audition player (null device).

#include <gtest/gtest.h>

#include <chrono>

#include "adapters/wav.hpp"
#include "application/service/live/audition.hpp"
#include "application/service/live/tests/live_fixture.hpp"
#include "testing/support.hpp"

namespace {

using live_test::LiveService;

// Writes a file of constant 0.25 samples. The length is given in frames, so a stereo file of 4800
// frames holds 9600 samples.
std::string write_file(const testing_support::TempDir& dir, const char* name, std::uint16_t channels,
                       std::uint32_t rate, std::size_t frames) {
    const auto path = dir.path() / name;
    std::vector<float> samples(frames * channels, 0.25f);
    EXPECT_TRUE(wav::write_wav_24bit(path, samples, channels, rate));
    return path.string();
}

TEST(AuditionService, PlayPauseResumeStop) {
    testing_support::TempDir dir;
    LiveService s;
    const auto file = write_file(dir, "take.wav", 2, 48000, 4800);
    ASSERT_TRUE(audition::play_audition(*s, {file, true}));
    // The marker holds the file's length in frames: 4800, which is 0.1 s at 48000 Hz.
    EXPECT_EQ(s.lock()->audition_marker, std::optional<std::uint64_t>(4800));
    // Copying the pointer lets the test watch the playing flag later without taking the service
    // lock.
    auto cells = s.lock()->runtime->renderer.transport;
    EXPECT_TRUE(cells->audition_playing.load());

    ASSERT_TRUE(audition::pause_audition(*s));
    // Pause keeps the marker; the resume below depends on it, and after the stop its absence is
    // what makes resume refuse.
    EXPECT_TRUE(s.lock()->audition_marker);
    ASSERT_TRUE(audition::resume_audition(*s));
    EXPECT_TRUE(cells->audition_playing.load());

    // Planted by hand so that the stop has a pass audition to clear along with the marker.
    s.lock()->pass_view.audition = transport::PassAudition{"song", "voice", 1, 0.1};
    ASSERT_TRUE(audition::stop_audition(*s));
    EXPECT_FALSE(s.lock()->audition_marker);
    EXPECT_FALSE(s.lock()->pass_view.audition);
    const auto r = audition::resume_audition(*s);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().code(), "invalid_request");
    EXPECT_EQ(r.error().to_message(), "no audition to resume");
}

TEST(AuditionService, FilesTheCacheRefuses) {
    testing_support::TempDir dir;
    struct Case {
        const char* name;
        std::uint16_t channels;
        std::uint32_t rate;
        const char* text;
    };
    // Each file breaks one rule only: the first has the right rate but three channels, the second
    // a valid channel count but the wrong rate.
    const Case cases[] = {
        {"three.wav", 3, 48000, "wav has 3 channels (1 or 2 expected)"},
        {"cd.wav", 1, 44100, "wav sample rate 44100 != project 48000"},
    };
    LiveService s;
    for (const auto& c : cases) {
        const auto file = write_file(dir, c.name, c.channels, c.rate, 100);
        const auto r = audition::play_audition(*s, {file, false});
        ASSERT_FALSE(r) << c.name;
        EXPECT_STREQ(r.error().code(), "project");
        EXPECT_EQ(r.error().to_message(), c.text);
        // A refused file must leave no marker, or a later resume would believe something is
        // loaded.
        EXPECT_FALSE(s.lock()->audition_marker);
    }
    const auto missing = audition::play_audition(*s, {(dir.path() / "none.wav").string(), false});
    ASSERT_FALSE(missing);
    EXPECT_STREQ(missing.error().code(), "project");
}

TEST(AuditionService, AStartTheRendererNeverConfirmsStillSucceeds) {
    testing_support::TempDir dir;
    LiveService s;
    // With the clock stopped the renderer cannot confirm the start, so the call has to run out its
    // wait.
    s.pause_clock();
    const auto file = write_file(dir, "mono.wav", 1, 48000, 480);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(audition::play_audition(*s, {file, false}));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that the call really waited; the wide upper one leaves room for a slow
    // machine and still catches a hang.
    EXPECT_GE(waited, std::chrono::milliseconds(245));
    EXPECT_LT(waited, std::chrono::milliseconds(2000));
    EXPECT_EQ(s.lock()->audition_marker, std::optional<std::uint64_t>(480));
}

TEST(AuditionService, StopAndPauseWithoutARuntimeSucceed) {
    LiveService s;
    // The marker is set by hand because nothing has been played; without a runtime, pause must
    // leave it and stop must still clear it.
    s.lock()->audition_marker = 10;
    s.lock()->runtime.reset();
    EXPECT_TRUE(audition::pause_audition(*s));
    EXPECT_TRUE(s.lock()->audition_marker);
    EXPECT_TRUE(audition::stop_audition(*s));
    EXPECT_FALSE(s.lock()->audition_marker);
}

}  // namespace
