// Control records: an 8 MiB project read from text straight into its record,
// beside nlohmann-json's parse of the same text (goal: not slower) and beside
// the same reading of 4 MiB (goal: linear, ratio at most 2.2); the project
// from a JSON value; a 1 MB peaks answer and a status answer written, with the
// growths of the output buffer started at 128 bytes (goal: O(log n)).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "records/peaks.hpp"
#include "records/project.hpp"
#include "records/status.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "new_counter.hpp"

namespace {

// Builds synthetic records, times turning them from and to JSON, and sums up the project readings
// once they have run. make_track fills one track from a shared random generator; project_text
// assembles tracks into compact JSON, which text_of builds once and hands to the reading
// benchmarks. The writing benchmarks fill a record of their own and pass it to write_bench. main
// runs everything through Collecting, whose map of times by benchmark name supplies the closing
// ratios.
control::TrackRequest make_track(std::uint32_t id, std::size_t notes, std::mt19937& rng) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    control::TrackRequest t;
    t.id = id;
    t.name = "Piste \"" + std::to_string(id) + "\"";
    t.gain_db = static_cast<float>(-unit(rng) * 12);
    t.pan = static_cast<float>(unit(rng) * 2 - 1);
    for (int c = 0; c < 16; ++c) t.clips.push_back({"takes/take " + std::to_string(c) + ".wav", c * 48000LL});
    for (int i = 0; i < 4; ++i) {
        control::InsertSpec ins;
        ins.id = "eq-" + std::to_string(i);
        ins.kind = static_cast<control::InsertKind>(i % 5);
        for (int p = 0; p < 8; ++p) ins.params.push_back({"band" + std::to_string(p), unit(rng) * 100});
        t.inserts.push_back(std::move(ins));
    }
    control::MidiClipRequest clip;
    clip.length = 48000 * 60;
    for (std::size_t n = 0; n < notes; ++n)
        clip.notes.push_back({unit(rng) * 64, unit(rng), static_cast<std::uint8_t>(36 + n % 48),
                              static_cast<std::uint8_t>(n % 128), 0});
    clip.controllers.push_back({0.5, "cc", 7, 100, 0});
    t.midi_clips.push_back(std::move(clip));
    control::AutomationLaneRequest lane;
    lane.target = "volume";
    for (int p = 0; p < 64; ++p) lane.points.push_back({p * 4800LL, static_cast<float>(unit(rng))});
    t.automation.push_back(std::move(lane));
    t.sends.push_back({1, -6.0f, false});
    return t;
}

// 128 tracks; the MIDI notes fill each track up to its share of the size.
std::string project_text(std::size_t target_bytes) {
    // The fixed seed makes successive runs read the same text, so their times can be compared.
    std::mt19937 rng(11);
    control::ProjectRequest p;
    p.sample_rate = 48000;
    p.bpm = 96.5;
    p.tempo_map = tempo::TempoMapSpec{{{1, 96.5, false}}, {{1, 4, 4}}};
    const std::size_t probe = json::to_compact(json::to_value(make_track(1, 0, rng))).size();
    // Despite its name this is the text added by 100 notes; a hundred evens out the varying digit
    // counts of the random values.
    const std::size_t one_note = json::to_compact(json::to_value(make_track(1, 100, rng))).size() - probe;
    const std::size_t per_track = target_bytes / 128;
    // Multiplying by 100 first undoes the hundredfold measure without losing the fraction. For 8
    // MiB a track's share is 65536 bytes; with a probe of 5000 and 6000 bytes per 100 notes, that
    // gives 60536 * 100 / 6000 = 1008 notes. The test keeps the unsigned subtraction from wrapping
    // when the share is smaller than a bare track.
    const std::size_t notes = per_track > probe ? (per_track - probe) * 100 / one_note : 0;
    for (std::uint32_t id = 1; id <= 128; ++id) p.tracks.push_back(make_track(id, notes, rng));
    return json::to_compact(json::to_value(p));
}

// Both texts are built on the first call, whichever size is asked for, and live until the program
// ends, so the returned reference stays valid. Callers fetch it before their timed loop. Sizes up
// to 4 select the smaller text, anything above it the larger.
const std::string& text_of(std::int64_t mib) {
    static const std::string four = project_text(std::size_t{4} << 20);
    static const std::string eight = project_text(std::size_t{8} << 20);
    return mib <= 4 ? four : eight;
}

