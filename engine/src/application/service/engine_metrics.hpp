#pragma once
// The engine measuring itself: the metrics report, the once-a-second
// performance line of perf.jsonl while tracing is on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "application/service/engine_service.hpp"
#include "records/render_metrics.hpp"

namespace metrics {

inline constexpr std::uint32_t kWindowBlocks = 512;

// The arithmetic of the report from counter readings (no lock).
struct CounterReading {
    std::uint64_t xruns = 0, overruns = 0, xruns_at_window = 0, overruns_at_window = 0, blocks = 0;
    std::uint64_t last_block_ns = 0;
    bool stage_timing = false;
    std::uint64_t stage_sums[renderer::kStages] = {};
    std::uint64_t stage_count = 0;
};
CounterReading read_counters(const renderer::RenderMetrics& m);
control::EngineMetricsResponse engine_part(const CounterReading& c, const CallbackStats& stats,
                                           std::uint32_t buffer_frames, std::uint32_t sample_rate);
control::StageMetricsResponse stage_part(const CounterReading& c);

// Never fails; takes the service lock, then the trace lock.
control::MetricsResponse engine_metrics(service::EngineService& service);

// An absent flag leaves its setting as it is.
void set_metrics_options(service::EngineService& service, std::optional<bool> stages, std::optional<bool> trace);

}  // namespace metrics

namespace trace {

inline constexpr std::uint64_t kPerfLimit = 5242880;

// Also clears the last sample, so the next tick writes at once.
void set_tracing(service::EngineService& service, bool enabled);

// The performance line: the report without `trace`, then t_ms, playing,
// position and device.
std::string perf_line(const control::MetricsResponse& metrics, std::uint64_t t_ms, bool playing,
                      std::int64_t position, const std::string& device);

// Tick step: at most one line a whole second while tracing is on.
void sample_perf(service::EngineService& service,
                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace trace
