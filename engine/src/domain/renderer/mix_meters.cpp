/*
 * Turns samples and block timings into figures that other threads can poll. Samples gather as sums
 * and peaks in a MeterAccumulator; publish converts a finished period to decibels, writes it to
 * the block's current words and to a ring row, then advances write_counter with a release store,
 * which snapshot pairs with an acquire load. hold_peak and the copy functions follow the same
 * scheme for insert meters with their own ring. callback_time_percentiles stands apart and
 * summarises recorded block times.
 */
#include "domain/renderer/mix_meters.hpp"

#include <algorithm>
#include <cmath>

#include "domain/renderer/metrics.hpp"

namespace mix_meters {

namespace {
constexpr auto kRelaxed = std::memory_order_relaxed;
}

// Zero, negative and NaN input all fail the comparison and give -120, so log10 never receives
// them. 0.5 gives about -6.02.
float to_db(float v) { return v > 1e-9f ? 20.0f * std::log10(v) : -120.0f; }

MeterAccumulator new_accumulator(std::uint32_t sample_rate) {
    MeterAccumulator a;
    // The minimum of 1 matters because a zero period would keep the loop in publish running for
    // ever. At 48000 the period is 1600 frames and hold_time 2400.
    a.period = sample_rate / 30 >= 2 ? sample_rate / 30 : 1;
    a.hold_time = static_cast<std::uint32_t>(static_cast<std::uint64_t>(a.period) * 1500 / 1000);
    return a;
}

std::vector<MeterRow> new_history(std::size_t first, std::size_t count) {
    // Both counts are unsigned, so the test keeps a larger first from wrapping into a huge size.
    return std::vector<MeterRow>(count > first ? count - first : 0);
}

std::shared_ptr<MeterBlock> new_meter_block() {
    auto b = std::make_shared<MeterBlock>();
    b->history = new_history(0, kHistory);
    return b;
}

void accumulate_master(MeterAccumulator& acc, std::span<const float> samples) {
    auto& m = acc.entries[kMaster];
    auto& l = acc.entries[kMasterLeft];
    auto& r = acc.entries[kMasterRight];
    // Testing i + 1 leaves out an unpaired last sample instead of reading past the span.
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        const float x = samples[i], y = samples[i + 1];
        const float ax = std::abs(x), ay = std::abs(y);
        // The master mean covers both channels: a constant 1.0 on the left with a silent right
        // reads about -3 dB RMS here and 0 dB in the left entry.
        m.sum += static_cast<double>(x) * x + static_cast<double>(y) * y;
        m.count += 2;
        l.sum += static_cast<double>(x) * x;
        l.count += 1;
        r.sum += static_cast<double>(y) * y;
        r.count += 1;
        if (ax > m.peak) m.peak = ax;
        if (ay > m.peak) m.peak = ay;
        if (ax > l.peak) l.peak = ax;
        if (ay > r.peak) r.peak = ay;
        if (ax >= 1.0f) m.clip = l.clip = true;
        if (ay >= 1.0f) m.clip = r.clip = true;
    }
}

void publish(MeterAccumulator& acc, std::uint32_t frames, MeterBlock& block) {
    acc.pending += frames;
    // A block longer than a period publishes several times. With period 1600 and nothing pending,
    // 4096 frames give two passes and carry 896 over; the first pass takes all the accumulated
    // data and the second sees empty entries.
    while (acc.pending >= acc.period) {
        for (std::size_t i = 0; i < kEntries; ++i) {
            auto& e = acc.entries[i];
            const double rms = e.count > 0 ? std::sqrt(e.sum / e.count) : 0.0;
            // An equal peak also rearms the hold. With 2400 on the counter and a period of 1600,
            // the first lower publish leaves 800 and keeps the hold, and the second drops it to
            // the current peak.
            if (e.peak >= e.hold) {
                e.hold = e.peak;
                e.hold_counter = acc.hold_time;
            } else if (e.hold_counter >= acc.period) {
                e.hold_counter -= acc.period;
            } else {
                e.hold_counter = 0;
                e.hold = e.peak;
            }
            // A NaN sample makes the sum and so rms NaN, which fails the comparison and reads -120
            // until the sum is cleared below.
            acc.scratch[i] = {to_db(e.peak), rms > 1e-9 ? static_cast<float>(20.0 * std::log10(rms)) : -120.0f,
                              to_db(e.hold)};
            // The shared flag is a latch: it is set here but cleared only by reset_clip, so one
            // clipped period stays visible.
            if (e.clip) block.current[i].clip.store(1, kRelaxed);
            e.clip = false;
            e.sum = 0.0;
            e.peak = 0.0f;
            e.count = 0;
        }
        const std::uint32_t w = block.write_counter.load(kRelaxed);
        auto& row = block.history[w % kHistory];
        for (std::size_t i = 0; i < kEntries; ++i) {
            block.current[i].peak_db.store(acc.scratch[i][0], kRelaxed);
            block.current[i].rms_db.store(acc.scratch[i][1], kRelaxed);
            block.current[i].hold_db.store(acc.scratch[i][2], kRelaxed);
            row[i].peak_db.store(acc.scratch[i][0], kRelaxed);
            row[i].rms_db.store(acc.scratch[i][1], kRelaxed);
            row[i].hold_db.store(acc.scratch[i][2], kRelaxed);
            // Copies the latched flag, not this period's own, so rows keep showing a clip until it
            // is reset.
            row[i].clip.store(block.current[i].clip.load(kRelaxed), kRelaxed);
        }
        // Must follow the row writes: a reader that acquires the new count then also sees the row
        // it announces.
        block.write_counter.store(w + 1, std::memory_order_release);
        acc.pending -= acc.period;
    }
}

