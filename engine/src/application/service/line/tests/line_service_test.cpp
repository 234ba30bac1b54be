/*
 * Runs the line services on synthesised WAV files, so the expected results follow from known
 * frequencies, note times and lengths. The fixture supplies a 2 s tone at 440 Hz, and tests that
 * need more write their own signals into the same temporary folder. Written audio is read back
 * through libsndfile, independently of the writer. Estimated values such as pitch, tempo and
 * tuning are compared within tolerances, while sizes, formats and refusals are checked exactly or
 * by the start of their message.
 */
#include "application/service/line/line_service.hpp"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <numbers>

#include "adapters/wav.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using service::ServiceError;
using testing_support::TempDir;

constexpr std::uint32_t kRate = 48000;

struct Tone {
    double seconds;
    double hz;  // 0: silence
};

// The parts follow one another without a gap, and each starts its sine again at phase zero.
std::vector<float> tones(const std::vector<Tone>& parts, std::uint32_t rate = kRate, float amp = 0.5f) {
    std::vector<float> out;
    for (const auto& t : parts) {
        const auto n = static_cast<std::size_t>(t.seconds * rate);
        for (std::size_t i = 0; i < n; ++i) {
            // Ramps the gain over 480 samples at both ends, 10 ms at 48 kHz: sample 240 has gain
            // 0.5 and sample 480 is at full level. Without it, a part that ends in mid-cycle would
            // leave a step at the join.
            const double fade = std::min({1.0, i / 480.0, (n - i) / 480.0});
            out.push_back(t.hz > 0 ? static_cast<float>(amp * fade * std::sin(2 * std::numbers::pi * t.hz * i / rate))
                                   : 0.0f);
        }
    }
    return out;
}

// Short clicks every `period` seconds.
std::vector<float> clicks(double seconds, double period) {
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate), 0.0f);
    for (double t = 0; t < seconds; t += period) {
        const auto at = static_cast<std::size_t>(t * kRate);
        for (std::size_t i = 0; i < 480 && at + i < out.size(); ++i)
            out[at + i] = static_cast<float>(0.8 * std::exp(-i / 60.0) * std::sin(i * 0.9));
    }
    return out;
}

// Returns the path so that a file can be written and named in one expression, as the fixture's
// member does. It uses EXPECT because ASSERT needs a function returning void.
fs::path write(const fs::path& p, const std::vector<float>& samples, std::uint32_t rate = kRate) {
    EXPECT_TRUE(wav::write_wav_24bit(p, samples, 1, rate).has_value());
    return p;
}

struct Read {
    // Must start zeroed: when reading, sf_open expects a format of 0 for files that carry a
    // header.
    SF_INFO info{};
    std::vector<float> samples;
};

// Read back with libsndfile.
Read read_back(const fs::path& p) {
    Read r;
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &r.info);
    // A file that can't be opened gives zero frames and a zero rate, which the callers' checks
    // then report.
    if (f == nullptr) return r;
    // Samples are interleaved, so the buffer holds frames times channels, while sf_readf_float
    // below counts in frames.
    r.samples.resize(static_cast<std::size_t>(r.info.frames * r.info.channels));
    sf_readf_float(f, r.samples.data(), r.info.frames);
    sf_close(f);
    return r;
}

class LineServices : public ::testing::Test {
protected:
    // Declared before `tone`, whose initialiser writes into this folder; members are initialised
    // in the order of declaration.
    TempDir dir{"line-services"};
    fs::path tone = write(dir.path() / "tone.wav", tones({{2.0, 440.0}}));
};

