/*
 * Pins the parameter tables and the rules for writing to them. param_specs gives the rows of a
 * kind, default_params turns them into a list, check_param_value judges one number, and set_param
 * stores the result under its canonical name. The eq kind adds older names, which map to band
 * fields, and two of these write three entries at once. Kinds without a table, such as vst3,
 * follow their own rule.
 */
#include "domain/insert_rules/params.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "domain/insert_rules/tests/rules_test_support.hpp"

namespace insert_rules {
namespace {

using test::compact;
using test::list;
using test::shown;

// Joins the row names with single spaces, so one comparison covers both names and order.
std::string names(std::string_view kind) {
    std::string out;
    for (const ParamSpec& s : param_specs(kind)) out += std::string(out.empty() ? "" : " ") + std::string(s.name);
    return out;
}

// An unknown kind such as "EQ" gives an empty table rather than an error, just as vst3 does.
TEST(ParamTables, RowsOfEachKindInOrder) {
    EXPECT_EQ(names("compressor"),
              "threshold ratio attack release knee mix makeup auto_makeup detector_peak detector_hz detector_ms");
    EXPECT_EQ(names("delay"), "time_ms feedback mix");
    EXPECT_EQ(names("reverb"), "size damping pre_delay_ms width mix low_cut_hz");
    EXPECT_EQ(names("limiter"), "ceiling_db release_ms drive_db");
    EXPECT_EQ(names("convolver"), "mix pre_delay_ms length low_cut_hz high_cut_hz");
    EXPECT_EQ(param_specs("eq").size(), 49u);
    EXPECT_EQ(names("vst3"), "");
    EXPECT_EQ(names("EQ"), "");
    // The same rows on every call: the table is built once.
    EXPECT_EQ(param_specs("eq").data(), param_specs("eq").data());
}

// Defaults are written as decimals, 250.0 rather than 250, because the lists hold floating-point
// values.
TEST(ParamTables, DefaultListsCarryEachRowsDefault) {
    EXPECT_EQ(compact(default_params("delay")),
              R"([{"param":"time_ms","value":250.0},{"param":"feedback","value":0.35},{"param":"mix","value":0.35}])");
    EXPECT_EQ(compact(default_params("limiter")),
              R"([{"param":"ceiling_db","value":-1.0},{"param":"release_ms","value":100.0},)"
              R"({"param":"drive_db","value":0.0}])");
    EXPECT_EQ(compact(default_params("vst3")), "[]");
    const json::Array eq = default_params("eq");
    ASSERT_EQ(eq.size(), 49u);
    EXPECT_EQ(compact(eq[0]), R"({"param":"band_count","value":5.0})");
    // Per band: type, enabled, freq, gain, q, slope.
    const struct {
        int band;
        const char* type;
        const char* enabled;
        const char* freq;
    } bands[] = {{0, "0.0", "0.0", "80.0"},   {1, "2.0", "1.0", "120.0"},  {2, "4.0", "1.0", "400.0"},
                 {3, "4.0", "1.0", "2500.0"}, {4, "1.0", "0.0", "12000.0"}, {7, "4.0", "0.0", "1000.0"}};
    for (const auto& b : bands) {
        const std::string n = "band_" + std::to_string(b.band) + "_";
        // Entry 0 is band_count and each band then takes six entries: band 2 starts at 13, and
        // band 7 runs from 43 to 48, the last of the 49.
        const std::size_t at = 1 + 6 * static_cast<std::size_t>(b.band);
        std::string row;
        for (std::size_t i = at; i < at + 6; ++i) row += compact(eq[i]);
        // Only type, enabled and freq vary between the bands in this table; gain, q and slope are
        // the same for each.
        EXPECT_EQ(row, R"({"param":")" + n + R"(type","value":)" + b.type + R"(})" + R"({"param":")" + n +
                           R"(enabled","value":)" + b.enabled + "}" + R"({"param":")" + n + R"(freq","value":)" +
                           b.freq + "}" + R"({"param":")" + n + R"(gain","value":0.0})" + R"({"param":")" + n +
                           R"(q","value":1.0})" + R"({"param":")" + n + R"(slope","value":12.0})")
            << b.band;
    }
}

