// Mix edits: a routing edit through the whole runner beside a tracks
// "configure" on the same song (goal: at most 1.1 times), the route check on
// long bus chains (time per track within 2 times across sizes, also on a
// 256 KiB stack), and an automation "set" of 10 000 points beside the JSON
// reader on the same edit text (goal: at most 2 times).

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "adapters/session_store.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/core/edit.hpp"
#include "application/plevik/mix/mix.hpp"
#include "application/plevik/mix/routing.hpp"
#include "application/plevik/core/runner.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "testing/support.hpp"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// 192 audio tracks sending to buses B0..B3, which send to B4..B7.
json::Value routed_song() {
    json::Object doc;
    doc.push_unique("name", "Banc");
    doc.push_unique("bpm", 120.0);
    json::Array tracks;
    // The argument picks the stage: sends_to(0) aims at B0 to B3 and sends_to(4) at B4 to B7.
    auto sends_to = [](int first) {
        json::Array sends;
        for (int s = 0; s < 4; ++s) {
            json::Object send;
            send.push_unique("target", "B" + std::to_string(first + s));
            send.push_unique("level_db", -6.0);
            send.push_unique("pre_fader", false);
            sends.push_back(json::Value(std::move(send)));
        }
        return json::Value(std::move(sends));
    };
    for (int t = 0; t < 192; ++t) {
        json::Object track;
        track.push_unique("name", "Piste " + std::to_string(t));
        track.push_unique("kind", "audio");
        track.push_unique("gain_db", 0.0);
        track.push_unique("sends", sends_to(0));
        tracks.push_back(json::Value(std::move(track)));
    }
    for (int b = 0; b < 8; ++b) {
        json::Object bus;
        bus.push_unique("name", "B" + std::to_string(b));
        bus.push_unique("kind", "bus");
        // The first four buses send on to the last four, which send nowhere. The graph is two
        // stages deep and no route comes back to its start.
        if (b < 4) bus.push_unique("sends", sends_to(4));
        tracks.push_back(json::Value(std::move(bus)));
    }
    doc.push_unique("tracks", json::Value(std::move(tracks)));
    return json::Value(std::move(doc));
}

void BM_RoutingEditBesideConfigure(benchmark::State& state) {
    const testing_support::TempDir temp("corvane-mix-bench");
    const fs::path studio = temp.path() / "studio";
    fs::create_directories(studio);
    if (!session_store::write_session_json(studio, routed_song())) {
        state.SkipWithError("cannot write the session");
        return;
    }
    // An edit counts when the runner answers, reports a change and does not refuse. An edit
    // without a change would not be the work this benchmark compares.
    auto run = [&](const std::string& edit) {
        auto request = plevik::read_edit_request(R"({"studio":")" + studio.string() + R"(","edit":)" + edit + "}");
        if (!request) return false;
        auto answer = plevik::run_edit(std::move(*request));
        return answer && answer->changed && !answer->refused;
    };
    Clock::duration routing{}, configure{};
    int i = 0;
    for (auto _ : state) {
        // The values alternate so that each edit differs from what the last turn left: turn 0 sets
        // B5 and -2, turn 1 sets B4 and -1.
        const std::string bus = i % 2 ? "B4" : "B5";
        const std::string gain = i % 2 ? "-1" : "-2";
        ++i;
        // The two edits share the middle time stamp and run back to back on the same session, so
        // both work on nearly the same file and a slow spell of the machine tends to touch both.
        const auto t0 = Clock::now();
        const bool routed = run(R"({"family":"mix","op":"routing","name":"Piste 7","action":"output","output":")" + bus + "\"}");
        const auto t1 = Clock::now();
        const bool configured = run(R"({"family":"tracks","op":"configure","name":"Piste 7","gain_db":)" + gain + "}");
        const auto t2 = Clock::now();
        if (!routed || !configured) {
            state.SkipWithError("an edit did not change the song");
            break;
        }
        routing += t1 - t0;
        configure += t2 - t1;
    }
    const double n = std::max(1, i);
    state.counters["routing_ms"] = seconds_of(routing) * 1e3 / n;
    state.counters["configure_ms"] = seconds_of(configure) * 1e3 / n;
    state.counters["ratio"] = seconds_of(routing) / std::max(1e-12, seconds_of(configure));
    state.counters["goal_ratio"] = 1.1;
}
BENCHMARK(BM_RoutingEditBesideConfigure)->Unit(benchmark::kMillisecond)->Iterations(40);