// Sizes out of range are clamped, not refused: 0 rows become 1, 2000 become 1024, and 100000
// columns become 4096. A size within range, such as 5 columns, is kept, and absent ones give 96 by
// 600.
TEST_F(LineServices, AnalyseSizesAndBands) {
    struct Case {
        std::optional<std::uint64_t> rows, cols;
        std::uint64_t want_rows, want_cols;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, 96, 600}, {0, 100000, 1, 4096}, {2000, 5, 1024, 5}}) {
        control::LineAnalyseRequest r;
        r.file = tone.string();
        r.from_s = 0.5;
        r.duration_s = 1.0;
        r.rows = c.rows;
        r.cols = c.cols;
        auto a = line_service::analyse(r);
        ASSERT_TRUE(a.has_value()) << a.error().to_message();
        EXPECT_EQ(a->rows, c.want_rows);
        EXPECT_EQ(a->cols, c.want_cols);
        // The spectrogram is one flat buffer with a value for each row and column, so its size
        // must follow the clamped numbers.
        EXPECT_EQ(a->spectrogram.size(), c.want_rows * c.want_cols);
        EXPECT_DOUBLE_EQ(a->duration_s, 1.0);
        EXPECT_EQ(a->sample_rate, kRate);
        ASSERT_FALSE(a->suggestions.empty());
        // The first suggested band must enclose the tone; later suggestions aren't checked.
        EXPECT_LE(a->suggestions[0].low_hz, 440.0f);
        EXPECT_GE(a->suggestions[0].high_hz, 440.0f);
        EXPECT_NEAR(a->suggestions[0].median_hz, 440.0f, 5.0f);
    }
}

// Both analyse and isolate get each bad request and must answer with the same wording. The last
// case starts at 5 s in a file of 2 s, which leaves nothing to read.
TEST_F(LineServices, RequestRefusals) {
    const std::string missing = (dir.path() / "missing.wav").string();
    struct Case {
        std::string file;
        double from_s;
        std::optional<double> duration_s;
        std::string message_start;
    };
    const std::vector<Case> cases = {
        {missing, 0, std::nullopt, "cannot read " + missing + ": "},
        {tone.string(), -1, std::nullopt, "from_s must be >= 0"},
        {tone.string(), 0, 0.0, "duration_s must be > 0"},
        {tone.string(), 5, std::nullopt, "empty window"},
    };
    for (const auto& c : cases) {
        control::LineAnalyseRequest a;
        a.file = c.file;
        a.from_s = c.from_s;
        a.duration_s = c.duration_s;
        auto r = line_service::analyse(a);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), ServiceError::Kind::InvalidRequest);
        // Only the start is compared, because the text after "cannot read" and the path is the
        // reader's own detail.
        EXPECT_TRUE(r.error().to_message().starts_with(c.message_start)) << r.error().to_message();

        control::LineIsolateRequest i;
        i.file = c.file;
        i.from_s = c.from_s;
        i.duration_s = c.duration_s;
        i.output = (dir.path() / "never.wav").string();
        // A valid band, so that the refusal can only be due to the file or the window. The output
        // must not exist afterwards.
        i.mode = line::mask::BandMode{200, 900};
        EXPECT_TRUE(line_service::isolate(i).error().to_message().starts_with(c.message_start));
        EXPECT_FALSE(fs::exists(i.output));
    }
}

TEST_F(LineServices, IsolateWritesTheLineAndMeasuresTuning) {
    // A tone 30 cents above A4 under a low hum.
    const double hz = 440.0 * std::pow(2.0, 0.3 / 12);
    // 440 * 2^(0.3 / 12) is about 447.7 Hz. The tone lies inside the 300 to 700 Hz range used
    // below and the 60 Hz hum well outside it.
    auto line = tones({{2.0, hz}});
    const auto hum = tones({{2.0, 60.0}}, kRate, 0.3f);
    // The peaks add up to at most 0.5 + 0.3 = 0.8, so the mix stays below full scale and isn't
    // clipped when written.
    for (std::size_t i = 0; i < line.size(); ++i) line[i] += hum[i];
    const fs::path in = write(dir.path() / "mix.wav", line);
    // Both modes get the same input and range and must meet the same checks, each writing to its
    // own file.
    for (bool band : {true, false}) {
        SCOPED_TRACE(band ? "band" : "follow");
        control::LineIsolateRequest r;
        r.file = in.string();
        r.output = (dir.path() / (band ? "band.wav" : "follow.wav")).string();
        if (band)
            r.mode = line::mask::BandMode{300, 700};
        else
            r.mode = line::mask::FollowMode{300, 700, 200};
        auto iso = line_service::isolate(r);
        ASSERT_TRUE(iso.has_value()) << iso.error().to_message();
        EXPECT_EQ(iso->output, r.output);
        // The pitch curve works in 10-cent bins, so the offset is close, not exact.
        EXPECT_NEAR(iso->tuning_semitones, 0.3f, 0.2f);
        EXPECT_DOUBLE_EQ(iso->curve.hop_s, 0.01);
        const auto back = read_back(r.output);
        EXPECT_EQ(back.info.channels, 1);
        EXPECT_EQ(back.info.samplerate, static_cast<int>(kRate));
        EXPECT_EQ(back.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
        // No duration is requested, so the output covers the whole input: 2 s at 48 kHz, or 96000
        // frames.
        EXPECT_EQ(back.info.frames, 2 * static_cast<sf_count_t>(kRate));
        std::size_t voiced = 0, near = 0;
        for (float f : iso->curve.f0_hz)
            if (f > 0) {
                ++voiced;
                // Unvoiced frames hold 0 and are left out. At this pitch 5 Hz is about 19 cents,
                // roughly two bins of the curve.
                near += std::abs(f - hz) < 5;
            }
        // More than half of the frames must be voiced; otherwise a handful of good ones would be
        // enough to meet the ratio below.
        EXPECT_GT(voiced, iso->curve.f0_hz.size() / 2);
        EXPECT_GT(near, voiced * 9 / 10);
    }
    control::LineIsolateRequest r;
    r.file = in.string();
    // The parent folders don't exist and isolate doesn't create them. A failed write is an
    // Internal error, unlike an unreadable input, which counts as an invalid request.
    r.output = (dir.path() / "no" / "such" / "folder.wav").string();
    r.mode = line::mask::BandMode{300, 700};
    auto failed = line_service::isolate(r);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), ServiceError::Kind::Internal);
    EXPECT_TRUE(failed.error().to_message().starts_with("write " + r.output + ": ")) << failed.error().to_message();
}

