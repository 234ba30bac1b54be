// Audio figures:
// - the live pitch shifter: the time of a 512-frame stereo block at 48 kHz as
//   a share of its real-time budget, mean and worst block (goals 6 % and
//   15 %; the worst also on the thread's own clock), and a run of 10^5
//   blocks with swaps on which every heap call, lock and wait of the
//   rendering thread is counted (expected 0 of each);
// - waveform peaks of a one-hour 48 kHz stereo file: the cold computation,
//   a 600-point view once cached (goal under 5 ms), and a second process
//   that gets the same peaks from the store folder without reading the WAV;
// - cold peaks of 10, 30 and 60 minutes of 16-bit stereo in a process of
//   their own: time beside reading the file's bytes (goal 1.0 s at 60
//   minutes) and the peak resident growth (goal 64 MiB at any length), the
//   pyramid's own size printed beside it;
// - integrated loudness of 180 s of stereo beside libebur128 on the same
//   samples (goal: at most its time, the same value);
// - offline stretching of the same file at the same ratio beside the
//   `rubberband` command-line tool, both from WAV file to WAV file, in pairs
//   of alternating order (ours_over_tool below 1: we are faster).
//
// CORVANE_AUDIO_BENCH_SMOKE=1 shrinks every size for a quick check.

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <ebur128.h>

#include "adapters/peak_cache.hpp"
#include "adapters/wav.hpp"
#include "application/service/peaks_api.hpp"
#include "domain/loudness.hpp"
#include "domain/time_stretch.hpp"
#include "stretch/stretch_shim.hpp"
#include "bench_support.hpp"
#include "testing/counting_hooks.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

bool smoke() { return bench_support::env_flag("CORVANE_AUDIO_BENCH_SMOKE"); }

using bench_support::seconds_since;

// A scratch folder for the run, removed at exit.
const fs::path& scratch() { return bench_support::scratch_dir("corvane-audio-bench"); }

// ---- live shifter ----

constexpr double kRate = 48000.0;
constexpr int kBlock = 512;

