// Reading and writing a session-like document with our JSON core, beside
// nlohmann-json on the same text in the same run.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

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

const std::string& text_of(std::int64_t bytes) {
    static const std::string one = session_text(1 << 20);
    static const std::string eight = session_text(8 << 20);
    return bytes <= (1 << 20) ? one : eight;
}

void BM_OursParse(benchmark::State& state) {
    const std::string& text = text_of(state.range(0));
    for (auto _ : state) {
        auto v = json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_NlohmannParse(benchmark::State& state) {
    const std::string& text = text_of(state.range(0));
    for (auto _ : state) {
        auto v = nlohmann::ordered_json::parse(text);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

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

BENCHMARK(BM_OursParse)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannParse)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursWriteCompact)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDump)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OursWritePretty)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NlohmannDumpPretty)->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenBrackets8MiB)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
