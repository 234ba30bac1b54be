// The engine runtime: the null clock's frame count against the wall clock
// (goal: within one block over 10 s), the status snapshot per call (goal
// below 5 ms) and one service tick cycle, all on the NullBackend runtime.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "application/service/engine_status.hpp"
#include "bench_support.hpp"
#include "application/service/engine_threads.hpp"

namespace {

using Clock = std::chrono::steady_clock;

bool smoke() { return std::getenv("CORVANE_ENGINE_BENCH_SMOKE") != nullptr; }

std::shared_ptr<service::EngineService> make_service() {
    auto s = service::create_engine_service(service::engine_null_choice());
    if (!s) std::abort();
    return std::move(*s);
}

// Frames the clock rendered over the run against the frames the wall clock
// says were due; the difference should stay within one 512-frame block.
void BM_NullClockDrift(benchmark::State& state) {
    const auto seconds = std::chrono::seconds(smoke() ? 1 : 10);
    for (auto _ : state) {
        service::RuntimeSeed seed;
        seed.playing = true;
        const auto params = service::engine_null_choice();
        auto rt = service::build_null_runtime(std::move(seed), params, std::nullopt);
        if (!rt) std::abort();
        // Measured from the clock's first block on.
        auto& counter = rt->null_backend->shared().frame_counter;
        while (counter.load() == 0) std::this_thread::yield();
        const auto first = counter.load();
        const auto start = Clock::now();
        std::this_thread::sleep_for(seconds);
        const auto frames = counter.load() - first;
        const double wall = bench_support::seconds_since(start);
        rt->null_backend->stop();
        const double due = wall * params.sample_rate;
        state.counters["clock_frames"] = static_cast<double>(frames);
        state.counters["wall_frames"] = due;
        state.counters["drift_frames"] = static_cast<double>(frames) - due;
        state.counters["budget_frames"] = static_cast<double>(params.frames);
    }
}
BENCHMARK(BM_NullClockDrift)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One snapshot per iteration while the tick runs beside it; p99 of the
// calls against the 5 ms goal.
void BM_EngineStatus(benchmark::State& state) {
    auto s = make_service();
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto snap = status::engine_status(*s);
        benchmark::DoNotOptimize(snap);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["p99_us"] = us.empty() ? 0.0 : us[us.size() * 99 / 100];
    state.counters["goal_us"] = 5000.0;
}
BENCHMARK(BM_EngineStatus)->Unit(benchmark::kMicrosecond);

// One tick cycle (return ring and MIDI capture drain under the lock).
void BM_TickCycle(benchmark::State& state) {
    auto s = make_service();
    for (auto _ : state) threads::tick_cycle(*s);
    state.counters["period_us"] = 200000.0;
}
BENCHMARK(BM_TickCycle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
