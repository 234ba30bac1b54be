// The recording path against its budgets: the input callback's push (no heap,
// lock or wait), draining a full ring, the worst single drain of long 16- and
// 8-input takes with the allocations in their drains (goal 0) and the memory
// at their finish, the voice worker's hop, and
// finishing a 10-minute stereo take against real time.
// CORVANE_CAPTURE_BENCH_SMOKE=1 shortens the long runs; the long take lasts
// CORVANE_CAPTURE_BENCH_MINUTES minutes (default 60).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "application/recorder/recorder.hpp"
#include "application/service/capture/voice.hpp"
#include "application/session_take/session_take.hpp"
#include "bench_support.hpp"
#include "testing/counting_hooks.hpp"
#include "testing/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRate = 48000;

bool smoke() { return std::getenv("CORVANE_CAPTURE_BENCH_SMOKE") != nullptr; }
using bench_support::seconds_since;

// A linear congruential generator modulo 2^32 with a fixed seed, so the same size gives the same
// samples again. The shift leaves 24 bits, which the division and the -1 map to [-1, 1). The first
// step gives s >> 8 = 342300, then 0.0408 - 1 = -0.9592 and, at amp 0.3, about -0.288.
std::vector<float> noise(std::size_t n, float amp = 0.3f) {
    std::vector<float> out(n);
    std::uint32_t s = 12345;
    for (auto& x : out) {
        s = s * 1664525u + 1013904223u;
        x = amp * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
    }
    return out;
}

// This thread's processor time in seconds: a drain's own cost, without the
// time a loaded machine keeps the thread waiting.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// glibc counts the blocks it maps on their own in hblkhd, apart from uordblks. Large sample blocks
// can land in either, so the sum is needed.
std::int64_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
}

void BM_PushInputBlock16ch(benchmark::State& state) {
    const std::size_t frames = 128, channels = 16;
    const std::int64_t callbacks = smoke() ? 5000 : 200000;
    const auto block = noise(frames * channels);
    for (auto _ : state) {
        auto made = recorder::new_recorder();
        counting_hooks::Counts counts;
        double pushing = 0;
        std::uint64_t dropped = 0;
        {
            // Counting lasts as long as this scope, so the counts are copied out before its
            // closing brace. The clock reads are counted along with the push; the emptying of the
            // ring is switched out through g_on.
            counting_hooks::Scope scope;
            for (std::int64_t i = 0; i < callbacks; ++i) {
                const auto t0 = Clock::now();
                recorder::push_input_block(made.producer, made.producer.position, block.data(), block.size(), channels);
                pushing += seconds_since(t0);
                // The capture thread's side, not counted: it keeps the ring from filling.
                counting_hooks::g_on = false;
                if (i % 64 == 63)
                    while (made.recorder.ring->front()) made.recorder.ring->release();
                // Has to be on again before the next push, or the pushes that follow would go
                // uncounted.
                counting_hooks::g_on = true;
            }
            counts = scope.counts();
        }
        dropped = made.recorder.dropped_frames->load();
        state.counters["callbacks"] = static_cast<double>(callbacks);
        state.counters["dropped"] = static_cast<double>(dropped);
        // Time spent pushing against the time the audio lasts: a 128-frame block covers 2.667 ms,
        // so a mean push of 2.667 us shows as 0.1 %.
        state.counters["budget_pct"] = 100.0 * pushing / (static_cast<double>(callbacks) * frames / kRate);
        state.counters["ns_per_call"] = 1e9 * pushing / static_cast<double>(callbacks);
        state.counters["allocs"] = static_cast<double>(counts.allocations);
        state.counters["frees"] = static_cast<double>(counts.frees);
        state.counters["locks"] = static_cast<double>(counts.locks);
        state.counters["waits"] = static_cast<double>(counts.waits);
    }
}
BENCHMARK(BM_PushInputBlock16ch)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DrainFullRing16ch(benchmark::State& state) {
    const auto block = noise(512 * 16);
    auto made = recorder::new_recorder();
    double total = 0;
    std::int64_t drains = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // One recorder serves all iterations, so the last take is cleared and a new one started at
        // the producer's present position before the ring is filled, all with the timer paused.
        recorder::reset_take(made.recorder);
        recorder::start_take_at(made.recorder, 0, made.producer.position);
        for (std::size_t c = 0; c < recorder::kRingChunks; ++c)
            recorder::push_input_block(made.producer, made.producer.position, block.data(), block.size(), 16);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        recorder::drain_capture_ring(made.recorder, nullptr, kRate);
        total += seconds_since(t0);
        ++drains;
    }
    state.counters["us_per_chunk"] = 1e6 * total / static_cast<double>(drains * recorder::kRingChunks);
    state.counters["drain_ms"] = 1e3 * total / static_cast<double>(drains);
    // The audio a full ring holds, 10.67 ms per 512-frame chunk. A drain_ms below it means a drain
    // empties the ring faster than the audio arrives.
    state.counters["ring_covers_ms"] = 1e3 * recorder::kRingChunks * 512.0 / kRate;
}
BENCHMARK(BM_DrainFullRing16ch)->Unit(benchmark::kMillisecond);