TEST_F(LineServices, TuningOffset) {
    // 440 Hz is exactly MIDI 69, so its offset is 0. A quarter of a semitone lower is 68.75, which
    // must give -0.25 and not 0.75, hence the circular mean. The last case mixes two octaves with
    // the same offset of 0.1, as only the fraction of the pitch counts.
    const std::vector<std::pair<std::vector<float>, float>> cases = {
        {{}, 0.0f},
        {{0, 0, 0}, 0.0f},
        {{440, 440, 0}, 0.0f},
        {{static_cast<float>(440 * std::pow(2.0, -0.25 / 12)), 0}, -0.25f},
        {{static_cast<float>(220 * std::pow(2.0, 0.1 / 12)), static_cast<float>(880 * std::pow(2.0, 0.1 / 12))}, 0.1f},
    };
    for (const auto& [f0, t] : cases) {
        line::PitchTrack track;
        track.f0_hz = f0;
        EXPECT_NEAR(line_service::tuning_offset(track), t, 1e-4f);
    }
}

TEST_F(LineServices, NotesOnTheBeatGrid) {
    control::LineNotesRequest r;
    r.isolated = (dir.path() / "missing-line.wav").string();
    r.beats_source = (dir.path() / "missing-mix.wav").string();
    // Both files are missing at this point, yet the error names the division, so the options are
    // checked before any file is read.
    for (std::uint32_t d : {0u, 1u, 5u}) {
        r.options.division = d;
        EXPECT_EQ(line_service::transcribe_notes(r).error(),
                  ServiceError::invalid_request("options.division must be 2, 3 or 4"));
    }
    r.options.division = 4;
    // With a valid division the isolated line is the file reported, although the beats source is
    // missing too.
    EXPECT_TRUE(line_service::transcribe_notes(r).error().to_message().starts_with("cannot read " + r.isolated));

    // A4, B4, C5 for one beat each at 120 BPM, after one silent beat.
    const fs::path voice = write(dir.path() / "voice.wav",
                                 tones({{0.5, 0}, {0.5, 440.0}, {0.5, 493.88}, {0.5, 523.25}, {1.0, 0}}));
    // The period of 0.5 s sets the 120 BPM expected below. Beats come from this file and notes
    // from the other, and the two share a time origin.
    const fs::path mix = write(dir.path() / "clicks.wav", clicks(8.0, 0.5));
    r.isolated = voice.string();
    r.beats_source = mix.string();
    r.options.method = control::TranscriptionMethod::curve;
    auto n = line_service::transcribe_notes(r);
    ASSERT_TRUE(n.has_value()) << n.error().to_message();
    EXPECT_NEAR(n->beats.bpm, 120.0, 2.0);
    std::vector<int> pitches;
    for (const auto& note : n->notes) pitches.push_back(note.pitch);
    // 440, 493.88 and 523.25 Hz are MIDI 69, 71 and 72; the silent parts must add no note.
    EXPECT_EQ(pitches, (std::vector<int>{69, 71, 72}));
    ASSERT_EQ(n->grid.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(n->grid[i].end_beat - n->grid[i].start_beat, 1.0, 0.26) << i;
        // The first note starts after the silent half second and each later one 0.5 s on, so the
        // third is expected at 1.5 s.
        EXPECT_NEAR(n->grid[i].start_s, 0.5 + 0.5 * i, 0.08) << i;
    }
    EXPECT_EQ(n->report.notes_out, 3u);
    EXPECT_EQ(n->report.repeated_kept, 0u);
    EXPECT_EQ(n->report.ornaments, 0u);
    EXPECT_EQ(n->report.sounding_without_note, n->report.voiced_without_note);

    // Raw notes only, one of them too short to keep when ornaments drop.
    r.options.method = control::TranscriptionMethod::basic_pitch;
    r.options.ornaments = control::OrnamentHandling::drop;
    r.options.tuning = control::TuningReference::a440;
    // The middle note lasts 0.05 s, less than the 0.08 s that each returned note must reach once
    // ornaments are dropped.
    r.raw_notes = {{0.5, 1.0, 69, 100}, {1.0, 1.05, 70, 90}, {1.05, 1.5, 71, 100}};
    n = line_service::transcribe_notes(r);
    ASSERT_TRUE(n.has_value());
    // With the a440 reference the offset is exactly 0, so no tolerance is needed.
    EXPECT_EQ(n->tuning_semitones, 0.0f);
    for (const auto& note : n->notes) EXPECT_GE(note.end_s - note.start_s, 0.08);
    EXPECT_EQ(n->grid.size(), n->notes.size());
}

