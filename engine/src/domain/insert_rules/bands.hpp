#pragma once
// The eight bands of the built-in equaliser, stored as flat parameters of its
// list ("band_count" and "band_<n>_<field>"). Every write goes through
// set_param for "eq", so values are clamped and snapped there.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "domain/insert_rules/refusal.hpp"
#include "json/value.hpp"

namespace insert_rules {

struct EqBand {
    double type, enabled, freq, gain, q, slope;
};

// Each none keeps the band's current value.
struct BandUpdate {
    std::optional<double> type = std::nullopt, enabled = std::nullopt, freq = std::nullopt;
    std::optional<double> gain = std::nullopt, q = std::nullopt, slope = std::nullopt;
};

// Bands in use, 1 to 8; 5 when "band_count" is missing or not a number.
int band_count(const json::Array& list);

// "band_<band>_<field>" as stored (no clamping), or fallback.
double param_value(const json::Array& list, std::int64_t band, std::string_view field, double fallback);

// The band's values, each missing one at the table's default.
EqBand read_band(const json::Array& list, std::int64_t band);

std::expected<void, Refusal> write_band(json::Array& list, std::int64_t band, const BandUpdate& update);

// Enables the first disabled band at or above the count and counts it;
// nothing when none is free.
std::expected<void, Refusal> add_band(json::Array& list);

// Disables a band below the count and lowers the count; nothing for a band
// outside the count or the last band.
std::expected<void, Refusal> remove_band(json::Array& list, std::int64_t band);

// A list written with the single-band names brought to band form; none when
// it stays as it is.
std::optional<json::Array> normalize_eq_params(const json::Array& list);

}  // namespace insert_rules