std::vector<float> stereo_music(std::size_t frames) {
    std::vector<float> s(frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / kRate;
        const double v = 0.3 * std::sin(2 * std::numbers::pi * 220.0 * t) + 0.2 * std::sin(2 * std::numbers::pi * 331.0 * t) +
                         0.1 * std::sin(2 * std::numbers::pi * 1250.0 * t);
        s[2 * f] = static_cast<float>(v);
        s[2 * f + 1] = static_cast<float>(0.8 * v);
    }
    return s;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Pitch patterns of the block benchmark.
double ratio_for(int pattern, std::int64_t block) {
    switch (pattern) {
        case 0: return 1.0;                             // unity
        case 1: return std::pow(2.0, 3.0 / 12.0);       // held +3 semitones
        case 2:                                         // a vibrato-like glide of +-1 semitone
            return std::pow(2.0, std::sin(static_cast<double>(block) * 0.05) / 12.0);
        default:                                        // a note every 50 blocks, -5 .. +7 semitones
            return std::pow(2.0, static_cast<double>((block / 50 * 7) % 13 - 5) / 12.0);
    }
}

void BM_LiveShifterBlock(benchmark::State& state) {
    const int pattern = static_cast<int>(state.range(0));
    stretch_shim::LiveShifter* h = stretch_shim::create_live_shifter(kRate, 2, 8192);
    if (h == nullptr) {
        state.SkipWithError("the pitch shifter could not start");
        return;
    }
    const std::vector<float> music = stereo_music(48000 * 4);
    const std::size_t blocks = music.size() / (2 * kBlock);
    std::vector<float> out(2 * kBlock);
    std::int64_t n = 0;
    // Past the start-up, as a playing track is.
    for (int i = 0; i < 200; ++i, ++n)
        stretch_shim::process_live_shifter(h, music.data() + (n % blocks) * 2 * kBlock, out.data(), kBlock,
                                           ratio_for(pattern, n), 1);
    double total = 0, worst = 0, worst_cpu = 0;
    for (auto _ : state) {
        const double c0 = thread_cpu_seconds();
        const auto t0 = Clock::now();
        stretch_shim::process_live_shifter(h, music.data() + (n % blocks) * 2 * kBlock, out.data(), kBlock,
                                           ratio_for(pattern, n), 1);
        const double dt = seconds_since(t0);
        total += dt;
        worst = std::max(worst, dt);
        worst_cpu = std::max(worst_cpu, thread_cpu_seconds() - c0);
        benchmark::DoNotOptimize(out.data());
        ++n;
    }
    const double budget = kBlock / kRate;
    state.counters["budget_pct"] = 100.0 * total / static_cast<double>(state.iterations()) / budget;
    state.counters["worst_budget_pct"] = 100.0 * worst / budget;
    // The worst block on this thread's own clock: without the time the
    // thread spent preempted on a busy machine.
    state.counters["worst_cpu_budget_pct"] = 100.0 * worst_cpu / budget;
    state.counters["goal_pct"] = 6;
    state.counters["goal_worst_pct"] = 15;
    stretch_shim::destroy_live_shifter(h);
}
BENCHMARK(BM_LiveShifterBlock)->ArgName("pattern")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_LiveShifterRealtimeSafety(benchmark::State& state) {
    const std::int64_t blocks = smoke() ? 2000 : 100000;
    const int frames = 128;  // a common device block
    for (auto _ : state) {
        stretch_shim::LiveShifter* h = stretch_shim::create_live_shifter(kRate, 2, 8192);
        if (h == nullptr) {
            state.SkipWithError("the pitch shifter could not start");
            return;
        }
        const std::vector<float> music = stereo_music(48000);
        const std::size_t spans = music.size() / (2 * static_cast<std::size_t>(frames));
        std::vector<float> buffer(2 * static_cast<std::size_t>(frames));
        std::int64_t swaps = 0;
        counting_hooks::Counts counts;
        const auto t0 = Clock::now();
        {
            counting_hooks::Scope scope;
            for (std::int64_t b = 0; b < blocks; ++b) {
                const float* src = music.data() + static_cast<std::size_t>(b % static_cast<std::int64_t>(spans)) * 2 *
                                                      static_cast<std::size_t>(frames);
                std::copy(src, src + buffer.size(), buffer.begin());
                // Every pattern in turn, in place, the formant flag switching.
                const double ratio = ratio_for(static_cast<int>((b / 5000) % 4), b / 4);
                stretch_shim::process_live_shifter(h, buffer.data(), buffer.data(), frames, ratio, (b / 700) % 2);
                if (b % 1000 == 999) {
                    stretch_shim::swap_live_shifter(h);
                    ++swaps;
                }
            }
            counts = scope.counts();
        }
        const double elapsed = seconds_since(t0);
        stretch_shim::destroy_live_shifter(h);
        state.counters["blocks"] = static_cast<double>(blocks);
        state.counters["swaps"] = static_cast<double>(swaps);
        state.counters["allocs"] = static_cast<double>(counts.allocations);
        state.counters["frees"] = static_cast<double>(counts.frees);
        state.counters["locks"] = static_cast<double>(counts.locks);
        state.counters["waits"] = static_cast<double>(counts.waits);
        state.counters["budget_pct"] = 100.0 * elapsed / (static_cast<double>(blocks) * frames / kRate);
    }
}
BENCHMARK(BM_LiveShifterRealtimeSafety)->Iterations(1)->Unit(benchmark::kSecond);

// ---- peaks ----

const fs::path& long_file() {
    static const fs::path path = [] {
        const fs::path p = scratch() / "hour.wav";
        const std::uint64_t frames = static_cast<std::uint64_t>(smoke() ? 60 : 3600) * 48000;
        auto w = wav::WavFileWriter::create(p, wav::WavFormat{2, 48000, 16, wav::SampleFormat::Int});
        if (!w) std::abort();
        std::uint32_t x = 12345;
        for (std::uint64_t f = 0; f < frames; ++f) {
            // Noise whose loudness follows a slow swell, so the peaks vary.
            x = x * 1664525u + 1013904223u;
            const double swell = 0.5 + 0.5 * std::sin(static_cast<double>(f) / 48000.0 * 0.7);
            const auto v = static_cast<std::int32_t>((static_cast<std::int32_t>(x >> 16) - 32768) * swell);
            if (!w->write_sample(v) || !w->write_sample(-v / 2)) std::abort();
        }
        if (!w->finish()) std::abort();
        return p;
    }();
    return path;
}

const fs::path& store() {
    static const fs::path p = scratch() / "peaks-store";
    return p;
}

peak_cache::PeakCache& shared_cache() {
    static peak_cache::PeakCache cache;
    return cache;
}

void BM_PeaksCold(benchmark::State& state) {
    const fs::path& file = long_file();
    for (auto _ : state) {
        peak_cache::PeakCache cache;
        const auto t0 = Clock::now();
        auto p = peak_cache::get_peaks(cache, file, store());
        state.counters["compute_s"] = seconds_since(t0);
        if (!p) {
            state.SkipWithError(p.error().display().c_str());
            return;
        }
        state.counters["audio_s"] = static_cast<double>((*p)->frames) / 48000.0;
        state.counters["wav_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
    }
    // The shared cache gets its entry for the view benchmark.
    (void)peak_cache::get_peaks(shared_cache(), file, std::nullopt);
}
BENCHMARK(BM_PeaksCold)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PeaksView600Cached(benchmark::State& state) {
    const fs::path& file = long_file();
    if (!peak_cache::get_peaks(shared_cache(), file, std::nullopt)) {
        state.SkipWithError("no peaks");
        return;
    }
    const double seconds = smoke() ? 60.0 : 3600.0;
    const peaks_api::PeaksItemDto item{file.string(), 0.0, std::nullopt};
    const double pps = 600.0 / seconds;
    std::size_t points = 0;
    for (auto _ : state) {
        auto r = peaks_api::peaks_item(shared_cache(), item, pps, std::nullopt);
        points = r.channels.empty() ? 0 : r.channels[0].size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_PeaksView600Cached)->Unit(benchmark::kMillisecond);

std::uint64_t bytes_read_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

// A fresh process asks for the same peaks with the store folder: it must
// answer from the `.peaks` file alone.
void BM_PeaksSecondProcessFromStore(benchmark::State& state) {
    const fs::path& file = long_file();
    {
        peak_cache::PeakCache warm;
        if (!peak_cache::get_peaks(warm, file, store())) {
            state.SkipWithError("no peaks");
            return;
        }
    }
    for (auto _ : state) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(pipe_fds[0]);
            peak_cache::PeakCache cache;
            const std::uint64_t before = bytes_read_so_far();
            const auto t0 = Clock::now();
            auto p = peak_cache::get_peaks(cache, file, store());
            double figures[3] = {seconds_since(t0), static_cast<double>(bytes_read_so_far() - before),
                                 p ? static_cast<double>((*p)->frames) : -1.0};
            [[maybe_unused]] auto n = ::write(pipe_fds[1], figures, sizeof figures);
            ::_exit(0);
        }
        ::close(pipe_fds[1]);
        double figures[3] = {0, 0, 0};
        const auto got = ::read(pipe_fds[0], figures, sizeof figures);
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (got != static_cast<ssize_t>(sizeof figures) || figures[2] < 0) {
            state.SkipWithError("the second process failed");
            return;
        }
        const double wav_bytes = static_cast<double>(fs::file_size(file));
        state.counters["load_ms"] = figures[0] * 1000.0;
        state.counters["read_MB"] = figures[1] / 1e6;
        state.counters["wav_MB"] = wav_bytes / 1e6;
        state.counters["read_wav"] = figures[1] >= wav_bytes ? 1.0 : 0.0;
    }
}
BENCHMARK(BM_PeaksSecondProcessFromStore)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- cold peaks by length, in a process of their own ----

// 16-bit stereo noise under a slow swell, written in blocks.
fs::path minutes_file(int minutes) {
    const fs::path p = scratch() / ("minutes" + std::to_string(minutes) + ".wav");
    if (fs::exists(p)) return p;
    const std::uint64_t frames = static_cast<std::uint64_t>(smoke() ? minutes : minutes * 60) * 48000;
    auto w = wav::WavFileWriter::create(p, wav::WavFormat{2, 48000, 16, wav::SampleFormat::Int});
    if (!w) std::abort();
    std::uint32_t x = 12345;
    for (std::uint64_t f = 0; f < frames; ++f) {
        x = x * 1664525u + 1013904223u;
        const double swell = 0.5 + 0.5 * std::sin(static_cast<double>(f) / 48000.0 * 0.7);
        const auto v = static_cast<std::int32_t>((static_cast<std::int32_t>(x >> 16) - 32768) * swell);
        if (!w->write_sample(v) || !w->write_sample(-v / 2)) std::abort();
    }
    if (!w->finish()) std::abort();
    return p;
}

long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
    return -1;
}

