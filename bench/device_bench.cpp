// The device callbacks against the real-time budget of one 512-frame period
// at 48 kHz (10.67 ms): the output callback driving a real renderer (empty
// project) in each device format, and the input callback packing 18 channels
// to the recorder's 16. allocs, frees, locks and waits count the callback
// thread's calls and must stay 0.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "adapters/device/streams.hpp"
#include "domain/renderer/renderer.hpp"
#include "testing/counting_hooks.hpp"

namespace {

// Times the output and input callbacks once per iteration and sets the cost against the length of
// one period. Each benchmark first prepares its stream state and buffer, then clears the global
// counts, and only then starts the clock. counted switches the hooks on around the callback alone,
// and report turns the elapsed time and the collected counts into counters. The sample format is a
// template parameter, so one body serves float, 32-bit and 16-bit devices.
constexpr double kBudgetSeconds = 512.0 / 48000.0;

// Handed to the renderer as its clock; the context pointer is not used. Seconds are widened before
// multiplying: 5 s and 20 ns give 5,000,000,020.
std::uint64_t monotonic_ns(void*) {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

using Clock = std::chrono::steady_clock;

// Counts only the callback's own calls, not the benchmark loop's.
template <class F>
void counted(F&& f) {
    counting_hooks::g_on = true;
    f();
    counting_hooks::g_on = false;
}

void report(benchmark::State& state, std::size_t frames, Clock::duration elapsed) {
    // The elapsed time covers the whole loop, including the small work around the callback. The
    // lower bound of 1 avoids a division by zero. For example, 1,000,000 ns over 1000 calls is
    // 1000 ns per call, or 1.95 ns per frame at 512 frames.
    const double per_call_ns =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    const counting_hooks::Counts& c = counting_hooks::g_counts;
    state.counters["ns_per_frame"] = per_call_ns / static_cast<double>(frames);
    state.counters["budget_pct"] = 100.0 * per_call_ns * 1e-9 / kBudgetSeconds;
    state.counters["budget_ms"] = kBudgetSeconds * 1e3;
    // Totals over the entire run, not per call, so even a single allocation in one iteration
    // shows.
    state.counters["allocs"] = static_cast<double>(c.allocations);
    state.counters["frees"] = static_cast<double>(c.frees);
    state.counters["locks"] = static_cast<double>(c.locks);
    state.counters["waits"] = static_cast<double>(c.waits);
}

template <class T>
void BM_Output(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    const auto channels = static_cast<std::size_t>(state.range(1));
    auto made = renderer::create_renderer(std::make_unique<renderer::RenderProject>(), {monotonic_ns, nullptr, nullptr});
    streams::OutputRender out{streams::renderer_source(std::move(made->second)),
                              std::make_shared<std::atomic<std::uint64_t>>(0),
                              std::make_shared<std::atomic<std::int64_t>>(0), channels,
                              std::make_shared<std::atomic<std::int64_t>>(0)};
    std::vector<T> buffer(frames * channels);
    // Anything the first call sets up happens here, before the counts are cleared, and so stays
    // out of the results. The size passed is in samples, frames times channels: 512 * 8 = 4096.
    streams::render_to_device(buffer.data(), buffer.size(), out);  // warm
    counting_hooks::g_counts = {};
    const auto t0 = Clock::now();
    for (auto _ : state) {
        counted([&] { streams::render_to_device(buffer.data(), buffer.size(), out); });
        benchmark::DoNotOptimize(buffer.data());
    }
    report(state, frames, Clock::now() - t0);
}

template <class T>
void BM_Input(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    constexpr std::size_t kChannels = 18;
    streams::InputCapture in;
    in.producer = recorder::new_capture_producer();
    in.channels = kChannels;
    std::vector<T> buffer(frames * kChannels, T(1));
    auto& ring = *in.producer.ring;
    counting_hooks::g_counts = {};
    const auto t0 = Clock::now();
    for (auto _ : state) {
        // The ring is emptied after every callback so that it does not fill up over the
        // iterations. This happens outside counted, so its calls are not counted, though its time
        // is part of the elapsed time.
        counted([&] { streams::capture_from_device(buffer.data(), buffer.size(), in); });
        while (ring.front() != nullptr) ring.release();  // the capture thread's side
    }
    report(state, frames, Clock::now() - t0);
}

// Four runs per format. The order of the pair matters: BM_Output reads frames from range 0 and
// channels from range 1.
void output_args(benchmark::internal::Benchmark* b) {
    for (int frames : {512, 1000})
        for (int channels : {2, 8}) b->Args({frames, channels});
    b->ArgNames({"frames", "channels"});
}

}  // namespace

BENCHMARK(BM_Output<float>)->Name("output/f32")->Apply(output_args);
BENCHMARK(BM_Output<std::int32_t>)->Name("output/i32")->Apply(output_args);
BENCHMARK(BM_Output<std::int16_t>)->Name("output/i16")->Apply(output_args);
// Only the frame count varies here, since BM_Input fixes its channels at 18.
BENCHMARK(BM_Input<float>)->Name("input_18_to_16/f32")->Arg(512)->Arg(1000)->ArgName("frames");
BENCHMARK(BM_Input<std::int32_t>)->Name("input_18_to_16/i32")->Arg(512)->Arg(1000)->ArgName("frames");
BENCHMARK(BM_Input<std::int16_t>)->Name("input_18_to_16/i16")->Arg(512)->Arg(1000)->ArgName("frames");

BENCHMARK_MAIN();
