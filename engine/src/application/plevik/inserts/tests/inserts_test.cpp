// The insert editor on in-memory documents: labels, chain operations and
// the slot rule, with fixed ids.

#include "application/plevik/inserts/inserts.hpp"

#include <gtest/gtest.h>

#include <string>

#include "application/plevik/inserts/chain.hpp"
#include "application/plevik/inserts/slots.hpp"
#include "domain/tempo.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik::inserts {
namespace {

// A parse failure is recorded with its text and yields null, so the test carries on instead of
// reading an empty result.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

InsertEdit edit_of(std::string_view text) {
    auto e = json::from_text<InsertEdit>(text);
    EXPECT_TRUE(e) << text;
    return e ? std::move(*e) : InsertEdit{};
}

EditContext context(std::string_view document) {
    return EditContext{tempo::constant_tempo_map(120, 4), parsed(document), json::Value(), {}};
}

// Puts the result, refusal key and parameters in one string, so a single comparison covers them
// all. The refusal is read only when the edit was not applied.
std::string outcome_text(const EditOutcome& o) {
    if (o.is_applied()) return "applied";
    return o.refusal->key + " " + json::to_compact(o.refusal->params);
}

// A constant source makes new ids predictable and lets a test provoke a repeated id.
const insert_rules::IdSource kIds = [] { return std::uint32_t{0xabc}; };

// The edits are read from JSON, so the rows cover the text form as well as the label. A batch is
// labelled by its number of edits, even when that is 0, and a band number is printed as given: -9
// is not checked here.
TEST(InsertLabels, EachOpNamesItsTarget) {
    const struct {
        const char* edit;
        const char* label;
    } cases[] = {
        {R"({"op":"add","name":"Voix","kind":"eq"})", "add eq (Voix)"},
        {R"({"op":"remove","name":"@master","id":"x"})", "remove (@master)"},
        {R"({"op":"move","name":"B","id":"x","to":2})", "move (B)"},
        {R"({"op":"configure","name":"B","id":"x"})", "configure (B)"},
        {R"({"op":"batch","edits":[{"name":"a","id":"x"},{"name":"b","id":"y"},{"name":"c","id":"z"}]})", "batch of 3"},
        {R"({"op":"batch","edits":[]})", "batch of 0"},
        {R"({"op":"impulse","name":"B","id":"x","path":"p"})", "impulse (B)"},
        {R"({"op":"slot","name":"B","id":"x","slot":"copy"})", "slot copy (B)"},
        {R"({"op":"chain","name":"B","inserts":[]})", "chain (B)"},
        {R"({"op":"band","name":"B","id":"x","band":-9})", "band -9 (B)"},
        {R"({"op":"bands_add","name":"B","id":"x"})", "bands add (B)"},
        {R"({"op":"bands_remove","name":"B","id":"x","band":3})", "bands remove 3 (B)"},
        {R"({"op":"instrument","name":"Synth"})", "instrument (Synth)"},
    };
    for (const auto& c : cases) EXPECT_EQ(insert_edit_label(edit_of(c.edit)), c.label) << c.edit;
}

// The target is the position after the element has been taken out: moving "a" from 0 to 2 leaves
// b, c and then gives b, c, a. Position 3 equals the size and is already refused, and INT64_MIN
// must come back unchanged in the refusal.
TEST(InsertChains, MoveKeepsOrderOrRefusesWithoutClamping) {
    const json::Array abc = parsed(R"(["a","b","c"])").as_array();
    const struct {
        std::size_t from;
        std::int64_t to;
        const char* expected;
    } cases[] = {
        {0, 2, R"(["b","c","a"])"},
        {2, 0, R"(["c","a","b"])"},
        {1, 1, R"(["a","b","c"])"},
        {0, 3, R"(inserts.position {"position":3})"},
        {0, -1, R"(inserts.position {"position":-1})"},
        {0, INT64_MIN, R"(inserts.position {"position":-9223372036854775808})"},
    };
    for (const auto& c : cases) {
        // Each row starts from a fresh copy, so one move cannot affect the next.
        json::Array chain = abc;
        auto r = move_insert(chain, c.from, c.to);
        EXPECT_EQ(r ? json::to_compact(json::Value(chain)) : r.error().key + " " + json::to_compact(r.error().params),
                  c.expected);
        // A refused move has to leave the chain as it was.
        if (!r) {
            EXPECT_EQ(chain, abc);
        }
    }
}

// The number 5 does not match the text "5", and a bare string in the chain is passed over. Of the
// two inserts with id "x", the one at index 1 wins.
TEST(InsertChains, FindTakesTheFirstStringIdOnly) {
    const json::Array chain = parsed(R"([{"id":5},{"id":"x","n":1},{"id":"x","n":2},"x"])").as_array();
    EXPECT_EQ(*find_insert(chain, "x"), 1u);
    EXPECT_EQ(json::to_compact(find_insert(chain, "5").error().params), R"({"id":"5"})");
}

// The old track fields become an eq and a compressor ahead of the stored delay, which makes three
// inserts. They exist only in the chain returned: the document's own "inserts" still holds just
// the delay, while the converted fields are already reset there.
TEST(InsertChains, LegacyFieldsBecomeInsertsOnceAndAreReset) {
    EditContext ctx = context(
        R"({"tracks":[{"name":"A","highpass_hz":80,"comp_threshold_db":-20,"eq_hz":"x","eq_q":2,)"
        R"("inserts":[{"id":"d","kind":"delay"}]}]})");
    auto chain = read_chain(ctx, "A");
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->size(), 3u);
    EXPECT_EQ(json::to_compact(*(*chain)[0].get("id")) + json::to_compact(*(*chain)[1].get("id")), R"("legacy-eq""legacy-compressor")");
    const json::Value& track = ctx.document.get("tracks")->as_array()[0];
    // The text in eq_hz is not a number and stays, as does eq_q; only the highpass and the
    // threshold go to 0.0.
    EXPECT_EQ(json::to_compact(track),
              R"({"name":"A","highpass_hz":0.0,"comp_threshold_db":0.0,"eq_hz":"x","eq_q":2,"inserts":[{"id":"d","kind":"delay"}]})");
    // The master chain is never converted.
    EditContext master = context(R"({"highpass_hz":80,"master_inserts":{"not":"a list"}})");
    EXPECT_EQ(json::to_compact(json::Value(*read_chain(master, "@master"))), "[]");
}