// Arg: minutes. The child clears its peak resident size, computes the peaks
// without a store and reports time, growth and the pyramid's bytes; the same
// child then reads the file's bytes alone.
void BM_PeaksColdByLength(benchmark::State& state) {
    const fs::path file = minutes_file(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            double figures[4] = {-1, -1, -1, -1};
            {
                std::ofstream reset("/proc/self/clear_refs");
                reset << "5";
            }
            const long before = status_kb("VmRSS");
            peak_cache::PeakCache cache;
            auto t0 = Clock::now();
            auto p = peak_cache::get_peaks(cache, file, std::nullopt);
            figures[0] = seconds_since(t0);
            figures[1] = static_cast<double>(status_kb("VmHWM") - before) / 1024.0;
            if (p) figures[2] = static_cast<double>((*p)->value_count() * sizeof(float)) / (1024.0 * 1024.0);
            std::vector<char> buf(1 << 16);
            t0 = Clock::now();
            if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
                while (std::fread(buf.data(), 1, buf.size(), f) == buf.size()) {
                }
                std::fclose(f);
                figures[3] = seconds_since(t0);
            }
            [[maybe_unused]] auto n = ::write(fds[1], figures, sizeof figures);
            ::_exit(0);
        }
        ::close(fds[1]);
        double figures[4] = {-1, -1, -1, -1};
        const auto got = ::read(fds[0], figures, sizeof figures);
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (got != static_cast<ssize_t>(sizeof figures) || figures[2] < 0) {
            state.SkipWithError("the peaks process failed");
            return;
        }
        state.counters["compute_s"] = figures[0];
        state.counters["read_file_s"] = figures[3];
        state.counters["goal_s_at_60min"] = 1.0;
        state.counters["growth_MiB"] = figures[1];
        state.counters["pyramid_MiB"] = figures[2];
        state.counters["goal_MiB"] = 64.0;
        state.counters["decoded_MiB"] = static_cast<double>(fs::file_size(file)) * 2.0 / (1024.0 * 1024.0);
    }
    std::error_code ec;
    fs::remove(file, ec);  // one long file on disk at a time
}
BENCHMARK(BM_PeaksColdByLength)->ArgName("minutes")->Arg(10)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

