/*
 * Turns the renderer's atomic counters into a metrics report and, while tracing is on, into JSON
 * lines appended to a file. The counters are copied once into a plain reading, from which the
 * engine and stage parts are computed. The trace flag, file and last sample time sit behind the
 * trace lock. `engine_metrics` takes that lock while it still holds the service lock, so code
 * holding the trace lock must not ask for the service lock.
 */
#include "application/service/engine_metrics.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "adapters/engine_files.hpp"
#include "application/service/engine_status.hpp"
#include "json/record.hpp"
#include "json/write.hpp"

namespace metrics {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Unsigned subtraction would wrap to a huge number when `b` is larger, so 3 and 5 give 0.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Saturates rather than wraps: 4294967296 becomes 4294967295, where a bare cast would give 0.
std::uint32_t clamp32(std::uint64_t v) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

// Each relaxed load stands alone, so the reading is not one consistent snapshot; the renderer may
// update a counter between two loads.
CounterReading read_counters(const renderer::RenderMetrics& m) {
    CounterReading c;
    c.xruns = m.xruns.load(kRelaxed);
    c.overruns = m.overruns.load(kRelaxed);
    c.blocks = m.block_count.load(kRelaxed);
    c.xruns_at_window = m.xruns_at_window.load(kRelaxed);
    c.overruns_at_window = m.overruns_at_window.load(kRelaxed);
    c.last_block_ns = m.last_block_ns.load(kRelaxed);
    c.stage_timing = m.stage_timing.load(kRelaxed);
    for (std::size_t i = 0; i < renderer::kStages; ++i) c.stage_sums[i] = m.stage_sums[i].load(kRelaxed);
    c.stage_count = m.stage_count.load(kRelaxed);
    return c;
}

control::EngineMetricsResponse engine_part(const CounterReading& c, const CallbackStats& stats,
                                           std::uint32_t buffer_frames, std::uint32_t sample_rate) {
    control::EngineMetricsResponse e;
    e.buffer_frames = buffer_frames;
    e.sample_rate = sample_rate;
    e.load_pct = stats.load;
    // Whole microseconds, rounded down: 1999 ns is reported as 1.
    e.callback_us = {stats.p50, stats.p95, stats.p99, stats.max, clamp32(c.last_block_ns / 1000)};
    // The part since the window mark, while the `_total` fields below keep the full count: 12 now
    // and 10 at the mark give 2.
    e.xruns = minus_or_zero(c.xruns, c.xruns_at_window);
    e.overruns = minus_or_zero(c.overruns, c.overruns_at_window);
    e.xruns_total = c.xruns;
    e.overruns_total = c.overruns;
    e.blocks = c.blocks;
    e.window_blocks = kWindowBlocks;
    return e;
}

control::StageMetricsResponse stage_part(const CounterReading& c) {
    // The lower bound of 1 keeps the divisions below from dividing by zero when `stage_count` is
    // 0. A sum of 9000 over a count of 4 gives 2250.
    const std::uint64_t n = std::max<std::uint64_t>(1, std::min<std::uint64_t>(c.stage_count, 4294967295u));
    control::StageMetricsResponse s;
    s.enabled = c.stage_timing;
    // Truncated to 32 bits, as the renderer's stage totals are summed.
    s.sources = static_cast<std::uint32_t>(c.stage_sums[0] / n);
    s.pitch = static_cast<std::uint32_t>(c.stage_sums[1] / n);
    s.inserts = static_cast<std::uint32_t>(c.stage_sums[2] / n);
    s.master = static_cast<std::uint32_t>(c.stage_sums[3] / n);
    s.plugins = 0;
    return s;
}

control::MetricsResponse engine_metrics(service::EngineService& service) {
    auto st = service::lock_service(service);
    if (!st->runtime) std::abort();  // the engine always has a runtime
    // These references point into the locked state, so `st` has to outlive their use.
    const auto& rt = *st->runtime;
    const auto& m = *rt.renderer.metrics;
    const auto reading = read_counters(m);
    control::MetricsResponse r;
    // The percentiles get the live metrics, not `reading`, so they may include a block that the
    // counters miss.
    r.engine = engine_part(reading, callback_time_percentiles(m, rt.block_frames, st->sample_rate), rt.block_frames,
                           st->sample_rate);
    r.stages = stage_part(reading);
    auto& t = service.trace();
    // Taken with the service lock still held, which fixes the order of the two locks.
    std::lock_guard lock(t.lock);
    r.trace.enabled = t.enabled;
    r.trace.file = t.file ? t.file->string() : std::string();
    return r;
}

void set_metrics_options(service::EngineService& service, std::optional<bool> stages, std::optional<bool> trace) {
    if (stages) {
        // This guard ends with the block, so the two locks are not held together here.
        auto st = service::lock_service(service);
        if (!st->runtime) std::abort();  // the engine always has a runtime
        st->runtime->renderer.metrics->stage_timing.store(*stages, kRelaxed);
    }
    if (trace) trace::set_tracing(service, *trace);
}

}  // namespace metrics

namespace trace {

// Clears the sample time even when the flag does not change, so switching on twice also lets the
// next tick write early.
void set_tracing(service::EngineService& service, bool enabled) {
    auto& t = service.trace();
    std::lock_guard lock(t.lock);
    t.enabled = enabled;
    t.last_sample.reset();
}

std::string perf_line(const control::MetricsResponse& metrics, std::uint64_t t_ms, bool playing,
                      std::int64_t position, const std::string& device) {
    json::Value v = json::to_value(metrics);
    v.as_object().remove("trace");
    v.as_object().push_unique("t_ms", json::Value(t_ms));
    v.as_object().push_unique("playing", json::Value(playing));
    // `std::int64_t` is `long` on some platforms; the cast gives `json::Value` the same type
    // everywhere.
    v.as_object().push_unique("position", json::Value(static_cast<long long>(position)));
    v.as_object().push_unique("device", json::Value(device));
    return json::to_compact(v);
}

// Decides under the trace lock but gathers and writes after releasing it: `engine_metrics` locks
// the same non-recursive mutex, so holding it here would deadlock.
void sample_perf(service::EngineService& service, std::chrono::steady_clock::time_point now) {
    std::filesystem::path file;
    {
        auto& t = service.trace();
        std::lock_guard lock(t.lock);
        if (!t.enabled) return;
        // The cast drops fractions: 999 ms counts as 0 and returns, 1000 ms counts as 1 and goes
        // on.
        if (t.last_sample && std::chrono::duration_cast<std::chrono::seconds>(now - *t.last_sample).count() < 1) return;
        // Stamped before the report is written, so a failed append is not tried again within the
        // same second.
        t.last_sample = now;
        if (!t.file) return;
        file = *t.file;
    }
    const auto status = status::engine_status(service);
    const auto report = metrics::engine_metrics(service);
    // The stamp is wall-clock time, while the spacing above uses the steady clock and so ignores
    // changes to the system time.
    const auto line = perf_line(report, engine_files::stamp_ms(std::chrono::system_clock::now()), status.playing,
                                status.position, status.device);
    engine_files::append_perf_line(file, line, kPerfLimit);
}

}  // namespace trace
