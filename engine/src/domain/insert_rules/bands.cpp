/*
 * Reads and edits equaliser bands that live as flat named entries in a JSON parameter list.
 * Reading builds the entry's name, takes the first entry with it and falls back to a default
 * table, so a sparse list still yields complete bands. Writing reads the whole band, overlays the
 * update and stores all six fields through set_param. Adding and removing combine such a write
 * with a new "band_count", and a separate conversion turns single-band names into this form.
 */
#include "domain/insert_rules/bands.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "domain/insert_rules/params.hpp"

namespace insert_rules {

namespace {

// "band_<n>_<field>" without touching the heap.
class BandName {
public:
    BandName(std::int64_t band, std::string_view field) {
        constexpr std::string_view head = "band_";
        char* p = buf_.data();
        p = std::copy(head.begin(), head.end(), p);
        // The prefix takes 5 characters and the longest int64 takes 20, so a number always fits
        // before offset 26 and to_chars can't fail.
        p = std::to_chars(p, buf_.data() + 26, band).ptr;
        *p++ = '_';
        const std::size_t room = static_cast<std::size_t>(buf_.data() + buf_.size() - p);
        // A field name longer than the remaining room is cut, not written past the buffer.
        const std::size_t n = std::min(field.size(), room);
        p = std::copy(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(n), p);
        size_ = static_cast<std::size_t>(p - buf_.data());
    }
    // The view points into this object, so a temporary BandName serves only within the call
    // expression that creates it.
    std::string_view view() const { return {buf_.data(), size_}; }

private:
    std::array<char, 48> buf_{};
    std::size_t size_ = 0;
};

EqBand band_defaults(std::int64_t band) {
    constexpr double type[8] = {0, 2, 4, 4, 1, 4, 4, 4};
    constexpr double enabled[8] = {0, 1, 1, 1, 0, 0, 0, 0};
    constexpr double freq[8] = {80, 120, 400, 2500, 12000, 1000, 1000, 1000};
    // A band outside 0 to 7 takes the last column, which keeps the table lookups in bounds.
    const std::size_t n = band >= 0 && band < 8 ? static_cast<std::size_t>(band) : 7;
    return {type[n], enabled[n], freq[n], 0, 1, 12};
}

// Only the first entry of the name is consulted: if its value is no number the result is none,
// even when a later duplicate holds one.
std::optional<double> numeric(const json::Array& list, std::string_view name) {
    const json::Value* e = first_entry(list, name);
    const json::Value* v = e ? e->get("value") : nullptr;
    if (v && v->is_number()) return v->number().as_double();
    return std::nullopt;
}

std::expected<void, Refusal> set_eq(json::Array& list, std::string_view name, double value) {
    return set_param(list, "eq", name, value, NameKnown::no);
}

}  // namespace

int band_count(const json::Array& list) {
    const std::optional<double> v = numeric(list, "band_count");
    if (!v) return 5;
    const double t = std::trunc(*v);
    // The negated test also catches NaN, which must not reach the cast. 0.9 truncates to 0 and
    // gives 1; 2.9 gives 2.
    if (!(t >= 1)) return 1;
    if (t > 8) return 8;
    return static_cast<int>(t);
}

double param_value(const json::Array& list, std::int64_t band, std::string_view field, double fallback) {
    return numeric(list, BandName(band, field).view()).value_or(fallback);
}

EqBand read_band(const json::Array& list, std::int64_t band) {
    const EqBand d = band_defaults(band);
    return {param_value(list, band, "type", d.type), param_value(list, band, "enabled", d.enabled),
            param_value(list, band, "freq", d.freq),  param_value(list, band, "gain", d.gain),
            param_value(list, band, "q", d.q),        param_value(list, band, "slope", d.slope)};
}

std::expected<void, Refusal> write_band(json::Array& list, std::int64_t band, const BandUpdate& update) {
    // Starting from the current values means that a write also stores the defaults of fields the
    // list lacked.
    EqBand b = read_band(list, band);
    if (update.type) b.type = *update.type;
    if (update.enabled) b.enabled = *update.enabled;
    if (update.freq) b.freq = *update.freq;
    if (update.gain) b.gain = *update.gain;
    if (update.q) b.q = *update.q;
    if (update.slope) b.slope = *update.slope;
    // Only the cut filters keep a 24 dB slope.
    const double t = std::trunc(b.type);
    // The sign is tested before truncation because -0.5 truncates to -0, which equals 0 and would
    // pass as type 0.
    if (b.type < 0 || (t != 0 && t != 1)) b.slope = 12;
    const std::pair<std::string_view, double> fields[] = {{"type", b.type}, {"enabled", b.enabled},
                                                          {"freq", b.freq}, {"gain", b.gain},
                                                          {"q", b.q},       {"slope", b.slope}};
    // A refusal ends the loop at once; fields earlier in the order are already stored by then.
    for (const auto& [field, value] : fields)
        if (auto r = set_eq(list, BandName(band, field).view(), value); !r) return r;
    return {};
}

std::expected<void, Refusal> add_band(json::Array& list) {
    const int k = band_count(list);
    // At a count of 8 the loop doesn't run, so a full equaliser stays unchanged and still reports
    // success.
    for (int n = k; n < 8; ++n) {
        if (read_band(list, n).enabled != 0) continue;
        // Only enabled is given, so the band returns with the frequency, gain and q it last
        // stored.
        BandUpdate on;
        on.enabled = 1.0;
        if (auto r = write_band(list, n, on); !r) return r;
        return set_eq(list, "band_count", k + 1);
    }
    return {};
}

std::expected<void, Refusal> remove_band(json::Array& list, std::int64_t band) {
    const int k = band_count(list);
    if (band < 0 || band >= k || k < 2) return {};
    BandUpdate off;
    off.enabled = 0.0;
    if (auto r = write_band(list, band, off); !r) return r;
    return set_eq(list, "band_count", k - 1);
}

std::optional<json::Array> normalize_eq_params(const json::Array& list) {
    // One pass: the first entry of each name counts. Read views call this on
    // every EQ of a song, so the list is not searched once per name.
    constexpr std::array<std::string_view, 6> kNames{"band_count", "hp_hz", "lp_hz", "bell_hz", "bell_gain", "bell_q"};
    std::array<const json::Value*, 6> first{};
    for (const json::Value& e : list) {
        const json::Value* p = e.get("param");
        if (!p || !p->is_string()) continue;
        const std::string& name = p->as_string();
        // The shortest name searched is "hp_hz" with 5 characters, the longest "band_count" with
        // 10. A new name in kNames outside these lengths needs wider bounds.
        if (name.size() < 5 || name.size() > 10) continue;
        for (std::size_t i = 0; i < kNames.size(); ++i)
            if (!first[i] && name == kNames[i]) first[i] = &e;
    }
    std::array<std::optional<double>, 6> value;
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const json::Value* v = first[i] ? first[i]->get("value") : nullptr;
        if (v && v->is_number()) value[i] = v->number().as_double();
    }
    const bool legacy = value[1] || value[2] || value[3] || value[4] || value[5];
    // A numeric "band_count" marks a list already in band form, whose single-band entries are then
    // ignored.
    if (!legacy || value[0]) return std::nullopt;
    json::Array out = default_params("eq");
    // Each pair is an index into kNames and a band: hp_hz goes to band 0 and lp_hz to band 4,
    // whose default types 0 and 1 are the ones that may keep slope 24. Zero, negative and NaN
    // frequencies are skipped.
    for (auto [at, band] : {std::pair{1, 0}, std::pair{2, 4}}) {
        const std::optional<double> v = value[static_cast<std::size_t>(at)];
        if (!v || !(*v > 0)) continue;
        (void)set_eq(out, BandName(band, "enabled").view(), 1);
        (void)set_eq(out, BandName(band, "freq").view(), *v);
        (void)set_eq(out, BandName(band, "slope").view(), 24);
    }
    // Unlike the frequencies above, these are copied without a sign test, since a bell gain may be
    // zero or negative.
    for (auto [at, target] : {std::pair{3, "band_2_freq"}, std::pair{4, "band_2_gain"}, std::pair{5, "band_2_q"}})
        if (const std::optional<double> v = value[static_cast<std::size_t>(at)]) (void)set_eq(out, target, *v);
    return out;
}

}  // namespace insert_rules
