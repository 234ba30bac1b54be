// Cost of the built-in effects at 48 kHz against the real-time budget of a
// 512-frame block (10.67 ms), the FFT beside FFTW, and the convolver's worst
// block with a 10 s stereo impulse.
//
// Effects run with settled parameters on stereo noise in 512-frame blocks;
// counters: ns_per_frame, block_us, budget_pct (one instance's share of the
// block budget) and allocs (operator new calls across the timed loop,
// expected 0). FFT: our plan and FFTW's (FFTW_MEASURE plans, in place) on the
// same data; ratio = ours / FFTW, for FFTW's interleaved layout (its fastest)
// and for its split layout (ours); goal_ratio 1.3 at n = 1024.

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "dsp/src/compressor.hpp"
#include "dsp/src/convolver.hpp"
#include "dsp/src/delay.hpp"
#include "dsp/src/eq.hpp"
#include "dsp/src/fft.hpp"
#include "dsp/src/impulse.hpp"
#include "dsp/src/limiter.hpp"
#include "dsp/src/reverb.hpp"

#include "bench_support.hpp"
#include "new_counter.hpp"

using bench_support::g_news;

namespace {

using Clock = std::chrono::steady_clock;

constexpr float kRate = 48000.0f;
constexpr std::size_t kBlock = 512;
constexpr double kBudgetSeconds = kBlock / 48000.0;  // 10.67 ms

std::vector<float> noise(std::size_t n, std::uint64_t seed, float amplitude = 0.5f) {
    std::vector<float> v(n);
    std::uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& x : v) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        x = amplitude * static_cast<float>(static_cast<double>(s >> 40) / 8388608.0 - 1.0);
    }
    return v;
}

// Runs one 512-frame stereo block per iteration through `process`, fresh
// noise each time from a ring of blocks.
template <class F>
void run_blocks(benchmark::State& state, F process) {
    constexpr std::size_t kRing = 64;
    const std::vector<float> source = noise(2 * kBlock * kRing, 7);
    std::vector<float> block(2 * kBlock);
    // One untimed pass over the ring first, so that caches and pages are warm.
    for (std::size_t w = 0; w < kRing; ++w) {
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(w * 2 * kBlock), 2 * kBlock, block.begin());
        process(block);
    }
    std::size_t i = 0;
    double seconds = 0, worst = 0;
    const std::uint64_t before = g_news.load(std::memory_order_relaxed);
    for (auto _ : state) {
        std::copy_n(source.begin() + static_cast<std::ptrdiff_t>((i++ % kRing) * 2 * kBlock), 2 * kBlock, block.begin());
        const auto t0 = Clock::now();
        process(block);
        const double dt = bench_support::seconds_since(t0);
        seconds += dt;
        worst = std::max(worst, dt);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
    }
    const std::uint64_t after = g_news.load(std::memory_order_relaxed);
    const double per_block = seconds / static_cast<double>(state.iterations());
    state.counters["ns_per_frame"] = per_block / kBlock * 1e9;
    state.counters["block_us"] = per_block * 1e6;
    state.counters["worst_block_us"] = worst * 1e6;
    state.counters["budget_us"] = kBudgetSeconds * 1e6;
    state.counters["budget_pct"] = per_block / kBudgetSeconds * 100;
    state.counters["worst_budget_pct"] = worst / kBudgetSeconds * 100;
    state.counters["allocs"] = static_cast<double>(after - before);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBlock));
}

// Parameters are set before prepare, so they are settled when timing starts.

void BM_EqFiveBands(benchmark::State& state) {
    dsp::Eq eq = *dsp::Eq::create(2);
    (void)eq.set_band(0, {80, 0, 1, 24, dsp::eq::kHighPass, true});
    (void)eq.set_band(1, {120, 3, 1, 12, dsp::eq::kLowShelf, true});
    (void)eq.set_band(2, {400, -4, 1.5f, 12, dsp::eq::kPeak, true});
    (void)eq.set_band(3, {2500, 2, 0.8f, 12, dsp::eq::kPeak, true});
    (void)eq.set_band(4, {12000, 0, 1, 12, dsp::eq::kLowPass, true});
    (void)eq.prepare(kRate);
    run_blocks(state, [&](std::span<float> b) { eq.process(b); });
}

