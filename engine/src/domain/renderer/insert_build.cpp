/*
 * Turns insert specs into a processor chain plus a parallel set of handles through which other
 * code watches that chain. Each spec passes through one loop turn: create the processor, settle
 * its values, load an impulse if it needs one, prepare it, then describe it. A spec that fails at
 * any step keeps its place as an unavailable insert, so index i means the same insert in the chain
 * and in every handle vector. Chain and handles share cells, taps and failure records by shared
 * pointer, which is how a later failure reaches report_failures and how a watch flag is carried to
 * a replacement chain.
 */
#include "domain/renderer/insert_build.hpp"

#include <algorithm>
#include <cstdlib>

#include "domain/renderer/insert_params.hpp"
#include "dsp/src/impulse.hpp"

namespace inserts {

namespace {

template <class T>
T made(std::expected<T, dsp::Error> e) {
    // The construction values are within every processor's contract.
    if (!e) std::abort();
    // Dereferencing gives an lvalue, so without the move the processor would be copied.
    return std::move(*e);
}

std::string dsp_text(dsp::Error e) { return std::string(dsp::message(e)); }

}  // namespace

// A missing or empty path means the built-in room. Names with the built-in prefix never reach the
// loader, so a misspelt one is an error and is not tried as a file.
std::expected<dsp::ImpulseResponse, std::string> load_impulse(const std::optional<std::string>& path,
                                                              std::uint32_t sample_rate, const ImpulseLoader& loader) {
    const std::string p = path && !path->empty() ? *path : std::string("builtin:room");
    constexpr std::string_view prefix = "builtin:";
    if (p.starts_with(prefix)) {
        // The view points into p, which must stay alive until the error text below has copied the
        // name.
        const std::string_view name = std::string_view(p).substr(prefix.size());
        auto ir = dsp::impulse::synthesize_preset(name, static_cast<float>(sample_rate));
        if (!ir)
            return std::unexpected("unknown built-in space " + std::string(name) + " (expected one of room, plate, hall)");
        return std::move(*ir);
    }
    // Calling an empty std::function would throw, so a missing reader becomes an ordinary error
    // text.
    if (!loader) return std::unexpected("impulse response " + p + ": no impulse reader");
    auto loaded = loader(p);
    if (!loaded) return std::unexpected(loaded.error());
    // This is also true for zero channels. One channel with samples is enough to pass.
    const bool empty = std::all_of(loaded->channels.begin(), loaded->channels.end(),
                                   [](const auto& c) { return c.empty(); });
    if (empty) return std::unexpected("impulse response " + p + " is empty");
    // The rate handed on is the file's own, not the sample_rate argument, which only the built-in
    // spaces use.
    return dsp::ImpulseResponse{std::move(loaded->channels), loaded->sample_rate};
}

// The numbers after the channel count equal the defaults in the parameter tables, for example -18,
// 4 and 50 for the compressor's threshold, ratio and detector time. Change both together, or a new
// processor and its value list disagree.
InsertEffect default_processor(InsertKind kind) {
    switch (kind) {
        case InsertKind::eq: return made(dsp::Eq::create(2));
        case InsertKind::compressor: return made(dsp::Compressor::create(2, -18, 4, 50));
        case InsertKind::delay: return made(dsp::Delay::create(2, 250, 0.35f, 0.35f));
        case InsertKind::reverb: return made(dsp::Reverb::create(2, 0.5f, 0.35f, 20, 0.8f, 0.35f, 0));
        case InsertKind::limiter: return made(dsp::Limiter::create(2, -1, 100, 0));
        case InsertKind::convolver: return made(dsp::Convolver::create(2, 0.3f, 0, 1));
        case InsertKind::vst3: break;
    }
    std::abort();  // VST3 inserts are not built-ins
}

// The step order depends on the kind: four kinds are prepared and then given their values, while
// the limiter and convolver must hold their values when they are prepared. Any other alternative
// of the variant is left alone and counts as success.
std::expected<void, std::string> prepare(InsertEffect& effect, std::span<const double> values,
                                         std::uint32_t sample_rate) {
    const float rate = static_cast<float>(sample_rate);
    // If preparing fails, the values are not applied at all.
    auto first = [&](auto& p) -> std::expected<void, std::string> {
        if (auto r = p.prepare(rate); !r) return std::unexpected(dsp_text(r.error()));
        apply_insert_values(effect, values);
        return {};
    };
    auto after = [&](auto& p) -> std::expected<void, std::string> {
        apply_insert_values(effect, values);
        if (auto r = p.prepare(rate); !r) return std::unexpected(dsp_text(r.error()));
        return {};
    };
    if (auto* p = std::get_if<dsp::Eq>(&effect)) return first(*p);
    if (auto* p = std::get_if<dsp::Compressor>(&effect)) return first(*p);
    if (auto* p = std::get_if<dsp::Delay>(&effect)) return first(*p);
    if (auto* p = std::get_if<dsp::Reverb>(&effect)) return first(*p);
    if (auto* p = std::get_if<dsp::Limiter>(&effect)) return after(*p);
    if (auto* p = std::get_if<dsp::Convolver>(&effect)) return after(*p);
    return {};
}

// Relies on failures and descriptions having the same order. Null entries belong to inserts
// without a hosted plug-in or to ones that failed while being built; the latter already carry
// their error in the description.
std::vector<std::string> report_failures(ChainHandles& h) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < h.failures.size(); ++i) {
        auto& f = h.failures[i];
        if (!f || f->reported.load()) continue;
        auto message = vst3::failure_message(*f);
        // The record stays unreported here, so a failure that appears later is still picked up by
        // the next call.
        if (!message) continue;
        f->reported.store(true);
        if (i < h.descriptions.size()) {
            h.descriptions[i].failed = true;
            h.descriptions[i].error = *message;
        }
        lines.push_back("[engine] VST3 insert bypassed: " + *message);
    }
    return lines;
}

}  // namespace inserts

