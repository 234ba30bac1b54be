/*
 * Turns the flat EQ and compressor numbers of a track into parameter lists for inserts.
 * read_legacy_fields fills a LegacyFields, and the two list builders each decide from it whether
 * an insert is wanted at all. If so, they start from the kind's full defaults and overwrite single
 * entries through set_param, so values get the same limits as any other write.
 */
#include "domain/insert_rules/legacy.hpp"

#include <string_view>

#include "domain/insert_rules/params.hpp"

namespace insert_rules {

namespace {

double number_or(const json::Value& o, std::string_view key, double fallback) {
    const json::Value* v = o.get(key);
    return v && v->is_number() ? v->number().as_double() : fallback;
}

// Dropping the refusal is enough to keep the default, because set_param checks a value before it
// touches the entry.
void set_or_skip(json::Array& list, std::string_view kind, std::string_view name, double value) {
    (void)set_param(list, kind, name, value, NameKnown::no);
}

}  // namespace

LegacyFields read_legacy_fields(const json::Value& track) {
    LegacyFields f;
    // Each field passes its own initial value as the fallback, so the defaults stay in
    // LegacyFields alone.
    f.highpass_hz = number_or(track, "highpass_hz", f.highpass_hz);
    f.lowpass_hz = number_or(track, "lowpass_hz", f.lowpass_hz);
    f.eq_hz = number_or(track, "eq_hz", f.eq_hz);
    f.eq_gain_db = number_or(track, "eq_gain_db", f.eq_gain_db);
    f.eq_q = number_or(track, "eq_q", f.eq_q);
    f.comp_threshold_db = number_or(track, "comp_threshold_db", f.comp_threshold_db);
    f.comp_ratio = number_or(track, "comp_ratio", f.comp_ratio);
    return f;
}

std::optional<json::Array> legacy_eq_params(const LegacyFields& f) {
    // A bell without gain would change nothing, so it needs both a frequency above 0 and a gain
    // other than 0.
    const bool bell = f.eq_hz > 0 && f.eq_gain_db != 0;
    if (!(f.highpass_hz > 0 || f.lowpass_hz > 0 || bell)) return std::nullopt;
    json::Array p = default_params("eq");
    // Bands 0, 4 and 2 already have types 0, 1 and 4 in the defaults, so no type is written. Bands
    // 0 and 4 start disabled and must be switched on.
    if (f.highpass_hz > 0) {
        set_or_skip(p, "eq", "band_0_enabled", 1);
        set_or_skip(p, "eq", "band_0_freq", f.highpass_hz);
        set_or_skip(p, "eq", "band_0_slope", 24);
    }
    if (f.lowpass_hz > 0) {
        set_or_skip(p, "eq", "band_4_enabled", 1);
        set_or_skip(p, "eq", "band_4_freq", f.lowpass_hz);
        set_or_skip(p, "eq", "band_4_slope", 24);
    }
    if (bell) {
        set_or_skip(p, "eq", "band_2_enabled", 1);
        set_or_skip(p, "eq", "band_2_freq", f.eq_hz);
        set_or_skip(p, "eq", "band_2_gain", f.eq_gain_db);
        set_or_skip(p, "eq", "band_2_q", f.eq_q);
    }
    return p;
}

std::optional<json::Array> legacy_compressor_params(const LegacyFields& f) {
    // Written as a negation so that NaN also yields no insert. A threshold below the table's range
    // is still accepted: -70 is stored as -60.
    if (!(f.comp_threshold_db < 0)) return std::nullopt;
    json::Array p = default_params("compressor");
    set_or_skip(p, "compressor", "threshold", f.comp_threshold_db);
    set_or_skip(p, "compressor", "ratio", f.comp_ratio);
    set_or_skip(p, "compressor", "attack", 50);
    set_or_skip(p, "compressor", "release", 50);
    return p;
}

}  // namespace insert_rules
