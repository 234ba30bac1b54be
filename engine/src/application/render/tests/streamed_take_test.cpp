// Streamed takes: a render whose clips read their files a window at a time
// equals, sample for sample, the render of the same clips decoded whole.

#include <gtest/gtest.h>

#include <cmath>

#include "adapters/wav_io.hpp"
#include "application/render/streamed_take.hpp"
#include "application/render/tests/offline_support.hpp"
#include "testing/support.hpp"

namespace {

using namespace offline_test;
using testing_support::TempDir;

// Builds three WAV files and reads each in two ways: whole decodes a file into a shared buffer,
// while streamed opens it as a source read on demand. song places either kind of clip in one and
// the same arrangement, so a difference between two renders can come only from how the samples
// were read. wave feeds the files with a sine plus a small staircase of period 7, which makes
// reads shifted by a few samples stand out. Its peak of 0.66 stays below full scale.
float wave(std::size_t i, float f) { return 0.6f * std::sin(static_cast<float>(i) * f) + 0.01f * static_cast<float>(i % 7); }

// The index runs over interleaved samples, so in a stereo file left and right carry neighbouring
// points of the wave and not the same value. A failed assertion leaves only this helper; the
// caller carries on.
void write_ints(const std::filesystem::path& p, std::uint16_t ch, std::size_t frames, std::uint16_t bits) {
    auto w = wav::WavFileWriter::create(p, wav::WavFormat{ch, 48000, bits, wav::SampleFormat::Int});
    ASSERT_TRUE(w.has_value());
    // Largest positive value of the sample width: 32767 for 16 bits, 8388607 for 24.
    const double full = std::ldexp(1.0, bits - 1) - 1.0;
    for (std::size_t i = 0; i < frames * ch; ++i)
        ASSERT_TRUE(w->write_sample(static_cast<std::int32_t>(std::lround(wave(i, 0.013f) * full))).has_value());
    ASSERT_TRUE(w->finish().has_value());
}

void write_floats(const std::filesystem::path& p, std::size_t frames) {
    auto w = wav::WavFileWriter::create(p, wav::WavFormat{2, 48000, 32, wav::SampleFormat::Float});
    ASSERT_TRUE(w.has_value());
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = wave(i, 0.0021f);
    ASSERT_TRUE(w->write_floats(v).has_value());
    ASSERT_TRUE(w->finish().has_value());
}

struct Files {
    // Declared before the paths because their initialisers use it, and members are initialised in
    // declaration order.
    TempDir dir;
    std::filesystem::path stereo16 = dir.path() / "a.wav", mono24 = dir.path() / "b.wav",
                          float32 = dir.path() / "c.wav";
    Files() {
        write_ints(stereo16, 2, 70001, 16);  // longer than two windows
        write_ints(mono24, 1, 5003, 24);
        write_floats(float32, 40000);
    }
};

renderer::SharedBuffer whole(wav::DecodedWavCache& cache, const std::filesystem::path& p) {
    auto audio = wav::load_cached(cache, p, 48000);
    EXPECT_TRUE(audio.has_value());
    auto b = std::make_shared<renderer::AudioBuffer>();
    b->shared = (*audio)->samples;
    b->channels = (*audio)->channels;
    return b;
}

// Opens the file anew on every call, so the clips in song that share a file each have their own
// source and reading position.
renderer::SharedBuffer streamed(const std::filesystem::path& p) {
    auto b = streamed_take::open(p, 48000);
    EXPECT_TRUE(b.has_value());
    return *b;
}

// Overlapping clips, one file on two tracks, clips starting before the range.
offline::PreparedRender song(const Files& f, bool stream) {
    // The cache ends with this function while the clips live on in the result, so the buffers have
    // to keep the decoded samples alive themselves.
    wav::DecodedWavCache cache;
    auto take = [&](const std::filesystem::path& p, std::int64_t at) {
        return renderer::SharedClip{stream ? streamed(p) : whole(cache, p), at};
    };
    // The two uses of the 70001-frame file on track 1 overlap from 40000 to 70001. The last clip
    // ends at 150000 + 70001 = 220001.
    auto p = prepared({track(1, {take(f.stereo16, 0), take(f.mono24, 100), take(f.stereo16, 40000)}, -3.0f, -0.4f),
                       track(2, {take(f.float32, 3000), take(f.mono24, 90000), take(f.stereo16, 150000)}, 0.0f, 0.3f)});
    // These effects carry state from one sample to the next, so a wrong sample in the input can
    // also alter what follows it.
    std::vector<inserts::InsertProcessor> v;
    v.push_back(eq());
    v.push_back(compressor());
    p.chains.emplace_back(1, chain_of(std::move(v)));
    std::vector<inserts::InsertProcessor> m;
    m.push_back(limiter());
    p.chains.emplace_back(0, chain_of(std::move(m)));
    return p;
}

TEST(StreamedTake, RenderEqualsTheWholeBufferRenderSampleForSample) {
    Files f;
    struct Case {
        std::int64_t start, end;
        std::size_t block;
    };
    // The first case runs past the end of the last clip. The second starts inside clips, and
    // 118000 frames in blocks of 300 leave a last block of 100. The third begins three frames
    // before the mono clip at 90000 ends, at 95003.
    for (const Case c : {Case{0, 230000, 512}, Case{2000, 120000, 300}, Case{95000, 96000, 64}}) {
        SCOPED_TRACE(c.start);
        auto a = offline::render_range(song(f, false), c.start, c.end, click::ClickMode::Off, c.block, 0.0f);
        auto b = offline::render_range(song(f, true), c.start, c.end, click::ClickMode::Off, c.block, 0.0f);
        ASSERT_TRUE(a.has_value());
        ASSERT_TRUE(b.has_value());
        ASSERT_EQ(a->size(), b->size());
        std::size_t differ = 0, loud = 0;
        for (std::size_t i = 0; i < a->size(); ++i) {
            differ += (*a)[i] != (*b)[i];
            loud += std::abs((*a)[i]) > 0.01f;
        }
        EXPECT_EQ(differ, 0u);
        // Two silent renders would also be equal, so more than a quarter of the samples must be
        // clearly audible.
        EXPECT_GT(loud, a->size() / 4);
    }
}

TEST(StreamedTake, ReadsAnyOrderOfWindowsAsTheDecodedFile) {
    Files f;
    wav::DecodedWavCache cache;
    const auto all = whole(cache, f.stereo16);
    const auto s = streamed(f.stereo16);
    ASSERT_EQ(s->frames(), all->frames());
    ASSERT_EQ(s->channels, 2u);
    // Forward, across window edges, a skip, back to the start, the last frames.
    for (const auto [first, count] : std::vector<std::pair<std::int64_t, std::size_t>>{
             {0, 512}, {512, 40000}, {40000, 7}, {69000, 1000}, {10, 33}, {70000, 1}, {0, 70001}}) {
        SCOPED_TRACE(first);
        const float* got = s->source->read(first, count);
        ASSERT_NE(got, nullptr);
        // Frames are interleaved pairs, so frame 69000 starts at value 138000.
        const float* want = all->values().data() + 2 * first;
        EXPECT_TRUE(std::equal(got, got + 2 * count, want));
    }
    // The file ends with frame 70000. A read reaching one frame beyond it is refused outright and
    // not shortened.
    EXPECT_EQ(s->source->read(70000, 2), nullptr);
}

TEST(StreamedTake, RefusesWhatTheDecodeRefuses) {
    Files f;
    // The file is at 48000, and a different rate is an error; the samples are not converted.
    const auto other_rate = streamed_take::open(f.stereo16, 44100);
    ASSERT_FALSE(other_rate.has_value());
    EXPECT_TRUE(other_rate.error().is<wav::WavError::SampleRate>());
    EXPECT_FALSE(streamed_take::open(f.dir.path() / "none.wav", 48000).has_value());
}

}  // namespace