// The same equaliser while its five frequencies glide without end: every
// band is redesigned in every frame. The gap to BM_EqFiveBands is what the
// design cache saves once parameters settle.
void BM_EqFiveBandsGliding(benchmark::State& state) {
    dsp::Eq eq = *dsp::Eq::create(2);
    (void)eq.prepare(kRate);
    float up = 0;
    run_blocks(state, [&](std::span<float> b) {
        up = up > 2000 ? 0 : up + 500;
        (void)eq.set_band(0, {80 + up, 0, 1, 24, dsp::eq::kHighPass, true});
        (void)eq.set_band(1, {120 + up, 3, 1, 12, dsp::eq::kLowShelf, true});
        (void)eq.set_band(2, {400 + up, -4, 1.5f, 12, dsp::eq::kPeak, true});
        (void)eq.set_band(3, {2500 + up, 2, 0.8f, 12, dsp::eq::kPeak, true});
        (void)eq.set_band(4, {12000 - up, 0, 1, 12, dsp::eq::kLowPass, true});
        eq.process(b);
    });
}

void BM_EqEightBands(benchmark::State& state) {
    dsp::Eq eq = *dsp::Eq::create(2);
    for (unsigned i = 0; i < 8; ++i)
        (void)eq.set_band(i, {100.0f * (i + 1) * (i + 1), 3.0f, 1.0f, 24, static_cast<std::uint8_t>(i % 5), true});
    eq.set_band_count(8);
    (void)eq.prepare(kRate);
    run_blocks(state, [&](std::span<float> b) { eq.process(b); });
}

void BM_Compressor(benchmark::State& state) {
    dsp::Compressor c = *dsp::Compressor::create(2, -18, 4, 50);
    c.set_attack_ms(10);
    c.set_release_ms(100);
    c.set_knee_db(6);
    (void)c.prepare(kRate);
    run_blocks(state, [&](std::span<float> b) { c.process(b); });
}

void BM_Limiter(benchmark::State& state) {
    dsp::Limiter l = *dsp::Limiter::create(2, -1, 100, 6);
    (void)l.prepare(kRate);
    run_blocks(state, [&](std::span<float> b) { (void)l.process(b); });
}

void BM_Delay(benchmark::State& state) {
    dsp::Delay d = *dsp::Delay::create(2, 250, 0.35f, 0.35f);
    (void)d.prepare(kRate);
    run_blocks(state, [&](std::span<float> b) { (void)d.process(b); });
}

void BM_Reverb(benchmark::State& state) {
    dsp::Reverb r = *dsp::Reverb::create(2, 0.5f, 0.35f, 20, 0.8f, 0.35f, 120);
    (void)r.prepare(kRate);
    run_blocks(state, [&](std::span<float> b) { (void)r.process(b); });
}

void BM_ConvolverRoom(benchmark::State& state) {
    dsp::Convolver c = *dsp::Convolver::create(2, 0.3f, 0, 1);
    (void)c.set_impulse(*dsp::impulse::synthesize_preset("room", kRate));
    c.set_low_cut_hz(80);
    c.set_high_cut_hz(12000);
    (void)c.prepare(kRate);
    state.counters["partitions"] = static_cast<double>(c.partitions());
    run_blocks(state, [&](std::span<float> b) { (void)c.process(b); });
}

// 10 s stereo impulse: 938 partitions per channel. Every 512-frame block
// holds one partition boundary, where all the work is done.
void BM_ConvolverTenSeconds(benchmark::State& state) {
    dsp::Convolver c = *dsp::Convolver::create(2, 0.3f, 0, 1);
    dsp::ImpulseResponse ir{{noise(10 * 48000, 1, 0.1f), noise(10 * 48000, 2, 0.1f)}, kRate};
    (void)c.set_impulse(std::move(ir));
    (void)c.prepare(kRate);
    state.counters["partitions"] = static_cast<double>(c.partitions());
    run_blocks(state, [&](std::span<float> b) { (void)c.process(b); });
}

BENCHMARK(BM_EqFiveBands);
BENCHMARK(BM_EqFiveBandsGliding);
BENCHMARK(BM_EqEightBands);
BENCHMARK(BM_Compressor);
BENCHMARK(BM_Limiter);
BENCHMARK(BM_Delay);
BENCHMARK(BM_Reverb);
BENCHMARK(BM_ConvolverRoom);
BENCHMARK(BM_ConvolverTenSeconds);