// A chain of n buses, each feeding the next.
plevik::EditContext bus_chain(std::size_t n) {
    json::Array tracks;
    tracks.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        json::Object bus;
        bus.push_unique("name", "B" + std::to_string(i));
        bus.push_unique("kind", "bus");
        // For n = 3 the chain is B0 to B1 to B2. The last bus names no output, as the next name
        // would belong to no track.
        if (i + 1 < n) bus.push_unique("output", "B" + std::to_string(i + 1));
        tracks.push_back(json::Value(std::move(bus)));
    }
    json::Object doc;
    doc.push_unique("tracks", json::Value(std::move(tracks)));
    json::Value value(std::move(doc));
    // The map is read from the value before the value moves into the context; the other way round
    // it would read a document that has been moved from.
    auto map = plevik::session_tempo_map(value);
    return plevik::EditContext{std::move(*map), std::move(value), json::Value(), {}};
}

// Carries the context into the thread and the verdict back out. The context is borrowed, and ok
// starts as false, so a check that did not run counts as a failure.
struct StackRun {
    const plevik::EditContext* ctx;
    bool ok = false;
};

// Runs the check on a fresh thread with a 256 KiB stack.
bool check_on_small_stack(const plevik::EditContext& ctx) {
    StackRun run{&ctx};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A check that called itself once per bus would need 60000 nested frames at the largest size,
    // and 262144 bytes leave about 4 bytes for each. Finishing here shows that the check does not
    // nest once per bus.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    auto body = [](void* p) -> void* {
        auto* r = static_cast<StackRun*>(p);
        r->ok = plevik::mix::check_routes(*r->ctx).has_value();
        return nullptr;
    };
    const bool started = pthread_create(&thread, &attr, body, &run) == 0;
    // run lives on this function's stack and the thread writes to it, so the join has to come
    // before run is read or goes out of scope.
    if (started) pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    return started && run.ok;
}

void route_check(benchmark::State& state, bool small_stack) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const plevik::EditContext ctx = bus_chain(n);
    Clock::duration spent{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const bool ok = small_stack ? check_on_small_stack(ctx) : plevik::mix::check_routes(ctx).has_value();
        // For the small stack this span also takes in starting and joining the thread, a cost that
        // weighs more per track over 1000 tracks than over 60000.
        spent += Clock::now() - t0;
        if (!ok) {
            state.SkipWithError("the chain was refused");
            break;
        }
    }
    const double iters = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    // One check of 60000 tracks in 6 ms would read 100 ns here.
    state.counters["ns_per_track"] = seconds_of(spent) * 1e9 / iters / static_cast<double>(n);
}

// The peer: one walk over the same tracks reading the keys the check reads,
// so that what the document's size costs in memory shows beside the check.
void BM_DocumentWalk(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const plevik::EditContext ctx = bus_chain(n);
    Clock::duration spent{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        std::size_t bytes = 0;
        for (const json::Value& t : ctx.document.get("tracks")->as_array()) {
            const json::Value* name = t.get("name");
            const json::Value* output = t.get("output");
            // The walk relies on the shape bus_chain gives: each bus has a name, the last one has
            // no output, and none has sends. Summing the lengths gives the reads a result, so the
            // compiler cannot drop them.
            bytes += name->as_string().size() + (output ? output->as_string().size() : 0) + (t.get("sends") ? 1 : 0);
        }
        benchmark::DoNotOptimize(bytes);
        spent += Clock::now() - t0;
    }
    const double iters = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["ns_per_track"] = seconds_of(spent) * 1e9 / iters / static_cast<double>(n);
}
BENCHMARK(BM_DocumentWalk)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMicrosecond);