namespace inserts::builtin {

// The decimal id serves as the parameter's name. Hidden parameters are listed here too. A plug-in
// that gives no text for a value gets four decimals, so 0.5 shows as "0.5000".
std::vector<ParameterInfo> describe_vst3_params(hosted::Plugin& plugin, std::span<const hosted::Param> params) {
    std::vector<ParameterInfo> out;
    for (const auto& p : params) {
        std::string display = plugin.value_text(p.id, p.value);
        if (display.empty()) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.4f", p.value);
            display = buf;
        }
        out.push_back({std::to_string(p.id), p.title, p.min, p.max, p.default_value, p.value, p.units, display});
    }
    return out;
}

// Specs beyond kMaxInserts are dropped without an error here; build_track_insert_chain refuses
// such a list before calling.
BuiltChain build_insert_chain(std::span<const InsertSpec> specs, std::uint32_t sample_rate, std::uint32_t max_block,
                              const InsertLoaders& loaders) {
    BuiltChain out;
    out.chain.block_capacity = max_block;
    const std::size_t n = std::min(specs.size(), kMaxInserts);
    for (std::size_t k = 0; k < n; ++k) {
        const InsertSpec& spec = specs[k];
        InsertDescription d{spec.id, spec.kind, spec.path, spec.bypass, {}, false, std::nullopt, spec.key_track};
        std::optional<InsertEffect> effect;
        std::vector<double> values;
        spectrum::SharedTap tap;
        std::shared_ptr<hosted::FailureRecord> failure;
        // Replaces whatever was built so far and clears what belonged to it, so the handles never
        // offer a tap or parameters for a processor that is not there.
        auto unavailable = [&](std::string error) {
            effect = Unavailable{};
            values.clear();
            tap.reset();
            d.failed = true;
            d.error = std::move(error);
            d.parameters.clear();
        };
        if (spec.kind == InsertKind::vst3) {
            auto v = vst3::create(spec.path.value_or(""), sample_rate, max_block, loaders.vst3);
            if (!v) {
                unavailable(v.error());
            } else {
                // Names the plug-in does not know are skipped. NaN becomes 0 before the clamp,
                // since clamping NaN would return NaN. The returned status is dropped because the
                // failure record is asked right after the loop.
                for (const auto& p : spec.params)
                    if (const auto id = vst3::find_param(v->params, p.param))
                        (void)vst3::set_param(*v, *id, std::clamp(std::isnan(p.value) ? 0.0 : p.value, 0.0, 1.0));
                if (auto message = vst3::failure_message(*v->failure)) {
                    unavailable(*message);
                } else {
                    // The description and the shared failure record must be taken before v is
                    // moved into the effect.
                    d.parameters = describe_vst3_params(*v->plugin, v->params);
                    failure = v->failure;
                    effect = std::move(*v);
                }
            }
        } else {
            effect = default_processor(spec.kind);
            values = default_values(spec.kind);
            if (auto* eq = std::get_if<dsp::Eq>(&*effect)) {
                tap = spectrum::new_tap();
                eq_params::apply(*eq, values);
            }
            std::optional<std::string> error;
            if (auto* c = std::get_if<dsp::Convolver>(&*effect)) {
                auto ir = load_impulse(spec.path, sample_rate, loaders.impulse);
                if (!ir) error = ir.error();
                else if (!c->set_impulse(std::move(*ir))) error = "impulse response " + spec.path.value_or("") + " is empty";
            }
            // The impulse has to be in place before the convolver is prepared. After an impulse
            // error the values and the preparation are skipped, and the first error is the one
            // kept.
            if (!error) {
                for (const auto& p : spec.params) set_param({spec.kind, values, std::get_if<dsp::Eq>(&*effect)}, p.param, p.value);
                if (auto r = prepare(*effect, values, sample_rate); !r) error = r.error();
            }
            if (error) unavailable(*error);
            else d.parameters = describe_params(spec.kind, values);
        }
        InsertProcessor ins = make_insert(spec.id, std::move(*effect), sample_rate, spec.bypass, spec.key_track_id);
        ins.values = std::move(values);
        ins.tap = tap;
        d.bypass = ins.bypassed;
        // Each handle vector gets exactly one element per turn, null where it does not apply.
        // Skipping a push would shift the later inserts against the chain.
        out.handles.descriptions.push_back(std::move(d));
        out.handles.gain_reductions.push_back(ins.gain_reduction);
        out.handles.solo_bands.push_back(ins.solo_band);
        out.handles.taps.push_back(tap);
        out.handles.histories.push_back(ins.history);
        out.handles.specs.push_back(spec);
        out.handles.failures.push_back(failure);
        out.chain.inserts.push_back(std::move(ins));
    }
    return out;
}

}  // namespace inserts::builtin

