// The engine runtime: the null clock's frame count against the wall clock
// (goal: within one block over 10 s), the status snapshot per call and while
// a 32-track project is prepared beside it (goal below 5 ms) and one service
// tick cycle, all on the NullBackend runtime.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "adapters/wav.hpp"
#include "application/service/device_swap.hpp"
#include "application/service/engine_status.hpp"
#include "application/service/project/project_runtime.hpp"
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

// The status snapshot while another thread prepares a 32-track project
// (fresh decodes each time) and swaps the runtime onto the null device with
// it: p99 of the calls against the 5 ms goal.
control::ProjectRequest tracks_project(std::uint32_t tracks) {
    const auto dir = bench_support::scratch_dir("engine-bench");
    std::vector<float> tone(4 * 48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * static_cast<float>(std::sin(i * 0.03));
    control::ProjectRequest p;
    p.sample_rate = 48000;
    p.bpm = 120;
    for (std::uint32_t id = 1; id <= tracks; ++id) {
        const auto file = dir / ("t" + std::to_string(id) + ".wav");
        if (!std::filesystem::exists(file) && !wav::write_wav_24bit(file, tone, 2, 48000)) std::abort();
        control::TrackRequest t;
        t.id = id;
        t.name = "track " + std::to_string(id);
        t.clips.push_back({file.string(), 0});
        for (auto [id, kind] : {std::pair{"eq", control::InsertKind::eq}, {"comp", control::InsertKind::compressor}}) {
            control::InsertSpec insert;
            insert.id = id;
            insert.kind = kind;
            t.inserts.push_back(std::move(insert));
        }
        p.tracks.push_back(std::move(t));
    }
    return p;
}

void BM_EngineStatusDuringPreparation(benchmark::State& state) {
    auto s = make_service();
    service::lock_service(*s)->project = tracks_project(32);
    swap::register_project_preparer([](service::EngineService& svc, const control::ProjectRequest& project)
                                        -> service::ServiceResult<swap::PreparedProject> {
        // A cache of its own, so that every preparation decodes its files.
        wav::DecodedWavCache cache;
        auto context = runtime::service_context(svc);
        context.wav = &cache;
        auto assembled = runtime::assemble_project(project, context);
        if (!assembled) return std::unexpected(assembled.error());
        swap::PreparedProject out;
        out.insert_registry = assembled->chains.handles;
        out.instrument_status = assembled->instrument_status;
        auto shared = std::make_shared<runtime::AssembledProject>(std::move(*assembled));
        out.send = [shared](renderer::RendererHandle& h) { return runtime::send_assembled(h, *shared); };
        return out;
    });
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> preparations{0};
    std::thread preparer([&] {
        while (!done.load()) {
            auto outcome = swap::swap_backend(*s, service::engine_null_choice());
            if (std::holds_alternative<swap::Failed>(outcome)) std::abort();
            preparations.fetch_add(1);
        }
    });
    std::vector<double> us;
    us.reserve(1 << 16);
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto snap = status::engine_status(*s);
        benchmark::DoNotOptimize(snap);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done.store(true);
    preparer.join();
    swap::register_project_preparer(nullptr);
    std::sort(us.begin(), us.end());
    state.counters["p99_us"] = us.empty() ? 0.0 : us[us.size() * 99 / 100];
    state.counters["max_us"] = us.empty() ? 0.0 : us.back();
    state.counters["goal_us"] = 5000.0;
    state.counters["preparations"] = static_cast<double>(preparations.load());
}
BENCHMARK(BM_EngineStatusDuringPreparation)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One tick cycle (return ring and MIDI capture drain under the lock).
void BM_TickCycle(benchmark::State& state) {
    auto s = make_service();
    for (auto _ : state) threads::tick_cycle(*s);
    state.counters["period_us"] = 200000.0;
}
BENCHMARK(BM_TickCycle)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
