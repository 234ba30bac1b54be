// Engine services on the null device. Spectrum polling: ten threads poll
// one EQ insert's spectrum for 1 s; the tap must be read at most once per
// 50 ms (budget: elapsed / 50 ms + 1 reads). Project installs: the lock
// hold of a 32-track install and the work of an unchanged reload. Transport:
// a play until the audio thread confirms it, and a live track change.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <thread>
#include <vector>

#include "application/service/engine_service.hpp"
#include "application/service/live/inserts_api.hpp"
#include "application/service/project/project_assembly.hpp"
#include "application/service/project/project_load.hpp"
#include "application/service/transport/operations.hpp"
#include "bench_support.hpp"
#include "domain/renderer/insert_build.hpp"

namespace {

// A playing project of one track with a steady tone through an EQ "eq".
std::shared_ptr<service::EngineService> eq_service() {
    auto made = service::create_engine_service(service::NullChoice{});
    if (!made) std::abort();
    auto service = *made;
    auto tone = std::make_shared<renderer::AudioBuffer>();
    tone->channels = 2;
    tone->samples.resize(2 * 48000 * 4);
    for (std::size_t i = 0; i < tone->samples.size() / 2; ++i)
        tone->samples[2 * i] = tone->samples[2 * i + 1] = 0.3f * static_cast<float>(std::sin(i * 0.0654));
    auto render = std::make_unique<renderer::RenderProject>();
    renderer::RenderTrack t;
    t.id = 1;
    t.clips.push_back({tone, 0});
    render->tracks.push_back(std::move(t));
    render->instruments.emplace_back();
    control::TrackRequest track;
    track.id = 1;
    control::InsertSpec eq;
    eq.id = "eq";
    eq.kind = control::InsertKind::eq;
    track.inserts.push_back(eq);
    auto built = renderer::build_track_insert_chain(1, runtime::insert_specs(track.inserts), 48000);
    if (!built) std::abort();
    auto state = service::lock_service(*service);
    auto& handle = state->runtime->renderer;
    if (!renderer::commands::send_project(handle, std::move(render))) std::abort();
    if (!renderer::commands::send_insert_chain(handle, 1, std::move(built->first))) std::abort();
    state->insert_registry.insert_or_assign(1, std::move(built->second));
    state->project = service::empty_project();
    state->project->tracks.push_back(track);
    if (!renderer::commands::push_command_blocking(handle, renderer::command::play())) std::abort();
    return service;
}

void BM_SpectrumPollers(benchmark::State& st) {
    const auto span = bench_support::env_flag("CORVANE_SERVICE_BENCH_SMOKE") ? std::chrono::milliseconds(100)
                                                                               : std::chrono::milliseconds(1000);
    auto service = eq_service();
    if (!inserts_api::watch_spectrum(*service, 1, "eq", {true})) std::abort();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the tap fills
    std::uint64_t reads = 0, polls = 0, answered = 0;
    double elapsed = 0;
    for (auto _ : st) {
        const auto before = inserts_api::spectrum_tap_reads();
        std::atomic<std::uint64_t> poll_count{0}, ok_count{0};
        const auto start = bench_support::Clock::now();
        std::vector<std::thread> pollers;
        for (int i = 0; i < 10; ++i)
            pollers.emplace_back([&] {
                while (bench_support::Clock::now() - start < span) {
                    if (inserts_api::insert_spectrum(*service, 1, "eq")) ok_count.fetch_add(1);
                    poll_count.fetch_add(1);
                }
            });
        for (auto& p : pollers) p.join();
        elapsed = bench_support::seconds_since(start);
        reads = inserts_api::spectrum_tap_reads() - before;
        polls = poll_count.load();
        answered = ok_count.load();
    }
    st.counters["tap_reads"] = static_cast<double>(reads);
    st.counters["budget_reads"] = std::floor(elapsed / 0.05) + 1;
    st.counters["polls"] = static_cast<double>(polls);
    st.counters["answered"] = static_cast<double>(answered);
}
BENCHMARK(BM_SpectrumPollers)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

control::InsertSpec insert_spec(std::string id, control::InsertKind kind) {
    control::InsertSpec s;
    s.id = std::move(id);
    s.kind = kind;
    return s;
}

// A 32-track project: a one-second WAV clip, three inserts and a lane on
// every track, a VST3 instrument on the last two, a limiter on the master.
control::ProjectRequest big_project() {
    const auto dir = bench_support::scratch_dir("service-bench");
    std::vector<float> tone(48000);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * static_cast<float>(std::sin(i * 0.03));
    control::ProjectRequest p;
    p.sample_rate = 48000;
    p.bpm = 120;
    const std::string synth = (std::filesystem::path(CORVANE_TEST_PLUGINS) / "TestSynth.vst3").string();
    for (std::uint32_t id = 1; id <= 32; ++id) {
        const auto file = dir / ("t" + std::to_string(id) + ".wav");
        if (!std::filesystem::exists(file) && !wav::write_wav_24bit(file, tone, 1, 48000)) std::abort();
        control::TrackRequest t;
        t.id = id;
        t.name = "track " + std::to_string(id);
        t.clips.push_back({file.string(), 0});
        t.inserts.push_back(insert_spec("eq", control::InsertKind::eq));
        t.inserts.push_back(insert_spec("comp", control::InsertKind::compressor));
        t.inserts.push_back(insert_spec("delay", control::InsertKind::delay));
        t.automation.push_back({"volume", std::nullopt, std::nullopt, {{0, 0.5f}, {48000, 1.0f}}});
        if (id > 30) t.instrument = control::InstrumentRequest{"vst3", synth, {}, {}};
        p.tracks.push_back(std::move(t));
    }
    p.master_inserts.push_back(insert_spec("lim", control::InsertKind::limiter));
    return p;
}

std::shared_ptr<service::EngineService> service_with_synth() {
    auto made = service::create_engine_service(service::NullChoice{});
    if (!made) std::abort();
    vst3::ScanCache scan;
    scan.entries.push_back({(std::filesystem::path(CORVANE_TEST_PLUGINS) / "TestSynth.vst3").string(), 0, "", "", "",
                            "ok", ""});
    (*made)->scan_gate()->replace(scan);
    return *made;
}

// The service lock held by installing the prepared project, the renderer
// sends excluded (goal < 5 ms), printed beside the lock wait.
void BM_InstallLockHold(benchmark::State& st) {
    auto service = service_with_synth();
    const auto project = big_project();
    double hold_ms = 0, sends_ms = 0, wait_ms = 0, worst_ms = 0;
    std::uint64_t n = 0;
    for (auto _ : st) {
        st.PauseTiming();
        auto prepared = runtime::assemble_project(project, runtime::service_context(*service));
        if (!prepared) std::abort();
        std::uint64_t id = 0;
        {
            auto state = service::lock_service(*service);
            id = ++state->load_id;
            state->loading = true;
        }
        st.ResumeTiming();
        const auto report = project_load::install_project(*service, id, std::move(prepared), {}, {});
        if (report.outcome != project_load::InstallOutcome::Installed) std::abort();
        const double held = std::chrono::duration<double, std::milli>(report.hold - report.sends).count();
        hold_ms += held;
        worst_ms = std::max(worst_ms, held);
        sends_ms += std::chrono::duration<double, std::milli>(report.sends).count();
        wait_ms += std::chrono::duration<double, std::milli>(report.lock_wait).count();
        ++n;
    }
    st.counters["hold_ms"] = hold_ms / static_cast<double>(n);
    st.counters["hold_worst_ms"] = worst_ms;
    st.counters["goal_ms"] = 5.0;
    st.counters["lock_wait_ms"] = wait_ms / static_cast<double>(n);
    st.counters["sends_ms"] = sends_ms / static_cast<double>(n);
}
BENCHMARK(BM_InstallLockHold)->Iterations(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// Loading the unchanged project again once the loader hosted its spares:
// no file decoded, no module loaded, every VST3 instrument from its spare.
void BM_UnchangedReload(benchmark::State& st) {
    auto service = service_with_synth();
    const auto project = big_project();
    auto load = [&] {
        auto id = project_load::request_project_load(service, project);
        if (!id || !project_load::wait_until_settled(*service, *id)) std::abort();
    };
    load();
    const auto spares = [&] { return instrument_cache::spare_count(*service->instrument_cache()); };
    const auto deadline = bench_support::Clock::now() + std::chrono::seconds(30);
    while (spares() < 2 && bench_support::Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    runtime::PrepareCounters before{}, after{};
    for (auto _ : st) {
        before = runtime::prepare_counters();
        load();
        after = runtime::prepare_counters();
    }
    st.counters["decodes"] = static_cast<double>(after.decodes - before.decodes);
    st.counters["modules_loaded"] = static_cast<double>(after.modules_loaded - before.modules_loaded);
    st.counters["spares_reused"] = static_cast<double>(after.spares_reused - before.spares_reused);
    st.counters["vst3_tracks"] = 2;
}
BENCHMARK(BM_UnchangedReload)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Transport: a play on the null device until the audio thread confirms it,
// beside one block period plus 2 ms; each play starts from a stopped engine.
void BM_PlayUntilConfirmed(benchmark::State& st) {
    ::setenv("CORVANE_NO_JOURNAL", "1", 1);
    auto made = service::create_engine_service(service::NullChoice{});
    if (!made) std::abort();
    auto service = *made;
    const double block_ms = 512.0 * 1000.0 / 48000.0;
    double worst = 0, total = 0;
    std::uint64_t plays = 0;
    control::PlayRequest play;
    play.from = 48000;
    for (auto _ : st) {
        operations::stop_transport(*service);
        const auto t0 = bench_support::Clock::now();
        if (!operations::play(*service, play)) std::abort();
        const double s = bench_support::seconds_since(t0);
        st.SetIterationTime(s);
        worst = std::max(worst, s * 1000.0);
        total += s * 1000.0;
        ++plays;
    }
    st.counters["mean_ms"] = total / static_cast<double>(plays);
    st.counters["worst_ms"] = worst;
    st.counters["goal_ms"] = block_ms + 2.0;
}
BENCHMARK(BM_PlayUntilConfirmed)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

// A live track change (gain) while the null device plays: the lock, the
// state update and the command push. Every 64 changes the audio thread is
// given a block to drain the ring, outside the timing.
void BM_LiveTrackChange(benchmark::State& st) {
    ::setenv("CORVANE_NO_JOURNAL", "1", 1);
    auto made = service::create_engine_service(service::NullChoice{});
    if (!made) std::abort();
    auto service = *made;
    {
        auto state = service::lock_service(*service);
        auto render = std::make_unique<renderer::RenderProject>();
        renderer::RenderTrack t;
        t.id = 1;
        render->tracks.push_back(std::move(t));
        render->instruments.emplace_back();
        if (!renderer::commands::send_project(state->runtime->renderer, std::move(render))) std::abort();
        control::TrackRequest track;
        track.id = 1;
        track.name = "Voix";
        state->project->tracks.push_back(track);
    }
    control::PlayRequest play;
    if (!operations::play(*service, play)) std::abort();
    std::uint64_t n = 0;
    for (auto _ : st) {
        control::TrackUpdate update;
        update.gain_db = static_cast<float>(n % 12) - 6.0f;
        const auto t0 = bench_support::Clock::now();
        if (!operations::update_track(*service, 1, update)) std::abort();
        st.SetIterationTime(bench_support::seconds_since(t0));
        if (++n % 64 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(12));
    }
    st.counters["budget_us"] = 512.0 * 1e6 / 48000.0;  // one block period, for scale
}
BENCHMARK(BM_LiveTrackChange)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