// A long take of `channels` inputs, drained a chunk per poll; the take's
// blocks are made between the polls, as the capture thread does.
void long_take(benchmark::State& state, std::size_t channels) {
    double minutes = 60;
    if (const char* m = std::getenv("CORVANE_CAPTURE_BENCH_MINUTES")) minutes = std::atof(m);
    // Smoke wins over the minutes variable: 0.05 minutes are 3 s, cut from 281.25 to 281 whole
    // chunks. 60 minutes make 337500.
    if (smoke()) minutes = 0.05;
    const auto chunks = static_cast<std::int64_t>(minutes * 60 * kRate / 512);
    const auto block = noise(512 * channels);
    for (auto _ : state) {
        auto made = recorder::new_recorder();
        recorder::reset_take(made.recorder);
        recorder::start_take_at(made.recorder, 0, 0);
        // Read once the recorder exists, so the recorder's own memory stays out of the difference.
        // The reserve of times below does count, but at 4 bytes per chunk against 32768 bytes of
        // samples for 16 inputs it adds about 0.01 %.
        const std::int64_t before = heap_in_use();
        double worst = 0;
        std::vector<float> times;
        times.reserve(static_cast<std::size_t>(chunks));
        // A 2 ms poll drains about a fifth of a 512-frame chunk at 48 kHz:
        // every drain here takes one chunk.
        std::uint64_t drain_allocs = 0;
        double worst_cpu = 0;
        for (std::int64_t c = 0; c < chunks; ++c) {
            recorder::push_input_block(made.producer, made.producer.position, block.data(), block.size(), channels);
            // Kept outside the counting scope and the clocks, because the blocks it makes would
            // otherwise show up in drain_allocs and in the drain's time.
            recorder::prepare_take(made.recorder);
            double t;
            {
                counting_hooks::Scope scope;
                // The processor clock is read first and last, so its span encloses the wall-clock
                // span. A drain with a long wall time but little processor time was kept waiting
                // rather than busy.
                const double c0 = thread_seconds();
                const auto t0 = Clock::now();
                recorder::drain_capture_ring(made.recorder, nullptr, kRate);
                t = seconds_since(t0);
                worst_cpu = std::max(worst_cpu, thread_seconds() - c0);
                drain_allocs += scope.counts().allocations;
            }
            if (std::getenv("CORVANE_CAPTURE_BENCH_TRACE") && t > 1e-3) {
                std::size_t blocks;
                {
                    std::lock_guard l(made.recorder.take->lock);
                    blocks = made.recorder.take->buffer.block_count();
                }
                std::fprintf(stderr, "chunk %lld: %.3f ms, %zu blocks\n", static_cast<long long>(c), t * 1e3, blocks);
            }
            worst = std::max(worst, t);
            times.push_back(static_cast<float>(t));
        }
        recorder::drain_capture_ring_final(made.recorder, nullptr, kRate);
        // The take stays alive in this variable until the iteration ends, so the heap reading
        // below still includes its samples.
        recorder::TakeBuffer take = recorder::take_finished(made.recorder);
        const double take_bytes = static_cast<double>(take.sample_count()) * sizeof(float);
        const double held = static_cast<double>(heap_in_use() - before);
        state.counters["minutes"] = minutes;
        state.counters["worst_drain_ms"] = worst * 1e3;
        state.counters["worst_drain_cpu_ms"] = worst_cpu * 1e3;
        std::sort(times.begin(), times.end());
        if (!times.empty()) state.counters["p50_drain_ms"] = 1e3 * times[times.size() / 2];
        // The index rounds down and stays under the size: 337500 drains give 337466, with 33
        // values above it. The 281 drains of a smoke run give 280, which is the worst one.
        if (!times.empty()) state.counters["p9999_drain_ms"] = 1e3 * times[times.size() * 9999 / 10000];
        state.counters["goal_ms"] = 2.0;
        state.counters["inputs"] = static_cast<double>(channels);
        state.counters["drain_allocs"] = static_cast<double>(drain_allocs);
        state.counters["goal_allocs"] = 0;
        state.counters["take_gb"] = take_bytes / 1e9;
        state.counters["held_per_take"] = held / take_bytes;
    }
}
// At 60 minutes this is 337500 chunks of 32768 bytes, about 11.06 GB of samples; the 8-input run
// has half of that.
void BM_LongTake16ch(benchmark::State& state) { long_take(state, 16); }
BENCHMARK(BM_LongTake16ch)->Iterations(1)->Unit(benchmark::kSecond);

