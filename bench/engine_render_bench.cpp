// Engine service renders against real time. Line transcription: the whole
// service (both files read, beats of the mix, the line's pitch curve, level
// envelope, notes and grid) over 60 s of a sung line, as a multiple of real
// time (goal: far above 1x).
//
// Render batch: a 32-track project (an EQ and a compressor on each track,
// four buses, a limiter on the master) rendered once into the master and 4
// stems, as a multiple of real time (goal: far above 1x). Export by song:
// a 3-minute song of 8 tracks exported with stems and a loudness target,
// the whole export (render, read back, limit, loudness, rewrite) against
// real time (goal: above 1x).
//
// CORVANE_ENGINE_RENDER_BENCH_SMOKE=1 shortens the material to 5 s.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "adapters/wav.hpp"
#include "application/service/batches/export_by_song.hpp"
#include "application/service/batches/render_requests.hpp"
#include "application/service/line/line_service.hpp"
#include "json/text_reader.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
// Files, frame counts and the null device share this rate, so seconds * kRate frames last exactly
// that many seconds in the x_realtime figures. The session text in the song export spells out
// 48000 itself and has to change along with it.
constexpr std::uint32_t kRate = 48000;

// Length for the transcription alone. The batch and the song export read the same flag but choose
// their own full lengths, 30 s and 180 s.
double material_seconds() { return bench_support::env_flag("CORVANE_ENGINE_RENDER_BENCH_SMOKE") ? 5.0 : 60.0; }

// A melody of quarter notes at 120 BPM with a little vibrato, and a click
// track on the beats with a bass tone under it.
struct Material {
    fs::path line;
    fs::path mix;
};

// The static local builds both files on the first call and hands back the same paths afterwards. A
// file that cannot be written aborts the process, since there would be nothing to measure.
const Material& material() {
    static const Material m = [] {
        const double seconds = material_seconds();
        const auto n = static_cast<std::size_t>(seconds * kRate);
        const int scale[] = {60, 62, 64, 65, 67, 69, 71, 72};
        std::vector<float> line(n), mix(n);
        double phase = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / kRate;
            // Two beats per second: at t = 1.3 s, t * 2 is 2.6, so beat is 2 and in_beat is 0.6.
            const auto beat = static_cast<std::size_t>(t * 2);
            const double in_beat = t * 2 - static_cast<double>(beat);
            // Stepping by 5 through 8 entries reaches each of them before repeating, as 5 and 8
            // share no factor: indexes 0, 5, 2, 7, 4, 1, 6, 3. Neighbouring notes therefore always
            // differ in pitch.
            const int pitch = scale[(beat * 5) % 8];
            // Equal temperament around note 69 at 440 Hz, so 60 gives about 261.6 Hz. The last
            // factor swings the pitch by 0.3 % either way, 5.5 times a second.
            const double hz = 440.0 * std::pow(2.0, (pitch - 69) / 12.0) * (1 + 0.003 * std::sin(2 * std::numbers::pi * 5.5 * t));
            // The phase is summed sample by sample because hz keeps changing. Computing it as hz *
            // t would make the wave jump at each new note and the vibrato deepen as t grows.
            phase += 2 * std::numbers::pi * hz / kRate;
            // A beat lasts 0.5 s, so the level climbs to full in 10 ms (0.02 * 50 = 1) and is zero
            // for the last 75 ms. That silence separates one note from the next.
            const double env = in_beat < 0.85 ? std::min(1.0, in_beat * 50) : 0.0;
            line[i] = static_cast<float>(0.4 * env * (std::sin(phase) + 0.3 * std::sin(2 * phase)));
            // The click fills the first 5 ms of a beat and has decayed to about 0.02 (exp(-4))
            // where it is cut off.
            const double click = in_beat < 0.01 ? std::exp(-in_beat * 400) * std::sin(2 * std::numbers::pi * 1500 * t) : 0;
            // The parts cannot exceed 0.5 + 0.2 + 0.5 * 0.52 = 0.96, so the mix stays below full
            // scale. 0.52 is the line's bound, 0.4 * 1.3.
            mix[i] = static_cast<float>(0.5 * click + 0.2 * std::sin(2 * std::numbers::pi * 55 * t) + 0.5 * line[i]);
        }
        const fs::path dir = bench_support::scratch_dir("engine-render-bench");
        Material out{dir / "line.wav", dir / "mix.wav"};
        if (!wav::write_wav_24bit(out.line, line, 1, kRate) || !wav::write_wav_24bit(out.mix, mix, 1, kRate)) std::abort();
        return out;
    }();
    return m;
}

