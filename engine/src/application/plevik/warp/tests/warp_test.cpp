// Warp marker checks, key frames, the stored-list readers and take numbering.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "adapters/wav.hpp"
#include "application/plevik/warp/take_files.hpp"
#include "application/plevik/warp/warp.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace plevik::warp {
namespace {

namespace fs = std::filesystem;

// Flattens a refusal into one line so that a table can compare kind, key and parameters at once.
// The sample rate of 1000 has no part in the checks, which work in seconds.
std::string refusal_of(std::span<const WarpMarker> markers, double duration) {
    auto r = warp_key_frames(markers, duration, 1000);
    if (r) return "ok";
    return r.error().kind + " " + r.error().key + " " + json::to_compact(r.error().params);
}

// The time in a refusal is the target time of the later point of the offending pair. A marker is
// dropped only when both of its times are under 5 ms, so {0.002, 0.5} is kept and then refused for
// its 2 ms source gap.
TEST(WarpKeyFrames, RefusesMarkersTooCloseOrTooSteep) {
    struct Case {
        std::vector<WarpMarker> markers;
        double duration;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{{0.002, 0.001}}, 10, "ok"},  // at the region's start: dropped
        {{{0.002, 0.5}}, 10, R"(clip clip.warp_markers {"at_s":0.5})"},
        {{{1, 1}, {1.5, 1.004}}, 10, R"(clip clip.warp_markers {"at_s":1.004})"},
        {{{1, 1}, {3, 1.4}}, 10, R"(clip clip.warp_markers {"at_s":1.4})"},   // ratio 0.2
        {{{1, 1}, {2, 5.5}}, 10, R"(clip clip.warp_markers {"at_s":5.5})"},   // ratio 4.5
        {{{2, 1}, {1, 3}}, 10, R"(clip clip.warp_markers {"at_s":3.0})"},     // unordered
        {{{1, 0.25}, {2, 4.25}}, 10, "ok"},                                  // ratios 0.25 and 4 pass
    };
    for (const Case& c : cases)
        EXPECT_EQ(refusal_of(c.markers, c.duration), c.want) << json::to_compact(json::Value(markers_to_json(c.markers)));

    // 3 ms before the region's end: refused at the end point D - I + J.
    const std::vector<WarpMarker> late{{9.997, 9.5}};
    // The marker itself passes with a ratio of about 0.95. The end point lands at 10 - 9.997 + 9.5
    // = 9.503 s, only 3 ms after it, so the refusal names a time that no marker holds.
    auto r = warp_key_frames(late, 10, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key, "clip.warp_markers");
    EXPECT_DOUBLE_EQ(r.error().params.get("at_s")->number().as_double(), 10 - 9.997 + 9.5);
}

// The first source second is stretched to two, and everything after it is shifted by one second at
// its own speed, so 10 s become 10 - 1 + 2 = 11 s.
TEST(WarpKeyFrames, TailKeepsItsSpeedAfterTheLastMarker) {
    const std::vector<WarpMarker> markers{{1, 2}};
    auto plan = warp_key_frames(markers, 10, 48000);
    ASSERT_TRUE(plan);
    EXPECT_DOUBLE_EQ(plan->target_s, 11.0);
    std::vector<KeyFrame> want{{48000, 96000}};
    // Tail frames start half a second after the marker and stop before 9.75, a quarter second
    // short of the end. Steps of 0.5 are exact in binary, so t does not drift.
    for (double t = 1.5; t < 9.75; t += 0.5)
        want.push_back({std::llround(t * 48000), std::llround((t + 1) * 48000)});
    EXPECT_EQ(plan->key_frames, want);
    EXPECT_EQ(plan->key_frames.back(), (KeyFrame{456000, 504000}));  // 9.5 s -> 10.5 s
}

// Both times of the marker are under 5 ms, so it is dropped and its 3 ms shift does not reach the
// tail or the target length.
TEST(WarpKeyFrames, WithoutKeptMarkersTheTailStartsAtTheOrigin) {
    const std::vector<WarpMarker> markers{{0.001, 0.004}};
    auto plan = warp_key_frames(markers, 1.2, 100);
    ASSERT_TRUE(plan);
    EXPECT_DOUBLE_EQ(plan->target_s, 1.2);
    EXPECT_EQ(plan->key_frames, (std::vector<KeyFrame>{{50, 50}}));  // 0.5 s; 1.0 s is within 0.25 s of the end
}

// Broken entries are passed over without failing the whole list. A pair needs two leading numbers,
// extra elements are ignored, and negative values stay because the readers check types and not
// ranges.
TEST(WarpJson, ReadersSkipWhatIsNotANumber) {
    auto a = json::parse(R"([[1, 2], [3], "x", [4, "5"], [6.5, 7, 8], null, [-1, 0]])");
    ASSERT_TRUE(a);
    EXPECT_EQ(marker_pairs_from_json(a->as_array()), (std::vector<WarpMarker>{{1, 2}, {6.5, 7}, {-1, 0}}));
    auto n = json::parse(R"([1, "2", 3.5, null, [4], -2])");
    ASSERT_TRUE(n);
    EXPECT_EQ(numbers_from_json(n->as_array()), (std::vector<double>{1, 3.5, -2}));
    const std::vector<WarpMarker> m{{0.5, 1}, {2, 3.25}};
    // Whole numbers are written with a decimal part, so they remain floating-point values in the
    // text.
    EXPECT_EQ(json::to_compact(json::Value(markers_to_json(m))), "[[0.5,1.0],[2.0,3.25]]");
}