void BM_LongTake8ch(benchmark::State& state) { long_take(state, 8); }
BENCHMARK(BM_LongTake8ch)->Iterations(1)->Unit(benchmark::kSecond);

void BM_VoiceHop48k(benchmark::State& state) {
    auto t = voice_midi::new_tracker(kRate, 1, 70, 1000, -60, 1);
    std::vector<float> tone(kRate);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2 * M_PI * 220.0 * i / kRate);
    const std::size_t hop = 480;  // 10 ms at 48 kHz
    std::size_t at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(voice_midi::feed_block(t, tone.data() + at, hop));
        // Steps through 99 hops, from 0 to 47040, and returns to 0 on reaching 47520, so a read
        // stays inside the buffer. The tracker meets a jump in phase there, as 47520 samples are
        // 217.8 periods of 220 Hz.
        at = (at + hop) % (tone.size() - hop);
    }
    state.counters["goal_ms"] = 1.0;
}
BENCHMARK(BM_VoiceHop48k)->Unit(benchmark::kMicrosecond);

void BM_FinishTake10minStereo(benchmark::State& state) {
    const double seconds = smoke() ? 5.0 : 600.0;
    const auto audio = noise(static_cast<std::size_t>(seconds * kRate) * 2);
    for (auto _ : state) {
        state.PauseTiming();
        testing_support::TempDir dir("corvane-capture-bench");
        const auto studio = dir.path() / "studio";
        std::filesystem::create_directories(studio);
        // The session has to be on disk before it is opened, and its one track bears the name that
        // finish_take is given below.
        testing_support::write_text(studio / "session.json", R"({"tracks":[{"name":"Voix"}]})");
        auto session = session_take::open_take_session(studio, kRate, false);
        control::PassSessionRequest pass;
        pass.levels = {"q", "c", "h", "o"};
        state.ResumeTiming();
        const auto t0 = Clock::now();
        auto done = session_take::finish_take(*session, pass, "Voix", audio, 2, 0, tempo::constant_tempo_map(120, 4),
                                              std::nullopt);
        // Read before the session and the temporary folder are destroyed, which the library's
        // running timer still includes. realtime_pct rests on this value: 6 s for the 600 s take
        // would be 1 %.
        const double elapsed = seconds_since(t0);
        if (!done) state.SkipWithError(done.error().c_str());
        state.counters["take_s"] = seconds;
        state.counters["realtime_pct"] = 100.0 * elapsed / seconds;
    }
}
BENCHMARK(BM_FinishTake10minStereo)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