namespace renderer {

// Only too many inserts make this fail; an insert that cannot be built shows up in its description
// instead.
std::expected<std::pair<std::unique_ptr<inserts::ProcessorChain>, inserts::ChainHandles>, std::string>
build_track_insert_chain(std::uint32_t track, std::span<const inserts::InsertSpec> specs, std::uint32_t sample_rate,
                         const inserts::InsertLoaders& loaders) {
    if (specs.size() > inserts::kMaxInserts)
        return std::unexpected("track " + std::to_string(track) + ": " + std::to_string(specs.size()) +
                               " inserts exceed the maximum of " + std::to_string(inserts::kMaxInserts));
    auto built = inserts::builtin::build_insert_chain(specs, sample_rate, inserts::kBlockCapacity, loaders);
    return std::pair{std::make_unique<inserts::ProcessorChain>(std::move(built.chain)), std::move(built.handles)};
}

// Inserts are matched by id, not by position, so a reordered chain keeps its watched taps. Entries
// without a tap on either side are passed over.
void copy_watch_flags(inserts::ChainHandles& fresh, const inserts::ChainHandles& old) {
    const std::size_t nf = std::min(fresh.descriptions.size(), fresh.taps.size());
    const std::size_t no = std::min(old.descriptions.size(), old.taps.size());
    for (std::size_t i = 0; i < nf; ++i) {
        if (!fresh.taps[i]) continue;
        for (std::size_t j = 0; j < no; ++j) {
            if (old.descriptions[j].id == fresh.descriptions[i].id && old.taps[j] &&
                old.taps[j]->watch.load(std::memory_order_relaxed)) {
                fresh.taps[i]->watch.store(true, std::memory_order_relaxed);
                // Only a watched match ends the search; an unwatched tap with the same id lets it
                // go on.
                break;
            }
        }
    }
}

}  // namespace renderer
