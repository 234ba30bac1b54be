/*
 * Holds the parameter table of each built-in kind and sends every write through it. A write goes
 * from set_param to check_param_value, which maps a legacy name to its band name, finds the row
 * and limits the value; set_param then replaces the first entry of that name or appends one. The
 * EQ table is generated because its names follow a pattern, and find_eq_spec depends on the
 * resulting row order. Specs and spans point into these tables, which are not changed once built.
 */
#include "domain/insert_rules/params.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

namespace insert_rules {

namespace {

// Each row reads name, default, minimum, maximum. Row order is also the order of default_params
// and of the names listed in a parameter_hint refusal.
constexpr std::array<ParamSpec, 11> kCompressor{{
    {"threshold", -18, -60, 0},
    {"ratio", 4, 0, 20},
    {"attack", 10, 0.1, 200},
    {"release", 100, 5, 2000},
    {"knee", 0, 0, 24},
    {"mix", 1, 0, 1},
    {"makeup", 0, 0, 24},
    {"auto_makeup", 0, 0, 1},
    {"detector_peak", 0, 0, 1},
    {"detector_hz", 0, 0, 500},
    {"detector_ms", 50, 1, 500},
}};
constexpr std::array<ParamSpec, 3> kDelay{{{"time_ms", 250, 0, 2000}, {"feedback", 0.35, 0, 0.95}, {"mix", 0.35, 0, 1}}};
constexpr std::array<ParamSpec, 6> kReverb{{
    {"size", 0.5, 0, 1},
    {"damping", 0.35, 0, 1},
    {"pre_delay_ms", 20, 0, 200},
    {"width", 0.8, 0, 1},
    {"mix", 0.35, 0, 1},
    {"low_cut_hz", 0, 0, 2000},
}};
constexpr std::array<ParamSpec, 3> kLimiter{
    {{"ceiling_db", -1, -24, 0}, {"release_ms", 100, 1, 2000}, {"drive_db", 0, 0, 24}}};
constexpr std::array<ParamSpec, 5> kConvolver{{
    {"mix", 0.3, 0, 1},
    {"pre_delay_ms", 0, 0, 200},
    {"length", 1, 0.05, 1},
    {"low_cut_hz", 0, 0, 2000},
    {"high_cut_hz", 0, 0, 20000},
}};

// "band_count", then six rows per band; the names live as long as the table.
struct EqTable {
    // The rows hold views of these strings, so a copied table would still point at the names of
    // its source. Keep the one instance in eq_table.
    std::vector<std::string> names;
    std::vector<ParamSpec> rows;