TEST_F(LineServices, Preview) {
    struct Case {
        std::string name;
        std::vector<line::Note> notes;
        std::optional<std::string> line_file;
        std::optional<std::uint32_t> rate;
        sf_count_t frames;
        int samplerate;
        bool silent;
    };
    // Without notes or a line the preview is 0.5 s of silence: 24000 frames at 48 kHz. The notes
    // case ends 0.5 s after its last valid end, (1.0 + 0.5) * 44100 = 66150, and the note with a
    // NAN end neither lengthens it nor causes a refusal. The line case keeps the file's own 2 s,
    // with nothing added.
    const std::vector<Case> cases = {
        {"silence", {}, std::nullopt, std::nullopt, 24000, 48000, true},
        {"notes", {{0.25, 1.0, 69, 100}, {0.1, NAN, 60, 100}}, std::nullopt, 44100, 66150, 44100, false},
        {"line", {}, tone.string(), std::nullopt, 96000, 48000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        control::LinePreviewRequest r;
        r.notes = c.notes;
        r.line_file = c.line_file;
        r.sample_rate = c.rate;
        r.output = (dir.path() / (c.name + ".wav")).string();
        auto p = line_service::preview(r);
        ASSERT_TRUE(p.has_value()) << p.error().to_message();
        EXPECT_EQ(p->output, r.output);
        EXPECT_DOUBLE_EQ(p->duration_s, static_cast<double>(c.frames) / c.samplerate);
        const auto back = read_back(r.output);
        EXPECT_EQ(back.info.frames, c.frames);
        EXPECT_EQ(back.info.samplerate, c.samplerate);
        float peak = 0;
        for (float x : back.samples) peak = std::max(peak, std::abs(x));
        // Silence must be exactly zero, and the other cases must contain at least one sample that
        // isn't.
        EXPECT_EQ(peak == 0.0f, c.silent) << peak;
    }
    control::LinePreviewRequest r;
    r.output = (dir.path() / "zero.wav").string();
    r.sample_rate = 0;
    EXPECT_EQ(line_service::preview(r).error().kind(), ServiceError::Kind::InvalidRequest);
    r.sample_rate = 48000;
    // An end at 1e12 s would need about 4.8e16 frames at 48 kHz, so it has to be refused instead
    // of rendered.
    r.notes = {{0, 1e12, 60, 100}};
    EXPECT_EQ(line_service::preview(r).error().kind(), ServiceError::Kind::InvalidRequest);
    // Both refused requests name this output, so one check covers them.
    EXPECT_FALSE(fs::exists(r.output));
}

}  // namespace
