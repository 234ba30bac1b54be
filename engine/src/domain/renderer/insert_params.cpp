/*
 * Defines the adjustable values of the built-in inserts and translates between their names, their
 * positions in a flat list of doubles, and display text. For most kinds a constant table supplies
 * the order, ranges and defaults, and a write changes only the list, leaving the processor to be
 * updated by the caller. The equaliser has its own layout of one band count followed by six fields
 * for each of eight bands, and a write by name also pushes the whole list into the processor.
 * Hosted plug-ins have no table, so they get empty lists here.
 */
#include "domain/renderer/insert_params.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace inserts {

namespace {

// Each row holds name, label, unit, minimum, maximum and default. A row's position is also its
// index in the value list, so inserting or reordering rows changes what existing lists mean.
constexpr BuiltinParam kCompressor[] = {
    {"threshold", "Threshold", " dB", -60, 0, -18},
    {"ratio", "Ratio", "", 0, 20, 4},
    {"attack", "Attack", " ms", 0.1, 200, 10},
    {"release", "Release", " ms", 5, 2000, 100},
    {"knee", "Knee", " dB", 0, 24, 0},
    {"mix", "Mix", "", 0, 1, 1},
    {"makeup", "Makeup", " dB", 0, 24, 0},
    {"auto_makeup", "Auto makeup", "", 0, 1, 0},
    {"detector_peak", "Peak detector", "", 0, 1, 0},
    {"detector_hz", "Detector high-pass", " Hz", 0, 500, 0},
    {"detector_ms", "Detector time", " ms", 1, 500, 50},
};
constexpr BuiltinParam kDelay[] = {
    {"time_ms", "Time", " ms", 0, 2000, 250},
    {"feedback", "Feedback", "", 0, 0.95, 0.35},
    {"mix", "Mix", "", 0, 1, 0.35},
};
constexpr BuiltinParam kReverb[] = {
    {"size", "Size", "", 0, 1, 0.5},          {"damping", "Damping", "", 0, 1, 0.35},
    {"pre_delay_ms", "Pre-delay", " ms", 0, 200, 20}, {"width", "Width", "", 0, 1, 0.8},
    {"mix", "Mix", "", 0, 1, 0.35},           {"low_cut_hz", "Low cut", " Hz", 0, 2000, 0},
};
constexpr BuiltinParam kLimiter[] = {
    {"ceiling_db", "Ceiling", " dBTP", -24, 0, -1},
    {"release_ms", "Release", " ms", 1, 2000, 100},
    {"drive_db", "Drive", " dB", 0, 24, 0},
};
constexpr BuiltinParam kConvolver[] = {
    {"mix", "Mix", "", 0, 1, 0.3},
    {"pre_delay_ms", "Pre-delay", " ms", 0, 200, 0},
    {"length", "Length", "", 0.05, 1, 1},
    {"low_cut_hz", "Low cut", " Hz", 0, 2000, 0},
    {"high_cut_hz", "High cut", " Hz", 0, 20000, 0},
};

std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace

std::string_view kind_text(InsertKind kind) {
    switch (kind) {
        case InsertKind::eq: return "eq";
        case InsertKind::compressor: return "compressor";
        case InsertKind::delay: return "delay";
        case InsertKind::reverb: return "reverb";
        case InsertKind::limiter: return "limiter";
        case InsertKind::convolver: return "convolver";
        case InsertKind::vst3: return "vst3";
    }
    // Reached only by a number outside the enumerators.
    return "eq";
}

// Compares against kind_text, so the spellings live in one place. The match is exact and
// case-sensitive, and a new kind must be added to this list to be found.
std::optional<InsertKind> kind_from_text(std::string_view text) {
    for (auto k : {InsertKind::eq, InsertKind::compressor, InsertKind::delay, InsertKind::reverb,
                   InsertKind::limiter, InsertKind::convolver, InsertKind::vst3})
        if (kind_text(k) == text) return k;
    return std::nullopt;
}

// The spans refer to constant arrays that live as long as the program, so callers may keep them.
std::span<const BuiltinParam> param_table(InsertKind kind) {
    switch (kind) {
        case InsertKind::compressor: return kCompressor;
        case InsertKind::delay: return kDelay;
        case InsertKind::reverb: return kReverb;
        case InsertKind::limiter: return kLimiter;
        case InsertKind::convolver: return kConvolver;
        default: return {};
    }
}

// Switches read as On only above 0.5, so exactly 0.5 is Off. A ratio of 0 or less is shown as a
// symbol, without a number.
std::string format_param_value(const BuiltinParam& row, double value) {
    if (row.name == "detector_peak" || row.name == "auto_makeup") return value > 0.5 ? "On" : "Off";
    if (row.name == "ratio" && value <= 0) return "\xE2\x88\x9E";
    // Units are compared with their leading space. A delay of 250 becomes "250.0 ms" and a
    // threshold of -18 becomes "-18.00 dB".
    const int decimals = row.unit == " Hz" ? 0 : row.unit == " ms" ? 1 : 2;
    return fixed(value, decimals) + std::string(row.unit);
}

}  // namespace inserts