void BM_RouteCheck(benchmark::State& state) { route_check(state, false); }
void BM_RouteCheckSmallStack(benchmark::State& state) { route_check(state, true); }
BENCHMARK(BM_RouteCheck)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMicrosecond);
// The check runs on another thread, so this thread's CPU time would miss it; wall time takes it
// in.
BENCHMARK(BM_RouteCheckSmallStack)->Arg(1000)->Arg(10000)->Arg(60000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Time per track at each size, measured here side by side: the largest over
// the smallest, beside the goal of 2.
void BM_RouteCheckSpread(benchmark::State& state) {
    const std::vector<std::size_t> sizes{1000, 10000, 60000};
    std::vector<plevik::EditContext> chains;
    for (std::size_t n : sizes) chains.push_back(bus_chain(n));
    std::vector<double> per_track(sizes.size(), 0.0);
    for (auto _ : state) {
        // Taking the sizes in turn within one iteration spreads a slow drift of the machine over
        // them, so that it does not pass for a difference between sizes.
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            const auto t0 = Clock::now();
            // This makes 60, 6 and 1 repeats, so each size checks 60000 tracks in a turn and the
            // division below can use one number. A new size has to divide 60000 evenly.
            for (std::size_t rep = 0; rep < 60000 / sizes[k]; ++rep)
                benchmark::DoNotOptimize(plevik::mix::check_routes(chains[k]));
            per_track[k] += seconds_of(Clock::now() - t0) / 60000.0;
        }
    }
    const double lo = *std::min_element(per_track.begin(), per_track.end());
    const double hi = *std::max_element(per_track.begin(), per_track.end());
    const double iters = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    for (std::size_t k = 0; k < sizes.size(); ++k)
        state.counters["ns_per_track_" + std::to_string(sizes[k])] = per_track[k] * 1e9 / iters;
    // Both sums cover the same number of turns, so their ratio needs no division by the turns.
    state.counters["spread"] = hi / std::max(1e-300, lo);
    state.counters["goal_spread"] = 2.0;
}
BENCHMARK(BM_RouteCheckSpread)->Unit(benchmark::kMillisecond);

std::string automation_text(std::size_t points) {
    std::string text = R"({"studio":"/nowhere","edit":{"family":"mix","op":"automation","name":"Voix","action":"set",)"
                       R"("target":"volume","points":[)";
    for (std::size_t i = 0; i < points; ++i) {
        if (i) text += ",";
        // Times fall from the first point to the last: with 10000 points the list opens with
        // [100.000000,-0.000000] and ends at time 0.010000, so the set gets its points in reverse
        // order. Values step from 0 down to -19.5 and start over every 40 points.
        text += "[" + std::to_string((points - i) * 0.01) + "," + std::to_string(-0.5 * static_cast<double>(i % 40)) + "]";
    }
    return text + "]}}";
}

void BM_AutomationSetBesideJsonReader(benchmark::State& state) {
    const std::string text = automation_text(10000);
    auto request = plevik::read_edit_request(text);
    if (!request) {
        state.SkipWithError(request.error().message.c_str());
        return;
    }
    // This refers into request, which therefore has to stay alive through the loop.
    const plevik::MixEdit& edit = std::get<plevik::MixEdit>(request->edit.value);
    json::Value doc = *json::parse(R"({"tracks":[{"name":"Voix","kind":"audio","automation":[]}]})");
    auto map = plevik::session_tempo_map(doc);
    // The context is built once and not reset, so each set runs on it as the turn before left it.
    plevik::EditContext ctx{std::move(*map), std::move(doc), json::Value(), {}};
    Clock::duration set{}, reader{};
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto outcome = plevik::mix::apply_mix_edit(edit, ctx);
        const auto t1 = Clock::now();
        // The peer reads the whole request text, though the points make up nearly all of it. The
        // set starts from the edit already read, so its time holds no parsing of this text.
        auto parsed = json::parse(text);
        const auto t2 = Clock::now();
        if (!outcome || !outcome->is_applied() || !parsed) {
            state.SkipWithError("the set or the read failed");
            break;
        }
        benchmark::DoNotOptimize(parsed);
        set += t1 - t0;
        reader += t2 - t1;
    }
    const double n = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    state.counters["set_ms"] = seconds_of(set) * 1e3 / n;
    state.counters["json_reader_ms"] = seconds_of(reader) * 1e3 / n;
    state.counters["ratio"] = seconds_of(set) / std::max(1e-12, seconds_of(reader));
    state.counters["goal_ratio"] = 2.0;
}
BENCHMARK(BM_AutomationSetBesideJsonReader)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