// Out-of-range numbers for table kinds are clamped, then some are snapped. Slopes go to 12 or 24
// with the midpoint 18 going up, so 17.9 gives 12.0 and 30 gives 24.0. Type and enabled values
// drop their fraction: 2.7 gives 2.0 and 0.6 gives 0.0, while auto_makeup keeps 0.5. For vst3 a
// number outside 0 to 1 is refused, but infinity gets invalid_value, so finiteness is tested
// before the range.
TEST(ParamRules, CheckClampsSnapsOrRefuses) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* kind;
        const char* name;
        double value;
        // Chooses the refusal for a name not in the table: no gives unknown_parameter, yes gives
        // parameter_hint with the kind and its valid names. It does not affect accepted values.
        NameKnown flag;
        std::string expected;
    } cases[] = {
        {"compressor", "ratio", 50, NameKnown::no, "20.0"},
        {"compressor", "threshold", 3, NameKnown::no, "0.0"},
        {"compressor", "attack", 0, NameKnown::no, "0.1"},
        {"compressor", "auto_makeup", 0.5, NameKnown::no, "0.5"},
        {"delay", "feedback", 1, NameKnown::no, "0.95"},
        {"delay", "time_ms", -5, NameKnown::no, "0.0"},
        {"eq", "band_3_slope", 17.9, NameKnown::no, "12.0"},
        {"eq", "band_3_slope", 18, NameKnown::no, "24.0"},
        {"eq", "band_3_slope", 30, NameKnown::no, "24.0"},
        {"eq", "band_1_type", 2.7, NameKnown::no, "2.0"},
        {"eq", "band_0_enabled", 0.6, NameKnown::no, "0.0"},
        {"eq", "band_0_enabled", 1, NameKnown::no, "1.0"},
        {"eq", "bell_q", 2, NameKnown::no, "2.0"},
        {"eq", "band_count", 1e300, NameKnown::no, "8.0"},
        {"vst3", "anything", 0.25, NameKnown::no, "0.25"},
        {"vst3", "anything", 1.5, NameKnown::no, "inserts.normalized_value {}"},
        {"vst3", "anything", -0.1, NameKnown::yes, "inserts.normalized_value {}"},
        {"vst3", "x", inf, NameKnown::no, "inserts.invalid_value {}"},
        {"delay", "mix", -inf, NameKnown::yes, "inserts.invalid_value {}"},
        {"delay", "mix", std::nan(""), NameKnown::no, "inserts.invalid_value {}"},
        {"eq", "band_8_freq", 100, NameKnown::no, R"(inserts.unknown_parameter {"param":"band_8_freq"})"},
        {"compressor", "hp_hz", 100, NameKnown::no, R"(inserts.unknown_parameter {"param":"hp_hz"})"},
        {"reverb", "gain", 1, NameKnown::yes,
         R"(inserts.parameter_hint {"param":"gain","kind":"reverb",)"
         R"("valid":"size, damping, pre_delay_ms, width, mix, low_cut_hz"})"},
        {"", "mix", 1, NameKnown::yes, R"(inserts.parameter_hint {"param":"mix","kind":"","valid":""})"},
        {"Delay", "mix", 1, NameKnown::no, R"(inserts.unknown_parameter {"param":"mix"})"},
    };
    for (const auto& c : cases) {
        auto r = check_param_value(c.kind, c.name, c.value, c.flag);
        EXPECT_EQ(r ? compact(json::Value(*r)) : shown(r.error()), c.expected) << c.kind << " " << c.name;
    }
}