class TakeFiles : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(dir_.path() / "pistes" / "Voix"); }
    // The stream is a temporary that closes at the end of the statement, so the bytes can be read
    // back straight away.
    void touch(const std::string& name, const std::string& bytes = "keep") {
        std::ofstream(dir_.path() / "pistes" / "Voix" / name, std::ios::binary) << bytes;
    }
    std::string bytes(const std::string& name) const {
        std::ifstream in(dir_.path() / "pistes" / "Voix" / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    testing_support::TempDir dir_{"warp-takes"};
};

// A check that follows links would call the dangling prise_4.wav free, so the link itself has to
// count. The search goes up from the number given and never looks below it; in a folder that does
// not exist the first number is free.
TEST_F(TakeFiles, NumberingSkipsEveryNameThatIsThere) {
    touch("prise_3.wav");
    fs::create_symlink("nowhere", dir_.path() / "pistes" / "Voix" / "prise_4.wav");  // dangling: still there
    EXPECT_EQ(retempo::free_take_number(dir_.path(), "Voix", 3), 5u);
    EXPECT_EQ(retempo::free_take_number(dir_.path(), "Voix", 1), 1u);
    EXPECT_EQ(retempo::free_take_number(dir_.path(), "Absent", 7), 7u);
}

// Number 3 is a real file and 4 is a link to a missing prise_9.wav. Opening the link for writing
// would create its target, so the absence of prise_9.wav shows that the link was not followed.
TEST_F(TakeFiles, ANewTakeNeverReplacesAFile) {
    touch("prise_3.wav", "recording");
    fs::create_symlink("prise_9.wav", dir_.path() / "pistes" / "Voix" / "prise_4.wav");
    const std::vector<float> samples{0.5f, -0.5f, 0.25f, 0.0f};
    auto w = retempo::write_new_take(dir_.path(), "Voix", 3, samples, 2, 44100);
    ASSERT_TRUE(w) << w.error();
    EXPECT_EQ(w->number, 5u);
    EXPECT_EQ(w->file, "pistes/Voix/prise_5.wav");
    EXPECT_EQ(bytes("prise_3.wav"), "recording");
    EXPECT_FALSE(fs::exists(dir_.path() / "pistes" / "Voix" / "prise_9.wav"));
    auto back = wav::read_wav_f32(dir_.path() / w->file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->channels, 2);
    EXPECT_EQ(back->sample_rate, 44100u);
    ASSERT_EQ(back->samples->size(), 4u);
    EXPECT_NEAR((*back->samples)[0], 0.5f, 1e-6);
    // Nothing but the takes is left in the folder.
    const auto entries = std::distance(fs::directory_iterator(dir_.path() / "pistes" / "Voix"), fs::directory_iterator());
    // The recording, the link and the new take make three entries, so no temporary file stays
    // behind.
    EXPECT_EQ(entries, 3);
}

// All eight writers ask for number 1 at once. Looking for a free name and then writing would let
// two threads choose the same one, so the name has to be claimed in a way that only one can win.
TEST_F(TakeFiles, WritersRacingForOneNumberEachGetTheirOwnFile) {
    constexpr int kWriters = 8;
    std::vector<std::uint64_t> numbers(kWriters);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back([&, i] {
            // Each writer uses its own level, from 0.01 to 0.08, which later identifies whose
            // audio a file holds.
            const std::vector<float> samples(4800, 0.01f * static_cast<float>(i + 1));
            auto w = retempo::write_new_take(dir_.path(), "Voix", 1, samples, 1, 48000);
            // Threads write to separate elements of a vector sized beforehand, so no lock is
            // needed. A failed write leaves 0, which makes the comparison with 1 to 8 fail.
            numbers[i] = w ? w->number : 0;
        });
    for (std::thread& t : threads) t.join();
    std::vector<std::uint64_t> sorted = numbers;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Each file holds what its own writer wrote.
    for (int i = 0; i < kWriters; ++i) {
        auto back = wav::read_wav_f32(dir_.path() / retempo::take_file_name("Voix", numbers[i]));
        ASSERT_TRUE(back) << i;
        EXPECT_NEAR(back->samples->front(), 0.01f * static_cast<float>(i + 1), 1e-6) << i;
    }
}

// SetUp makes only the Voix folder. Writing a take does not create a missing one, unlike
// run_stretch_job, which makes the folders it needs.
TEST_F(TakeFiles, AMissingFolderIsAWavError) {
    const std::vector<float> samples{0.0f};
    auto w = retempo::write_new_take(dir_.path(), "Basse", 1, samples, 1, 48000);
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().starts_with("wav: ")) << w.error();
}

// Names with spaces, inner dots, leading dots or accents pass as long as they remain one path
// component. The number does not decide the result; it only completes the file name in the
// refusal.
TEST(TrackFolder, OnlyOnePlainFolderName) {
    for (std::string_view ok : {"Voix", "Basse 2", "a.b", "..x", "é"}) EXPECT_TRUE(retempo::check_track_folder(ok, 1)) << ok;
    using namespace std::string_view_literals;
    // The sv suffix keeps the full length of "a\0b"; built from a plain C string, the view would
    // stop at the zero byte and hold the accepted name "a".
    for (std::string_view bad : {""sv, "."sv, ".."sv, "../../x"sv, "a/b"sv, "a\\b"sv, "C:x"sv, "z:"sv, "a\0b"sv}) {
        auto r = retempo::check_track_folder(bad, 4);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind, "session");
        EXPECT_EQ(r.error().key, "track.file_outside_song");
        json::Object want;
        want.push_unique("track", json::Value(bad));
        want.push_unique("file", json::Value("pistes/" + std::string(bad) + "/prise_4.wav"));
        EXPECT_EQ(json::to_compact(r.error().params), json::to_compact(json::Value(std::move(want))));
    }
}

}  // namespace
}  // namespace plevik::warp
