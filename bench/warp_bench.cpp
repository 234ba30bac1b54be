// Warp and retempo figures:
// - a warp of a 30 s stereo 48 kHz take with 8 markers through the edit
//   runner, beside the `rubberband` tool on the same file with the same
//   key-frame map (-M) and length (-D), in the same run (goal: ours within
//   3.5 x the tool), with the time the song lock was held;
// - a retempo of 6 spans of 20 s stereo over two tracks: the stretch jobs
//   three at a time beside the same jobs one after another (goal: at most
//   half the wall time), with the core count, and the peak heap of the
//   parallel run beside three jobs' take plus output (goal: at most that).
//
// CORVANE_WARP_BENCH_SMOKE=1 shrinks every size for a quick check.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "adapters/session_store.hpp"
#include "adapters/wav.hpp"
#include "application/plevik/core/edit.hpp"
#include "application/plevik/core/runner.hpp"
#include "application/plevik/warp/stretch_jobs.hpp"
#include "application/plevik/warp/warp.hpp"
#include "bench_support.hpp"
#include "new_counter.hpp"
#include "domain/tempo.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRate = 48000;

bool smoke() { return bench_support::env_flag("CORVANE_WARP_BENCH_SMOKE"); }

using bench_support::seconds_since;

const fs::path& scratch() { return bench_support::scratch_dir("corvane-warp-bench"); }

// Tones with a slow tremolo and a click every half second, so the stretcher
// has transients to keep.
std::vector<float> stereo_music(std::size_t frames) {
    std::vector<float> s(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / kRate;
        double v = (0.25 * std::sin(2 * std::numbers::pi * 220.0 * t) + 0.15 * std::sin(2 * std::numbers::pi * 331.0 * t)) *
                   (0.75 + 0.25 * std::sin(2 * std::numbers::pi * 0.7 * t));
        if (f % (kRate / 2) < 96) v += 0.4 * std::sin(0.3 * static_cast<double>(f % (kRate / 2)));
        s[2 * f] = static_cast<float>(v);
        s[2 * f + 1] = static_cast<float>(0.8 * v);
    }
    return s;
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// ---- warp through the runner beside the tool ----

struct WarpSong {
    fs::path studio;
    std::string session;
    std::vector<plevik::warp::WarpMarker> markers;
    double seconds = 0;
};

const WarpSong& warp_song() {
    static const WarpSong song = [] {
        WarpSong s;
        s.seconds = smoke() ? 4.0 : 30.0;
        s.studio = scratch() / "warp" / "studio";
        fs::create_directories(s.studio / "pistes" / "Voix");
        const auto frames = static_cast<std::size_t>(s.seconds * kRate);
        if (!wav::write_wav_24bit(s.studio / "pistes/Voix/prise_1.wav", stereo_music(frames), 2, kRate)) std::abort();
        // 8 evenly spread markers, alternately early and late by an eighth of their spacing.
        const double spacing = s.seconds / 9.0;
        for (int i = 1; i <= 8; ++i)
            s.markers.emplace_back(spacing * i, spacing * i + (i % 2 ? -0.125 : 0.125) * spacing);
        s.session = R"({"name":"Bench","bpm":120,"sr":48000,"time_signature":"4/4","tracks":[{"name":"Voix","kind":"audio",)"
                    R"("takes":[{"file":"pistes/Voix/prise_1.wav","start_bar":1,"date":"d"}],)"
                    R"("clips":[{"take":0,"position_s":0,"start_s":0,"duration_s":)" +
                    std::to_string(s.seconds) + "}]}]}";
        return s;
    }();
    return song;
}

std::string markers_text(const std::vector<plevik::warp::WarpMarker>& markers) {
    std::string out = "[";
    for (const auto& [a, b] : markers) out += (out.size() > 1 ? "," : "") + ("[" + std::to_string(a) + "," + std::to_string(b) + "]");
    return out + "]";
}

// Polls the song lock from beside the edit: the time between the first and
// the last poll that found it taken.
class LockWatch {
public:
    explicit LockWatch(fs::path studio) : studio_(std::move(studio)), thread_([this] { watch(); }) {}
    ~LockWatch() { stop(); }
    double stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return held_s_;
    }

private:
    void watch() {
        std::optional<Clock::time_point> first, last;
        while (!stop_) {
            const auto now = Clock::now();
            auto lock = session_store::try_lock_studio(studio_);
            if (!lock) {
                if (!first) first = now;
                last = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (first) held_s_ = std::chrono::duration<double>(*last - *first).count();
    }
    fs::path studio_;
    std::atomic<bool> stop_{false};
    double held_s_ = 0;
    std::thread thread_;
};

double run_ours(const WarpSong& s, double& lock_held_s) {
    write_text(s.studio / "session.json", s.session);
    for (const auto& e : fs::directory_iterator(s.studio / "pistes" / "Voix"))
        if (e.path().filename() != "prise_1.wav") fs::remove(e.path());
    const std::string text = R"({"studio":")" + s.studio.string() +
                             R"(","edit":{"family":"clips","op":"warp","track":"Voix","clip":1,"markers":)" +
                             markers_text(s.markers) + "}}";
    auto request = json::from_text<plevik::EditRequest>(text);
    if (!request) return -1;
    LockWatch watch(s.studio);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto t0 = Clock::now();
    auto r = plevik::run_edit(std::move(*request));
    const double took = seconds_since(t0);
    lock_held_s = watch.stop();
    if (!r) std::fprintf(stderr, "warp: %s\n", r.error().c_str());
    else if (!r->changed) std::fprintf(stderr, "warp: %s\n", json::to_compact(json::to_value(*r)).c_str());
    if (!r || !r->changed) return -1;
    return took;
}

double run_tool(const WarpSong& s) {
    // The same key frames and length as the edit renders.
    auto plan = plevik::warp::warp_key_frames(s.markers, s.seconds, kRate);
    if (!plan) return -1;
    std::string map;
    for (const auto& k : plan->key_frames) map += std::to_string(k.source) + " " + std::to_string(k.target) + "\n";
    const fs::path map_file = scratch() / "warp-map.txt";
    write_text(map_file, map);
    const auto frames = std::llround(plan->target_s * kRate);
    const std::string cmd = "rubberband -q -3 -D " + std::to_string(static_cast<double>(frames) / kRate) + " -M '" +
                            map_file.string() + "' '" + (s.studio / "pistes/Voix/prise_1.wav").string() + "' '" +
                            (scratch() / "tool.wav").string() + "' >/dev/null 2>&1";
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) return -1;
    return seconds_since(t0);
}

