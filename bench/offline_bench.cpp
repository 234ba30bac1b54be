// Offline renders against real time at 48 kHz: a 16-track song (each a
// stereo clip through EQ and compressor, a limiter on the master) through
// the range render, and the same song as master plus 16 stems in one batch
// beside the master and stems rendered one by one. Every figure is printed
// beside its goal or its peer. Renders lend their private renderer a few
// helper threads for the tracks (track_helpers); the results are those of
// one thread.
//
// With CORVANE_BENCH_RENDERS=<folder> it writes the listening renders there
// instead and exits.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "application/render/offline.hpp"
#include "application/render/render_file.hpp"
#include "application/render/render_job.hpp"
#include "application/render/threads.hpp"
#include "application/render/track_workers.hpp"
#include "json/write.hpp"
#include "bench_support.hpp"
#include "testing/counting_hooks.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kTracks = 16;
constexpr std::size_t kBlock = offline::kBlockFrames;

bool smoke() { return bench_support::env_flag("CORVANE_OFFLINE_BENCH_SMOKE"); }

std::int64_t song_frames() { return static_cast<std::int64_t>(kRate) * (smoke() ? 1 : 60); }

renderer::SharedBuffer stereo_noise(std::size_t frames, std::uint32_t seed) {
    auto b = std::make_shared<renderer::AudioBuffer>();
    b->channels = 2;
    b->samples.resize(2 * frames);
    std::uint32_t x = seed * 2654435761u + 1u;
    for (float& s : b->samples) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.4f;
    }
    return b;
}

renderer::SharedBuffer sine(std::size_t frames, double hz, float amp, std::uint32_t channels = 1) {
    auto b = std::make_shared<renderer::AudioBuffer>();
    b->channels = channels;
    b->samples.resize(channels * frames);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint32_t c = 0; c < channels; ++c)
            b->samples[i * channels + c] =
                amp * static_cast<float>(std::sin(2.0 * M_PI * hz * static_cast<double>(i) / kRate));
    return b;
}

renderer::SharedBuffer constant(std::size_t frames, float v) {
    auto b = std::make_shared<renderer::AudioBuffer>();
    b->channels = 1;
    b->samples.assign(frames, v);
    return b;
}

renderer::RenderTrack track(std::uint32_t id, renderer::SharedBuffer clip, float gain_db = 0, float pan = 0) {
    renderer::RenderTrack t;
    t.id = id;
    t.gain_db = gain_db;
    t.pan = pan;
    if (clip) t.clips.push_back({std::move(clip), 0});
    return t;
}

offline::PreparedRender prepared(std::vector<renderer::RenderTrack> tracks) {
    offline::PreparedRender p;
    p.project = std::make_unique<renderer::RenderProject>();
    p.project->sample_rate = kRate;
    for (auto& t : tracks) {
        p.project->tracks.push_back(std::move(t));
        p.project->instruments.emplace_back();
    }
    return p;
}

template <class E>
inserts::InsertProcessor insert(std::string id, std::expected<E, dsp::Error> made) {
    (void)made->prepare(kRate);
    return inserts::make_insert(std::move(id), std::move(*made), kRate);
}

std::unique_ptr<inserts::ProcessorChain> chain(std::vector<inserts::InsertProcessor> v) {
    auto c = std::make_unique<inserts::ProcessorChain>();
    c->inserts = std::move(v);
    return c;
}

inserts::InsertProcessor default_compressor() {
    auto c = dsp::Compressor::create(2, -18, 4, 10);
    (void)c->prepare(kRate);
    c->set_release_ms(100);
    return inserts::make_insert("compressor", std::move(*c), kRate);
}

std::unique_ptr<inserts::ProcessorChain> master_limiter() {
    std::vector<inserts::InsertProcessor> v;
    v.push_back(insert("limiter", dsp::Limiter::create(2, -1, 100, 0)));
    return chain(std::move(v));
}

// The song, built fresh for every render (a render owns what it renders).
offline::PreparedRender song(std::int64_t frames) {
    static std::vector<renderer::SharedBuffer> clips;
    if (clips.empty() || clips[0]->frames() < frames) {
        clips.clear();
        for (std::size_t i = 0; i < kTracks; ++i)
            clips.push_back(stereo_noise(static_cast<std::size_t>(frames), static_cast<std::uint32_t>(i)));
    }
    std::vector<renderer::RenderTrack> tracks;
    for (std::uint32_t i = 0; i < kTracks; ++i)
        tracks.push_back(track(i + 1, clips[i], -12.0f, -0.8f + 0.1f * static_cast<float>(i)));
    auto p = prepared(std::move(tracks));
    for (std::uint32_t i = 0; i < kTracks; ++i) {
        std::vector<inserts::InsertProcessor> v;
        v.push_back(insert("eq", dsp::Eq::create(2)));
        v.push_back(default_compressor());
        p.chains.emplace_back(i + 1, chain(std::move(v)));
    }
    p.chains.emplace_back(0, master_limiter());
    return p;
}

