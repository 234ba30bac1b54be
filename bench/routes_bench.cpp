// Exact-path matching of the control routes: operator new calls and ns per
// match of routes::find_exact_get/find_exact_post over every exact path,
// beside a std::unordered_map lookup (transparent hash, no key copies) of
// the same paths in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "new_counter.hpp"
#include "entrypoints/control/routes/dispatcher.hpp"

namespace {

struct Target {
    bool get;
    std::string_view path;
};

const std::vector<Target>& targets() {
    static const std::vector<Target> all = [] {
        std::vector<Target> t;
        for (std::string_view p : {"/status", "/sessions", "/transport", "/record/preview", "/transport/state",
                                   "/sessions/summary", "/transport/voice_state", "/project/held",
                                   "/transport/finished", "/metrics", "/devices", "/plugins", "/mix/meters",
                                   "/hardware/inputs", "/hardware/buffer", "/hardware/devices",
                                   "/transport/preview_by_name"})
            t.push_back({true, p});
        for (std::string_view p :
             {"/line/analyse", "/line/isolate", "/line/preview", "/line/notes", "/transport/play", "/transport/stop",
              "/transport/arm", "/transport/listen", "/transport/locate", "/transport/punch", "/transport/pass",
              "/transport/passage", "/click", "/tempo/bars", "/record/start", "/record/stop", "/input/meter",
              "/calibrate", "/latency", "/midi_capture/start", "/midi_capture/stop", "/voice/start", "/voice/stop",
              "/session/takes", "/session/midi_takes", "/project", "/project/sync", "/project/reorder",
              "/session/edit", "/peaks", "/device", "/metrics", "/plugins/rescan", "/tracks/mute_overrides/clear",
              "/master/gain", "/audition/play", "/audition/stop", "/audition/pause", "/audition/resume",
              "/mix/meters/reset", "/sessions", "/session/edit_by_song", "/session/line_apply", "/hardware/click",
              "/hardware/device", "/hardware/listen", "/hardware/input-device", "/record/stop_batch",
              "/record/song_batch", "/record/passage_batch", "/render_track", "/transport/prepare_by_song",
              "/transport/arm_by_song", "/transport/pass_by_song", "/transport/batch_by_song",
              "/transport/voice_by_song", "/transport/export_by_song", "/transport/track_live_by_song",
              "/audition/play_by_song", "/audition/resume_by_song"})
            t.push_back({false, p});
        return t;
    }();
    return all;
}

double ns_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
}

struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using PeerMap = std::unordered_map<std::string, routes::Route, Hash, std::equal_to<>>;

void BM_RoutesExactMatch(benchmark::State& state) {
    const auto& all = targets();
    for (const auto& t : all)
        if ((t.get ? routes::find_exact_get(t.path) : routes::find_exact_post(t.path)) == nullptr)
            state.SkipWithError("a path of the table is not found");
    const auto before = bench_support::news();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto& t : all) {
            routes::Route r = t.get ? routes::find_exact_get(t.path) : routes::find_exact_post(t.path);
            benchmark::DoNotOptimize(r);
        }
    }
    const auto news = bench_support::news() - before;
    const double matches = static_cast<double>(state.iterations()) * static_cast<double>(all.size());
    state.counters["allocs_per_match"] = static_cast<double>(news) / matches;
    state.counters["ns_per_match"] = ns_since(t0) / matches;
}
BENCHMARK(BM_RoutesExactMatch);

void BM_UnorderedMapPeer(benchmark::State& state) {
    const auto& all = targets();
    PeerMap gets, posts;
    for (const auto& t : all) (t.get ? gets : posts).emplace(std::string(t.path), routes::Route{});
    const auto before = bench_support::news();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto& t : all) {
            auto& map = t.get ? gets : posts;
            auto it = map.find(t.path);
            benchmark::DoNotOptimize(it);
        }
    }
    const auto news = bench_support::news() - before;
    const double matches = static_cast<double>(state.iterations()) * static_cast<double>(all.size());
    state.counters["allocs_per_match"] = static_cast<double>(news) / matches;
    state.counters["ns_per_match"] = ns_since(t0) / matches;
}
BENCHMARK(BM_UnorderedMapPeer);

// Paths that are in no table (wrong case, final slash, prefixes): the miss path.
void BM_RoutesExactMiss(benchmark::State& state) {
    const std::vector<std::string_view> misses{"/Status", "/status/", "/session/Song", "/track/3/inserts",
                                               "/transport/plays", "/nowhere"};
    const auto before = bench_support::news();
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        for (auto p : misses) {
            benchmark::DoNotOptimize(routes::find_exact_get(p));
            benchmark::DoNotOptimize(routes::find_exact_post(p));
        }
    const double matches = static_cast<double>(state.iterations()) * static_cast<double>(misses.size()) * 2;
    state.counters["allocs_per_match"] = static_cast<double>(bench_support::news() - before) / matches;
    state.counters["ns_per_match"] = ns_since(t0) / matches;
}
BENCHMARK(BM_RoutesExactMiss);

}  // namespace

BENCHMARK_MAIN();
