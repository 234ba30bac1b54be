// Cost of the tempo conversions on a busy map, and proof that they allocate
// nothing: every operator new in the process is counted, and the count taken
// across the timed loop is reported as the "allocs" counter (expected 0).

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "domain/tempo.hpp"

#include "new_counter.hpp"

using bench_support::g_news;

namespace {

constexpr int kTempoEvents = 2000;
constexpr int kSignatureEvents = 500;
constexpr std::size_t kInputs = 4096;  // a power of two

// Tempo changes every half bar, alternately ramped; a signature change every
// two bars cycling through 3..7 beats.
const tempo::TempoMap& busy_map() {
    static const tempo::TempoMap map = [] {
        tempo::TempoMapSpec spec;
        for (int i = 0; i < kTempoEvents; ++i)
            spec.tempos.push_back({1.0 + 0.5 * i, 60.0 + (i * 37) % 140, i % 2 == 0});
        for (int i = 0; i < kSignatureEvents; ++i) spec.signatures.push_back({1 + 2 * i, 3 + i % 5, 4});
        return *tempo::build_tempo_map(spec);
    }();
    return map;
}

// Inputs spread over the whole map and a little beyond both ends.
std::vector<double> spread(double lo, double hi) {
    std::vector<double> v(kInputs);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& d : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        d = lo + (hi - lo) * static_cast<double>(x >> 11) / static_cast<double>(1ull << 53);
    }
    return v;
}

template <class F>
void run(benchmark::State& state, const std::vector<double>& inputs, F f) {
    const tempo::TempoMap& map = busy_map();
    std::size_t i = 0;
    const std::uint64_t before = g_news.load(std::memory_order_relaxed);
    for (auto _ : state) {
        benchmark::DoNotOptimize(f(map, inputs[i++ & (kInputs - 1)]));
    }
    const std::uint64_t after = g_news.load(std::memory_order_relaxed);
    state.counters["allocs"] = static_cast<double>(after - before);
    state.counters["tempo_events"] = kTempoEvents;
    state.SetItemsProcessed(state.iterations());
}

void BM_BarToSeconds(benchmark::State& state) {
    const double last_bar = 1.0 + 0.5 * kTempoEvents;
    static const std::vector<double> bars = spread(-10.0, last_bar + 10.0);
    run(state, bars, [](const tempo::TempoMap& m, double bar) { return tempo::bar_to_seconds(m, bar); });
}

void BM_SecondsToBar(benchmark::State& state) {
    const double last_s = tempo::bar_to_seconds(busy_map(), 1.0 + 0.5 * kTempoEvents);
    static const std::vector<double> seconds = spread(-10.0, last_s + 10.0);
    run(state, seconds, [](const tempo::TempoMap& m, double s) { return tempo::seconds_to_bar(m, s); });
}

BENCHMARK(BM_BarToSeconds);
BENCHMARK(BM_SecondsToBar);

}  // namespace

BENCHMARK_MAIN();