void BM_WarpBesideTool(benchmark::State& state) {
    const WarpSong& s = warp_song();
    for (auto _ : state) {
        double ours = 1e300, tool = 1e300, lock = 0;
        for (int i = 0; i < (smoke() ? 1 : 3); ++i) {
            double held = 0;
            const double a = run_ours(s, held);
            const double b = run_tool(s);
            if (a < 0) return state.SkipWithError("our warp failed");
            if (b < 0) return state.SkipWithError("the rubberband tool is missing or failed");
            if (a < ours) {
                ours = a;
                lock = held;
            }
            tool = std::min(tool, b);
        }
        state.counters["ours_s"] = ours;
        state.counters["tool_s"] = tool;
        state.counters["ours_over_tool"] = ours / tool;  // goal: at most 3.5
        state.counters["lock_held_s"] = lock;
    }
}
BENCHMARK(BM_WarpBesideTool)->Iterations(1)->Unit(benchmark::kSecond);

// ---- retempo jobs three at a time beside one after another ----

std::vector<plevik::retempo::StretchJob> retempo_jobs() {
    const double span_s = smoke() ? 2.0 : 20.0;
    const fs::path studio = scratch() / "retempo" / "studio";
    const auto old_map = tempo::constant_tempo_map(120, 4);
    const auto new_map = tempo::constant_tempo_map(100, 4);
    std::vector<plevik::retempo::StretchJob> jobs;
    for (const std::string track : {"A", "B"}) {
        fs::create_directories(studio / "pistes" / track);
        for (int t = 1; t <= 3; ++t) {
            const std::string file = "pistes/" + track + "/src_" + std::to_string(t) + ".wav";
            if (!fs::exists(studio / file) &&
                !wav::write_wav_24bit(studio / file, stereo_music(static_cast<std::size_t>(span_s * kRate)), 2, kRate))
                std::abort();
            const tempo::RemappedSpan r = tempo::remap_span(old_map, new_map, 0, 0.0, 10.0 * t, span_s);
            plevik::retempo::StretchJob job;
            job.source_file = file;
            job.track = track;
            job.number = static_cast<std::uint64_t>(t);
            job.new_file = "pistes/" + track + "/prise_" + std::to_string(t) + ".wav";
            job.key_points = r.key_points;
            job.source_start_s = 0.0;
            job.old_position_s = r.start_s;
            job.new_position_s = r.new_start_s;
            job.old_duration_s = r.duration_s;
            job.new_duration_s = r.new_duration_s;
            jobs.push_back(std::move(job));
        }
    }
    return jobs;
}

void clear_outputs(const fs::path& studio) {
    for (const auto& e : fs::recursive_directory_iterator(studio))
        if (e.path().filename().string().starts_with("prise_")) fs::remove(e.path());
}

void BM_RetempoJobsParallelBesideSerial(benchmark::State& state) {
    const fs::path studio = scratch() / "retempo" / "studio";
    for (auto _ : state) {
        std::vector<plevik::retempo::StretchJob> jobs = retempo_jobs();
        clear_outputs(studio);
        auto serial_jobs = jobs;
        auto t0 = Clock::now();
        for (auto& j : serial_jobs)
            if (!plevik::retempo::run_stretch_job(studio, j)) return state.SkipWithError("a serial job failed");
        const double serial = seconds_since(t0);
        clear_outputs(studio);

        const std::int64_t base = bench_support::live_bytes();
        bench_support::reset_peak();
        t0 = Clock::now();
        if (!plevik::retempo::run_all_stretch_jobs(jobs, studio)) return state.SkipWithError("the parallel run failed");
        const double parallel = seconds_since(t0);
        const double peak = static_cast<double>(bench_support::peak_bytes() - base);

        const double take_bytes = static_cast<double>(jobs[0].old_duration_s * kRate * 2 * sizeof(float));
        const double out_bytes = static_cast<double>(jobs[0].new_duration_s * kRate * 2 * sizeof(float));
        state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
        state.counters["serial_s"] = serial;
        state.counters["parallel_s"] = parallel;
        state.counters["parallel_over_serial"] = parallel / serial;  // goal: at most 0.5
        state.counters["peak_heap_MB"] = peak / 1e6;
        state.counters["budget_MB"] = 3 * (take_bytes + out_bytes) / 1e6;  // goal: peak at most this
    }
}
BENCHMARK(BM_RetempoJobsParallelBesideSerial)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
