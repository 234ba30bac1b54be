/*
 * Runs a chain of effects one after another over an interleaved stereo block, in place, so each
 * insert works on the output of the one before. Named parameter changes reach a hosted plug-in
 * directly, while a built-in effect keeps them in the insert's value vector. That vector is pushed
 * into the processor ahead of every block, except for the equaliser, which is updated when a value
 * is set. Around the processing, peaks feed the meter history and the gain reduction is published
 * in a shared atomic cell.
 */
#include "domain/renderer/inserts.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "domain/renderer/insert_params.hpp"

namespace inserts {

namespace {

// The largest magnitude, NaN never winning; eight values at a time (the
// maximum of the values that are not NaN does not depend on the order).
float block_peak(std::span<const float> block) {
    using V4 = float __attribute__((vector_size(16)));
    const float* x = block.data();
    const std::size_t n = block.size();
    // Both accumulators start at zero, so an empty block yields 0.
    V4 m0 = {}, m1 = {};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        V4 a, b;
        // Copied with memcpy because the samples need not be aligned to 16 bytes.
        std::memcpy(&a, x + i, sizeof a);
        std::memcpy(&b, x + i + 4, sizeof b);
        a = a < 0.0f ? -a : a;
        b = b < 0.0f ? -b : b;
        // A comparison with NaN is false, so the old maximum stays. Written as m0 > a ? m0 : a,
        // the same step would let NaN in.
        m0 = a > m0 ? a : m0;
        m1 = b > m1 ? b : m1;
    }
    m0 = m1 > m0 ? m1 : m0;
    float p = 0.0f;
    for (int k = 0; k < 4; ++k) p = m0[k] > p ? m0[k] : p;
    // Up to seven samples are left over: with 11, the vector loop takes 0 to 7 and this one 8 to
    // 10.
    for (; i < n; ++i) {
        const float a = std::abs(x[i]);
        if (a > p) p = a;
    }
    return p;
}

// Joins several lambdas into one visitor. A lambda naming the exact type wins over a generic one,
// so [](auto&) catches just the remaining alternatives.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The value vector applied to a table kind's processor.
void apply_values(dsp::Compressor& c, std::span<const double> v) {
    // A vector shorter than the table leaves the processor as it was and keeps the indexing below
    // in range.
    if (v.size() < 11) return;
    c.set_threshold_db(static_cast<float>(v[0]));
    // 2^-150 is half the smallest positive float, so a positive double up to it would become 0.0f.
    // Such ratios, and negative ones, turn into 1000000 instead.
    c.set_ratio(v[1] <= 0x1p-150 ? 1000000.0f : static_cast<float>(v[1]));
    c.set_attack_ms(static_cast<float>(std::max(v[2], 0.1)));
    c.set_release_ms(static_cast<float>(std::max(v[3], 1.0)));
    c.set_knee_db(static_cast<float>(std::max(v[4], 0.0)));
    c.set_mix(static_cast<float>(v[5]));
    c.set_makeup_db(static_cast<float>(v[6]));
    // Switches are stored as doubles: above 0.5 is on, 0.5 itself is off.
    c.set_auto_makeup(v[7] > 0.5);
    c.set_peak_detector(v[8] > 0.5);
    c.set_detector_hz(static_cast<float>(std::max(v[9], 0.0)));
}
void apply_values(dsp::Delay& d, std::span<const double> v) {
    if (v.size() < 3) return;
    d.set_time_ms(static_cast<float>(v[0]));
    d.set_feedback(static_cast<float>(v[1]));
    d.set_mix(static_cast<float>(v[2]));
}
void apply_values(dsp::Reverb& r, std::span<const double> v) {
    if (v.size() < 6) return;
    r.set_size(static_cast<float>(v[0]));
    r.set_damping(static_cast<float>(v[1]));
    r.set_pre_delay_ms(static_cast<float>(v[2]));
    r.set_width(static_cast<float>(v[3]));
    r.set_mix(static_cast<float>(v[4]));
    r.set_low_cut_hz(static_cast<float>(v[5]));
}
void apply_values(dsp::Limiter& l, std::span<const double> v) {
    if (v.size() < 3) return;
    l.set_ceiling_db(static_cast<float>(v[0]));
    l.set_release_ms(static_cast<float>(v[1]));
    l.set_drive_db(static_cast<float>(v[2]));
}
void apply_values(dsp::Convolver& c, std::span<const double> v) {
    if (v.size() < 5) return;
    c.set_mix(static_cast<float>(v[0]));
    c.set_pre_delay_ms(static_cast<float>(v[1]));
    c.set_length(static_cast<float>(v[2]));
    c.set_low_cut_hz(static_cast<float>(std::max(v[3], 0.0)));
    c.set_high_cut_hz(static_cast<float>(std::max(v[4], 0.0)));
}

}  // namespace

// Hosted and unavailable effects fall to the generic lambda and ignore the values.
void apply_insert_values(InsertEffect& effect, std::span<const double> values) {
    std::visit(Overloaded{
                   [&](dsp::Eq& e) { eq_params::apply(e, values); },
                   [&](dsp::Compressor& c) { apply_values(c, values); },
                   [&](dsp::Delay& d) { apply_values(d, values); },
                   [&](dsp::Reverb& r) { apply_values(r, values); },
                   [&](dsp::Limiter& l) { apply_values(l, values); },
                   [&](dsp::Convolver& c) { apply_values(c, values); },
                   [](auto&) {},
               },
               effect);
}

