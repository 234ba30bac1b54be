#pragma once
// The renderer's shared timing counters: one writer (the audio thread, and
// the services for the stage switch and xruns), lock-free readers.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

namespace renderer {

inline constexpr std::size_t kMetricsWindow = 512;
inline constexpr std::size_t kStages = 4;  // sources, pitch, inserts, master

struct RenderMetrics {
    std::atomic<std::uint64_t> last_block_ns{0};
    std::atomic<std::uint64_t> block_count{0};
    std::array<std::atomic<std::uint32_t>, kMetricsWindow> block_us{};
    std::atomic<std::uint64_t> overruns{0};
    std::atomic<std::uint64_t> xruns{0};
    std::atomic<std::uint64_t> overruns_at_window{0};
    std::atomic<std::uint64_t> xruns_at_window{0};
    std::atomic<bool> stage_timing{false};
    std::array<std::atomic<std::uint64_t>, kStages> stage_sums{};
    std::atomic<std::uint64_t> stage_count{0};
};

std::shared_ptr<RenderMetrics> new_metrics();

// The monotonic clock the renderer times its blocks with; injectable so that
// tests can make a block as slow as they like. `pause` lets a waiting sender
// give the processor away.
struct BlockClock {
    std::uint64_t (*now_ns)(void* context) = nullptr;
    void (*pause)(void* context) = nullptr;
    void* context = nullptr;
    std::uint64_t now() const { return now_ns ? now_ns(context) : 0; }
    void yield() const {
        if (pause) pause(context);
    }
};

}  // namespace renderer

namespace metrics {

struct CallbackStats {
    double load = 0.0;
    std::uint32_t p50 = 0, p95 = 0, p99 = 0, max = 0;
};

// From cells 2 and 3 of the metrics block.
CallbackStats callback_time_percentiles(const renderer::RenderMetrics& m, std::uint32_t buffer_frames,
                                        std::uint32_t sample_rate);

}  // namespace metrics
