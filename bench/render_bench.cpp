// The real-time renderer against its budget at 48 kHz on one rendering
// thread: the full load (127 tracks through EQ, compressor and delay, each
// sending to a convolver bus), the same paced by the null clock while a
// service thread sends commands, and the mix alone. Every figure is printed
// beside its goal.
//
// With CORVANE_BENCH_RENDERS=<folder> it writes the listening renders there
// instead and exits.

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "adapters/wav.hpp"
#include "adapters/wav_io.hpp"
#include "application/instruments/instrument_loading.hpp"
#include "domain/renderer/insert_build.hpp"
#include "application/service/block_clock.hpp"
#include "application/service/null_backend.hpp"
#include "application/service/retired_dropper.hpp"
#include "bench_support.hpp"
#include "testing/counting_hooks.hpp"

namespace {

namespace rc = renderer::commands;
namespace cmd = renderer::command;
using Clock = std::chrono::steady_clock;

// This one rate feeds the projects, the chains, the block budgets and the WAV files, so changing
// it moves all of them together. The bus id is kTracks + 1: a loop with t < kBus visits the 127
// source tracks, and one with t <= kBus takes in the bus as well.
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kTracks = 127;
constexpr std::uint32_t kBus = 128;

// CPU time charged to the calling thread, in nanoseconds. Only the difference of two readings
// taken on the same thread means anything; time spent preempted or asleep does not count.
double thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Shortens the long runs: one second in place of 30 for the paced load, and 2000 blocks in place
// of 100000 for the plug-in run.
bool smoke() { return bench_support::env_flag("CORVANE_RENDER_BENCH_SMOKE"); }

// A xorshift generator with a fixed seed, so every run mixes identical samples. The seed must not
// be zero, because xorshift maps zero to zero and the buffer would then hold one constant value.
renderer::SharedBuffer noise(std::size_t frames) {
    auto b = std::make_shared<renderer::AudioBuffer>();
    b->channels = 2;
    b->samples.resize(2 * frames);
    std::uint32_t x = 2463534242u;
    for (float& s : b->samples) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The top 24 bits fit a float exactly. Dividing by 2^24 gives [0, 1), and the shift and
        // scale turn that into [-0.25, 0.25); x >> 8 = 12582912, for example, gives (0.75 - 0.5) *
        // 0.5 = 0.125.
        s = (static_cast<float>(x >> 8) / 16777216.0f - 0.5f) * 0.5f;
    }
    return b;
}

// 127 noise tracks and the bus, each track reading the shared noise from its own offset.
std::unique_ptr<renderer::RenderProject> load_project() {
    // One 12 second buffer of 576000 stereo frames, held through a shared pointer by all the clips
    // instead of being copied per track.
    const auto buf = noise(kRate * 12);
    auto p = std::make_unique<renderer::RenderProject>();
    p->sample_rate = kRate;
    for (std::uint32_t t = 1; t <= kBus; ++t) {
        renderer::RenderTrack track;
        track.id = t;
        track.gain_db = -24;
        // The cast comes before the minus because t is unsigned and would wrap if negated
        // directly. Track 1 gets -2311 and track 127 gets -293497. The bus gets no clip, so it has
        // nothing of its own to play.
        if (t < kBus) track.clips.push_back({buf, -static_cast<std::int64_t>(t) * 2311});
        p->tracks.push_back(std::move(track));
        // Keeps instruments parallel to tracks, with track id t at index t - 1 in both;
        // write_renders keeps the same pairing with a resize.
        p->instruments.emplace_back();
    }
    return p;
}

inserts::InsertSpec insert_spec(std::string id, inserts::InsertKind kind, std::vector<inserts::InsertParamValue> params,
                                std::optional<std::string> path = std::nullopt) {
    inserts::InsertSpec s;
    s.id = std::move(id);
    s.kind = kind;
    s.params = std::move(params);
    s.path = std::move(path);
    return s;
}

// Returns only the chain. The handles in built->second, which carry each insert's error and
// failure state, are dropped here, so a caller that wants to report on them has to call the
// builder itself, as gain_chain does. A failed build ends the whole process.
std::unique_ptr<inserts::ProcessorChain> chain_of(std::uint32_t track, const std::vector<inserts::InsertSpec>& specs,
                                                  const inserts::InsertLoaders& loaders = {}) {
    auto built = renderer::build_track_insert_chain(track, specs, kRate, loaders);
    if (!built) {
        std::fprintf(stderr, "%s\n", built.error().c_str());
        std::exit(1);
    }
    return std::move(built->first);
}

