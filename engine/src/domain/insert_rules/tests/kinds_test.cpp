/*
 * Covers the life of an insert: new_insert builds one from a kind and path, check_chain judges a
 * whole list, and check_given_insert judges and adjusts one that already exists. Results are
 * compared as compact JSON or as a refusal line, so member order and number format are part of
 * what is pinned. The three are not equally strict about paths, and the tables show where they
 * differ.
 */
#include "domain/insert_rules/kinds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "domain/insert_rules/params.hpp"
#include "domain/insert_rules/tests/rules_test_support.hpp"

namespace insert_rules {
namespace {

using test::compact;
using test::list;
using test::parsed;
using test::shown;

// A constant source makes the id predictable: an eq insert becomes "eq-00c0ffee".
const IdSource kFixed = [] { return std::uint32_t{0x00c0ffee}; };

// Joining the keys into one string checks their order as well as their presence, so a new or moved
// member of the insert must be matched here.
TEST(NewInsert, ShapeIdAndDefaultsOfEveryKind) {
    for (std::string_view kind : kKinds) {
        // Only vst3 needs a path here; the other kinds accept an empty one.
        auto made = new_insert(kind, kind == "vst3" ? "/plug/x.vst3" : "", kFixed);
        ASSERT_TRUE(made) << kind;
        std::string keys;
        for (const auto& [k, v] : made->as_object()) keys += k + " ";
        EXPECT_EQ(keys, "id kind path bypass params key_track key_track_id slot_b active_slot ") << kind;
        EXPECT_EQ(*made->get("id"), json::Value(std::string(kind) + "-00c0ffee"));
        EXPECT_EQ(*made->get("kind"), json::Value(kind));
        EXPECT_EQ(*made->get("params"), json::Value(default_params(kind))) << kind;
        // The five values are joined without separators: false, an empty string, 0, null and "a".
        EXPECT_EQ(compact(*made->get("bypass")) + compact(*made->get("key_track")) + compact(*made->get("key_track_id")) +
                      compact(*made->get("slot_b")) + compact(*made->get("active_slot")),
                  R"(false""0null"a")");
    }
    // Only the convolver has its path normalised, so blank becomes builtin:room and outer spaces
    // go. A vst3 path of two spaces is kept as given, since just the empty string counts as
    // missing.
    EXPECT_EQ(compact(*new_insert("convolver", "", kFixed)->get("path")), R"("builtin:room")");
    EXPECT_EQ(compact(*new_insert("convolver", " irs/a.wav ", kFixed)->get("path")), R"("irs/a.wav")");
    EXPECT_EQ(compact(*new_insert("vst3", "  ", kFixed)->get("path")), R"("  ")");
    EXPECT_EQ(compact(*new_insert("eq", "x", kFixed)->get("path")), R"("x")");
    EXPECT_EQ(new_insert("eq", "", kFixed)->get("params")->as_array().size(), 49u);
}

// The value is padded with zeros to eight digits, so 0x1f becomes 0000001f.
TEST(NewInsert, IdsAreEightLowercaseHexDigits) {
    const struct {
        std::uint32_t value;
        const char* id;
    } cases[] = {{0, "eq-00000000"}, {0xffffffffu, "eq-ffffffff"}, {0xABCDEF12u, "eq-abcdef12"}, {0x1f, "eq-0000001f"}};
    for (const auto& c : cases) EXPECT_EQ(insert_id("eq", c.value), c.id);
}

TEST(NewInsert, Refusals) {
    int drawn = 0;
    // Counts the draws, so the test can show that a refused insert uses up no id.
    const IdSource counting = [&] { return static_cast<std::uint32_t>(++drawn); };
    const struct {
        const char* kind;
        const char* path;
        std::string expected;
    } cases[] = {
        {"EQ", "", R"(inserts.unknown_kind {"kind":"EQ"})"},
        {"", "", R"(inserts.unknown_kind {"kind":""})"},
        {"vst3", "", "inserts.path_required {}"},
        {"convolver", "builtin:cave",
         R"(inserts.impulse_unknown {"path":"builtin:cave","known":"builtin:room, builtin:plate, builtin:hall"})"},
        {"convolver", "../../etc/x.wav", R"(inserts.impulse_path_invalid {"path":"../../etc/x.wav"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(new_insert(c.kind, c.path, counting)), c.expected) << c.kind;
    EXPECT_EQ(drawn, 0);
}

std::string chain_of(const char* text) { return shown(check_chain(list(text))); }

// The checks run in a fixed order, count, then ids, then kinds and paths, and the first failure is
// the one reported.
TEST(CheckChain, CountThenIdsThenKinds) {
    std::string eight = "[", nine;
    for (int i = 0; i < 8; ++i) eight += std::string(i ? "," : "") + R"({"id":"e)" + std::to_string(i) + R"(","kind":"eq"})";
    // Copied before the closing bracket is added to eight. The ninth entry repeats the id e0 and
    // has an unknown kind, yet the count is reported; the 8 in the refusal is the limit, not the
    // length.
    nine = eight + R"(,{"id":"e0","kind":"nope"}])";
    eight += "]";
    EXPECT_EQ(chain_of(eight.c_str()), "ok");
    EXPECT_EQ(chain_of(nine.c_str()), R"(inserts.too_many {"count":8})");
    // A missing or non-string id reads as empty, so two such entries collide while a single one
    // passes. Duplicates anywhere win over a bad kind. After that, entries are judged in list
    // order: the first one's missing vst3 path is reported before the second one's bogus kind.
    // Convolver paths are not judged here, so "../../x" is ok.
    const struct {
        const char* chain;
        const char* expected;
    } cases[] = {
        {"[]", "ok"},
        {R"([{"kind":"eq"},{"kind":"delay"}])", "inserts.duplicate_id {}"},
        {R"([{"id":3,"kind":"eq"},{"kind":"delay"}])", "inserts.duplicate_id {}"},
        {R"([{"id":"a","kind":"eq"},{"id":"a","kind":"bogus"}])", "inserts.duplicate_id {}"},
        {R"([{"id":"a","kind":"vst3","path":""},{"id":"b","kind":"bogus"}])", "inserts.path_required {}"},
        {R"([{"id":"a","kind":"vst3","path":7}])", "inserts.path_required {}"},
        {R"([{"id":"a","kind":"vst3"}])", "inserts.path_required {}"},
        {R"([{"id":"a","kind":"vst3","path":" "}])", "ok"},
        {R"([{"id":"a"}])", R"(inserts.unknown_kind {"kind":""})"},
        {R"([3])", R"(inserts.unknown_kind {"kind":""})"},
        {R"([{"id":"a","kind":"Reverb"}])", R"(inserts.unknown_kind {"kind":"Reverb"})"},
        {R"([{"id":"a","kind":"convolver","path":"../../x"}])", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(chain_of(c.chain), c.expected) << c.chain;
    // One id comes back per entry, in order, even for entries that are not objects, so positions
    // still match the list.
    std::vector<std::string> ids = insert_ids(list(R"([{"id":"a"},{"id":5},7,{}])"));
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "", "", ""}));
}

TEST(CheckChain, ThousandsOfInsertsFailTheCountFirst) {
    // These entries also lack ids and have an unknown kind, so another order of checks would give
    // another refusal.
    json::Array many(5000, parsed(R"({"kind":"bogus"})"));
    EXPECT_EQ(shown(check_chain(many)), R"(inserts.too_many {"count":8})");
}

// The insert is a named, mutable value because check_given_insert changes it in place; on success
// the text shows the changed insert.
std::string given(const char* text) {
    json::Value insert = parsed(text);
    auto r = check_given_insert(insert);
    return r ? compact(insert) : shown(r.error());
}

// Builtin kinds are clamped: feedback 1 becomes 0.95 and slope 13 becomes 12.0, in slot_b as well.
// Non-number values, unknown names and the older name hp_hz stay untouched. A vst3 number outside
// 0 to 1 is refused instead, even when its param name is not a string. A convolver path is refused
// for climbing out, but unlike in new_insert an unknown builtin is kept and " a.wav " is not
// trimmed.
TEST(GivenInsert, BuiltinRowsAreBroughtIntoRangeOtherEntriesStay) {
    const struct {
        const char* insert;
        const char* expected;
    } cases[] = {
        {R"({"id":"d","kind":"delay","params":[{"param":"feedback","value":1},{"param":"time_ms","value":-4},)"
         R"({"param":"mix","value":"lots"},{"param":"wet","value":9},{"value":9},5]})",
         R"({"id":"d","kind":"delay","params":[{"param":"feedback","value":0.95},{"param":"time_ms","value":0.0},)"
         R"({"param":"mix","value":"lots"},{"param":"wet","value":9},{"value":9},5]})"},
        {R"({"kind":"eq","params":[{"param":"band_1_freq","value":0},{"param":"hp_hz","value":0}],)"
         R"("slot_b":{"params":[{"param":"band_0_slope","value":13}]}})",
         R"({"kind":"eq","params":[{"param":"band_1_freq","value":20.0},{"param":"hp_hz","value":0}],)"
         R"("slot_b":{"params":[{"param":"band_0_slope","value":12.0}]}})"},
        {R"({"kind":"reverb","params":{"size":4},"slot_b":7})", R"({"kind":"reverb","params":{"size":4},"slot_b":7})"},
        {R"({"kind":"vst3","path":"p","params":[{"param":"cut","value":0.5},{"param":"x","value":"2"}]})",
         R"({"kind":"vst3","path":"p","params":[{"param":"cut","value":0.5},{"param":"x","value":"2"}]})"},
        {R"({"kind":"vst3","path":"p","params":[{"param":"cut","value":1.5}]})", "inserts.normalized_value {}"},
        {R"({"kind":"vst3","path":"p","slot_b":{"params":[{"param":7,"value":-1}]}})", "inserts.normalized_value {}"},
        {R"({"kind":"convolver","path":"irs/../../x.wav"})", R"(inserts.impulse_path_invalid {"path":"irs/../../x.wav"})"},
        {R"({"kind":"convolver","path":"builtin:nowhere"})", R"({"kind":"convolver","path":"builtin:nowhere"})"},
        {R"({"kind":"convolver","path":" a.wav "})", R"({"kind":"convolver","path":" a.wav "})"},
        {R"({"kind":"convolver"})", R"({"kind":"convolver"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(given(c.insert), c.expected) << c.insert;
}

}  // namespace
}  // namespace insert_rules
