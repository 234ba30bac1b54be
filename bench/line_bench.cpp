// Melodic-line analysis: speed, memory and measured quality.
//
// Speed: 60 s of mono audio at 48 kHz through the pitch curve (budget 2 s),
// with the peak heap it takes; the band spectrum of one 2048-sample block,
// with its allocations counted across the timed loop ("allocs", expected 0);
// voice pitch detection of one 64 ms window (budget 1 ms).
//
// Quality, printed before the benchmarks run: General MIDI melodies and drum
// grooves rendered by fluidsynth and click tracks made by sox, scored for
// pitch accuracy (share of note frames voiced within 50 cents), note
// agreement (onset within 50 ms and pitch) and beat agreement (within 70 ms),
// ours beside the aubio command-line tools on the same files.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "domain/line/beats.hpp"
#include "domain/line/f0.hpp"
#include "domain/line/notes.hpp"
#include "domain/line/tests/reference_audio.hpp"
#include "domain/spectrum.hpp"
#include "domain/voice_pitch.hpp"
#include "testing/support.hpp"

namespace {
// Counts allocations and only goes up, so a caller takes the difference of two readings. The
// counters use relaxed ordering because they guard no other data: only the totals matter.
std::atomic<std::uint64_t> g_news{0};
// Sum of the sizes asked for and not yet freed, without the headers.
std::atomic<std::int64_t> g_live{0};
// Highest g_live seen since it was last set. A measurement first stores the current g_live here,
// otherwise an earlier and higher peak would hide its own.
std::atomic<std::int64_t> g_peak{0};
// The size itself needs fewer bytes, but a step of 16 keeps the returned pointer aligned to 16
// whenever malloc's is.
constexpr std::size_t kHeader = 16;  // keeps the block's size in front of it

// Asks malloc for the size plus the header, stores the size in front and returns the address after
// it. A request for 100 bytes takes 116 from malloc and adds 100 to g_live. A request for 0 still
// gets a block of its own, as operator new must give.
void* counted_new(std::size_t n) {
    g_news.fetch_add(1, std::memory_order_relaxed);
    auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
    if (!p) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(p) = n;
    // fetch_add returns the value before the addition, so n is added again to get the total that
    // includes this block.
    const std::int64_t live = g_live.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed) + n;
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    // Raises the peak without a lock. A failed exchange reloads peak with the current value, so
    // the loop ends once this thread has stored its total or another has stored one at least as
    // high.
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
    return p + kHeader;
}
// Steps back over the header to find the size and the address malloc gave. It must only get
// pointers from counted_new: any other would have unrelated bytes read as its size.
void counted_delete(void* q) noexcept {
    if (!q) return;
    auto* p = static_cast<unsigned char*>(q) - kHeader;
    g_live.fetch_sub(static_cast<std::int64_t>(*reinterpret_cast<std::size_t*>(p)), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

// Out of line so that the compiler does not pair malloc and free across them.
[[gnu::noinline]] void* operator new(std::size_t n) { return counted_new(n); }
// The array and single forms share one block layout, so each delete below can undo either new.
[[gnu::noinline]] void* operator new[](std::size_t n) { return counted_new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { counted_delete(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { counted_delete(p); }
// The size passed in is ignored, since the header already holds the one that was counted.
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { counted_delete(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { counted_delete(p); }

namespace {

// A sung-like line: a vibrato tone sliding between notes, with breaths of
// silence and a little noise, 48 kHz.
std::vector<float> line_signal(double seconds, std::uint32_t rate) {
    // 60 s at 48 kHz gives 2,880,000 samples, about 11.5 MB of floats.
    std::vector<float> x(static_cast<std::size_t>(seconds * rate));
    // A fixed seed gives the same noise, and so the same input, in each run.
    std::uint32_t seed = 12345;
    double phase = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        // MIDI pitch around 60: a slow slide of 7 semitones either way plus a 5.5 Hz vibrato of
        // 0.3. It stays between 52.7 and 67.3, about 172 to 399 Hz, inside the 150 to 2000 Hz
        // range that the benchmark searches.
        const double note = 60 + 7 * std::sin(0.7 * t) + 0.3 * std::sin(2 * M_PI * 5.5 * t);
        // The phase is summed step by step because the frequency changes with each sample; sin(2
        // pi f t) with a moving f would bend the pitch away from the note computed above.
        phase += 2 * M_PI * 440 * std::exp2((note - 69) / 12) / rate;
        // Each 2 s holds 1.7 s of tone and 0.3 s of gap. The noise is added outside the gate, so
        // the gaps are not digital zero.
        const double gate = std::fmod(t, 2.0) < 1.7 ? 1.0 : 0.0;
        seed = seed * 1664525u + 1013904223u;
        // Drops the low 8 bits, the least random ones of such a generator, and scales the other 24
        // to a range of -0.005 to 0.005.
        const double noise = ((seed >> 8) / 16777216.0 - 0.5) * 0.01;
        x[i] = static_cast<float>(gate * (0.3 * std::sin(phase) + 0.1 * std::sin(2 * phase)) + noise);
    }
    return x;
}

// The input is built before the loop, so neither its time nor its heap counts. The counters show
// the values of the last iteration.
void BM_PitchCurve60s(benchmark::State& state) {
    const auto x = line_signal(60.0, 48000);
    std::int64_t peak = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        const std::int64_t before = g_live.load();
        // Restarts the peak from what is live now, so the difference below is the extra heap of
        // this one call, result included.
        g_peak.store(before);
        auto track = line::f0::track_f0(x, 48000, 150, 2000, 0.01);
        peak = g_peak.load() - before;
        frames = track.f0_hz.size();
        benchmark::DoNotOptimize(track);
    }
    state.counters["frames"] = static_cast<double>(frames);
    state.counters["peak_heap_MB"] = static_cast<double>(peak) / (1 << 20);
    // Shown beside the measured time for the reader; nothing compares the two or fails on it.
    state.counters["budget_s"] = 2.0;
}
BENCHMARK(BM_PitchCurve60s)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BandSpectrum(benchmark::State& state) {
    std::array<float, spectrum::kBlock> block;
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<float>(0.5 * std::sin(0.05 * i) + 0.2 * std::sin(1.3 * i));
    std::array<double, spectrum::kBands> bands;
    spectrum::band_spectrum(block, 48000, bands);  // the first call builds the fixed tables
    // Read after the warm-up call, so that whatever it allocates stays out of the count.
    const std::uint64_t before = g_news.load();
    for (auto _ : state) {
        spectrum::band_spectrum(block, 48000, bands);
        benchmark::DoNotOptimize(bands);
    }
    // A total over all iterations, not a mean, so even one allocation in a long run shows. The
    // right side is evaluated before the counter's map entry is made, which keeps that entry's own
    // allocation out.
    state.counters["allocs"] = static_cast<double>(g_news.load() - before);
}
BENCHMARK(BM_BandSpectrum)->Unit(benchmark::kMicrosecond);

void BM_VoicePitch64ms(benchmark::State& state) {
    const float rate = static_cast<float>(state.range(0));
    // 1024 samples at 16 kHz and 3072 at 48 kHz. The 196 Hz tone passes about 12.5 periods in
    // either.
    std::vector<float> w(static_cast<std::size_t>(0.064 * rate));
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 196.0 * i / rate));
    for (auto _ : state) {
        auto r = voice::pitch::detect_f0(w, rate, 60, 1100);
        benchmark::DoNotOptimize(r);
    }
    state.counters["window"] = static_cast<double>(w.size());
    state.counters["budget_ms"] = 1.0;
}
BENCHMARK(BM_VoicePitch64ms)->Arg(16000)->Arg(48000)->Unit(benchmark::kMicrosecond);

// ---- quality beside aubio ----

std::vector<std::vector<double>> read_columns(const std::string& cmd) {
    // Runs a command and keeps the leading numbers of each line it prints. If the pipe cannot be
    // opened, or the command prints no numbers, the result is empty; the exit status is not looked
    // at.
    std::vector<std::vector<double>> rows;
    FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return rows;
    char line[512];
    // A line longer than 511 characters would arrive in pieces, each becoming a row of its own.
    while (std::fgets(line, sizeof line, p)) {
        std::vector<double> row;
        char* s = line;
        char* end = nullptr;
        // strtod leaves end at s when no number follows, which ends the row: "0.5 440 Hz" gives
        // {0.5, 440}.
        for (double v = std::strtod(s, &end); end != s; v = std::strtod(s, &end)) {
            row.push_back(v);
            s = end;
        }
        // Rows without a number are dropped, so callers may read r[0] unchecked but must test the
        // size before reading further columns.
        if (!row.empty()) rows.push_back(row);
    }
    ::pclose(p);
    return rows;
}

struct Melody {
    const char* name;
    int program;
    std::vector<int> pitches;
};

void quality_report() {
    // Returns rather than exits, so the benchmarks still run without the rendering tools.
    if (auto m = refaudio::missing_for_midi(); !m.empty()) {
        std::printf("quality: skipped, missing%s\n", m.c_str());
        return;
    }
    // One missing tool turns off all the comparisons; the aubio columns then show
    // default-constructed scores.
    const bool aubio = refaudio::have_tool("aubiopitch") && refaudio::have_tool("aubionotes") &&
                       refaudio::have_tool("aubiotrack");
    testing_support::TempDir dir("corvane-line-bench");
    const std::vector<Melody> melodies = {
        {"flute", 73, {72, 74, 76, 79, 77, 74, 72, 84}},   {"clarinet", 71, {60, 62, 64, 65, 67, 64, 60, 57}},
        {"violin", 40, {67, 69, 71, 74, 72, 69, 67, 79}},  {"trumpet", 56, {62, 65, 69, 67, 65, 62, 60, 70}},
        {"alto sax", 65, {58, 61, 63, 66, 68, 66, 63, 61}}, {"voice oohs", 53, {57, 60, 62, 64, 62, 60, 57, 55}},
        {"piano", 0, {60, 64, 67, 72, 71, 67, 64, 62}},    {"nylon guitar", 24, {55, 59, 62, 67, 64, 60, 57, 62}},
    };
    std::printf("\nPitch and notes, General MIDI melodies by fluidsynth (48 kHz, 12 notes each)%s\n",
                aubio ? "" : " [aubio missing: ours only]");
    std::printf("%-13s %7s %7s | %7s %7s | %7s %7s | %7s %7s\n", "", "pitch", "aubio", "note F", "aubio", "onset F",
                "aubio", "@100ms", "aubio");
    std::printf("%-13s %7s %7s | %7s %7s | %7s %7s | %7s %7s\n", "", "50 ct", "", "50 ms", "", "50 ms", "", "note F",
                "");
    // One sum per printed column, ours and aubio's alternating, in the order of row in score.
    double sums[8] = {};
    int rows = 0;
    // Scores one wav against the notes it was rendered from, prints its row and adds it to the
    // sums for mean_row.
    const auto score = [&](const char* name, const refaudio::MidiSong& song, const std::filesystem::path& wav) {
        const auto x = refaudio::sox_read_mono(wav, 48000);
        const auto curve = line::f0::track_f0(x, 48000, 150, 2000, 0.01);
        std::vector<double> times(curve.f0_hz.size());
        for (std::size_t i = 0; i < times.size(); ++i) times[i] = i * curve.hop_s;
        const auto ours_pitch = refaudio::score_pitch(times, curve.f0_hz, song.notes);
        const auto tr = line::notes::transcribe_notes({}, curve, line::level_envelope_db(x, 48000), {}, 0, true,
                                                      true, false);
        std::vector<refaudio::EstNote> est;
        for (const auto& n : tr.notes) est.push_back({n.start_s, n.end_s, n.pitch});
        // The same estimated notes are scored three ways: onset and pitch within 50 ms, onset
        // alone within 50 ms, then onset and pitch within 100 ms.
        const auto ours_notes = refaudio::score_notes(est, song.notes, 0.05, true);
        const auto ours_onsets = refaudio::score_notes(est, song.notes, 0.05, false);
        const auto ours_wide = refaudio::score_notes(est, song.notes, 0.1, true);

        refaudio::PitchScore their_pitch;
        refaudio::Agreement their_notes, their_onsets, their_wide;
        if (aubio) {
            std::vector<double> t;
            std::vector<float> f;
            // A hop of 480 samples at 48 kHz is 10 ms, the same step as our curve.
            for (const auto& r : read_columns("aubiopitch -i " + refaudio::quote(wav) + " -p yinfft -H 480 -s -50"))
                if (r.size() >= 2) {
                    t.push_back(r[0]);
                    f.push_back(static_cast<float>(r[1]));
                }
            their_pitch = refaudio::score_pitch(t, f, song.notes);
            std::vector<refaudio::EstNote> an;
            // aubionotes prints pitch, start, end; EstNote takes start, end, pitch, with the pitch
            // rounded to a whole semitone.
            for (const auto& r : read_columns("aubionotes -i " + refaudio::quote(wav)))
                if (r.size() >= 3) an.push_back({r[1], r[2], static_cast<int>(std::lround(r[0]))});
            their_notes = refaudio::score_notes(an, song.notes, 0.05, true);
            their_onsets = refaudio::score_notes(an, song.notes, 0.05, false);
            their_wide = refaudio::score_notes(an, song.notes, 0.1, true);
        }
        const double row[8] = {ours_pitch.accuracy, their_pitch.accuracy, ours_notes.f, their_notes.f,
                               ours_onsets.f,       their_onsets.f,       ours_wide.f,  their_wide.f};
        std::printf("%-13s %7.3f %7.3f | %7.3f %7.3f | %7.3f %7.3f | %7.3f %7.3f\n", name, row[0], row[1], row[2],
                    row[3], row[4], row[5], row[6], row[7]);
        for (int k = 0; k < 8; ++k) sums[k] += row[k];
        ++rows;
    };
    // Clears the sums and the row count after printing, so the clean and noisy tables get separate
    // means. It needs at least one score since the last call, as it divides by rows.
    const auto mean_row = [&] {
        const double n = rows;
        std::printf("%-13s %7.3f %7.3f | %7.3f %7.3f | %7.3f %7.3f | %7.3f %7.3f\n", "mean", sums[0] / n,
                    sums[1] / n, sums[2] / n, sums[3] / n, sums[4] / n, sums[5] / n, sums[6] / n, sums[7] / n);
        std::fill(std::begin(sums), std::end(sums), 0.0);
        rows = 0;
    };
    std::vector<std::pair<refaudio::MidiSong, std::filesystem::path>> rendered;
    int index = 0;
    for (const Melody& m : melodies) {
        std::filesystem::path wav;
        const auto song = refaudio::melody(m.program, m.pitches, 12);
        refaudio::render_midi(dir.path(), "m" + std::to_string(index++), song, 48000, &wav);
        score(m.name, song, wav);
        rendered.push_back({song, wav});
    }
    mean_row();
    // The same files under pink noise made by sox, some 12 dB below the melody.
    std::printf("with pink noise (sox, -30 dBFS):\n");
    // rendered was filled in the order of melodies, so i names the right one in both.
    for (std::size_t i = 0; i < rendered.size(); ++i) {
        const auto& [song, wav] = rendered[i];
        const auto noise = dir.path() / ("noise" + std::to_string(i) + ".wav");
        const auto noisy = dir.path() / ("noisy" + std::to_string(i) + ".wav");
        // The wav serves as input only to give the noise its length and rate; synth replaces its
        // sound.
        refaudio::run("sox " + refaudio::quote(wav) + " -c 1 " + refaudio::quote(noise) +
                      " synth pinknoise gain -30 vol 1");
        refaudio::run("sox -m " + refaudio::quote(wav) + " " + refaudio::quote(noise) + " -c 1 " +
                      refaudio::quote(noisy) + " remix -");
        score(melodies[i].name, song, noisy);
    }
    mean_row();

    std::printf("\nBeats (F within 70 ms; bpm from the beats)\n");
    std::printf("%-24s %7s %7s %7s\n", "", "ours F", "bpm", "aubio F");
    // x holds the samples for our tracker, wav the file for aubiotrack, and ref the true beat
    // times both are scored against.
    struct BeatCase {
        std::string name;
        std::vector<float> x;
        std::filesystem::path wav;
        std::vector<double> ref;
    };
    std::vector<BeatCase> cases;
    for (double bpm : {90.0, 110.0, 128.0, 140.0}) {
        BeatCase c;
        c.name = "GM drums " + std::to_string(static_cast<int>(bpm)) + " BPM";
        auto song = refaudio::drum_groove(bpm, 8, &c.ref);
        c.x = refaudio::render_midi(dir.path(), "g" + std::to_string(static_cast<int>(bpm)), song, 44100, &c.wav);
        cases.push_back(std::move(c));
    }
    for (double bpm : {96.0, 124.0}) {
        BeatCase c;
        c.name = "drums+bass " + std::to_string(static_cast<int>(bpm)) + " BPM";
        auto song = refaudio::drum_groove(bpm, 8, &c.ref);
        song.program = 33;
        const int bass[] = {40, 40, 47, 45, 43, 43, 38, 45};
        // One bass note on each reference beat, lasting 0.4 of a beat: 0.25 s at 96 BPM. The eight
        // pitches repeat.
        for (std::size_t b = 0; b < c.ref.size(); ++b)
            song.notes.push_back({c.ref[b], c.ref[b] + 0.4 * 60 / bpm, bass[b % 8], 100, 0});
        c.x = refaudio::render_midi(dir.path(), "b" + std::to_string(static_cast<int>(bpm)), song, 44100, &c.wav);
        cases.push_back(std::move(c));
    }
    for (double bpm : {80.0, 120.0}) {
        BeatCase c;
        c.name = "sox clicks " + std::to_string(static_cast<int>(bpm)) + " BPM";
        const double period = 60 / bpm;
        // Whole clicks that fit in 16 s: at 80 BPM the period is 0.75 s, which gives 21.
        const int clicks = static_cast<int>(16 / period);
        char fx[200];
        // A 0.02 s click padded to one full period, then repeated clicks - 1 more times after the
        // first. The last pad adds 0.5 s of silence at both ends.
        std::snprintf(fx, sizeof fx, "synth 0.02 sine 1500 fade 0 0.02 0.018 pad 0 %.6f repeat %d pad 0.5 0.5",
                      period - 0.02, clicks - 1);
        c.x = refaudio::sox_make(dir.path(), "c" + std::to_string(static_cast<int>(bpm)), 48000, fx);
        c.wav = dir.path() / ("c" + std::to_string(static_cast<int>(bpm)) + ".wav");
        // The first click starts after the 0.5 s pad, so at 80 BPM the beats fall at 0.5, 1.25,
        // 2.0 and so on.
        for (int k = 0; k < clicks; ++k) c.ref.push_back(0.5 + k * period);
        cases.push_back(std::move(c));
    }
    double fo = 0, fa = 0;
    for (const BeatCase& c : cases) {
        // The rate is chosen by the start of the name: click cases are made at 48000, the rendered
        // ones at 44100. A new case must keep to this, or its beat times and tempo come out
        // scaled.
        const std::uint32_t rate = c.name.rfind("sox", 0) == 0 ? 48000 : 44100;
        const auto b = line::beats::track_beats(c.x, rate);
        const auto ours = refaudio::score_beats(b.times_s, c.ref, 0.07);
        refaudio::Agreement theirs;
        if (aubio) {
            std::vector<double> t;
            for (const auto& r : read_columns("aubiotrack -i " + refaudio::quote(c.wav))) t.push_back(r[0]);
            theirs = refaudio::score_beats(t, c.ref, 0.07);
        }
        std::printf("%-24s %7.3f %7.2f %7.3f\n", c.name.c_str(), ours.f, b.bpm, theirs.f);
        fo += ours.f;
        fa += theirs.f;
    }
    std::printf("%-24s %7.3f %7s %7.3f\n\n", "mean", fo / cases.size(), "", fa / cases.size());
}

}  // namespace

// The report comes before argument parsing, so it is printed whatever the benchmark filter, and
// even when an unknown argument then ends the program with 1.
int main(int argc, char** argv) {
    quality_report();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