namespace eq_params {

namespace {

// These four arrays run in parallel. The field numbers in clamp_field, apply and set_by_name are
// positions in them, so their order is fixed.
constexpr std::string_view kFields[] = {"type", "enabled", "freq", "gain", "q", "slope"};
constexpr std::string_view kUnits[] = {"", "", " Hz", " dB", "", " dB/oct"};
constexpr double kMin[] = {0, 0, 20, -18, 0.1, 12};
constexpr double kMax[] = {4, 1, 20000, 18, 10, 24};

// Fractions are cut, not rounded: 2.9 gives 2. NaN and negatives give 0, and 300 gives 4.
double whole_kind(double v) {
    if (std::isnan(v)) return 0;
    return std::min(std::floor(std::clamp(v, 0.0, 255.0)), 4.0);
}

// Type, enabled and slope snap to allowed values, while the rest are clamped to their range. A
// slope of 18 becomes 12, because only 24 and above select 24.
double clamp_field(std::size_t field, double v) {
    switch (field) {
        case 0: return whole_kind(v);
        case 1: return v == 0.0 ? 0.0 : 1.0;
        case 5: return v >= 24.0 ? 24.0 : 12.0;
        default: return std::clamp(v, kMin[field], kMax[field]);
    }
}

// Slot 0 is the band count, so bands start at 1. Band 2's gain is 1 + 12 + 3 = 16, and the last
// slot is 1 + 42 + 5 = 48.
std::size_t at(std::size_t band, std::size_t field) { return 1 + 6 * band + field; }

}  // namespace

// Five bands are counted in, but only bands 1 to 3 start enabled. Bands 0 and 4 wait for hp_hz and
// lp_hz to switch them on.
Values defaults() {
    struct Row {
        double type, enabled, freq;
    };
    constexpr Row rows[8] = {{0, 0, 80},   {2, 1, 120},  {4, 1, 400},  {4, 1, 2500},
                             {1, 0, 12000}, {4, 0, 1000}, {4, 0, 1000}, {4, 0, 1000}};
    Values v{};
    v[0] = 5;
    for (std::size_t b = 0; b < 8; ++b) {
        v[at(b, 0)] = rows[b].type;
        v[at(b, 1)] = rows[b].enabled;
        v[at(b, 2)] = rows[b].freq;
        v[at(b, 3)] = 0;
        v[at(b, 4)] = 1;
        v[at(b, 5)] = 12;
    }
    return v;
}

// Bands are numbered from 0 in names: "band_2_gain" gives 16. A plus sign and leading zeros are
// accepted, so "band_+02_gain" gives the same slot.
std::optional<std::size_t> index_of(std::string_view name) {
    if (name == "band_count") return 0;
    constexpr std::string_view prefix = "band_";
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    if (!name.empty() && name.front() == '+') name.remove_prefix(1);
    std::size_t digits = 0;
    std::uint64_t band = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') {
        // The cap keeps a long run of digits from wrapping round to a small, valid band number.
        band = std::min<std::uint64_t>(band * 10 + static_cast<std::uint64_t>(name[digits] - '0'), 1000);
        ++digits;
    }
    // The length test must come before the character is read, since the name may end right after
    // its digits.
    if (digits == 0 || band > 7 || digits >= name.size() || name[digits] != '_') return std::nullopt;
    const std::string_view field = name.substr(digits + 1);
    for (std::size_t f = 0; f < 6; ++f)
        if (kFields[f] == field) return at(static_cast<std::size_t>(band), f);
    return std::nullopt;
}

// Writes all eight bands whatever the count is. A list that is too short changes nothing.
void apply(dsp::Eq& eq, std::span<const double> v) {
    if (v.size() < kValues) return;
    // Clamping comes before the cast because converting NaN or an out-of-range double to an
    // integer is undefined. The same holds for the slope below.
    eq.set_band_count(static_cast<unsigned>(std::clamp(std::isnan(v[0]) ? 0.0 : v[0], 0.0, 8.0)));
    for (unsigned b = 0; b < 8; ++b) {
        dsp::BandSettings s;
        s.kind = static_cast<std::uint8_t>(whole_kind(v[at(b, 0)]));
        s.enabled = v[at(b, 1)] != 0.0;
        s.freq = static_cast<float>(v[at(b, 2)]);
        s.gain = static_cast<float>(v[at(b, 3)]);
        s.q = static_cast<float>(v[at(b, 4)]);
        const double slope = v[at(b, 5)];
        s.slope = static_cast<std::uint16_t>(std::isnan(slope) ? 0.0 : std::floor(std::clamp(slope, 0.0, 65535.0)));
        (void)eq.set_band(b, s);
    }
}