    EqTable() {
        constexpr double type[8] = {0, 2, 4, 4, 1, 4, 4, 4};
        constexpr double enabled[8] = {0, 1, 1, 1, 0, 0, 0, 0};
        constexpr double freq[8] = {80, 120, 400, 2500, 12000, 1000, 1000, 1000};
        // 49 is one name for the count plus 8 bands of 6 fields. All names must be in place before
        // the first row is made, since a later reallocation could leave the rows' views dangling.
        names.reserve(49);
        names.emplace_back("band_count");
        for (int n = 0; n < 8; ++n)
            for (const char* field : {"type", "enabled", "freq", "gain", "q", "slope"})
                names.push_back("band_" + std::to_string(n) + "_" + field);
        rows.push_back({names[0], 5, 1, 8});
        for (int n = 0; n < 8; ++n) {
            // Row 0 is the count, so band 2 starts at row 13. The offsets added below must follow
            // the field order used for the names.
            const std::size_t at = 1 + 6 * static_cast<std::size_t>(n);
            rows.push_back({names[at], type[n], 0, 4});
            rows.push_back({names[at + 1], enabled[n], 0, 1});
            rows.push_back({names[at + 2], freq[n], 20, 20000});
            rows.push_back({names[at + 3], 0, -18, 18});
            rows.push_back({names[at + 4], 1, 0.1, 10});
            rows.push_back({names[at + 5], 12, 12, 24});
        }
    }
};

const EqTable& eq_table() {
    // Built on the first call, and C++ makes that initialisation safe when several threads arrive
    // together.
    static const EqTable table;
    return table;
}

}  // namespace

std::span<const ParamSpec> param_specs(std::string_view kind) {
    if (kind == "eq") return eq_table().rows;
    if (kind == "compressor") return kCompressor;
    if (kind == "delay") return kDelay;
    if (kind == "reverb") return kReverb;
    if (kind == "limiter") return kLimiter;
    if (kind == "convolver") return kConvolver;
    return {};
}

namespace {

// The row of an EQ name: "band_count" is row 0, "band_<n>_<field>" row 1 + 6n + field.
const ParamSpec* find_eq_spec(std::string_view name) {
    const std::vector<ParamSpec>& rows = eq_table().rows;
    if (name == "band_count") return &rows[0];
    // The length test comes first because it makes the reads of name[5] and name[6] valid and
    // leaves at least one character for the field. Only one digit is allowed: "band_12_freq" fails
    // because name[6] is '2'.
    if (name.size() < 8 || !name.starts_with("band_") || name[5] < '0' || name[5] > '7' || name[6] != '_')
        return nullptr;
    const std::string_view field = name.substr(7);
    // Must keep the field order of EqTable, because the index is used as a row offset:
    // "band_2_gain" gives 1 + 12 + 3, row 16.
    constexpr std::string_view kFields[] = {"type", "enabled", "freq", "gain", "q", "slope"};
    for (std::size_t f = 0; f < 6; ++f)
        if (field == kFields[f]) return &rows[1 + 6 * static_cast<std::size_t>(name[5] - '0') + f];
    return nullptr;
}

// The "param" member of an entry, looked for first where the rules write it.
const json::Value* param_member(const json::Value& e) {
    if (!e.is_object()) return nullptr;
    const json::Object& o = e.as_object();
    // A shortcut for entries made by param_entry, which puts "param" first. Entries with another
    // member order are still found by the search below.
    if (!o.empty() && o.at(0).first == "param") return &o.at(0).second;
    return o.find("param");
}

}  // namespace

const ParamSpec* find_spec(std::string_view kind, std::string_view name) {
    // EQ names are turned into a row number directly, which spares a scan of 49 rows.
    if (kind == "eq") return find_eq_spec(name);
    for (const ParamSpec& s : param_specs(kind))
        if (s.name == name) return &s;
    return nullptr;
}

json::Value param_entry(std::string_view name, double value) {
    json::Object o;
    o.reserve(2);
    o.push_unique("param", json::Value(name));
    o.push_unique("value", json::Value(value));
    return json::Value(std::move(o));
}

json::Array default_params(std::string_view kind) {
    const std::span<const ParamSpec> specs = param_specs(kind);
    json::Array out;
    out.reserve(specs.size());
    for (const ParamSpec& s : specs) out.push_back(param_entry(s.name, s.def));
    return out;
}

std::string_view canonical_param_name(std::string_view kind, std::string_view name) {
    if (kind != "eq") return name;
    if (name == "hp_hz") return "band_0_freq";
    if (name == "lp_hz") return "band_4_freq";
    if (name == "bell_hz") return "band_2_freq";
    if (name == "bell_gain") return "band_2_gain";
    if (name == "bell_q") return "band_2_q";
    return name;
}

std::expected<double, Refusal> check_param_value(std::string_view kind, std::string_view name, double value,
                                                 NameKnown flag) {
    // Must come before the limits: NaN compares false with everything, so min and max would let it
    // through, and an infinity would turn into a limit.
    if (!std::isfinite(value)) return std::unexpected(refusal("inserts.invalid_value"));
    // VST3 parameters have no table here, so the name is ignored, and a value outside 0..1 is
    // refused rather than limited.
    if (kind == "vst3") {
        if (value >= 0 && value <= 1) return value;
        return std::unexpected(refusal("inserts.normalized_value"));
    }
    const std::string_view canonical = canonical_param_name(kind, name);
    const ParamSpec* spec = find_spec(kind, canonical);
    if (!spec) {
        // Reports the name as the caller gave it, not the canonical one.
        json::Object params;
        params.push_unique("param", json::Value(name));
        if (flag == NameKnown::no) return std::unexpected(refusal("inserts.unknown_parameter", std::move(params)));
        std::string valid;
        for (const ParamSpec& s : param_specs(kind)) {
            if (!valid.empty()) valid += ", ";
            valid += s.name;
        }
        params.push_unique("kind", json::Value(kind));
        params.push_unique("valid", json::Value(std::move(valid)));
        return std::unexpected(refusal("inserts.parameter_hint", std::move(params)));
    }
    // Limits first, then rounds to the allowed steps. A slope has only two values: 17.9 becomes 12
    // and 18 becomes 24. Types and switches lose their fraction, so a type of 2.7 is stored as 2
    // and an enabled of 0.9 as 0.
    double v = std::min(std::max(value, spec->min), spec->max);
    if (canonical.ends_with("_slope"))
        v = v >= 18 ? 24 : 12;
    else if (canonical.ends_with("_type") || canonical.ends_with("_enabled"))
        v = std::trunc(v);
    return v;
}

const json::Value* first_entry(const json::Array& list, std::string_view name) {
    for (const json::Value& e : list) {
        const json::Value* p = param_member(e);
        if (p && p->is_string() && p->as_string() == name) return &e;
    }
    return nullptr;
}

json::Value* first_entry(json::Array& list, std::string_view name) {
    // Casting const away is allowed because the list came in as non-const; both overloads thus
    // share one search.
    return const_cast<json::Value*>(first_entry(static_cast<const json::Array&>(list), name));
}

std::expected<void, Refusal> set_param(json::Array& list, std::string_view kind, std::string_view name, double value,
                                       NameKnown flag) {
    // These two names stand for a whole filter and become three writes. A value of 90 enables the
    // band at 90 with slope 24; a value of 0 disables it, and the frequency is raised to the
    // minimum of 20. The bell names do not come here and change only their one entry.
    if (kind == "eq" && (name == "hp_hz" || name == "lp_hz")) {
        const bool high = name == "hp_hz";
        const std::string_view enabled = high ? "band_0_enabled" : "band_4_enabled";
        const std::string_view freq = high ? "band_0_freq" : "band_4_freq";
        const std::string_view slope = high ? "band_0_slope" : "band_4_slope";
        if (auto r = set_param(list, kind, enabled, value > 0 ? 1.0 : 0.0, flag); !r) return r;
        if (auto r = set_param(list, kind, freq, value, flag); !r) return r;
        return set_param(list, kind, slope, 24, flag);
    }
    // Checked before the list is touched, so a refused value leaves its entry as it was.
    auto v = check_param_value(kind, name, value, flag);
    if (!v) return std::unexpected(std::move(v.error()));
    const std::string_view canonical = canonical_param_name(kind, name);
    if (json::Value* e = first_entry(list, canonical)) {
        // first_entry matches only objects, so the entry can be used as one. Replacing the value
        // in place keeps the entry's position and its other members.
        json::Object& o = e->as_object();
        if (json::Value* old = o.find("value"))
            *old = json::Value(*v);
        else
            o.push_unique("value", json::Value(*v));
        return {};
    }
    // Stored under the canonical name, so a "bell_q" is appended as "band_2_q" and a later write
    // by either name finds it.
    list.push_back(param_entry(canonical, *v));
    return {};
}

}  // namespace insert_rules