// EQ (five bands), compressor and delay, built from their specs; the values
// are applied every block.
std::unique_ptr<inserts::ProcessorChain> track_chain() {
    using K = inserts::InsertKind;
    // Parameters are addressed by name, so the loop composes keys such as band_3_freq, which is
    // set to 4000. Raising the band count means extending both arrays and the loop bound too.
    std::vector<inserts::InsertParamValue> eq{{"band_count", 5}};
    const double freqs[5] = {80, 250, 1000, 4000, 12000};
    const double kinds[5] = {2, 4, 4, 4, 3};
    for (int b = 0; b < 5; ++b) {
        const std::string n = "band_" + std::to_string(b) + "_";
        eq.push_back({n + "type", kinds[b]});
        eq.push_back({n + "enabled", 1});
        eq.push_back({n + "freq", freqs[b]});
        // Bands 0, 2 and 4 are raised by 2 and bands 1 and 3 cut by 3, so no band is left at zero
        // gain.
        eq.push_back({n + "gain", b % 2 ? -3.0 : 2.0});
        eq.push_back({n + "q", 0.9});
    }
    return chain_of(1, {insert_spec("eq", K::eq, eq),
                        insert_spec("comp", K::compressor, {{"threshold", -24}, {"ratio", 4}, {"attack", 10}}),
                        insert_spec("delay", K::delay, {{"time_ms", 250}, {"feedback", 0.3}, {"mix", 0.2}})});
}

std::unique_ptr<inserts::ProcessorChain> bus_chain() {
    return chain_of(kBus, {insert_spec("room", inserts::InsertKind::convolver, {{"mix", 0.3}}, "builtin:room")});
}

// The id list runs from 1 to 128, while the specs start with the bus; each spec carries its own
// track id. Every source track gets exactly one send, to the bus at -6, and that is the level
// BM_FullLoadPaced later moves between -6 and -8.
std::unique_ptr<routing::RoutingPlan> bus_plan() {
    std::vector<std::uint32_t> ids;
    std::vector<routing::TrackRoutingSpec> specs;
    for (std::uint32_t t = 1; t <= kBus; ++t) ids.push_back(t);
    specs.push_back({kBus, true, {}, {}});
    for (std::uint32_t t = 1; t < kBus; ++t) specs.push_back({t, false, {}, {{kBus, -6.0f, false}}});
    return std::make_unique<routing::RoutingPlan>(*routing::build_routing_plan(ids, specs));
}

// The two ends of one renderer: commands go in through the handle, and blocks are rendered from r.
// Members are destroyed in reverse order, so r goes before the handle. BM_FullLoadPaced moves r
// out and keeps using the handle.
struct Live {
    renderer::RendererHandle handle;
    std::unique_ptr<renderer::Renderer> r;
};

// Hands back a renderer that has already been sent its routing, chains, loop and play command, and
// has rendered at least one block since. The loop covers 8 seconds, 384000 frames, so playback can
// go on for as long as a benchmark needs.
Live make_live(bool inserts_and_bus) {
    auto made = renderer::create_renderer(load_project(), service::steady_block_clock());
    Live l{std::move(made->first), std::move(made->second)};
    // Sending and rendering happen on the same thread here, so nothing takes up the commands
    // unless this renders a block itself. The 64 frames of output are thrown away, and the drain
    // then collects what the renderer has handed back.
    auto settle = [&] {
        std::vector<float> buf(2 * 64);
        renderer::mix::render_block(*l.r, buf.data(), buf.size());
        rc::drain_returned(l.handle);
    };
    if (inserts_and_bus) {
        (void)rc::send_routing(l.handle, bus_plan());
        for (std::uint32_t t = 1; t < kBus; ++t) {
            (void)rc::send_insert_chain(l.handle, t, track_chain());
            // With t running to 127 this fires once, at 64. The remaining 63 chains, the bus
            // chain, the loop and the play command are left to the final settle.
            if (t % 64 == 0) settle();
        }
        (void)rc::send_insert_chain(l.handle, kBus, bus_chain());
    }
    (void)rc::push_command_blocking(l.handle, cmd::loop_region(true, 0, kRate * 8));
    (void)rc::push_command_blocking(l.handle, cmd::play());
    // Runs after the last command, so setup work triggered by the commands does not land in the
    // caller's first timed block.
    settle();
    return l;
}