// ---- loudness beside libebur128 ----

void BM_LoudnessBesideLibebur128(benchmark::State& state) {
    static const std::vector<float> samples = stereo_music(static_cast<std::size_t>(smoke() ? 2 : 180) * 48000);
    const std::size_t frames = samples.size() / 2;
    double ours_s = 0, peer_s = 0, ours = 0, peer = 0;
    for (auto _ : state) {
        // Alternated, so both meet the same load.
        auto t0 = Clock::now();
        const auto l = loudness::integrated_lufs(samples.data(), samples.size(), 2, 48000);
        ours_s += seconds_since(t0);
        ours = l.value_or(-1000.0);
        t0 = Clock::now();
        ebur128_state* st = ebur128_init(2, 48000, EBUR128_MODE_I);
        ebur128_add_frames_float(st, samples.data(), frames);
        ebur128_loudness_global(st, &peer);
        ebur128_destroy(&st);
        peer_s += seconds_since(t0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours_s / n * 1000.0;
    state.counters["libebur128_ms"] = peer_s / n * 1000.0;
    state.counters["ours_over_libebur128"] = ours_s / peer_s;
    state.counters["goal_ours_over_libebur128"] = 1.0;
    state.counters["ours_lufs"] = ours;
    state.counters["libebur128_lufs"] = peer;
}
BENCHMARK(BM_LoudnessBesideLibebur128)->Iterations(10)->Unit(benchmark::kMillisecond);

// ---- offline stretch beside the command-line tool ----

constexpr double kStretchRatio = 1.25;

const fs::path& stretch_input() {
    static const fs::path p = [] {
        const fs::path path = scratch() / "stretch-in.wav";
        const auto frames = static_cast<std::size_t>((smoke() ? 3 : 30) * 48000);
        if (!wav::write_wav_24bit(path, stereo_music(frames), 2, 48000)) std::abort();
        return path;
    }();
    return p;
}

double run_ours(const fs::path& in, const fs::path& out) {
    const auto t0 = Clock::now();
    auto audio = wav::read_wav_f32(in);
    if (!audio) return -1.0;
    const std::uint64_t frames = audio->samples->size() / audio->channels;
    const auto target = static_cast<std::uint64_t>(std::llround(static_cast<double>(frames) * kStretchRatio));
    auto stretched = time_stretch::stretch_with_key_frames(*audio->samples, audio->channels, audio->sample_rate, {}, target);
    if (!stretched) return -1.0;
    if (!wav::write_wav_24bit(out, *stretched, audio->channels, audio->sample_rate)) return -1.0;
    return seconds_since(t0);
}

double run_tool(const fs::path& in, const fs::path& out) {
    const std::string cmd = "rubberband -q -3 -t " + std::to_string(kStretchRatio) + " '" + in.string() + "' '" +
                            out.string() + "' >/dev/null 2>&1";
    const auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) return -1.0;
    return seconds_since(t0);
}

// Ours and the tool in pairs, the order alternating from pair to pair: each
// pair gives one ratio of our time over the tool's (below 1: we are faster).
void BM_OfflineStretchBesideTool(benchmark::State& state) {
    const fs::path& in = stretch_input();
    const double audio_s = smoke() ? 3.0 : 30.0;
    const int pairs = smoke() ? 1 : 6;
    for (auto _ : state) {
        std::vector<double> ours, tool, ratios;
        for (int i = 0; i < pairs; ++i) {
            double a = 0, b = 0;
            if (i % 2 == 0) {
                a = run_ours(in, scratch() / "ours.wav");
                b = run_tool(in, scratch() / "tool.wav");
            } else {
                b = run_tool(in, scratch() / "tool.wav");
                a = run_ours(in, scratch() / "ours.wav");
            }
            if (a < 0) {
                state.SkipWithError("our stretch failed");
                return;
            }
            if (b < 0) {
                state.SkipWithError("the rubberband tool is missing or failed");
                return;
            }
            ours.push_back(a);
            tool.push_back(b);
            ratios.push_back(a / b);
        }
        const auto median = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            const std::size_t n = v.size();
            return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
        };
        state.counters["ours_x_realtime"] = audio_s / median(ours);
        state.counters["tool_x_realtime"] = audio_s / median(tool);
        state.counters["ours_over_tool"] = median(ratios);  // below 1: we are faster
        state.counters["ours_over_tool_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["ours_over_tool_max"] = *std::max_element(ratios.begin(), ratios.end());
    }
}
BENCHMARK(BM_OfflineStretchBesideTool)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