// The index is not checked and must be below kEntries. The four loads are separate, so a
// concurrent publish can mix old and new values.
MeterEntry current(const MeterBlock& block, std::size_t index) {
    const auto& w = block.current[index];
    return {w.peak_db.load(kRelaxed), w.rms_db.load(kRelaxed), w.hold_db.load(kRelaxed), w.clip.load(kRelaxed)};
}

std::array<SnapshotEntry, kEntries> snapshot(const MeterBlock& block) {
    std::array<SnapshotEntry, kEntries> out{};
    const std::uint32_t w = block.write_counter.load(std::memory_order_acquire);
    // Limits the walk to rows already written, which also keeps w - 1 - k from going below zero.
    // With w = 100 it visits publishes 99 down to 10.
    const std::uint32_t n = std::min<std::uint32_t>(w, kHistory);
    for (std::uint32_t k = 0; k < n; ++k) {
        const auto& row = block.history[(w - 1 - k) % kHistory];
        for (std::size_t i = 0; i < kEntries; ++i) {
            const float p = row[i].peak_db.load(kRelaxed), r = row[i].rms_db.load(kRelaxed);
            if (!std::isnan(p)) out[i].peak_max = std::max(out[i].peak_max, p);
            if (!std::isnan(r)) out[i].rms_max = std::max(out[i].rms_max, r);
            out[i].clip_seen = out[i].clip_seen || row[i].clip.load(kRelaxed) != 0;
        }
    }
    // Also picks up a clip latched by a publish whose row is not yet counted.
    for (std::size_t i = 0; i < kEntries; ++i)
        out[i].clip_seen = out[i].clip_seen || block.current[i].clip.load(kRelaxed) != 0;
    return out;
}

// Clears only the current flags; rows already in the history keep theirs, so snapshot can report a
// clip until they are overwritten. An index past the table is ignored.
void reset_clip(MeterBlock& block, std::optional<std::size_t> index) {
    if (!index) {
        for (auto& e : block.current) e.clip.store(0, kRelaxed);
    } else if (*index == kMaster) {
        for (std::size_t i : {kMaster, kMasterLeft, kMasterRight}) block.current[i].clip.store(0, kRelaxed);
    } else if (*index < kEntries) {
        block.current[*index].clip.store(0, kRelaxed);
    }
}

}  // namespace mix_meters