void BM_LineTranscription(benchmark::State& state) {
    // Fetched before the loop, so that synthesis and file writing stay out of the timed span.
    const Material& m = material();
    control::LineNotesRequest request;
    request.isolated = m.line.string();
    request.beats_source = m.mix.string();
    std::size_t notes = 0;
    double total = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto t0 = bench_support::Clock::now();
        auto r = line_service::transcribe_notes(request);
        total += bench_support::seconds_since(t0);
        ++runs;
        if (!r) {
            state.SkipWithError(r.error().to_message().c_str());
            // Leaving here skips the counters, so a failed run reports no speed.
            return;
        }
        notes = r->notes.size();
        benchmark::DoNotOptimize(r);
    }
    const double seconds = material_seconds();
    state.counters["audio_s"] = seconds;
    state.counters["notes"] = static_cast<double>(notes);
    // Audio length over the mean time of a call: 60 s transcribed in 2 s on average gives 30.
    state.counters["x_realtime"] = seconds / (total / static_cast<double>(runs));
    state.counters["goal_x"] = 1.0;  // at least real time, the further above the better
}
BENCHMARK(BM_LineTranscription)->Unit(benchmark::kMillisecond)->Iterations(3);

// An engine service on the null device, its logs in the scratch folder.
service::EngineService& render_service() {
    // Both render benchmarks share this one service. The static pointer holds it until the process
    // exits, which keeps the returned reference valid.
    static const std::shared_ptr<service::EngineService> s = [] {
        // The folder has to exist and the variable has to be set before the service is created
        // below, so that its start already sees the scratch path.
        const fs::path logs = bench_support::scratch_dir("engine-render-bench") / "logs";
        fs::create_directories(logs);
        ::setenv("LOCALAPPDATA", logs.c_str(), 1);
        auto made = service::create_engine_service(service::NullChoice{256, 0, 2, kRate});
        if (!made) std::abort();
        return *made;
    }();
    return *s;
}

// One channel starting at phase zero, with level as the peak amplitude.
std::vector<float> tone(std::size_t frames, double hz, double level) {
    std::vector<float> s(frames);
    for (std::size_t i = 0; i < frames; ++i)
        s[i] = static_cast<float>(level * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / kRate));
    return s;
}

// Only the id and kind are filled in; everything else keeps the defaults of InsertSpec.
control::InsertSpec insert(std::string id, control::InsertKind kind) {
    control::InsertSpec spec;
    spec.id = std::move(id);
    spec.kind = kind;
    return spec;
}