// FFT: ours and FFTW's (planned with FFTW_MEASURE, which overwrites the
// arrays; they are restored before every transform) on the same input,
// timed alternately in each
// iteration so that both see the same machine state. Each transform starts
// from the same input (restored untimed, so that values neither overflow nor
// sink into denormals); the cost of reading the clock is measured and taken
// off both.
double clock_overhead() {
    double total = 0;
    constexpr int kReads = 10000;
    for (int i = 0; i < kReads; ++i) {
        const auto t0 = Clock::now();
        const auto t1 = Clock::now();
        total += std::chrono::duration<double>(t1 - t0).count();
    }
    return total / kReads;
}

void BM_FftBesideFftw(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const bool inverse = state.range(1) != 0;
    const dsp::Fft plan = *dsp::Fft::create(n);
    const std::vector<float> re0 = noise(n, 3), im0 = noise(n, 4);
    std::vector<float> re = re0, im = im0;

    fftwf_complex* interleaved = fftwf_alloc_complex(n);
    fftwf_plan fftw = fftwf_plan_dft_1d(static_cast<int>(n), interleaved, interleaved,
                                        inverse ? FFTW_BACKWARD : FFTW_FORWARD, FFTW_MEASURE);
    float* split_re = fftwf_alloc_real(n);
    float* split_im = fftwf_alloc_real(n);
    fftwf_iodim dim{static_cast<int>(n), 1, 1};
    // FFTW's split inverse is its forward with the two arrays swapped.
    fftwf_plan split = inverse ? fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, split_im, split_re, split_im, split_re,
                                                           FFTW_MEASURE)
                               : fftwf_plan_guru_split_dft(1, &dim, 0, nullptr, split_re, split_im, split_re, split_im,
                                                           FFTW_MEASURE);
    auto restore = [&] {
        std::copy(re0.begin(), re0.end(), re.begin());
        std::copy(im0.begin(), im0.end(), im.begin());
        for (std::size_t i = 0; i < n; ++i) {
            interleaved[i][0] = split_re[i] = re0[i];
            interleaved[i][1] = split_im[i] = im0[i];
        }
    };
    auto timed = [](auto&& f) {
        const auto t0 = Clock::now();
        f();
        return bench_support::seconds_since(t0);
    };
    const double overhead = clock_overhead();
    double ours = 0, theirs = 0, theirs_split = 0;
    for (auto _ : state) {
        restore();
        ours += timed([&] {
            if (inverse)
                (void)plan.inverse(re, im);
            else
                (void)plan.forward(re, im);
        });
        theirs += timed([&] { fftwf_execute(fftw); });
        theirs_split += timed([&] { fftwf_execute(split); });
        benchmark::DoNotOptimize(re.data());
        benchmark::DoNotOptimize(interleaved);
        benchmark::DoNotOptimize(split_re);
        benchmark::ClobberMemory();
    }
    const double count = static_cast<double>(state.iterations());
    ours = ours / count - overhead;
    theirs = theirs / count - overhead;
    theirs_split = theirs_split / count - overhead;
    state.counters["ours_ns"] = ours * 1e9;
    state.counters["fftw_ns"] = theirs * 1e9;
    state.counters["fftw_split_ns"] = theirs_split * 1e9;
    state.counters["ratio"] = ours / theirs;
    state.counters["ratio_split"] = ours / theirs_split;
    state.counters["goal_ratio"] = 1.3;
    state.counters["clock_ns"] = overhead * 1e9;
    state.SetLabel(inverse ? "inverse" : "forward");
    fftwf_destroy_plan(fftw);
    fftwf_destroy_plan(split);
    fftwf_free(interleaved);
    fftwf_free(split_re);
    fftwf_free(split_im);
}

BENCHMARK(BM_FftBesideFftw)
    ->ArgNames({"n", "inverse"})
    ->ArgsProduct({{256, 512, 1024, 2048, 4096, 8192}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::AddCustomContext("block_budget", "512 frames at 48 kHz = 10.667 ms");
    benchmark::AddCustomContext("fft_goal", "ratio (ours / FFTW interleaved, FFTW_MEASURE) within 1.3 at n = 1024");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