TEST(InsertSlots, AddressedSlotAndCopy) {
    json::Value insert = parsed(R"({"id":"c","params":[{"param":"ratio","value":2}],"key_track":"K","key_track_id":2,)"
                                R"("slot_b":null,"active_slot":"b"})");
    // "b" while slot B is null addresses slot A.
    EXPECT_EQ(&active_params(insert), &insert.get("params")->as_array());
    // Slot B was null, so this switch has to fill it from slot A.
    ASSERT_TRUE(apply_slot(insert, "b"));
    EXPECT_EQ(json::to_compact(*insert.get("slot_b")),
              R"({"params":[{"param":"ratio","value":2}],"key_track":"K","key_track_id":2})");
    // The list emptied here is slot B's, so the copy after it must carry the empty list into slot
    // A and leave "b" active.
    active_params(insert).clear();
    ASSERT_TRUE(apply_slot(insert, "copy"));
    EXPECT_EQ(json::to_compact(*insert.get("params")), "[]");
    EXPECT_EQ(json::to_compact(*insert.get("active_slot")), R"("b")");
    // With no settings to copy, slot B is still created, with nulls, and no active_slot is added.
    json::Value bare = parsed(R"({"id":"c"})");
    ASSERT_TRUE(apply_slot(bare, "copy"));
    EXPECT_EQ(json::to_compact(bare), R"({"id":"c","slot_b":{"params":null,"key_track":null,"key_track_id":null}})");
    // The words are matched exactly: upper case and empty text are refused, and the refusal
    // repeats the text as given.
    for (const char* bad : {"A", "B", "Copy", ""}) {
        auto r = apply_slot(bare, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().key + json::to_compact(r.error().params),
                  std::string("edit.unknown_action{\"action\":\"") + bad + "\"}");
    }
}

// 0xabc appears in the id as eight hex digits, "00000abc". The second add draws the same value and
// is refused as a duplicate; no other id is tried.
TEST(InsertEdits, AddDrawsTheIdFromTheSourceHandedIn) {
    EditContext ctx = context(R"({"tracks":[{"name":"A"}]})");
    EXPECT_EQ(outcome_text(apply_insert_edit(edit_of(R"({"op":"add","name":"A","kind":"delay"})"), ctx, kIds)), "applied");
    EXPECT_EQ(json::to_compact(ctx.detail), R"({"id":"delay-00000abc"})");
    EXPECT_EQ(outcome_text(apply_insert_edit(edit_of(R"({"op":"add","name":"A","kind":"delay"})"), ctx, kIds)),
              "inserts.duplicate_id {}");
}

}  // namespace
}  // namespace plevik::inserts