// Renders without pausing between blocks and reports times as a share of the block's playing time.
// At 512 frames the budget is 512 / 48000 s, about 10.67 ms, so a mean of 3.2 ms shows as 30
// percent.
void run_back_to_back(benchmark::State& state, bool inserts_and_bus, double goal_pct) {
    constexpr std::size_t kBlock = 512;
    Live l = make_live(inserts_and_bus);
    std::vector<float> out(2 * kBlock);
    const double budget_ns = kBlock * 1e9 / kRate;
    // The blocks of the first second after the chains were built apart from
    // the later ones, which the mean and the steady worst are taken over.
    const long first_second = kRate / kBlock + 1;
    // 48000 / 512 is 93 in whole numbers, plus one makes 94 blocks. They run before the benchmark
    // loop, so the library's own timing leaves them out as well.
    double first_worst = 0;
    for (long i = 0; i < first_second; ++i) {
        const auto t0 = Clock::now();
        renderer::mix::render_block(*l.r, out.data(), out.size());
        first_worst = std::max(first_worst, std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
    }
    double sum = 0, worst = 0, cpu = 0;
    for (auto _ : state) {
        // The CPU clock is read outside the wall clock pair, so the wall figure does not include
        // the cost of reading the CPU clock. The CPU figure does include the two wall clock reads.
        const double c0 = thread_cpu_ns();
        const auto t0 = Clock::now();
        renderer::mix::render_block(*l.r, out.data(), out.size());
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        cpu += thread_cpu_ns() - c0;
        // Makes the output count as used, so the compiler cannot discard the work that produced
        // it.
        benchmark::DoNotOptimize(out.data());
        sum += ns;
        worst = std::max(worst, ns);
    }
    state.counters["budget_pct"] = 100.0 * sum / static_cast<double>(state.iterations()) / budget_ns;
    state.counters["first_second_worst_pct"] = 100.0 * first_worst / budget_ns;
    state.counters["steady_worst_pct"] = 100.0 * worst / budget_ns;
    // The same on the thread's own CPU clock: what the block costs when the
    // machine is shared and the thread gets preempted.
    state.counters["cpu_budget_pct"] = 100.0 * cpu / static_cast<double>(state.iterations()) / budget_ns;
    // Printed for comparison only; nothing here fails when the measured share is above it.
    state.counters["goal_budget_pct"] = goal_pct;
    rc::drain_returned(l.handle);
}

// 60 percent of the budget is 6.4 ms for a 512-frame block.
void BM_FullLoad(benchmark::State& state) { run_back_to_back(state, true, 60.0); }
BENCHMARK(BM_FullLoad)->Unit(benchmark::kMicrosecond);

// Neither routing nor inserts are sent here. Track 128 is still in the project but has no clip, so
// the work is the mixing of the 127 noise tracks.
void BM_MixOnly(benchmark::State& state) { run_back_to_back(state, false, 10.0); }
BENCHMARK(BM_MixOnly)->Unit(benchmark::kMicrosecond);

// 128-frame blocks in real time on the null clock while the service side
// sends gain, pan and send levels every 10 ms and swaps a chain every second.
void BM_FullLoadPaced(benchmark::State& state) {
    const auto seconds = std::chrono::seconds(smoke() ? 1 : 30);
    for (auto _ : state) {
        auto dropper = service::spawn_retired_dropper();
        Live l = make_live(true);
        // Given to the handle only after make_live, so the setup itself runs without it. Both ends
        // are closed in order at the end of the run.
        l.handle.dropper = dropper.sender();
        counting_hooks::Counts counts;
        null_backend::ClockHooks hooks;
        hooks.on_start = [] {
            // The counts are cleared before counting is switched on, so the figures start from
            // zero at the clock's start.
            counting_hooks::g_counts = {};
            counting_hooks::g_on = true;
        };
        hooks.on_stop = [&] {
            counting_hooks::g_on = false;
            // Copied into a local that outlives the clock. It holds nothing useful until
            // clock.stop() has run this hook, so the counters are filled in after the stop.
            counts = counting_hooks::g_counts;
        };
        auto metrics = l.handle.metrics;
        // make_live has already rendered blocks on this renderer, so only the growth from here on
        // is reported.
        const auto overruns_before = metrics->overruns.load();
        // The renderer now belongs to the clock. From here on this thread may send commands and
        // read metrics but must not render, and l.r is empty.
        auto clock = null_backend::start_clock(std::move(l.r), {128, 0, 2, kRate}, std::move(hooks));
        const auto start = Clock::now();
        auto next_swap = start + std::chrono::seconds(1);
        std::uint32_t round = 0;
        // Each block's time from the metrics ring, read every round: the
        // worst of the first second after every chain was built apart from
        // the worst of the others (one chain is replaced each second).
        constexpr std::uint64_t kSecondOfBlocks = kRate / 128;
        // Blocks counted before this point, such as those from make_live, are left out. With
        // first_block at 2, blocks 2 to 376 make up the first second (48000 / 128 = 375) and block
        // 377 is the first steady one.
        const std::uint64_t first_block = metrics->block_count.load();
        std::uint64_t read = first_block;
        double first_worst_us = 0, steady_worst_us = 0, first_over = 0, steady_over = 0;
        const double budget_us = 128 * 1e6 / kRate;
        // Takes in the blocks finished since the last call. The read position is an absolute block
        // number and is reduced modulo the window only when indexing, so it keeps growing across
        // wraps of the ring.
        auto read_blocks = [&] {
            const std::uint64_t count = metrics->block_count.load();
            // If the reader has fallen more than a window behind, the oldest entries have been
            // overwritten. With a window of 1000, say, a count of 5000 and a read position of
            // 3900, reading resumes at 4000 and the 100 lost blocks are not measured.
            if (count - read > renderer::kMetricsWindow) read = count - renderer::kMetricsWindow;
            for (; read < count; ++read) {
                const double us = metrics->block_us[read % renderer::kMetricsWindow].load();
                const bool fresh = read - first_block < kSecondOfBlocks;
                (fresh ? first_worst_us : steady_worst_us) = std::max(fresh ? first_worst_us : steady_worst_us, us);
                // The budget for 128 frames is about 2667 µs. This tally is made from the block
                // times alone and is separate from the renderer's own overrun counter, which is
                // reported beside it.
                if (us > budget_us) (fresh ? first_over : steady_over) += 1;
            }
        };
        while (Clock::now() - start < seconds) {
            read_blocks();
            // Each round touches one track, cycling through 1 to 127 and never the bus. Gain steps
            // through -24 to -27, pan through -0.4 to 0.4 and the send through -6 to -8, so
            // successive visits to a track bring changing values.
            const std::uint32_t t = round % kTracks + 1;
            (void)rc::push_command_blocking(l.handle, cmd::track_gain(t, -24.0f - static_cast<float>(round % 4)));
            (void)rc::push_command_blocking(l.handle, cmd::track_pan(t, static_cast<float>(round % 5) * 0.2f - 0.4f));
            (void)rc::push_command_blocking(l.handle, cmd::send_level(0, t, -6.0f - static_cast<float>(round % 3)));
            // The replacement chain is built on this thread, so its allocations and parameter
            // setup stay off the rendering thread. It goes to whichever track this round has
            // reached.
            if (Clock::now() >= next_swap) {
                (void)rc::send_insert_chain(l.handle, t, track_chain());
                // Advances from the planned time, not from now, so a late round does not push back
                // the swaps after it.
                next_swap += std::chrono::seconds(1);
            }
            // Has to run regularly while chains are being swapped, because this is where the
            // sending side takes back what the renderer has finished with.
            rc::drain_returned(l.handle);
            ++round;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Picks up the blocks rendered during the last sleep, before the clock is stopped.
        read_blocks();
        clock.stop();
        // A second drain once rendering has ended catches anything handed back after the loop's
        // last one. Then the handle gives up its sender, and only after that is the dropper
        // joined.
        rc::drain_returned(l.handle);
        l.handle.dropper.reset();
        dropper.join();
        state.counters["overruns"] = static_cast<double>(metrics->overruns.load() - overruns_before);
        state.counters["allocs"] = static_cast<double>(counts.allocations);
        state.counters["frees"] = static_cast<double>(counts.frees);
        state.counters["locks"] = static_cast<double>(counts.locks);
        state.counters["waits"] = static_cast<double>(counts.waits);
        state.counters["goal_each"] = 0;
        // The renderer's whole count, with first_block not subtracted.
        state.counters["blocks"] = static_cast<double>(metrics->block_count.load());
        state.counters["first_second_overruns"] = first_over;
        state.counters["steady_overruns"] = steady_over;
        state.counters["first_second_worst_pct"] = 100.0 * first_worst_us / budget_us;
        state.counters["steady_worst_pct"] = 100.0 * steady_worst_us / budget_us;
        state.counters["goal_worst_pct"] = 80;
    }
}
// The body runs for a fixed time of its own and mostly sleeps. Left to choose, the library could
// repeat it many times, and since the counters are assigned and not summed, only the last pass
// would show.
BENCHMARK(BM_FullLoadPaced)->Iterations(1)->Unit(benchmark::kSecond);

const std::filesystem::path kGain = std::filesystem::path(CORVANE_TEST_PLUGINS) / "TestGain.vst3";

// A gate whose scan result lists a single plug-in, the test gain at kGain, as ok. The same bundle
// under any other path has no entry, which the vst3_unscanned.wav render relies on.
std::shared_ptr<vst3::ScanGate> gain_gate() {
    vst3::ScanCache scan;
    scan.entries.push_back({kGain.string(), 0, "Test Gain", "Corvane Tests", "Fx", "ok", ""});
    auto g = std::make_shared<vst3::ScanGate>();
    g->replace(scan);
    return g;
}

// The first loader is left null, so these loaders serve only chains whose external inserts are
// VST3 plug-ins.
inserts::InsertLoaders gain_loaders() { return {nullptr, vst3::insert_loader(gain_gate())}; }

void print_lines(const std::vector<std::string>& lines) {
    for (const auto& l : lines) std::fprintf(stderr, "%s\n", l.c_str());
}

// 10^5 blocks of 128 frames through a chain holding the test gain plug-in,
// which throws on one process call: the rendering thread's allocations,
// frees, locks and waits, the throw's own aside.
void BM_Vst3Contained(benchmark::State& state) {
    // The throw is set for the middle block, 1000 in a smoke run and 50000 in a full one, so the
    // counts cover the chain both before and after the failure.
    const long blocks = smoke() ? 2000 : 100000;
    const std::string throw_at = std::to_string(blocks / 2);
    ::setenv("CORVANE_TEST_GAIN_THROW_AT", throw_at.c_str(), 1);
    for (auto _ : state) {
        auto built = inserts::builtin::build_insert_chain(
            std::vector{insert_spec("g", inserts::InsertKind::vst3, {{"Gain", 0.5}}, kGain.string()),
                        insert_spec("l", inserts::InsertKind::limiter, {})},
            kRate, 8192, gain_loaders());
        // Not refilled between calls: the same buffer is passed to the chain for every block, so
        // 0.25 is the input level of the first call only.
        std::vector<float> block(2 * 128, 0.25f);
        counting_hooks::Counts before_throw{}, throw_counts{};
        counting_hooks::g_counts = {};
        counting_hooks::g_on = true;
        for (long b = 1; b <= blocks; ++b) {
            const bool failing = b == blocks / 2;
            // The counters are saved just before the failing call and put back just after it. If
            // they stood at 0 and the throw cost 3 allocations, throw_allocs shows 3 while allocs
            // carries on from 0.
            if (failing) before_throw = counting_hooks::g_counts;
            inserts::process_chain(built.chain, block);
            if (failing) {
                throw_counts = counting_hooks::g_counts;
                counting_hooks::g_counts = before_throw;
            }
        }
        counting_hooks::g_on = false;
        const auto counts = counting_hooks::g_counts;
        benchmark::DoNotOptimize(block.data());
        // Done after counting is off, so the strings made for the report do not show up as
        // allocations of the processing loop.
        print_lines(inserts::report_failures(built.handles));
        state.counters["allocs"] = static_cast<double>(counts.allocations);
        state.counters["frees"] = static_cast<double>(counts.frees);
        state.counters["locks"] = static_cast<double>(counts.locks);
        state.counters["waits"] = static_cast<double>(counts.waits);
        state.counters["throw_allocs"] = static_cast<double>(throw_counts.allocations - before_throw.allocations);
        state.counters["goal_each"] = 0;
        // Index 0 is the gain plug-in, the first spec in the chain; the limiter is at index 1. A 0
        // here means the throw was not recorded as a failure.
        state.counters["failed"] = built.handles.descriptions[0].failed ? 1 : 0;
    }
    ::unsetenv("CORVANE_TEST_GAIN_THROW_AT");
}
BENCHMARK(BM_Vst3Contained)->Iterations(1)->Unit(benchmark::kMillisecond);

// Listening renders.

renderer::SharedClip mono(float value, std::size_t frames) {
    auto b = std::make_shared<renderer::AudioBuffer>();
    b->samples.assign(frames, value);
    return {b, 0};
}

renderer::RenderTrack track(std::uint32_t id, float value, float pan = 0, bool mute = false, bool solo = false,
                            float gain_db = 0) {
    renderer::RenderTrack t;
    t.id = id;
    t.pan = pan;
    t.mute = mute;
    t.solo = solo;
    t.gain_db = gain_db;
    // A value of zero means no clip at all, which is how buses and instrument tracks are made. The
    // 200000 frames outlast every render, the longest being 120000, so the constant never ends
    // inside a file.
    if (value != 0) t.clips.push_back(mono(value, 200000));
    return t;
}

// One file to render. The hooks run at different stages: before edits the project ahead of the
// renderer's creation, setup sends commands ahead of play, and at runs ahead of each block. The
// jobs fill these fields by position, so a new field belongs at the end.
struct Listening {
    std::string name;
    std::vector<renderer::RenderTrack> tracks;
    std::size_t frames = 48000;
    std::function<void(renderer::RenderProject&)> before = {};   // project edits
    std::function<void(renderer::RendererHandle&)> setup = {};  // commands
    bool play = true;
    std::function<void(renderer::RendererHandle&, std::size_t)> at = {};  // before the block at a frame
    std::size_t block = 512;
};

renderer::SharedClip mono_clip(std::vector<float> samples) {
    auto b = std::make_shared<renderer::AudioBuffer>();
    b->samples = std::move(samples);
    return {b, 0};
}

// The phase is computed from the index, so no error builds up over the length. 997 shares no
// factor with 48000, so one second holds 997 whole cycles without repeating a sample position. The
// peak comes close to 1.0, above the limiter ceilings used below.
std::vector<float> sine_997(std::size_t frames) {
    std::vector<float> v(frames);
    for (std::size_t i = 0; i < frames; ++i) v[i] = static_cast<float>(std::sin(2 * M_PI * 997.0 * i / kRate));
    return v;
}

void log_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A kit folder "K" under folder: note 36 -> 4800 frames of 0.5, or a link to
// such a file outside the kit.
std::filesystem::path write_kit(const std::filesystem::path& folder, bool outside) {
    const auto kit = folder / (outside ? "KOutside" : "K");
    std::filesystem::create_directories(kit);
    // For the outside case the audio lies next to the kit folder and kick.wav inside the kit is
    // only a link to it; kit.json is the same in both cases.
    const auto sample = outside ? folder / "outside.wav" : kit / "kick.wav";
    auto w = wav::WavFileWriter::create(sample, {1, kRate, 32, wav::SampleFormat::Float});
    (void)w->write_floats(std::vector<float>(4800, 0.5f));
    (void)w->finish();
    std::error_code ec;
    // The error code absorbs the failure when the link is already there from an earlier run into
    // the same folder, and the old link then serves.
    if (outside) std::filesystem::create_symlink(sample, kit / "kick.wav", ec);
    std::FILE* f = std::fopen((kit / "kit.json").c_str(), "w");
    std::fputs(R"({"notes":{"36":"kick.wav"}})", f);
    std::fclose(f);
    return kit;
}

instrument::LoadRequest load_request(std::string kind, std::string path) {
    instrument::LoadRequest request;
    request.kind = std::move(kind);
    request.path = std::move(path);
    return request;
}

// Collects all jobs first, then renders them in order. It returns 0 when every file is written and
// 1 at the first failure, leaving the files already written in place.
int write_renders(const std::filesystem::path& folder) {
    using CM = click::ClickMode;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::vector<Listening> renders;
    renders.push_back({"click.wav", {}, 100000, {}, [](auto& h) { (void)rc::push_command_blocking(h, cmd::click(CM::On)); }});
    renders.push_back({"countin.wav", {}, 120000, {},
                       [](auto& h) { (void)rc::push_command_blocking(h, cmd::click(CM::CountIn, 96000)); }});
    // The loop is half a second long, so the 100000 frames pass its end four times, at 24000,
    // 48000, 72000 and 96000.
    renders.push_back({"loop.wav", {}, 100000, {}, [](auto& h) {
                           (void)rc::push_command_blocking(h, cmd::click(CM::On));
                           (void)rc::push_command_blocking(h, cmd::loop_region(true, 0, 24000));
                       }});
    renders.push_back({"pan.wav", {track(1, 0.5f, -1), track(2, 0.25f)}});
    // Track 1 is muted and soloed at once, so the file shows which of the two wins, and whether
    // track 2 is silenced by the solo.
    renders.push_back({"solo.wav", {track(1, 0.5f, 0, true, true), track(2, 0.25f)}});
    renders.push_back({"lanes.wav", {track(1, 0.5f)}, 48000, {}, [](auto& h) {
                           auto lanes = std::make_unique<automation::LaneList>();
                           lanes->push_back(*automation::compile_lane({"mute", {}, {}, {{0, 0.0f}, {1000, 1.0f}}}));
                           (void)rc::send_automation(h, 1, std::move(lanes));
                       }});
    // Track 1 is muted and track 2 is turned down by 200 dB, so neither adds anything audible
    // directly. What can be heard has come through their sends to track 3, which has no clip of
    // its own.
    renders.push_back({"routed.wav", {track(1, 0.5f, 0, true), track(2, 0.25f, 0, false, false, -200), track(3, 0)},
                       48000, {}, [](auto& h) {
                           auto plan = routing::build_routing_plan(
                               std::vector<std::uint32_t>{1, 2, 3},
                               std::vector<routing::TrackRoutingSpec>{{3, true, {}, {}},
                                                                      {1, false, {}, {{3, 0.0f, true}}},
                                                                      {2, false, {}, {{3, 0.0f, true}}}});
                           (void)rc::send_routing(h, std::make_unique<routing::RoutingPlan>(std::move(*plan)));
                       }});
    // The transport is never started and there are no tracks, so the 100 audition frames are the
    // only source in the 1024-frame file.
    renders.push_back({"audition.wav", {}, 1024, {}, [](auto& h) {
                           auto b = std::make_shared<renderer::AudioBuffer>();
                           b->samples.assign(100, 0.25f);
                           (void)rc::send_audition(h, b, false);
                       },
                       false});
    // The two tracks add up to 1.5, beyond full scale, so the file shows how the sum is limited.
    renders.push_back({"clamp.wav", {track(1, 0.75f), track(2, 0.75f)}});
    // Instruments are part of the project, so they are placed before the renderer is created.
    // Index 0 exists because instruments is resized to the number of tracks before this hook runs.
    renders.push_back({"synth.wav", {track(1, 0)}, 48000, [](renderer::RenderProject& p) {
                           p.instruments[0].slot = synth::make_synth(kRate);
                           p.instruments[0].clips->push_back({{{0, 4800, 36, 127, 9}}, {}});
                       }});
    using K = inserts::InsertKind;
    // A single impulse at frame 1000 takes two ways out: through track 2, which holds a convolver
    // with its mix at 0, and through a send to track 3. If one way were later than the other, the
    // file would show two impulses instead of one summed peak.
    renders.push_back({"latency.wav", {[] {
                                           std::vector<float> v(4800, 0.0f);
                                           v[1000] = 0.25f;
                                           renderer::RenderTrack t;
                                           t.id = 1;
                                           t.clips.push_back(mono_clip(std::move(v)));
                                           return t;
                                       }(),
                                       track(2, 0), track(3, 0)},
                       4800, {}, [](auto& h) {
                           auto plan = routing::build_routing_plan(
                               std::vector<std::uint32_t>{1, 2, 3},
                               std::vector<routing::TrackRoutingSpec>{{1, false, 2, {{3, 0.0f, false}}},
                                                                      {2, true, {}, {}},
                                                                      {3, true, {}, {}}});
                           (void)rc::send_routing(h, std::make_unique<routing::RoutingPlan>(std::move(*plan)));
                           (void)rc::send_insert_chain(h, 2, chain_of(2, {insert_spec("conv", K::convolver, {{"mix", 0}})}));
                       }});
    auto limiter_track = [] {
        renderer::RenderTrack t;
        t.id = 1;
        t.clips.push_back(mono_clip(sine_997(48000)));
        return t;
    };
    auto limiter_chain = [](auto& h) {
        (void)rc::send_insert_chain(h, 1, chain_of(1, {insert_spec("lim", K::limiter, {{"ceiling_db", -1}})}));
    };
    renders.push_back({"limiter.wav", {limiter_track()}, 48000, {}, limiter_chain});
    // The block is 480 so that 24000 falls on a block start (50 * 480). With the default 512 no
    // block begins there and the comparison would never be true.
    renders.push_back({"param.wav", {limiter_track()}, 48000, {}, limiter_chain, true, [](auto& h, std::size_t at) {
                           if (at == 24000) (void)rc::push_command_blocking(h, *cmd::insert_param(1, "lim", "ceiling_db", -6));
                       }, 480});
    // The spec names a different built-in from the one bus_chain uses. The render goes ahead only
    // because the builder still returns a chain; an error from it would end the process in
    // chain_of.
    renders.push_back({"unavailable.wav", {track(1, 0.25f)}, 48000, {}, [](auto& h) {
                           (void)rc::send_insert_chain(
                               h, 1, chain_of(1, {insert_spec("conv", K::convolver, {}, "builtin:cave")}));
                       }});
    // Keeps the handles alive after the setup hook that made them has returned, so failures during
    // the render can still be reported. The render loop empties it after each job.
    static std::vector<std::shared_ptr<inserts::ChainHandles>> handles;
    // Returns a setup hook for the plug-in at the given path. The path is captured by value
    // because the hook runs later, in the render loop. An unavailable insert is logged and the
    // chain is sent all the same.
    auto gain_chain = [](std::string path) {
        return [path](auto& h) {
            auto built = renderer::build_track_insert_chain(
                1, std::vector{insert_spec("g", K::vst3, {{"Gain", 0.5}}, path)}, kRate, gain_loaders());
            handles.push_back(std::make_shared<inserts::ChainHandles>(std::move(built->second)));
            for (const auto& d : handles.back()->descriptions)
                if (d.error) log_line("[engine] insert " + d.id + " unavailable: " + *d.error);
            (void)rc::send_insert_chain(h, 1, std::move(built->first));
        };
    };
    renders.push_back({"vst3_gain.wav", {track(1, 0.25f)}, 48000, {}, gain_chain(kGain.string())});
    renders.push_back({"vst3_crash.wav", {track(1, 0.25f)}, 48000, {}, [&](auto& h) {
                           ::setenv("CORVANE_TEST_GAIN_THROW_AT", "3", 1);
                           // The variable is set only around the build, so chains built by the
                           // later jobs do not inherit the throw.
                           gain_chain(kGain.string())(h);
                           ::unsetenv("CORVANE_TEST_GAIN_THROW_AT");
                       }});
    const auto unscanned = folder / "unscanned" / "TestGain.vst3";
    // Clears the copy from an earlier run, because the recursive copy below reports an error when
    // a file already exists.
    std::filesystem::remove_all(unscanned, ec);
    std::filesystem::create_directories(unscanned.parent_path(), ec);
    std::filesystem::copy(kGain, unscanned, std::filesystem::copy_options::recursive, ec);
    renders.push_back({"vst3_unscanned.wav", {track(1, 0.25f)}, 48000, {}, gain_chain(unscanned.string())});
    // The kit is written to disk now but loaded only when its job runs, so the path is captured by
    // value.
    auto kit_render = [&](std::string name, bool outside) {
        const auto kit = write_kit(folder / "kits", outside);
        renders.push_back({name, {track(1, 0)}, 48000, [kit](renderer::RenderProject& p) {
                               p.instruments[0].slot =
                                   instrument::load_instrument(load_request("sampler", kit.string()), nullptr, log_line);
                               // Note 36 at frame 0 has a sample in kit.json; note 38 at frame
                               // 24000 has none, so the second half shows what an unmapped note
                               // does.
                               p.instruments[0].clips->push_back({{{0, 4800, 36, 127, 0}, {24000, 4800, 38, 127, 0}}, {}});
                           }});
    };
    kit_render("kit.wav", false);
    kit_render("kit_outside.wav", true);
    // The path leads nowhere and the gate is empty, so the slot holds whatever load_instrument
    // supplies when the plug-in cannot be loaded.
    renders.push_back({"fallback.wav", {track(1, 0)}, 48000, [](renderer::RenderProject& p) {
                           p.instruments[0].slot = instrument::load_instrument(
                               load_request("vst3", "/nowhere/Missing.vst3"), std::make_shared<vst3::ScanGate>(), log_line);
                           p.instruments[0].clips->push_back({{{0, 4800, 36, 127, 9}}, {}});
                       }});
    for (auto& job : renders) {
        auto p = std::make_unique<renderer::RenderProject>();
        p->sample_rate = kRate;
        // The tracks are copied, but their clips hold shared pointers, so the audio itself is not
        // duplicated.
        p->tracks = job.tracks;
        p->instruments.resize(p->tracks.size());
        if (job.before) job.before(*p);
        auto made = renderer::create_renderer(std::move(p), service::steady_block_clock());
        if (!made) {
            std::fprintf(stderr, "%s: %s\n", job.name.c_str(), made.error().message().c_str());
            return 1;
        }
        auto& h = made->first;
        // The setup commands go in ahead of play and before any block is rendered, so routing and
        // chains are sent before the transport starts.
        if (job.setup) job.setup(h);
        if (job.play) (void)rc::push_command_blocking(h, cmd::play());
        std::vector<float> out(2 * job.frames), buf(2 * job.block);
        for (std::size_t done = 0; done < job.frames; done += job.block) {
            // The last block may be short: 100000 frames are 195 blocks of 512 and one of 160.
            // Counts are in frames, so the buffers use twice as many samples.
            const std::size_t n = std::min<std::size_t>(job.block, job.frames - done);
            // Runs before the block that starts at this frame is rendered, so a command sent here
            // can already act on it.
            if (job.at) job.at(h, done);
            renderer::mix::render_block(*made->second, buf.data(), 2 * n);
            std::copy(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(2 * n),
                      out.begin() + static_cast<std::ptrdiff_t>(2 * done));
            rc::drain_returned(h);
        }
        if (auto w = wav::write_wav_24bit(folder / job.name, out, 2, kRate); !w) {
            std::fprintf(stderr, "%s: %s\n", job.name.c_str(), w.error().c_str());
            return 1;
        }
        // Failures are read once the whole file is rendered, then the handles are cleared so the
        // next job does not report them again.
        for (auto& hs : handles) print_lines(inserts::report_failures(*hs));
        handles.clear();
        std::printf("wrote %s\n", (folder / job.name).c_str());
    }
    return 0;
}

}  // namespace

// The 0 or 1 from write_renders goes to the helper, whose result becomes the exit status.
int main(int argc, char** argv) {
    return bench_support::renders_or_benchmarks(argc, argv, [](const char* folder) { return write_renders(folder); });
}
