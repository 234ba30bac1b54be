/*
 * Pins down how EQ bands are read, written, added, removed and converted from legacy names.
 * Parameter lists are given as JSON text or taken from default_params, and results are compared as
 * compact text, so a changed number format would fail here as well. Many expected values are the
 * defaults and limits of the EQ table in params.cpp, so a change to that table must be carried
 * over to these strings.
 */
#include "domain/insert_rules/bands.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "domain/insert_rules/params.hpp"
#include "domain/insert_rules/tests/rules_test_support.hpp"

namespace insert_rules {
namespace {

using test::compact;
using test::list;
using test::shown;

// Uses the same field order as stored_band: type, enabled, freq, gain, q, slope.
std::string band_text(const EqBand& b) {
    return compact(json::Value(json::Array{b.type, b.enabled, b.freq, b.gain, b.q, b.slope}));
}

// The six stored fields of one band, in list order.
std::string stored_band(const json::Array& l, int band) {
    // A field without an entry shows as "-", which tells a value that was never stored from a
    // stored default.
    std::string out;
    for (const char* f : {"type", "enabled", "freq", "gain", "q", "slope"}) {
        const json::Value* e = first_entry(l, "band_" + std::to_string(band) + "_" + f);
        out += std::string(out.empty() ? "" : " ") + (e ? compact(*e->get("value")) : "-");
    }
    return out;
}

TEST(EqBands, CountReadsTruncatesAndLimits) {
    // A usable count is truncated and kept within 1..8, even for numbers beyond the 64-bit signed
    // range. A text value counts as missing and gives 5, the first of two entries wins, and items
    // that are not proper entries are skipped.
    const struct {
        const char* list;
        int count;
    } cases[] = {
        {"[]", 5},
        {R"([{"param":"band_count","value":0}])", 1},
        {R"([{"param":"band_count","value":-3}])", 1},
        {R"([{"param":"band_count","value":1.9}])", 1},
        {R"([{"param":"band_count","value":8.9}])", 8},
        {R"([{"param":"band_count","value":12}])", 8},
        {R"([{"param":"band_count","value":1e300}])", 8},
        {R"([{"param":"band_count","value":-1e300}])", 1},
        {R"([{"param":"band_count","value":18446744073709551615}])", 8},
        {R"([{"param":"band_count","value":"6"}])", 5},
        {R"([{"param":"band_count","value":3},{"param":"band_count","value":7}])", 3},
        {R"([7,null,{"param":3},{"param":"band_count","value":6}])", 6},
    };
    for (const auto& c : cases) EXPECT_EQ(band_count(list(c.list)), c.count) << c.list;
}

TEST(EqBands, ReadTakesStoredValuesOrDefaults) {
    // With an empty list the values come from the band's own table rows, such as type 1 and 12000
    // for band 4.
    EXPECT_EQ(band_text(read_band({}, 4)), "[1.0,0.0,12000.0,0.0,1.0,12.0]");
    EXPECT_EQ(band_text(read_band({}, 1)), "[2.0,1.0,120.0,0.0,1.0,12.0]");
    // No clamping on read; a non-number takes the default.
    EXPECT_EQ(band_text(read_band(list(R"([{"param":"band_2_freq","value":5},{"param":"band_2_q","value":"x"}])"), 2)),
              "[4.0,1.0,5.0,0.0,1.0,12.0]");
    // An extreme band number with no entry must simply yield the fallback, here 7.
    EXPECT_EQ(param_value({}, std::numeric_limits<std::int64_t>::min(), "freq", 7), 7);
}

TEST(EqBands, WriteMergesClampsAndKeepsSteepSlopesForCutsOnly) {
    // Slope 24 survives only for types 0 and 1; type 4 falls back to 12. The type -0.5 is stored
    // as 0 but still gets slope 12, so the slope is settled by the type as given, not as stored. A
    // slope of 20 becomes 24 by the threshold of 18.
    const struct {
        int band;
        BandUpdate update;
        const char* stored;
    } cases[] = {
        {0, {.type = 4, .slope = 24}, "4.0 0.0 80.0 0.0 1.0 12.0"},
        {0, {.type = 0, .slope = 24}, "0.0 0.0 80.0 0.0 1.0 24.0"},
        {1, {.type = 1, .slope = 20}, "1.0 1.0 120.0 0.0 1.0 24.0"},
        {3, {.type = -0.5, .slope = 24}, "0.0 1.0 2500.0 0.0 1.0 12.0"},
        {2, {.freq = 5}, "4.0 1.0 20.0 0.0 1.0 12.0"},
        {2, {.enabled = 0.0}, "4.0 0.0 400.0 0.0 1.0 12.0"},
        {5, {.gain = 30, .q = 0}, "4.0 0.0 1000.0 18.0 0.1 12.0"},
    };
    for (const auto& c : cases) {
        json::Array l;
        ASSERT_TRUE(write_band(l, c.band, c.update)) << c.band;
        // All six fields are stored even when the update names just one; the rest are filled from
        // the defaults.
        EXPECT_EQ(l.size(), 6u);
        EXPECT_EQ(stored_band(l, c.band), c.stored) << c.band;
    }
    json::Array l;
    // Band 8 is refused at its first field, and the check below makes sure nothing was stored
    // before that.
    EXPECT_EQ(shown(write_band(l, 8, {})), R"(inserts.unknown_parameter {"param":"band_8_type"})");
    EXPECT_TRUE(l.empty());
}

TEST(EqBands, AddEnablesTheFirstFreeBandAtOrAboveTheCount) {
    // The default count is 5, so the search starts at band 5, which is disabled and therefore
    // free. The size stays at 49 because existing entries are replaced.
    json::Array l = default_params("eq");
    ASSERT_TRUE(add_band(l));
    EXPECT_EQ(stored_band(l, 5), "4.0 1.0 1000.0 0.0 1.0 12.0");
    EXPECT_EQ(compact(*first_entry(l, "band_count")->get("value")), "6.0");
    EXPECT_EQ(l.size(), 49u);

    json::Array skip = default_params("eq");
    // With band 5 already enabled, band 6 is taken, yet the count goes up by just one, from 5 to
    // 6.
    ASSERT_TRUE(set_param(skip, "eq", "band_5_enabled", 1, NameKnown::no));
    ASSERT_TRUE(add_band(skip));
    EXPECT_EQ(stored_band(skip, 6), "4.0 1.0 1000.0 0.0 1.0 12.0");
    EXPECT_EQ(compact(*first_entry(skip, "band_count")->get("value")), "6.0");

    // At the maximum count of 8, adding succeeds without changing the list.
    json::Array full = list(R"([{"param":"band_count","value":8}])");
    const json::Array before = full;
    ASSERT_TRUE(add_band(full));
    EXPECT_EQ(full, before);
}

TEST(EqBands, RemoveDisablesInPlaceWithinTheCount) {
    json::Array l = default_params("eq");
    // Only the switch and the count change: band 1 keeps its type and frequency, later bands do
    // not move up, and the count drops from 5 to 4.
    ASSERT_TRUE(remove_band(l, 1));
    EXPECT_EQ(stored_band(l, 1), "2.0 0.0 120.0 0.0 1.0 12.0");
    EXPECT_EQ(compact(*first_entry(l, "band_count")->get("value")), "4.0");
    // Requests that must succeed and change nothing: a band above the default count of 5, a
    // negative one, the last remaining band, and the largest 64-bit number.
    for (auto [text, band] : {std::pair{"[]", std::int64_t{6}}, std::pair{"[]", std::int64_t{-1}},
                              std::pair{R"([{"param":"band_count","value":1}])", std::int64_t{0}},
                              std::pair{"[]", std::numeric_limits<std::int64_t>::max()}}) {
        json::Array same = list(text);
        const json::Array before = same;
        ASSERT_TRUE(remove_band(same, band));
        EXPECT_EQ(same, before) << band;
    }
}

TEST(EqBands, NormaliseBringsSingleBandNamesToBands) {
    // One legacy value is enough to get a complete list of 49 entries. Names outside the EQ table,
    // such as "mix", are dropped.
    auto normal = normalize_eq_params(list(R"([{"param":"hp_hz","value":90},{"param":"mix","value":1}])"));
    ASSERT_TRUE(normal);
    EXPECT_EQ(normal->size(), 49u);
    EXPECT_EQ(stored_band(*normal, 0), "0.0 1.0 90.0 0.0 1.0 24.0");
    EXPECT_EQ(first_entry(*normal, "hp_hz"), nullptr);
    EXPECT_EQ(first_entry(*normal, "mix"), nullptr);

    // The gain comes before the frequency here and both still reach band 2, with -30 limited to
    // -18.
    auto bell = normalize_eq_params(list(R"([{"param":"bell_gain","value":-30},{"param":"bell_hz","value":900}])"));
    ASSERT_TRUE(bell);
    EXPECT_EQ(stored_band(*bell, 2), "4.0 1.0 900.0 -18.0 1.0 12.0");

    // A filter at 0 gives the plain defaults, with band 0 still at 80 and slope 12. A set_param
    // call with "hp_hz" and 0 would store 20 and 24 instead.
    auto off = normalize_eq_params(list(R"([{"param":"hp_hz","value":0}])"));
    ASSERT_TRUE(off);
    EXPECT_EQ(*off, default_params("eq"));

    // No list comes back when a numeric band_count is present, even beside a legacy name, or when
    // no legacy name has a numeric value.
    for (const char* unchanged : {R"([{"param":"hp_hz","value":90},{"param":"band_count","value":5}])",
                                  R"([{"param":"band_count","value":"x"}])", R"([{"param":"hp_hz","value":"90"}])",
                                  "[]", R"([{"param":"band_0_freq","value":90}])"})
        EXPECT_FALSE(normalize_eq_params(list(unchanged))) << unchanged;
    // A text count with a legacy value is rewritten.
    EXPECT_TRUE(normalize_eq_params(list(R"([{"param":"band_count","value":"x"},{"param":"lp_hz","value":9000}])")));
}

}  // namespace
}  // namespace insert_rules