void BM_RenderBatch32Tracks(benchmark::State& state) {
    const double seconds = bench_support::env_flag("CORVANE_ENGINE_RENDER_BENCH_SMOKE") ? 5.0 : 30.0;
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    const fs::path dir = bench_support::scratch_dir("engine-render-bench") / "batch";
    fs::create_directories(dir);
    control::ProjectRequest project = service::empty_project();
    project.sample_rate = kRate;
    project.master_inserts.push_back(insert("limiter", control::InsertKind::limiter));
    for (std::uint32_t b = 0; b < 4; ++b) {
        control::TrackRequest bus;
        // Buses take ids 33 to 36, directly after the tracks' 1 to 32, so no id occurs twice. The
        // routing below relies on the same 33.
        bus.id = 33 + b;
        bus.name = "Bus " + std::to_string(b + 1);
        bus.bus = true;
        bus.inserts.push_back(insert("bus-eq", control::InsertKind::eq));
        project.tracks.push_back(std::move(bus));
    }
    for (std::uint32_t t = 1; t <= 32; ++t) {
        const fs::path file = dir / ("track" + std::to_string(t) + ".wav");
        // The tones are multiples of 55 Hz, up to 1760 Hz for track 32. At 0.05 each, the 32
        // sources add up to at most 1.6 before any insert.
        if (!fs::exists(file) && !wav::write_wav_24bit(file, tone(frames, 55.0 * t, 0.05), 1, kRate)) std::abort();
        control::TrackRequest track;
        track.id = t;
        track.name = "Track " + std::to_string(t);
        track.clips.push_back({file.string(), 0});
        track.inserts.push_back(insert("eq", control::InsertKind::eq));
        track.inserts.push_back(insert("comp", control::InsertKind::compressor));
        // Deals the tracks out in turn, eight to a bus: track 1 goes to 33, track 4 to 36, track 5
        // to 33 again.
        track.output = 33 + (t - 1) % 4;
        project.tracks.push_back(std::move(track));
    }
    control::RenderBatchRequest batch;
    batch.from = 0;
    // The range spans the whole length of the track files, 1,440,000 frames for 30 s.
    batch.to = static_cast<std::int64_t>(frames);
    batch.project = project;
    // The master output names no track, while the four stems carry track ids 1 to 4. The stems are
    // thus single tracks and not the buses.
    batch.outputs.push_back({(dir / "master.wav").string(), std::nullopt, false});
    for (std::uint32_t t = 1; t <= 4; ++t)
        batch.outputs.push_back({(dir / ("stem" + std::to_string(t) + ".wav")).string(), t, false});
    double total = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto t0 = bench_support::Clock::now();
        auto r = render::render_batch(render_service(), batch);
        total += bench_support::seconds_since(t0);
        ++runs;
        if (!r) {
            state.SkipWithError(r.error().to_message().c_str());
            return;
        }
        benchmark::DoNotOptimize(r);
    }
    state.counters["audio_s"] = seconds;
    // The 30 s count once, however many tracks are mixed and outputs written.
    state.counters["x_realtime"] = seconds / (total / static_cast<double>(runs));
    state.counters["goal_x"] = 1.0;  // far above real time
}
BENCHMARK(BM_RenderBatch32Tracks)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportSongWithStemsAndLoudness(benchmark::State& state) {
    const double seconds = bench_support::env_flag("CORVANE_ENGINE_RENDER_BENCH_SMOKE") ? 5.0 : 180.0;
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    const fs::path root = bench_support::scratch_dir("engine-render-bench") / "songs";
    // The export receives root and the song name "Demo", so the session and its takes have to lie
    // in this layout beneath root.
    const fs::path studio = root / "Demo" / "studio";
    fs::create_directories(studio / "takes");
    std::string tracks;
    for (int t = 1; t <= 8; ++t) {
        const std::string name = "take" + std::to_string(t) + ".wav";
        if (!fs::exists(studio / "takes" / name) &&
            !wav::write_wav_24bit(studio / "takes" / name, tone(frames, 110.0 * t, 0.2), 1, kRate))
            std::abort();
        // The comma goes before each track but the first, which keeps the array valid JSON. Each
        // track has one take and one clip that plays it from 0 for its full length.
        tracks += std::string(t > 1 ? "," : "") + R"({"name": "T)" + std::to_string(t) +
                  R"(", "kind": "audio", "channels": 1, "takes": [{"file": "takes/)" + name +
                  R"("}], "clips": [{"take": 0, "position_s": 0.0, "start_s": 0.0, "duration_s": )" +
                  std::to_string(seconds) + "}]}";
    }
    {
        // Written and closed within this block, so the buffered text is on file before the first
        // export reads it.
        std::FILE* f = std::fopen((studio / "session.json").c_str(), "w");
        if (!f) std::abort();
        const std::string doc = R"({"sr": 48000, "bpm": 120, "tracks": [)" + tracks + "]}";
        std::fwrite(doc.data(), 1, doc.size(), f);
        std::fclose(f);
    }
    // Both iterations export to the same destination, hence overwrite: the second one meets the
    // files of the first.
    const json::Value body = *json::parse(R"({"song": "Demo", "stems": true, "lufs": -14, "overwrite": true,
        "destination": ")" + (root / "export").string() + "\"}");
    double total = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto t0 = bench_support::Clock::now();
        auto r = by_song_transport::export_by_song(render_service(), root, body);
        total += bench_support::seconds_since(t0);
        ++runs;
        if (!r) {
            state.SkipWithError(r.error().to_message().c_str());
            return;
        }
        benchmark::DoNotOptimize(r);
    }
    state.counters["audio_s"] = seconds;
    state.counters["x_realtime"] = seconds / (total / static_cast<double>(runs));
    state.counters["goal_x"] = 1.0;  // above real time
}
BENCHMARK(BM_ExportSongWithStemsAndLoudness)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
