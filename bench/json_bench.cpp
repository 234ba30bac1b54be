// Reading and writing a session-like document with our JSON core, beside
// nlohmann-json and RapidJSON on the same text in the same run. Reading shows
// its time and its peak heap as a multiple of the text (heap_x, goal 8);
// BM_ParseAlternated gives the ratio to RapidJSON's parse (goal 1.5) from
// the two read in turn, BM_ParseAlternatedFullPrecision the same beside its
// correctly rounded number reading.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "new_counter.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

#if CORVANE_HAVE_RAPIDJSON
#include <rapidjson/document.h>
#endif

namespace {

// Tracks with clips, takes and inserts: numbers of every kind, strings with escapes.
std::string session_text(std::size_t target_bytes) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    json::Object doc;
    doc.push_unique("version", 2);
    doc.push_unique("name", "Ballade \"nocturne\"");
    doc.push_unique("bpm", 96.5);
    doc.push_unique("sr", 48000);
    json::Array tracks;
    std::string text;
    for (int t = 0;; ++t) {
        json::Object track;
        track.push_unique("name", "Piste " + std::to_string(t));
        track.push_unique("gain_db", -unit(rng) * 12);
        track.push_unique("pan", unit(rng) * 2 - 1);
        track.push_unique("mute", t % 3 == 0);
        json::Array clips;
        for (int c = 0; c < 40; ++c) {
            json::Object clip;
            clip.push_unique("take", c % 5);
            clip.push_unique("position_s", unit(rng) * 300);
            clip.push_unique("start_s", unit(rng));
            clip.push_unique("duration_s", unit(rng) * 8);
            clip.push_unique("gain_db", -unit(rng) * 3);
            clip.push_unique("offset", -c);
            clip.push_unique("name", "prise\t" + std::to_string(c) + " \\ é");
            clips.push_back(json::Value(std::move(clip)));
        }
        json::Array inserts;
        for (int i = 0; i < 3; ++i) {
            json::Object ins;
            ins.push_unique("id", "eq-" + std::to_string(i));
            ins.push_unique("kind", "eq");
            json::Array params;
            for (int p = 0; p < 8; ++p) {
                json::Object param;
                param.push_unique("param", "band" + std::to_string(p) + "_freq");
                param.push_unique("value", 20.0 * (p + 1) * unit(rng));
                params.push_back(json::Value(std::move(param)));
            }
            ins.push_unique("params", json::Value(std::move(params)));
            inserts.push_back(json::Value(std::move(ins)));
        }
        track.push_unique("clips", json::Value(std::move(clips)));
        track.push_unique("inserts", json::Value(std::move(inserts)));
        tracks.push_back(json::Value(std::move(track)));
        if (t % 8 == 7) {
            json::Object probe = doc;
            probe.push_unique("tracks", json::Value(tracks));
            text = json::to_pretty(json::Value(std::move(probe)));
            if (text.size() >= target_bytes) return text;
        }
    }
}

// The session of about 1 MiB or 10 MiB, as written (pretty, range 1 = 0) or
// compact (range 1 = 1).
const std::string& text_of(std::int64_t bytes, std::int64_t compact = 0) {
    static const std::string one = session_text(1 << 20);
    static const std::string ten = session_text(10 << 20);
    static const std::string one_compact = json::to_compact(*json::parse(one));
    static const std::string ten_compact = json::to_compact(*json::parse(ten));
    if (compact != 0) return bytes <= (1 << 20) ? one_compact : ten_compact;
    return bytes <= (1 << 20) ? one : ten;
}

// Time and peak heap of one way of reading the text into a tree: the timed
// loop does not count bytes, one more read after it does.
template <class Parse>
void parse_bench(benchmark::State& state, Parse parse) {
    const std::string& text = text_of(state.range(0), state.range(1));
    // RapidJSON allocates uncounted: the timed loop counts nothing for anyone
    // (each tree is freed before counting comes back).
    bench_support::g_track_bytes = false;
    bench_support::g_counting = false;
    for (auto _ : state) parse(text);
    bench_support::g_counting = true;
    bench_support::g_track_bytes = true;
    const std::int64_t base = bench_support::live_bytes();
    bench_support::reset_peak();
    parse(text);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["heap_x"] =
        static_cast<double>(bench_support::peak_bytes() - base) / static_cast<double>(text.size());
}

void BM_OursParse(benchmark::State& state) {
    parse_bench(state, [](const std::string& text) {
        auto v = json::parse(text);
        if (!v) std::abort();
        benchmark::DoNotOptimize(v);
    });
}

void BM_NlohmannParse(benchmark::State& state) {
    parse_bench(state, [](const std::string& text) {
        auto v = nlohmann::ordered_json::parse(text);
        benchmark::DoNotOptimize(v);
    });
}

#if CORVANE_HAVE_RAPIDJSON
// RapidJSON allocates with malloc; this allocator goes through operator new so
// that its heap is counted like the others'.
struct CountedAllocator {
    static const bool kNeedFree = true;
    void* Malloc(std::size_t size) { return size ? ::operator new(size) : nullptr; }
    void* Realloc(void* old, std::size_t old_size, std::size_t new_size) {
        if (new_size == 0) {
            ::operator delete(old);
            return nullptr;
        }
        void* p = ::operator new(new_size);
        if (old) std::memcpy(p, old, std::min(old_size, new_size));
        ::operator delete(old);
        return p;
    }
    static void Free(void* p) { ::operator delete(p); }
};
using CountedDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, rapidjson::MemoryPoolAllocator<CountedAllocator>, CountedAllocator>;

