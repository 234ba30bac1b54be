// The tempo and signature edit: every action and refusal, with the key order
// and the number forms it writes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/plevik/core/document.hpp"
#include "application/plevik/mix/mix.hpp"
#include "application/plevik/requests/mix_edit.hpp"
#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik::mix {
namespace {

// Malformed text records a test failure and yields a default value, so the case goes on to a
// readable mismatch instead of dereferencing an empty result.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? std::move(*v) : json::Value();
}

// The edit applied to a document without audio; the document after it, or
// the refusal as "key params".
std::string after(std::string_view doc_text, std::string_view edit_text) {
    // The tempo map has to be built while doc still holds the document, because doc is moved into
    // the context two lines further down.
    json::Value doc = parsed(doc_text);
    auto map = session_tempo_map(doc);
    // A document whose tempo keys form no map still gets a context, with a constant 120 BPM map of
    // 4 beats standing in. This lets apply_mix_edit itself report the broken keys, which
    // BrokenMapIsRefusedFirst depends on.
    EditContext ctx{map ? std::move(*map) : tempo::constant_tempo_map(120, 4), std::move(doc), json::Value(), {}};
    // Cases give only the members of the edit, without braces or op: "action":"clear" becomes
    // {"op":"tempo","action":"clear"} here.
    auto edit = json::from_text<MixEdit>(std::string(R"({"op":"tempo",)") + std::string(edit_text) + "}");
    if (!edit) return "bad edit: " + edit.error().message;
    auto r = apply_mix_edit(*edit, ctx);
    // An error and a refusal are separate results. The "error: " prefix keeps a failed call from
    // matching a case that expects a refusal.
    if (!r) return "error: " + r.error();
    if (!r->is_applied())
        return r->refusal->kind + " " + r->refusal->key + " " + json::to_compact(r->refusal->params);
    // The compact text keeps key order and number form, so comparing strings also catches a moved
    // key or 90 written in place of 90.0.
    return json::to_compact(ctx.document);
}

// want holds either the whole compact document after the edit or the refusal line that after()
// builds.
struct Case {
    std::string doc;
    std::string edit;
    std::string want;
};

// EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the message carries the
// document and edit because the cases have no names.
void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(after(c.doc, c.edit), c.want) << c.doc << " + " << c.edit;
}

// The tempo is stored as the integer 120, so a result showing 120 proves the key was left alone,
// while a tempo the edit writes appears as 90.0.
const std::string kPlain = R"({"name":"s","bpm":120,"time_signature":"4/4","tracks":[]})";
// Both change lists, a fractional bar and the ramp flag are present, with tracks last. That last
// place matters for the expected order once a key is removed.
const std::string kChanges =
    R"({"bpm":120,"tempo_changes":[{"bar":3,"bpm":90,"ramp":false},{"bar":7.5,"bpm":140,"ramp":true}],)"
    R"("time_signature":"4/4","signature_changes":[{"bar":2,"numerator":3,"denominator":4}],"bpm_ramp":true,"tracks":[]})";

