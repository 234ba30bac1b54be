// A track's clips rendered into segments: 500 clips of 5 s stereo at 48 kHz
// over 20 takes, beside a plain memcpy of the same segment bytes. The take
// source counts its loads and its decodes (the first load of each take; all
// clips of a take share that copy); the heap counter shows what the render
// holds beyond the segments.
// CORVANE_CLIP_BENCH_SMOKE=1 renders 50 clips for a quick check.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "bench_support.hpp"
#include "new_counter.hpp"
#include "domain/clip_render.hpp"

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint16_t kChannels = 2;
constexpr std::size_t kTakes = 20;
constexpr double kClipSeconds = 5;
constexpr double kTakeSeconds = 30;

std::size_t clip_count() {
    const char* v = std::getenv("CORVANE_CLIP_BENCH_SMOKE");
    return v && *v == '1' ? 50 : 500;
}

// The decoded takes of the process, as a decoded-WAV cache holds them.
const std::vector<std::shared_ptr<const std::vector<float>>>& decoded_takes() {
    static const auto takes = [] {
        std::vector<std::shared_ptr<const std::vector<float>>> out;
        const auto frames = static_cast<std::size_t>(kTakeSeconds * kRate);
        for (std::size_t t = 0; t < kTakes; ++t) {
            auto s = std::make_shared<std::vector<float>>(frames * kChannels);
            for (std::size_t i = 0; i < s->size(); ++i) (*s)[i] = 0.25f * std::sin(0.001f * (i + t));
            out.push_back(std::move(s));
        }
        return out;
    }();
    return takes;
}

// One render's take source: keeps each loaded take per index.
class CountingTakes : public clip_render::TakeSource {
public:
    std::expected<clip_render::TakeAudio, std::string> load_take(std::uint64_t take) override {
        ++loads;
        if (take >= kTakes) return std::unexpected(std::string("no take"));
        auto it = kept_.find(take);
        if (it == kept_.end()) {
            ++decodes;
            it = kept_.emplace(take, clip_render::TakeAudio{decoded_takes()[take], kChannels}).first;
        }
        return it->second;
    }
    std::optional<double> measure_loudness(std::uint64_t, std::uint64_t, std::span<const float>,
                                           std::uint16_t) override {
        return std::nullopt;
    }
    int loads = 0;
    int decodes = 0;

private:
    std::map<std::uint64_t, clip_render::TakeAudio> kept_;
};

std::vector<clip_stack::Clip> make_clips(std::size_t count) {
    std::vector<clip_stack::Clip> clips;
    for (std::size_t i = 0; i < count; ++i) {
        auto c = clip_stack::Clip::make(i % kTakes, i * 6.0, static_cast<double>((i / kTakes) % 5) * 5.0,
                                        kClipSeconds);
        c.name = "clip " + std::to_string(i);
        clips.push_back(std::move(c));
    }
    return clips;
}

std::size_t segment_bytes(std::size_t count) {
    return count * static_cast<std::size_t>(kClipSeconds * kRate) * kChannels * sizeof(float);
}

using bench_support::seconds_since;

void BM_RenderClips(benchmark::State& state) {
    const std::size_t count = clip_count();
    const auto clips = make_clips(count);
    decoded_takes();
    const std::size_t bytes = segment_bytes(count);
    double render_s = 0, memcpy_s = 0, held = 0;
    int loads = 0, decodes = 0, runs = 0;
    for (auto _ : state) {
        CountingTakes source;
        const std::int64_t live = bench_support::live_bytes();
        bench_support::reset_peak();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = clip_render::render_clips(clips, kRate, 0.01, 0.01, source);
        render_s += seconds_since(t0);
        held = static_cast<double>(bench_support::peak_bytes() - live);
        if (!r || r->size() != count) {
            state.SkipWithError("the render failed");
            break;
        }
        benchmark::DoNotOptimize(r->back().samples.data());
        loads = source.loads;
        decodes = source.decodes;
        r = {};

        // The peer: the same bytes copied out of the same takes into new blocks.
        state.PauseTiming();
        const std::size_t samples = static_cast<std::size_t>(kClipSeconds * kRate) * kChannels;
        std::vector<std::unique_ptr<float[]>> copies(count);
        const auto t1 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < count; ++i) {
            copies[i] = std::make_unique_for_overwrite<float[]>(samples);
            std::memcpy(copies[i].get(), decoded_takes()[clips[i].take]->data() +
                                             static_cast<std::size_t>(clips[i].start_s * kRate) * kChannels,
                        samples * sizeof(float));
        }
        memcpy_s += seconds_since(t1);
        benchmark::DoNotOptimize(copies.back().get());
        copies.clear();
        state.ResumeTiming();
        ++runs;
    }
    if (runs == 0) return;
    state.counters["clips"] = static_cast<double>(count);
    state.counters["loads"] = loads;  // goal: clips + clips without a duration (none here)
    state.counters["decodes"] = decodes;  // goal: 20
    state.counters["segment_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["held_over_segments"] = held / static_cast<double>(bytes);  // goal: <= 1.05
    state.counters["render_ms"] = render_s / runs * 1e3;
    state.counters["memcpy_ms"] = memcpy_s / runs * 1e3;
    state.counters["render_over_memcpy"] = render_s / memcpy_s;  // goal: <= 3
}

}  // namespace

BENCHMARK(BM_RenderClips)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
