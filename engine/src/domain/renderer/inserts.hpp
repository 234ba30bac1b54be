#pragma once
// Insert chains as the renderer holds them: at most 8 inserts, each a
// built-in effect processor (or an unavailable placeholder) with its shared
// gain-reduction and soloed-band cells and, for compressors, a meter history.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "dsp/src/compressor.hpp"
#include "dsp/src/convolver.hpp"
#include "dsp/src/delay.hpp"
#include "dsp/src/eq.hpp"
#include "dsp/src/limiter.hpp"
#include "dsp/src/reverb.hpp"
#include "domain/renderer/insert_records.hpp"
#include "domain/renderer/mix_meters.hpp"
#include "domain/renderer/spectrum_tap.hpp"
#include "domain/renderer/vst3_insert.hpp"

namespace inserts {

inline constexpr std::size_t kMaxInserts = 8;
inline constexpr std::uint32_t kBlockCapacity = 8192;
inline constexpr std::size_t kMeterHistoryLength = 120;

struct Unavailable {};

using InsertEffect = std::variant<dsp::Eq, dsp::Compressor, dsp::Delay, dsp::Reverb, dsp::Limiter, dsp::Convolver,
                                  Vst3Insert, Unavailable>;

struct InsertProcessor {
    std::string id;
    InsertEffect effect;
    std::optional<std::uint32_t> key_track;
    std::shared_ptr<std::atomic<std::int32_t>> gain_reduction;  // thousandths of a dB
    std::shared_ptr<std::atomic<std::int32_t>> solo_band;       // -1: none
    meter::InsertMeter meter;
    std::shared_ptr<meter::MeterHistory> history;  // compressors
    bool bypassed = false;
    // Built-in parameter values in table order, applied before each block;
    // empty for inserts made around a processor as it is.
    std::vector<double> values;
    spectrum::SharedTap tap;  // equalisers built from a spec
};

struct ProcessorChain {
    std::vector<InsertProcessor> inserts;
    std::uint32_t block_capacity = kBlockCapacity;
};

// An insert around a prepared processor, with fresh cells; compressors get a
// meter history. An unavailable effect is always bypassed.
InsertProcessor make_insert(std::string id, InsertEffect effect, std::uint32_t sample_rate, bool bypassed = false,
                            std::optional<std::uint32_t> key_track = std::nullopt);

// Runs the chain over the interleaved stereo block in place; `key` is an
// optional side-chain block of the same length.
void process_chain(ProcessorChain& chain, std::span<float> block, std::span<const float> key = {});

// Latency in frames of the inserts that are not bypassed.
std::uint32_t chain_latency(const ProcessorChain& chain);

// The cell value for a gain reduction: x 1000, saturating, NaN as 0.
std::int32_t gain_reduction_cell(float db);

// The first insert with that id, or null.
InsertProcessor* find_insert(ProcessorChain& chain, std::string_view id);

// The kind of an insert's effect; none for an unavailable one.
std::optional<InsertKind> effect_kind(const InsertEffect& effect);

// Applies a table kind's value vector (eq: the whole layout) to its processor.
void apply_insert_values(InsertEffect& effect, std::span<const double> values);

// Audio thread: a parameter by name, built-in (clamped) or hosted (by id or
// title; the value unchanged). Unknown names change nothing.
void set_param_by_name(InsertProcessor& insert, std::string_view name, double value) noexcept;

}  // namespace inserts