// A tempo change may sit on a fractional bar from 1 upwards, and its tempo may be 20 to 400 with
// both ends included: 19.5 and 401 are refused. New entries are placed in bar order, so bar 5
// lands before a stored bar 9. The new entry is written in reals while its neighbour keeps the
// integer 9.
TEST(TempoEdit, SetTempo) {
    // Setting a change on a bar that already has one leaves a single entry. A document without bpm
    // counts as 120, so setting bar 1 to 120 adds no bpm key, but the time signature is still
    // filled in.
    run({
        // Bar 1: the base tempo in its place, the ramp appended; no lists.
        {kPlain, R"("action":"set_tempo","bar":1,"bpm":90,"ramp":true)",
         R"({"name":"s","bpm":90.0,"time_signature":"4/4","tracks":[],"bpm_ramp":true})"},
        {kPlain, R"("action":"set_tempo","bar":5,"bpm":140)",
         R"({"name":"s","bpm":120,"time_signature":"4/4","tracks":[],"tempo_changes":[{"bar":5.0,"bpm":140.0,"ramp":false}]})"},
        {R"({"bpm":120,"time_signature":"4/4","tempo_changes":[{"bar":5.0,"bpm":140.0,"ramp":false}]})",
         R"("action":"set_tempo","bar":5,"bpm":140)",
         R"({"bpm":120,"time_signature":"4/4","tempo_changes":[{"bar":5.0,"bpm":140.0,"ramp":false}]})"},
        {R"({"time_signature":"4/4","tempo_changes":[{"bar":9,"bpm":100,"ramp":false}]})",
         R"("action":"set_tempo","bar":5,"bpm":130)",
         R"({"time_signature":"4/4","tempo_changes":[{"bar":5.0,"bpm":130.0,"ramp":false},{"bar":9,"bpm":100,"ramp":false}]})"},
        {kPlain, R"("action":"set_tempo","bar":1.5,"bpm":100)",
         R"({"name":"s","bpm":120,"time_signature":"4/4","tracks":[],"tempo_changes":[{"bar":1.5,"bpm":100.0,"ramp":false}]})"},
        {kPlain, R"("action":"set_tempo","bar":3,"bpm":400)",
         R"({"name":"s","bpm":120,"time_signature":"4/4","tracks":[],"tempo_changes":[{"bar":3.0,"bpm":400.0,"ramp":false}]})"},
        {kPlain, R"("action":"set_tempo","bar":3,"bpm":20)",
         R"({"name":"s","bpm":120,"time_signature":"4/4","tracks":[],"tempo_changes":[{"bar":3.0,"bpm":20.0,"ramp":false}]})"},
        // Missing bpm and signature keys are appended, bpm only when it changes;
        // a signature that is not the base text is rewritten in place.
        {R"({"tracks":[]})", R"("action":"set_tempo","bar":1,"bpm":100)",
         R"({"tracks":[],"bpm":100.0,"time_signature":"4/4"})"},
        {R"({"tracks":[]})", R"("action":"set_tempo","bar":1,"bpm":120)", R"({"tracks":[],"time_signature":"4/4"})"},
        {R"({"time_signature":7,"bpm":120.0})", R"("action":"set_tempo","bar":1,"bpm":120)",
         R"({"time_signature":"4/4","bpm":120.0})"},
        {kPlain, R"("action":"set_tempo","bar":0.5,"bpm":100)", R"(session tempo.bar {"bar":0.5})"},
        {kPlain, R"("action":"set_tempo","bar":3)", R"(session session.bpm_out_of_range {"bpm":"<missing>"})"},
        {kPlain, R"("action":"set_tempo","bar":3,"bpm":401)", R"(session session.bpm_out_of_range {"bpm":401.0})"},
        {kPlain, R"("action":"set_tempo","bar":1,"bpm":19.5)", R"(session session.bpm_out_of_range {"bpm":19.5})"},
    });
}

// Bar 1 holds the base tempo, which is not an entry of the list, so removing it is refused like a
// bar without a change. Clear also checks the base tempo that remains: 500 is refused although the
// edit itself gives no tempo.
TEST(TempoEdit, RemoveTempoAndClear) {
    // The clear case shows the key order: tracks fills the place of tempo_changes, then bpm_ramp
    // fills that of signature_changes and is removed in turn, which leaves bpm, tracks,
    // time_signature.
    run({
        {kChanges, R"("action":"remove_tempo","bar":3)",
         R"({"bpm":120,"tempo_changes":[{"bar":7.5,"bpm":140,"ramp":true}],"time_signature":"4/4",)"
         R"("signature_changes":[{"bar":2,"numerator":3,"denominator":4}],"bpm_ramp":true,"tracks":[]})"},
        {kChanges, R"("action":"remove_tempo","bar":4)", R"(session tempo.unknown {"bar":4.0})"},
        {kChanges, R"("action":"remove_tempo","bar":1)", R"(session tempo.unknown {"bar":1.0})"},
        // Removing the last change removes the key; the last key fills its place.
        {R"({"bpm":120,"tempo_changes":[{"bar":3,"bpm":90,"ramp":false}],"x":1,"time_signature":"4/4"})",
         R"("action":"remove_tempo","bar":3)", R"({"bpm":120,"time_signature":"4/4","x":1})"},
        {kChanges, R"("action":"clear")", R"({"bpm":120,"tracks":[],"time_signature":"4/4"})"},
        {R"({"bpm":500,"tempo_changes":[{"bar":3,"bpm":90,"ramp":false}]})", R"("action":"clear")",
         R"(session session.bpm_out_of_range {"bpm":500.0})"},
    });
}

