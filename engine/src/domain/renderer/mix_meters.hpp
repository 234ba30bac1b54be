/*
 * Holds the data that passes from the metering code to its readers. Plain accumulators belong to
 * the writing side, while atomic words in MeterBlock and MeterHistory carry finished readings
 * across threads. In both rings write_counter tells readers which slots are filled and where the
 * newest one lies, so it has to advance after the slot is written.
 */
#pragma once
// Mix meters: per-track, master and master-channel accumulators on the audio
// thread, published about 30 times a second into a shared block of 32-bit
// words with a 90-publish history; and the per-insert meters.

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace mix_meters {

inline constexpr std::size_t kEntries = 131;
// Slots 0 to 127 are left for tracks, matching kMaxTracks in the renderer; the master entries
// follow them.
inline constexpr std::size_t kMaster = 128;
inline constexpr std::size_t kMasterLeft = 129;
inline constexpr std::size_t kMasterRight = 130;
// At about 30 publishes a second, 90 rows span roughly three seconds.
inline constexpr std::size_t kHistory = 90;

// Levels are linear here. Publishing clears sum, peak, count and clip, while hold and hold_counter
// carry over to the next period.
struct AccumulatorEntry {
    double sum = 0.0;
    float peak = 0.0f;
    // Counts samples, not frames: a stereo pair adds 2, so that sum / count is the mean square
    // over both channels.
    std::uint32_t count = 0;
    float hold = 0.0f;
    // Frames left before a lower peak may replace hold.
    std::uint32_t hold_counter = 0;
    bool clip = false;
};

struct MeterAccumulator {
    std::array<AccumulatorEntry, kEntries> entries{};
    std::uint32_t period = 1;
    std::uint32_t hold_time = 1;
    std::uint32_t pending = 0;
    // Decibel values of one publish in the order peak, RMS, hold, computed once and then stored in
    // both the current words and the history row.
    std::array<std::array<float, 3>, kEntries> scratch{};
};

MeterAccumulator new_accumulator(std::uint32_t sample_rate);

// Adds one post-fader stereo frame to a track entry.
inline void accumulate_pair(AccumulatorEntry& e, float l, float r) {
    // Widening to double before multiplying keeps small squares from being lost in a long sum.
    e.sum += static_cast<double>(l) * l + static_cast<double>(r) * r;
    const float al = std::abs(l), ar = std::abs(r);
    if (al > e.peak) e.peak = al;  // NaN never wins
    if (ar > e.peak) e.peak = ar;
    e.count += 2;
    if (al >= 1.0f || ar >= 1.0f) e.clip = true;
}

// Atomics can be neither copied nor moved, so rows are constructed in place at their final count;
// readers get plain MeterEntry copies.
struct MeterWord {
    std::atomic<float> peak_db{-120.0f};
    std::atomic<float> rms_db{-120.0f};
    std::atomic<float> hold_db{-120.0f};
    std::atomic<std::uint32_t> clip{0};
};

struct MeterEntry {
    float peak_db = -120.0f, rms_db = -120.0f, hold_db = -120.0f;
    std::uint32_t clip = 0;
};

using MeterRow = std::array<MeterWord, kEntries>;

struct MeterBlock {
    MeterRow current;
    std::vector<MeterRow> history;  // kHistory rows
    // Total publishes, not a row index: the next row is this value modulo kHistory.
    std::atomic<std::uint32_t> write_counter{0};
};

std::vector<MeterRow> new_history(std::size_t first, std::size_t count);
std::shared_ptr<MeterBlock> new_meter_block();

void accumulate_master(MeterAccumulator& acc, std::span<const float> samples);
void publish(MeterAccumulator& acc, std::uint32_t frames, MeterBlock& block);

// The maxima start at -120, so quieter readings do not show below that floor.
struct SnapshotEntry {
    float peak_max = -120.0f, rms_max = -120.0f, third = -120.0f;
    bool clip_seen = false;
};
std::array<SnapshotEntry, kEntries> snapshot(const MeterBlock& block);
MeterEntry current(const MeterBlock& block, std::size_t index);

void reset_clip(MeterBlock& block, std::optional<std::size_t> index);

float to_db(float v);

}  // namespace mix_meters

namespace meter {

struct MeterSample {
    float gain_reduction_db = 0.0f;
    float input_db = -120.0f;
    float output_db = -120.0f;
};

// A shared ring of insert meter readings, written by the audio thread only.
struct MeterHistory {
    // All three vectors get the same length, which lets length() ask just one of them.
    explicit MeterHistory(std::size_t length) : gain_reduction(length), input(length), output(length) {}
    std::vector<std::atomic<float>> gain_reduction, input, output;
    std::atomic<std::uint32_t> write_counter{0};
    std::size_t length() const { return gain_reduction.size(); }
};

// The maxima are linear peaks, and the reduction in its given unit, since the last written
// reading; pending keeps the frames left over between blocks.
struct InsertMeter {
    std::uint32_t period = 1;
    std::uint32_t pending = 0;
    float max_input = 0.0f, max_output = 0.0f, max_gain_reduction = 0.0f;
};

InsertMeter new_insert_meter(std::uint32_t sample_rate);

void hold_peak(InsertMeter& m, float input_peak, float output_peak, float gain_reduction, std::uint32_t frames,
               MeterHistory* history);

std::vector<MeterSample> copy_readings_since(const MeterHistory& h, std::uint32_t first, std::uint32_t end);
std::vector<MeterSample> collect_readings(const MeterHistory& h);

}  // namespace meter