// Accepts five short names besides the band names. The list is changed first and then applied
// whole, so the processor follows the list; an unknown name leaves both untouched.
void set_by_name(std::span<double> values, dsp::Eq& eq, std::string_view name, double value) {
    if (values.size() < kValues) return;
    // One number sets both frequency and switch. A value of 0 turns the band off and parks its
    // frequency at 20, while 100 turns it on at 100. The slope becomes 24 either way, and the
    // band's type is not touched.
    auto pass_band = [&](std::size_t band) {
        values[at(band, 2)] = std::clamp(value, kMin[2], kMax[2]);
        values[at(band, 1)] = value > 0 ? 1.0 : 0.0;
        values[at(band, 5)] = 24.0;
    };
    if (name == "hp_hz") {
        pass_band(0);
    } else if (name == "lp_hz") {
        pass_band(4);
    } else if (name == "bell_hz") {
        values[at(2, 2)] = clamp_field(2, value);
    } else if (name == "bell_gain") {
        values[at(2, 3)] = clamp_field(3, value);
    } else if (name == "bell_q") {
        values[at(2, 4)] = clamp_field(4, value);
    } else {
        const auto i = index_of(name);
        if (!i) return;
        // Undoes the arithmetic of at to find the field: slot 16 gives 15 % 6 = 3, the gain. Slot
        // 0 has to be split off first, as subtracting 1 from it would wrap.
        values[*i] = *i == 0 ? std::clamp(value, 1.0, 8.0) : clamp_field((*i - 1) % 6, value);
    }
    apply(eq, values);
}

// Entries follow the order of the value list. Names count bands from 0 and can be read back by
// index_of, while labels count from 1: "band_0_freq" is "Band 1 freq".
std::vector<inserts::ParameterInfo> describe(std::span<const double> v) {
    std::vector<inserts::ParameterInfo> out;
    if (v.size() < kValues) return out;
    out.reserve(kValues);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f", v[0]);
    out.push_back({"band_count", "Band count", 1, 8, 5, v[0], "", buf});
    for (std::size_t b = 0; b < 8; ++b) {
        for (std::size_t f = 0; f < 6; ++f) {
            const double x = v[at(b, f)];
            std::snprintf(buf, sizeof buf, kUnits[f] == " Hz" ? "%.0f" : "%.2f", x);
            out.push_back({"band_" + std::to_string(b) + "_" + std::string(kFields[f]),
                           "Band " + std::to_string(b + 1) + " " + std::string(kFields[f]), kMin[f], kMax[f], x, x,
                           std::string(kUnits[f]), buf});
        }
    }
    return out;
}

}  // namespace eq_params

namespace inserts::builtin {

// Unknown names are ignored. An equaliser target without a processor stores nothing, whereas the
// other kinds only store the clamped value, so build_insert_chain calls this before prepare.
void set_param(const ValueTarget& t, std::string_view name, double value) {
    if (t.kind == InsertKind::eq) {
        if (t.eq) eq_params::set_by_name(t.values, *t.eq, name, value);
        return;
    }
    const auto table = param_table(t.kind);
    for (std::size_t i = 0; i < table.size() && i < t.values.size(); ++i) {
        if (table[i].name != name) continue;
        // A NaN would clamp to NaN: it leaves the value as it was.
        if (!std::isnan(value)) t.values[i] = std::clamp(value, table[i].min, table[i].max);
        return;
    }
}

// The equaliser's short names, such as hp_hz, can be written but not read here, because index_of
// knows only the band names and band_count.
std::optional<double> param_value(InsertKind kind, std::span<const double> values, std::string_view name) {
    if (kind == InsertKind::eq) {
        const auto i = eq_params::index_of(name);
        if (!i || *i >= values.size()) return std::nullopt;
        return values[*i];
    }
    const auto table = param_table(kind);
    for (std::size_t i = 0; i < table.size() && i < values.size(); ++i)
        if (table[i].name == name) return values[i];
    return std::nullopt;
}

std::vector<ParameterInfo> describe_params(InsertKind kind, std::span<const double> values) {
    if (kind == InsertKind::eq) return eq_params::describe(values);
    std::vector<ParameterInfo> out;
    const auto table = param_table(kind);
    // Stops at the shorter of table and list, so a short list gives fewer entries instead of a
    // read past its end.
    for (std::size_t i = 0; i < table.size() && i < values.size(); ++i) {
        const auto& r = table[i];
        out.push_back({std::string(r.name), std::string(r.label), r.min, r.max, r.default_value, values[i],
                       std::string(r.unit), format_param_value(r, values[i])});
    }
    return out;
}

// Follows table order, which lets set_param and param_value use a row's index directly on the
// result.
std::vector<double> default_values(InsertKind kind) {
    if (kind == InsertKind::eq) {
        const auto d = eq_params::defaults();
        return {d.begin(), d.end()};
    }
    std::vector<double> out;
    for (const auto& r : param_table(kind)) out.push_back(r.default_value);
    return out;
}

}  // namespace inserts::builtin