// A missing denominator counts as 4, so a numerator of 17 is reported as 17/4, while a missing
// numerator is refused and shown as "?". Signature changes are written with integer bars, unlike
// tempo changes.
TEST(TempoEdit, Signatures) {
    // Fractional bars differ by action: set_signature refuses 2.5 and reports bar -1, while
    // remove_signature with 2.5 takes out the change at bar 2.
    run({
        {kPlain, R"("action":"set_signature","bar":1,"numerator":6,"denominator":8)",
         R"({"name":"s","bpm":120,"time_signature":"6/8","tracks":[]})"},
        {R"({"time_signature":"3/4"})", R"("action":"set_signature","bar":1,"numerator":4)",
         R"({"time_signature":"4/4"})"},
        {kPlain, R"("action":"set_signature","bar":1,"numerator":7,"denominator":1)",
         R"(session session.time_signature_invalid {"signature":"7/1"})"},
        {kPlain, R"("action":"set_signature","bar":1,"numerator":17)",
         R"(session session.time_signature_invalid {"signature":"17/4"})"},
        {kPlain, R"("action":"set_signature","bar":3,"denominator":8)",
         R"(session session.time_signature_invalid {"signature":"?/8"})"},
        {kPlain, R"("action":"set_signature","bar":2.5,"numerator":3)", R"(session tempo.bar {"bar":-1})"},
        {kPlain, R"("action":"set_signature","bar":0,"numerator":3)", R"(session tempo.bar {"bar":0})"},
        {kChanges, R"("action":"set_signature","bar":5,"numerator":5,"denominator":8)",
         R"({"bpm":120,"tempo_changes":[{"bar":3,"bpm":90,"ramp":false},{"bar":7.5,"bpm":140,"ramp":true}],)"
         R"("time_signature":"4/4","signature_changes":[{"bar":2,"numerator":3,"denominator":4},)"
         R"({"bar":5,"numerator":5,"denominator":8}],"bpm_ramp":true,"tracks":[]})"},
        {kChanges, R"("action":"set_signature","bar":2,"numerator":7,"denominator":8)",
         R"({"bpm":120,"tempo_changes":[{"bar":3,"bpm":90,"ramp":false},{"bar":7.5,"bpm":140,"ramp":true}],)"
         R"("time_signature":"4/4","signature_changes":[{"bar":2,"numerator":7,"denominator":8}],)"
         R"("bpm_ramp":true,"tracks":[]})"},
        {kChanges, R"("action":"set_signature","bar":4,"numerator":3,"denominator":32)",
         R"(session session.time_signature_invalid {"signature":"3/32"})"},
        {kChanges, R"("action":"remove_signature","bar":2.5)",
         R"({"bpm":120,"tempo_changes":[{"bar":3,"bpm":90,"ramp":false},{"bar":7.5,"bpm":140,"ramp":true}],)"
         R"("time_signature":"4/4","tracks":[],"bpm_ramp":true})"},
        {kChanges, R"("action":"remove_signature","bar":3)", R"(session tempo.unknown {"bar":3})"},
    });
}

// The bar is checked before the action name: the unknown action "Tempo" without a bar is refused
// for its bar, and with bar 2 for its name.
TEST(TempoEdit, WholeMapRulesAndUnknownActions) {
    // The stored 450 at bar 4 blocks an edit at bar 2, because the rules are applied to the whole
    // map and not just to the entry being set.
    run({
        {kPlain, R"("action":"remove_tempo")", R"(session tempo.bar {"bar":"<missing>"})"},
        {kPlain, R"("action":"Tempo")", R"(session tempo.bar {"bar":"<missing>"})"},
        {kPlain, R"("action":"Tempo","bar":2)", R"(session edit.unknown_action {"action":"Tempo"})"},
        // A stored change the map accepts but the rules do not refuses any action;
        // a new change is held to the rules after it is placed.
        {R"({"tempo_changes":[{"bar":4,"bpm":450,"ramp":false}]})", R"("action":"set_tempo","bar":2,"bpm":100)",
         R"(session session.bpm_out_of_range {"bpm":450.0})"},
        {kPlain, R"("action":"set_signature","bar":3,"numerator":0)",
         R"(session session.time_signature_invalid {"signature":"0/4"})"},
        {kPlain, R"("action":"set_signature","bar":3,"numerator":17)",
         R"(session session.time_signature_invalid {"signature":"17/4"})"},
    });
}

TEST(TempoEdit, BrokenMapIsRefusedFirst) {
    // Tempo keys that form no map refuse before the edit is looked at.
    const std::string r = after(R"({"tempo_changes":"fast"})", R"("action":"Tempo","bar":2)");
    // The action is unknown too, so getting session.broken proves which check comes first. Only
    // the start is compared, which leaves the wording of the detail free.
    EXPECT_TRUE(r.starts_with(R"(session session.broken {"detail":")")) << r;
}

// At 120 BPM the clip's 2.0 s is four beats in. Halving the tempo would put that beat at 4.0 s, so
// an unchanged position_s shows that the clip kept its time and not its beat.
TEST(TempoEdit, WithoutAudioFollowsClipsKeepTheirSeconds) {
    const std::string doc =
        R"({"bpm":120,"tracks":[{"name":"A","takes":[{"file":"x.wav"}],)"
        R"("clips":[{"take":0,"position_s":2.0,"start_s":0.0,"duration_s":1.0}]}]})";
    const std::string r = after(doc, R"("action":"set_tempo","bar":1,"bpm":60)");
    // Substrings are enough here, as the key order of the full document is covered by the other
    // tests.
    EXPECT_NE(r.find(R"("clips":[{"take":0,"position_s":2.0,"start_s":0.0,"duration_s":1.0}])"), std::string::npos) << r;
    EXPECT_NE(r.find(R"("bpm":60.0)"), std::string::npos) << r;
}

}  // namespace
}  // namespace plevik::mix