using bench_support::seconds_since;

// Heap calls of this thread per rendered block once the render is set up:
// the difference between two renders of different lengths.
double allocs_per_block() {
    auto count = [](std::int64_t frames) {
        auto p = song(frames);
        counting_hooks::Scope scope;
        auto out = offline::render_range(std::move(p), 0, frames, click::ClickMode::Off, kBlock, 0.0f);
        benchmark::DoNotOptimize(out);
        return scope.counts().allocations;
    };
    const std::int64_t blocks = 200;
    const auto a = count(blocks * kBlock), b = count(2 * blocks * kBlock);
    return (static_cast<double>(b) - static_cast<double>(a)) / blocks;
}

void BM_OfflineSong(benchmark::State& state) {
    const std::int64_t frames = song_frames();
    double wall = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto p = song(frames);
        state.ResumeTiming();
        const auto t0 = Clock::now();
        auto out = offline::render_range(std::move(p), 0, frames, click::ClickMode::Off, kBlock, 0.0f);
        wall += seconds_since(t0);
        if (!out) state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);
    }
    const double audio = static_cast<double>(frames) / kRate * static_cast<double>(state.iterations());
    state.counters["x_realtime"] = audio / wall;
    state.counters["goal_x_realtime"] = 100.0;
    state.counters["allocs_per_block"] = allocs_per_block();
    state.counters["goal_allocs_per_block"] = 0.0;
    // Threads that help the calling one with the tracks of each block.
    state.counters["track_helpers"] = offline::TrackWorkers::default_helpers();
}
BENCHMARK(BM_OfflineSong)->Iterations(1)->Unit(benchmark::kSecond);

std::vector<offline::RenderOutput> master_and_stems() {
    std::vector<offline::RenderOutput> v{{}};
    for (std::uint32_t i = 1; i <= kTracks; ++i) v.push_back({i, false});
    return v;
}

void BM_OfflineBatch(benchmark::State& state) {
    const std::int64_t frames = song_frames();
    const auto outputs = master_and_stems();
    double batch_wall = 0, separate_wall = 0;
    for (auto _ : state) {
        auto p = song(frames);
        auto t0 = Clock::now();
        auto out = offline::render_batch(std::move(p), 0, frames, kBlock, outputs, 0.0f, threads::pump_messages);
        batch_wall += seconds_since(t0);
        if (!out) state.SkipWithError(out.error().c_str());
        benchmark::DoNotOptimize(out);

        t0 = Clock::now();
        auto master = offline::render_range(song(frames), 0, frames, click::ClickMode::Off, kBlock, 0.0f);
        benchmark::DoNotOptimize(master);
        for (std::uint32_t i = 1; i <= kTracks; ++i) {
            offline::ProgressContext ctx{0, frames, Clock::now(), nullptr};
            auto stem = offline_track::render_track(song(frames), 0, frames, i, false, kBlock, ctx);
            benchmark::DoNotOptimize(stem);
        }
        separate_wall += seconds_since(t0);
    }
    const double audio = static_cast<double>(frames) / kRate * static_cast<double>(state.iterations());
    state.counters["x_realtime"] = audio / batch_wall;
    state.counters["separate_x_realtime"] = audio / separate_wall;
}
BENCHMARK(BM_OfflineBatch)->Iterations(1)->Unit(benchmark::kSecond);

// ---- listening renders ----