// Its DOM parse with its default (malloc) allocators, as it ships.
void BM_RapidJsonParse(benchmark::State& state) {
    const std::string& text = text_of(state.range(0), state.range(1));
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(text.data(), text.size());
        if (d.HasParseError()) std::abort();
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    const std::int64_t base = bench_support::live_bytes();
    bench_support::reset_peak();
    {
        CountedDocument d;
        d.Parse(text.data(), text.size());
        benchmark::DoNotOptimize(d);
    }
    state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["heap_x"] =
        static_cast<double>(bench_support::peak_bytes() - base) / static_cast<double>(text.size());
}

// Ours and RapidJSON's DOM on the same document, alternated within each
// round (ABAB, then BABA in the next), so that the machine's drift falls on
// both alike. Each round gives one ratio ours / peer of the two medians; the
// counters are the median, lowest and highest round ratio beside the goal.
// The peer parses with its default (fast, not correctly rounded) number
// reading, or with its full-precision flag, which rounds as ours does.
void parse_alternated(benchmark::State& state, bool full_precision) {
    const std::string& text = text_of(state.range(0), state.range(1));
    const bool smoke = bench_support::env_flag("CORVANE_JSON_BENCH_SMOKE");
    const int rounds = smoke ? 2 : 15;
    const int per_round = smoke ? 1 : 3;
    bench_support::g_track_bytes = false;
    // Each time takes in freeing the tree, as the separate benchmarks do.
    const auto ours = [&text] {
        const auto t0 = bench_support::Clock::now();
        {
            auto v = json::parse(text);
            if (!v) std::abort();
            benchmark::DoNotOptimize(v);
        }
        return bench_support::seconds_since(t0);
    };
    const auto peer = [&text, full_precision] {
        const auto t0 = bench_support::Clock::now();
        {
            rapidjson::Document d;
            if (full_precision) d.Parse<rapidjson::kParseFullPrecisionFlag>(text.data(), text.size());
            else d.Parse(text.data(), text.size());
            if (d.HasParseError()) std::abort();
            benchmark::DoNotOptimize(d);
        }
        return bench_support::seconds_since(t0);
    };
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        const std::size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    };
    std::vector<double> ratios, ours_all, peer_all;
    // The peer allocates with malloc, uncounted: ours is not counted either
    // (each of its trees is freed before counting comes back).
    bench_support::g_counting = false;
    for (auto _ : state) {
        ours();  // one of each first: the texts and the heap are warm for both
        peer();
        for (int r = 0; r < rounds; ++r) {
            std::vector<double> a, b;
            for (int k = 0; k < per_round; ++k) {
                if (r % 2 == 0) {
                    a.push_back(ours());
                    b.push_back(peer());
                } else {
                    b.push_back(peer());
                    a.push_back(ours());
                }
            }
            ours_all.insert(ours_all.end(), a.begin(), a.end());
            peer_all.insert(peer_all.end(), b.begin(), b.end());
            ratios.push_back(median(a) / median(b));
        }
    }
    bench_support::g_counting = true;
    bench_support::g_track_bytes = true;
    state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
    state.counters["ours_ms"] = median(ours_all) * 1e3;
    state.counters["peer_ms"] = median(peer_all) * 1e3;
    state.counters["ratio_med"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    state.counters["goal"] = 1.5;
    state.counters["peer_full_precision"] = full_precision ? 1 : 0;
}

void BM_ParseAlternated(benchmark::State& state) { parse_alternated(state, false); }
void BM_ParseAlternatedFullPrecision(benchmark::State& state) { parse_alternated(state, true); }
#endif

void BM_OursWriteCompact(benchmark::State& state) {
    const std::string& text = text_of(state.range(0));
    const json::Value v = *json::parse(text);
    for (auto _ : state) {
        std::string out = json::to_compact(v);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannDump(benchmark::State& state) {
    const std::string& text = text_of(state.range(0));
    const auto v = nlohmann::ordered_json::parse(text);
    for (auto _ : state) {
        std::string out = v.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_OursWritePretty(benchmark::State& state) {
    const std::string& text = text_of(state.range(0));
    const json::Value v = *json::parse(text);
    for (auto _ : state) {
        std::string out = json::to_pretty(v);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannDumpPretty(benchmark::State& state) {
    const std::string& text = text_of(state.range(0));
    const auto v = nlohmann::ordered_json::parse(text);
    for (auto _ : state) {
        std::string out = v.dump(2);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// 8 MiB of "[": refused at the nesting limit, long before the end.
void BM_OpenBrackets8MiB(benchmark::State& state) {
    const std::string text(8 << 20, '[');
    for (auto _ : state) {
        auto v = json::parse(text);
        if (v || v.error().message.rfind("recursion limit exceeded", 0) != 0) state.SkipWithError("not refused");
        benchmark::DoNotOptimize(v);
    }
}

}  // namespace

// Each document in turn: ours, then the peers.
void parse_args(benchmark::internal::Benchmark* b) {
    for (std::int64_t bytes : {1 << 20, 10 << 20})
        for (std::int64_t compact : {0, 1}) b->Args({bytes, compact});
}
BENCHMARK(BM_OursParse)->Apply(parse_args)->Unit(benchmark::kMillisecond);
#if CORVANE_HAVE_RAPIDJSON
BENCHMARK(BM_RapidJsonParse)->Apply(parse_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAlternated)->Apply(parse_args)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAlternatedFullPrecision)->Apply(parse_args)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_NlohmannParse)->Apply(parse_args)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursWriteCompact)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursWritePretty)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpPretty)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenBrackets8MiB)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