std::optional<InsertKind> effect_kind(const InsertEffect& effect) {
    // The cast relies on InsertEffect listing its alternatives in the order of InsertKind, e.g.
    // dsp::Limiter and InsertKind::limiter are both 4. A new kind must go into both at the same
    // place, and this bound must move with it.
    if (effect.index() >= 7) return std::nullopt;
    return static_cast<InsertKind>(effect.index());
}

void set_param_by_name(InsertProcessor& ins, std::string_view name, double value) noexcept {
    if (auto* v = std::get_if<Vst3Insert>(&ins.effect)) {
        if (const auto id = vst3::find_param(v->params, name)) (void)vst3::set_param(*v, *id, value);
        return;
    }
    const auto kind = effect_kind(ins.effect);
    // An insert made around a ready processor has no value vector, so there is nothing to store
    // into.
    if (!kind || ins.values.empty()) return;
    // The eq pointer is null for the other kinds; their stored value reaches the processor at the
    // next process_chain call.
    builtin::set_param({*kind, ins.values, std::get_if<dsp::Eq>(&ins.effect)}, name, value);
}

InsertProcessor make_insert(std::string id, InsertEffect effect, std::uint32_t sample_rate, bool bypassed,
                            std::optional<std::uint32_t> key_track) {
    // Both flags are read before effect is moved into p.
    const bool unavailable = std::holds_alternative<Unavailable>(effect);
    const bool compressor = std::holds_alternative<dsp::Compressor>(effect);
    InsertProcessor p{std::move(id), std::move(effect), key_track, nullptr, nullptr, {}, nullptr, false, {}, {}};
    p.gain_reduction = std::make_shared<std::atomic<std::int32_t>>(0);
    p.solo_band = std::make_shared<std::atomic<std::int32_t>>(-1);
    p.meter = meter::new_insert_meter(sample_rate);
    if (compressor) p.history = std::make_shared<meter::MeterHistory>(kMeterHistoryLength);
    p.bypassed = bypassed || unavailable;
    return p;
}

// Scales to thousandths, dropping the rest: -3.25 dB gives -3250. The limits are tested before the
// cast because converting an out-of-range double to an integer is undefined.
std::int32_t gain_reduction_cell(float db) {
    if (std::isnan(db)) return 0;
    const double v = static_cast<double>(db) * 1000.0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

void process_chain(ProcessorChain& chain, std::span<float> block, std::span<const float> key) {
    const auto frames = static_cast<std::uint32_t>(block.size() / 2);
    for (auto& ins : chain.inserts) {
        if (ins.bypassed) continue;
        // Taken before the effect overwrites the block; the output peak is measured after it.
        const float in_peak = ins.history ? block_peak(block) : 0.0f;
        float gr = 0.0f;
        // The equaliser takes its values when they are set.
        if (!ins.values.empty() && !std::holds_alternative<dsp::Eq>(ins.effect))
            apply_insert_values(ins.effect, ins.values);
        std::visit(Overloaded{
                       [&](dsp::Eq& e) {
                           // The flag is read once, so begin_write and end_write stay paired even
                           // if it changes during processing.
                           const bool watched = ins.tap && ins.tap->watch.load(std::memory_order_relaxed);
                           if (watched) spectrum::begin_write(*ins.tap, block);
                           e.process(block);
                           if (watched) spectrum::end_write(*ins.tap, block);
                       },
                       [&](dsp::Compressor& c) {
                           // A key that is missing or of another length is ignored, and the
                           // compressor runs without it.
                           if (key.size() == block.size() && !key.empty()) (void)c.process_keyed(block, key);
                           else c.process(block);
                           gr = c.gain_reduction();
                       },
                       [&](dsp::Delay& d) { (void)d.process(block); },
                       [&](dsp::Reverb& r) { (void)r.process(block); },
                       [&](dsp::Limiter& l) {
                           (void)l.process(block);
                           gr = l.gain_reduction();
                       },
                       [&](dsp::Convolver& c) { (void)c.process(block); },
                       [&](Vst3Insert& v) { vst3::process(v, block); },
                       [&](Unavailable&) {},
                   },
                   ins.effect);
        if (ins.history) meter::hold_peak(ins.meter, in_peak, block_peak(block), gr, frames, ins.history.get());
        // Skips the store while the cell and the new value are both zero. When reduction ends, the
        // old value is still non-zero, so one last store brings the cell back to 0.
        if (ins.gain_reduction && (gr != 0.0f || ins.gain_reduction->load(std::memory_order_relaxed) != 0))
            ins.gain_reduction->store(gain_reduction_cell(gr), std::memory_order_relaxed);
    }
}

// Bypassed inserts count nothing, matching process_chain, which skips them. A limiter with a
// lookahead of 64 followed by a convolver gives 68 + 512 = 580.
std::uint32_t chain_latency(const ProcessorChain& chain) {
    std::uint32_t sum = 0;
    for (const auto& ins : chain.inserts) {
        if (ins.bypassed) continue;
        if (const auto* l = std::get_if<dsp::Limiter>(&ins.effect))
            sum += static_cast<std::uint32_t>(l->lookahead() + 4);
        else if (std::holds_alternative<dsp::Convolver>(ins.effect))
            sum += 512;
        else if (const auto* v = std::get_if<Vst3Insert>(&ins.effect))
            sum += vst3::counted_latency(*v);
    }
    return sum;
}

// The pointer refers into the chain's vector, so adding or removing inserts can invalidate it.
InsertProcessor* find_insert(ProcessorChain& chain, std::string_view id) {
    for (auto& ins : chain.inserts)
        if (ins.id == id) return &ins;
    return nullptr;
}

}  // namespace inserts