int write_renders(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    auto write = [&](const char* name, const std::expected<std::vector<float>, std::string>& samples) {
        if (!samples) {
            std::fprintf(stderr, "%s: %s\n", name, samples.error().c_str());
            return false;
        }
        if (auto w = offline::write_render_file(folder / name, *samples, kRate); !w) {
            std::fprintf(stderr, "%s: %s\n", name, w.error().c_str());
            return false;
        }
        std::printf("wrote %s\n", (folder / name).c_str());
        return true;
    };
    const auto off = click::ClickMode::Off;
    bool ok = write("range1000.wav", offline::render_range(prepared({track(1, constant(2000, 0.25f))}), 0, 1000, off,
                                                           kBlock, 0.0f));
    ok = write("song.wav", offline::render_range(song(kRate * 10), 0, kRate * 10, off, kBlock, 0.0f)) && ok;
    {
        std::vector<renderer::RenderTrack> tracks;
        for (std::uint32_t i = 1; i <= 128; ++i) tracks.push_back(track(i, constant(kRate, 0.002f)));
        auto p = prepared(std::move(tracks));
        for (std::uint32_t i = 1; i <= 128; ++i) {
            std::vector<inserts::InsertProcessor> v;
            v.push_back(default_compressor());
            p.chains.emplace_back(i, chain(std::move(v)));
            automation::AutomationLane lane;
            lane.target = automation::LaneTarget::volume;
            lane.points = {{0, -6.0206f}};
            p.lanes.emplace_back(i, std::make_unique<automation::LaneList>(automation::LaneList{lane}));
        }
        ok = write("big_setup.wav", offline::render_range(std::move(p), 0, kRate, off, kBlock, 0.0f)) && ok;
    }
    {
        // Master and two stems under a limiter.
        auto p = prepared({track(1, sine(kRate, 220.0, 0.5f)), track(2, sine(kRate, 330.0, 0.5f), -3.0f, 0.5f)});
        p.chains.emplace_back(0, master_limiter());
        const std::vector<offline::RenderOutput> outs{{}, {1, false}, {2, false}};
        auto lists = offline::render_batch(std::move(p), 0, kRate, kBlock, outs, 0.0f, threads::pump_messages);
        if (!lists) {
            std::fprintf(stderr, "batch: %s\n", lists.error().c_str());
            return 1;
        }
        ok = write("batch_master.wav", (*lists)[0]) && write("batch_stem1.wav", (*lists)[1]) &&
             write("batch_stem2.wav", (*lists)[2]) && ok;
    }
    {
        // An impulse into a bus whose convolver is dry: both at frame 1000.
        std::vector<float> v(kRate, 0.0f);
        v[1000] = 0.25f;
        auto b = std::make_shared<renderer::AudioBuffer>();
        b->samples = std::move(v);
        auto p = prepared({track(1, b), track(2, nullptr)});
        std::vector<inserts::InsertProcessor> ins;
        ins.push_back(insert("convolver", dsp::Convolver::create(2, 0.0f, 0.0f, 1.0f)));
        p.chains.emplace_back(2, chain(std::move(ins)));
        const std::uint32_t ids[] = {1, 2};
        const routing::TrackRoutingSpec specs[] = {{1, false, 2u, {}}, {2, true, std::nullopt, {}}};
        p.routing = std::make_unique<routing::RoutingPlan>(*routing::build_routing_plan(ids, specs));
        const std::vector<offline::RenderOutput> outs{{}, {1, false}};
        auto lists = offline::render_batch(std::move(p), 0, kRate, kBlock, outs, 0.0f, threads::pump_messages);
        if (!lists) {
            std::fprintf(stderr, "bus batch: %s\n", lists.error().c_str());
            return 1;
        }
        ok = write("bus_master.wav", (*lists)[0]) && write("bus_stem.wav", (*lists)[1]) && ok;
    }
    {
        render_job::RenderJobs jobs;
        render_job::JobProject project;
        project.tracks = {{1, 0.0f, 0.0f, false, false, std::nullopt, {}},
                          {2, 0.0f, -1.0f, false, false, std::nullopt, {}}};
        project.prepare = [](const render_job::JobProject& copy, const std::atomic<bool>& cancel)
            -> std::expected<offline::PreparedRender, std::string> {
            std::vector<renderer::RenderTrack> tracks;
            for (const auto& t : copy.tracks) {
                // Track 1's preparation waits for the job's cancel.
                if (t.id == 1)
                    while (!cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                auto r = track(t.id, constant(kRate, 0.25f), t.gain_db, t.pan);
                r.mute = t.mute;
                r.solo = t.solo;
                tracks.push_back(std::move(r));
            }
            return prepared(std::move(tracks));
        };
        const render_job::JobRequest requests[] = {
            {0, kRate, folder / "job.wav", 2, true},
            {0, kRate, folder / "missing" / "job.wav", 2, true},
            {0, kRate, folder / "cancelled.wav", 1, false},
            {0, kRate, folder / "job99.wav", 99, false},
        };
        std::vector<render_job::RenderJobStatus> finals;
        for (const auto& request : requests) {
            auto s = render_job::spawn_job(jobs, request, project);
            if (!s) return 1;
            if (request.track == 1) {
                for (;;) {  // cancel once it prepares
                    if (render_job::job_status(jobs, s->id)->message == "Préparation du projet") break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                (void)render_job::cancel_job(jobs, s->id);
            }
            for (;;) {
                auto now = render_job::job_status(jobs, s->id);
                if (now->state != "queued") {
                    finals.push_back(*now);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        std::string text = json::to_pretty(json::to_value(finals));
        text += '\n';
        std::FILE* f = std::fopen((folder / "jobs.json").c_str(), "wb");
        if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) return 1;
        std::printf("wrote %s\n", (folder / "jobs.json").c_str());
        if (std::filesystem::exists(folder / "job.wav")) std::printf("wrote %s\n", (folder / "job.wav").c_str());
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    return bench_support::renders_or_benchmarks(argc, argv, [](const char* folder) { return write_renders(folder); });
}