// A name without a mapping comes back unchanged, and so does bell_q on a compressor. The targets
// are fixed band numbers, 0 for hp_hz, 4 for lp_hz and 2 for the bell names.
TEST(ParamRules, LegacyNamesMapToBandsForEqOnly) {
    const struct {
        const char* kind;
        const char* name;
        const char* canonical;
    } cases[] = {{"eq", "hp_hz", "band_0_freq"},   {"eq", "lp_hz", "band_4_freq"}, {"eq", "bell_hz", "band_2_freq"},
                 {"eq", "bell_gain", "band_2_gain"}, {"eq", "bell_q", "band_2_q"},  {"eq", "gain", "gain"},
                 {"compressor", "bell_q", "bell_q"}};
    for (const auto& c : cases) EXPECT_EQ(canonical_param_name(c.kind, c.name), c.canonical) << c.name;
}

// Only the first match is rewritten, in place, so its extra "note" member and the later duplicate
// survive. The bare 7 is skipped, and a name not yet present is appended at the end with its
// clamped value, here 2 to 0.95.
TEST(ParamRules, SetRewritesTheFirstEntryOrAppends) {
    json::Array l = list(R"([{"param":"mix","value":0.1,"note":"x"},{"param":"mix","value":0.2},7])");
    ASSERT_TRUE(set_param(l, "delay", "mix", 0.5, NameKnown::no));
    ASSERT_TRUE(set_param(l, "delay", "feedback", 2, NameKnown::no));
    EXPECT_EQ(compact(l), R"([{"param":"mix","value":0.5,"note":"x"},{"param":"mix","value":0.2},7,)"
                          R"({"param":"feedback","value":0.95}])");
    // A list need not hold all rows: setting bell_q on an empty one adds a single entry, stored as
    // band_2_q.
    json::Array eq;
    ASSERT_TRUE(set_param(eq, "eq", "bell_q", 2, NameKnown::no));
    EXPECT_EQ(compact(eq), R"([{"param":"band_2_q","value":2.0}])");
    auto refused = set_param(eq, "eq", "bell_zz", 2, NameKnown::no);
    ASSERT_FALSE(refused);
    // The name is judged before the list is touched, so a refusal here leaves it as it was.
    EXPECT_EQ(compact(eq), R"([{"param":"band_2_q","value":2.0}])");
    // An entry without a value gets one.
    json::Array bare = list(R"([{"param":"mix"}])");
    ASSERT_TRUE(set_param(bare, "delay", "mix", 1, NameKnown::no));
    EXPECT_EQ(compact(bare), R"([{"param":"mix","value":1.0}])");
}

// A cut frequency above 0 switches its band on and 0 switches it off. The frequency is still
// written and clamped when off, so 0 is stored as 20.0, and the slope becomes 24.0 instead of the
// default 12.0.
TEST(ParamRules, CutFilterNamesWriteThreeBandFields) {
    const struct {
        const char* name;
        double value;
        const char* expected;
    } cases[] = {
        {"hp_hz", 100,
         R"([{"param":"band_0_enabled","value":1.0},{"param":"band_0_freq","value":100.0},)"
         R"({"param":"band_0_slope","value":24.0}])"},
        {"hp_hz", 0,
         R"([{"param":"band_0_enabled","value":0.0},{"param":"band_0_freq","value":20.0},)"
         R"({"param":"band_0_slope","value":24.0}])"},
        {"lp_hz", 30000,
         R"([{"param":"band_4_enabled","value":1.0},{"param":"band_4_freq","value":20000.0},)"
         R"({"param":"band_4_slope","value":24.0}])"},
    };
    for (const auto& c : cases) {
        json::Array l;
        ASSERT_TRUE(set_param(l, "eq", c.name, c.value, NameKnown::no));
        EXPECT_EQ(compact(l), c.expected) << c.name;
    }
    // A refused frequency keeps the enabled flag written before it.
    json::Array l;
    // Infinity is above 0, so the flag is written as 1.0 before the frequency is refused, and the
    // slope is not reached. Callers can't assume an unchanged list after a refusal of these names.
    auto r = set_param(l, "eq", "hp_hz", std::numeric_limits<double>::infinity(), NameKnown::no);
    EXPECT_EQ(shown(r), "inserts.invalid_value {}");
    EXPECT_EQ(compact(l), R"([{"param":"band_0_enabled","value":1.0}])");
}

}  // namespace
}  // namespace insert_rules
