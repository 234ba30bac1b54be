#pragma once
// The older per-track EQ and compressor fields, and the parameter lists of
// the inserts made from them ("legacy-eq", "legacy-compressor").

#include <optional>

#include "json/value.hpp"

namespace insert_rules {

// Each read from any JSON number; a missing or other value takes the default.
struct LegacyFields {
    double highpass_hz = 0, lowpass_hz = 0, eq_hz = 0, eq_gain_db = 0, eq_q = 1;
    double comp_threshold_db = 0, comp_ratio = 3;
};

LegacyFields read_legacy_fields(const json::Value& track);

// The "eq" defaults with the filters and the bell the fields ask for; none
// when they ask for nothing. Refused values keep their defaults.
std::optional<json::Array> legacy_eq_params(const LegacyFields& f);

// The "compressor" defaults with threshold, ratio, attack 50 and release 50;
// none unless the threshold is below 0.
std::optional<json::Array> legacy_compressor_params(const LegacyFields& f);

}  // namespace insert_rules