namespace meter {

namespace {
// A NaN in b loses the comparison, so the running maximum in a survives it.
float nan_max(float a, float b) { return b > a ? b : a; }
}  // namespace

InsertMeter new_insert_meter(std::uint32_t sample_rate) {
    InsertMeter m;
    m.period = std::max<std::uint32_t>(1, sample_rate / 30);
    return m;
}

// Peaks arrive linear and are converted on writing, while gain_reduction is stored as given.
// Maxima start at zero, so a negative reduction never registers.
void hold_peak(InsertMeter& m, float input_peak, float output_peak, float gain_reduction, std::uint32_t frames,
               MeterHistory* history) {
    m.max_input = nan_max(m.max_input, input_peak);
    m.max_output = nan_max(m.max_output, output_peak);
    m.max_gain_reduction = nan_max(m.max_gain_reduction, gain_reduction);
    m.pending += frames;
    auto write = [&](float gr, float in, float out) {
        // Without a ring the reading is dropped, but the caller still consumes the period and
        // resets its maxima. The length test also prevents a modulo by zero.
        if (history == nullptr || history->length() == 0) return;
        const std::uint32_t w = history->write_counter.load(std::memory_order_relaxed);
        const std::size_t i = w % history->length();
        history->gain_reduction[i].store(gr, std::memory_order_relaxed);
        history->input[i].store(in, std::memory_order_relaxed);
        history->output[i].store(out, std::memory_order_relaxed);
        history->write_counter.store(w + 1, std::memory_order_release);
    };
    if (m.pending >= m.period) {
        write(m.max_gain_reduction, mix_meters::to_db(m.max_input), mix_meters::to_db(m.max_output));
        m.pending -= m.period;
        m.max_input = m.max_output = m.max_gain_reduction = 0.0f;
    }
    // Further whole periods in the same block get silent readings, so the ring keeps pace with
    // elapsed frames and the maxima are not repeated.
    while (m.pending >= m.period) {
        write(0.0f, -120.0f, -120.0f);
        m.pending -= m.period;
    }
}

// Ages count back from the newest reading, age 0, and end is exclusive. Ages beyond the ring
// length wrap and repeat readings.
std::vector<MeterSample> copy_readings_since(const MeterHistory& h, std::uint32_t first, std::uint32_t end) {
    std::vector<MeterSample> out;
    const std::uint32_t w = h.write_counter.load(std::memory_order_acquire);
    const std::size_t len = h.length();
    for (std::uint32_t age = first; age < end && len > 0; ++age) {
        // Adding the length before subtracting keeps the unsigned value from wrapping when w is 0.
        // With length 4, w = 6 and age 0 this gives 13 % 4 = 1, the slot written last.
        const std::size_t i = (static_cast<std::size_t>(w) + len * 2 - 1 - age % len) % len;
        out.push_back({h.gain_reduction[i].load(std::memory_order_relaxed), h.input[i].load(std::memory_order_relaxed),
                       h.output[i].load(std::memory_order_relaxed)});
    }
    return out;
}

std::vector<MeterSample> collect_readings(const MeterHistory& h) {
    const std::uint32_t w = h.write_counter.load(std::memory_order_acquire);
    // Clamping to the written count leaves out slots that were never filled.
    return copy_readings_since(h, 0, std::min<std::uint32_t>(w, static_cast<std::uint32_t>(h.length())));
}

}  // namespace meter

namespace renderer {
std::shared_ptr<RenderMetrics> new_metrics() { return std::make_shared<RenderMetrics>(); }
}  // namespace renderer

namespace metrics {

CallbackStats callback_time_percentiles(const renderer::RenderMetrics& m, std::uint32_t buffer_frames,
                                        std::uint32_t sample_rate) {
    CallbackStats s;
    const std::uint64_t count = m.block_count.load(std::memory_order_relaxed);
    if (count == 0) return s;
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, renderer::kMetricsWindow));
    std::array<std::uint32_t, renderer::kMetricsWindow> v{};
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = m.block_us[i].load(std::memory_order_relaxed);
        sum += v[i];
    }
    // Sorts only the filled part; the zeros behind it would otherwise move to the front and lower
    // the percentiles.
    std::sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
    // Nearest rank: for n = 10, p = 0.5 picks index 4 and p = 0.95 rounds 9.5 up to pick index 9.
    auto rank = [&](double p) {
        const double c = std::ceil(p * static_cast<double>(n));
        const std::size_t r = static_cast<std::size_t>(std::max(c, 1.0)) - 1;
        return v[std::min(r, n - 1)];
    };
    s.p50 = rank(0.5);
    s.p95 = rank(0.95);
    s.p99 = rank(0.99);
    s.max = v[n - 1];
    const double mean = sum / static_cast<double>(n);
    // Length of the buffer in microseconds: 256 frames at 48000 last about 5333, so a mean of 1000
    // gives a load near 0.19.
    const double period = static_cast<double>(buffer_frames) * 1e6 / static_cast<double>(std::max(sample_rate, 1u));
    s.load = period > 0 ? mean / period : 0.0;
    return s;
}

}  // namespace metrics
