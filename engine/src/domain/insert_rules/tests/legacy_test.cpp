/*
 * Follows older single-value fields into parameter lists: read_legacy_fields fills in defaults
 * without judging ranges, then the eq and compressor builders return a clamped list, or nothing
 * when the effect would do nothing.
 */
#include "domain/insert_rules/legacy.hpp"

#include <gtest/gtest.h>

#include "domain/insert_rules/params.hpp"
#include "domain/insert_rules/tests/rules_test_support.hpp"

namespace insert_rules {
namespace {

using test::compact;
using test::parsed;

// The entry must be in the list, as the result of first_entry is dereferenced unchecked.
std::string value_of(const json::Array& l, const char* name) { return compact(*first_entry(l, name)->get("value")); }

// The string "2" is not a number, so eq_q falls back to 1, while -2 is kept as it is. A value that
// is not an object gives all defaults.
TEST(LegacyFields, ReadWithDefaultsFromAnyNumber) {
    const LegacyFields f = read_legacy_fields(parsed(R"({"highpass_hz":80,"eq_q":"2","comp_ratio":-2,"eq_hz":1e3})"));
    EXPECT_EQ(f.highpass_hz, 80);
    EXPECT_EQ(f.eq_q, 1);
    EXPECT_EQ(f.comp_ratio, -2);
    EXPECT_EQ(f.eq_hz, 1000);
    EXPECT_EQ(read_legacy_fields(parsed("7")).comp_ratio, 3);
}

TEST(LegacyFields, EqAndCompressorLists) {
    EXPECT_FALSE(legacy_eq_params(read_legacy_fields(parsed(R"({"eq_hz":1000,"eq_gain_db":0})"))));
    EXPECT_FALSE(legacy_compressor_params(read_legacy_fields(parsed(R"({"comp_threshold_db":0})"))));
    auto eq = legacy_eq_params(read_legacy_fields(parsed(R"({"eq_hz":1000,"eq_gain_db":-3,"lowpass_hz":90000})")));
    ASSERT_TRUE(eq);
    EXPECT_EQ(eq->size(), 49u);
    // The values are joined without separators: 1000.0, -3.0 and 1.0.
    EXPECT_EQ(value_of(*eq, "band_2_freq") + value_of(*eq, "band_2_gain") + value_of(*eq, "band_2_q"), "1000.0-3.01.0");
    EXPECT_EQ(value_of(*eq, "band_4_enabled") + value_of(*eq, "band_4_freq") + value_of(*eq, "band_4_slope"),
              "1.020000.024.0");
    EXPECT_EQ(value_of(*eq, "band_0_enabled"), "0.0");
    // Clamping happens here, not on reading: -90 becomes -60.0 and 50 becomes 20.0.
    auto comp = legacy_compressor_params(read_legacy_fields(parsed(R"({"comp_threshold_db":-90,"comp_ratio":50})")));
    ASSERT_TRUE(comp);
    EXPECT_EQ(value_of(*comp, "threshold") + " " + value_of(*comp, "ratio") + " " + value_of(*comp, "attack") + " " +
                  value_of(*comp, "release"),
              "-60.0 20.0 50.0 50.0");
}

}  // namespace
}  // namespace insert_rules