void BM_ProjectFromText(benchmark::State& state) {
    const std::string& text = text_of(state.range(0));
    for (auto _ : state) {
        // The result goes out of scope within the iteration, so destroying the record is part of
        // the measured time, as destroying the parsed value is in BM_NlohmannParse.
        auto r = json::from_text<control::ProjectRequest>(text);
        // A failed reading could end early and look fast, so it stops the whole program instead of
        // being timed.
        if (!r) std::abort();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = text_of(state.range(0));
    for (auto _ : state) {
        auto v = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}

void BM_ProjectFromValue(benchmark::State& state) {
    const std::string& text = text_of(state.range(0));
    const json::Value value = *json::parse(text);
    for (auto _ : state) {
        // Each iteration needs a fresh copy because the reading uses it up; the clock stands still
        // so that only from_value's work counts.
        state.PauseTiming();
        json::Value copy = value;  // the reader consumes its value
        state.ResumeTiming();
        auto r = json::from_value<control::ProjectRequest>(std::move(copy));
        if (!r) std::abort();
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        // Replacing the record here releases it while the clock is stopped; left to the end of the
        // scope, its destruction would fall into the timed part.
        r = json::Result<control::ProjectRequest>{};
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Writes the record as its answer is sent: a value, then compact text into a
// buffer that starts at 128 bytes. Counts the heap blocks taken while the text
// is written: the buffer's growths and anything else the writer asks for.
template <class R>
void write_bench(benchmark::State& state, const R& record) {
    std::uint64_t growths = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Building the value is timed together with the writing, but its heap blocks are not
        // counted, since the counter is read only afterwards.
        json::Value v = json::to_value(record);
        std::string out;
        out.reserve(128);
        // Read after the reserve, so that the starting 128 bytes do not count as a growth.
        const std::uint64_t before = bench_support::news();
        json::write_compact(out, v);
        // Assigned, not added up: the counter shows the blocks of the last iteration, not a sum
        // that rises with the iteration count.
        growths = bench_support::news() - before;
        bytes = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["text_bytes"] = static_cast<double>(bytes);
    state.counters["growths"] = static_cast<double>(growths);
    // The number of doublings from 128 bytes to the final size, to hold against growths: 1 MiB of
    // text gives log2(8192) = 13.
    state.counters["log2_n_over_128"] = std::log2(static_cast<double>(bytes) / 128.0);
}

// Ten items of two channels with 2600 points each make 52,000 numbers, so number formatting and
// buffer growth dominate over field names.
void BM_WritePeaks(benchmark::State& state) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    control::PeaksResponseDto r;
    r.pps = 200;
    for (int i = 0; i < 10; ++i) {
        control::PeaksItemResultDto item;
        item.duration_s = 30.0;
        for (int ch = 0; ch < 2; ++ch) {
            std::vector<float> points(2600);
            // Rounds to steps of 0.001: 0.12345 becomes 123.45, then 123, then 0.123.
            for (float& p : points) p = std::round(unit(rng) * 1000.0f) / 1000.0f;
            item.channels.push_back(std::move(points));
        }
        r.items.push_back(std::move(item));
    }
    write_bench(state, r);
}

// The small counterpart to the peaks answer: a few strings, short lists and one absent optional
// value.
void BM_WriteStatus(benchmark::State& state) {
    control::StatusResponse s;
    s.host = "WASAPI";
    s.device = s.input_device = "Speakers (Realtek)";
    s.sample_rate = 48000;
    s.buffer_frames = 256;
    s.input_levels_dbfs = {-12.5f, -60.0f};
    s.punch_marks = {48000, 96000};
    s.punch_mark_bars = {2.0, 3.0};
    s.remembered = control::RememberedDevice{"WASAPI", "Speakers (Realtek)", std::nullopt, "Speakers"};
    write_bench(state, s);
}

// The argument becomes part of the registered name, as in "BM_ProjectFromText/8", which main looks
// up literally. Renaming a benchmark or changing its arguments must be matched there, and the unit
// must stay milliseconds for main's printed text to hold.
BENCHMARK(BM_ProjectFromText)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProjectFromValue)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePeaks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteStatus)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration so that the summary can set them side by side.
class Collecting : public benchmark::ConsoleReporter {
public:
    // Only plain iteration runs are kept; means and other aggregates are skipped. When a benchmark
    // is repeated under one name, the last repetition wins. The base call still prints the usual
    // table.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration) times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    // Real time per iteration in each benchmark's own unit, so entries compare directly only where
    // the units agree.
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Collecting reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.times;
    // A benchmark that did not run, for instance because of a filter, yields 0.
    auto at = [&](const std::string& name) {
        auto it = t.find(name);
        return it == t.end() ? 0.0 : it->second;
    };
    const double ours8 = at("BM_ProjectFromText/8"), ours4 = at("BM_ProjectFromText/4"),
                 peer8 = at("BM_NlohmannParse/8");
    // All three times are needed; otherwise neither line is printed, which also rules out dividing
    // by zero.
    if (ours8 > 0 && ours4 > 0 && peer8 > 0) {
        std::printf("project from text, 8 MiB: ours %.2f ms, nlohmann-json parse %.2f ms, ours/peer %.2f (goal <= 1)\n",
                    ours8, peer8, ours8 / peer8);
        // Strictly linear reading would give about 2.0. The goals are only printed: missing one
        // does not change the exit code.
        std::printf("project from text, 8 MiB / 4 MiB: %.2f (goal <= 2.2)\n", ours8 / ours4);
    }
    benchmark::Shutdown();
    return 0;
}
