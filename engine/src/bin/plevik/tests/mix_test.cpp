// Mix edits (routing and automation) through the plevik tool, on small songs
// in temp folders.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bin/plevik/tests/tool_harness.hpp"
#include "json/write.hpp"

namespace fs = std::filesystem;

namespace {

using tool_harness::kChanged;
using tool_harness::kUnchanged;
using tool_harness::parsed;
using tool_harness::slurp;
using tool_harness::spit;
using tool_harness::ToolRun;

// Fixes the harness's first argument to "session", so a test gives just the key and the params.
// The result is what edit() must return for a refused edit.
std::string refused(std::string_view key, std::string_view params) {
    return tool_harness::refused("session", key, params);
}

// Two audio tracks, an instrument track with a plug-in, five buses; bus A
// feeds bus B.
constexpr std::string_view kSong = R"({"name":"Mix","bpm":120,"tracks":[
  {"name":"Voix","kind":"audio","gain_db":0.0,"color":"red"},
  {"name":"Basse","kind":"audio"},
  {"name":"Synth","kind":"instrument","instrument":"/plugins/synth.vst3"},
  {"name":"Bus A","kind":"bus","output":"Bus B","pan":0.0},
  {"name":"Bus B","kind":"bus"},
  {"name":"Bus C","kind":"bus"},
  {"name":"Bus D","kind":"bus"},
  {"name":"Bus E","kind":"bus"}
]})";

// The names of kSong's tracks in song order, joined by a comma and a space, as the refusal for an
// unknown track lists them. A change to the tracks of kSong must be made here too.
constexpr std::string_view kNames = "Voix, Basse, Synth, Bus A, Bus B, Bus C, Bus D, Bus E";

class MixTool : public tool_harness::ToolTest {
protected:
    // The order matters: studio_ is built on root_, which belongs to the base fixture, and song()
    // writes below studio_.
    void SetUp() override {
        ToolTest::SetUp();
        studio_ = root_ / "song" / "studio";
        song(kSong);
    }

    // Starts over with the given song. The whole folder goes first, so a history journal left by
    // earlier edits cannot be taken for one made by the next edit.
    void song(std::string_view text) {
        fs::remove_all(studio_);
        // The text is parsed and written out again, so line breaks and indents in a test's literal
        // never reach the file. Compare against session_bytes(), not against the literal.
        spit(studio_ / "session.json", json::to_pretty(parsed(text)));
    }

    // fields is the inside of a JSON object without its braces, pasted in as it stands. The caller
    // must supply well-formed "key":value pairs and escape nothing twice.
    std::string edit(std::string_view fields) {
        return answer(studio_, "{\"family\":\"mix\"," + std::string(fields) + "}");
    }
    // Puts the op in front of the fields: "name":"Voix" is sent as
    // {"family":"mix","op":"routing","name":"Voix"}. The prefix ends in a comma, so fields must
    // not be empty.
    std::string routing(std::string_view fields) { return edit(R"("op":"routing",)" + std::string(fields)); }
    std::string automation(std::string_view fields) { return edit(R"("op":"automation",)" + std::string(fields)); }

    std::string session_bytes() const { return slurp(studio_ / "session.json"); }

    // One track of session.json written compact.
    std::string track(std::string_view name) const {
        // The document is held in a local because the loop below walks references into it;
        // iterating over a temporary would leave them dangling.
        const json::Value doc = parsed(session_bytes());
        // The name is tested for null before it is read, so a track without one is passed over.
        // Where two tracks share a name, the first is returned.
        for (const json::Value& t : doc.get("tracks")->as_array())
            if (t.get("name") && t.get("name")->as_string() == name) return json::to_compact(t);
        // A miss gives text that matches no expected object, so the comparison fails and names the
        // track that was sought.
        return "no track " + std::string(name);
    }

    // One row of a refusal table. Its edit goes straight to edit(), so unlike the arguments of
    // routing() and automation() it must carry its own "op".
    struct Refusal {
        std::string edit;  // the mix fields
        std::string key;
        std::string params;
    };
    // Each edit, on a fresh copy of text, is refused; session.json keeps its
    // bytes and no history step appears.
    void expect_refused(std::string_view text, const std::vector<Refusal>& cases) {
        // The song is rewritten for every row, so an edit that wrongly got through cannot alter
        // the start of the next row.
        for (const Refusal& c : cases) {
            song(text);
            // Read after song() has run, since that call sets the exact bytes the refused edit
            // must leave alone.
            const std::string before = session_bytes();
            EXPECT_EQ(edit(c.edit), refused(c.key, c.params)) << c.edit;
            EXPECT_EQ(session_bytes(), before) << c.edit;
            // song() has just emptied the folder, so a journal found here could come from this
            // edit alone.
            EXPECT_FALSE(fs::exists(studio_ / "historique.journal")) << c.edit;
        }
    }

    // The song folder, given to answer() and request(). session.json and historique.journal lie
    // directly in it, so it must be set before any helper of this class is called.
    fs::path studio_;
};

// --- routing -----------------------------------------------------------------

TEST_F(MixTool, OutputSetsTheBusAndAnEmptyOutputRemovesTheKey) {
    EXPECT_EQ(routing(R"("name":"Voix","action":"output","output":"Bus C")"), kChanged);
    // Voix had no output before, so the new key is appended after the existing ones. The
    // comparison is on text, which makes key order part of what is tested.
    EXPECT_EQ(track("Voix"), R"({"name":"Voix","kind":"audio","gain_db":0.0,"color":"red","output":"Bus C"})");
    EXPECT_TRUE(fs::exists(studio_ / "historique.journal"));
    // Bus A feeds the master again; its last key takes the freed place.
    EXPECT_EQ(routing(R"("name":"Bus A","action":"output","output":"")"), kChanged);
    EXPECT_EQ(track("Bus A"), R"({"name":"Bus A","kind":"bus","pan":0.0})");
    // Leaving "output" out works like giving an empty one: the key is removed. The same edit again
    // finds nothing to remove and reports unchanged.
    EXPECT_EQ(routing(R"("name":"Voix","action":"output")"), kChanged);
    EXPECT_EQ(track("Voix"), R"({"name":"Voix","kind":"audio","gain_db":0.0,"color":"red"})");
    EXPECT_EQ(routing(R"("name":"Voix","action":"output")"), kUnchanged);
}

TEST_F(MixTool, RoutingRefusals) {
    // The edited track and the wanted target are both called Nope in the rows below, so one params
    // string serves for both lookups.
    const std::string unknown = std::string(R"({"track":"Nope","tracks":")") + std::string(kNames) + "\"}";
    // The rows also fix the order of the checks: action, missing argument, edited track, bus,
    // self, cycle. The two huge indexes are the ends of the signed 64-bit range and must come back
    // digit for digit; passing through a double would turn ...807 into ...808.
    expect_refused(kSong, {
        {R"("op":"routing","name":"Voix","action":"Output","output":"Bus C")", "edit.unknown_action", R"({"action":"Output"})"},
        {R"("op":"routing","name":"Nope","action":"output","output":"Bus C")", "session.track_unknown", unknown},
        {R"("op":"routing","name":"Voix","action":"output","output":"Nope")", "session.track_unknown", unknown},
        // Not a bus comes before self, so an audio track routed to itself is "not a bus".
        {R"("op":"routing","name":"Synth","action":"output","output":"Basse")", "routing.not_a_bus", R"({"track":"Basse"})"},
        {R"("op":"routing","name":"Voix","action":"output","output":"Voix")", "routing.not_a_bus", R"({"track":"Voix"})"},
        {R"("op":"routing","name":"Bus C","action":"output","output":"Bus C")", "routing.self", R"({"track":"Bus C"})"},
        {R"("op":"routing","name":"Voix","action":"send_add","target":"Synth")", "routing.not_a_bus", R"({"track":"Synth"})"},
        {R"("op":"routing","name":"Bus D","action":"send_add","target":"Bus D")", "routing.self", R"({"track":"Bus D"})"},
        // A missing target or index is reported before the track is looked up.
        {R"("op":"routing","name":"Nope","action":"send_add")", "routing.not_a_bus", R"({"track":"<missing>"})"},
        {R"("op":"routing","name":"Nope","action":"send_add","target":"")", "routing.not_a_bus", R"({"track":"<missing>"})"},
        {R"("op":"routing","name":"Nope","action":"send_remove")", "routing.send_unknown", R"({"track":"Nope","index":"<missing>"})"},
        {R"("op":"routing","name":"Voix","action":"send_configure","level_db":1)", "routing.send_unknown", R"({"track":"Voix","index":"<missing>"})"},
        {R"("op":"routing","name":"Voix","action":"send_remove","index":0)", "routing.send_unknown", R"({"track":"Voix","index":0})"},
        {R"("op":"routing","name":"Voix","action":"send_configure","index":-1)", "routing.send_unknown", R"({"track":"Voix","index":-1})"},
        {R"("op":"routing","name":"Voix","action":"send_configure","index":-9223372036854775808)", "routing.send_unknown",
         R"({"track":"Voix","index":-9223372036854775808})"},
        {R"("op":"routing","name":"Voix","action":"send_remove","index":9223372036854775807)", "routing.send_unknown",
         R"({"track":"Voix","index":9223372036854775807})"},
        // Bus A feeds Bus B: closing the loop by output or by send.
        {R"("op":"routing","name":"Bus B","action":"output","output":"Bus A")", "routing.cycle", R"({"track":"Bus A"})"},
        {R"("op":"routing","name":"Bus B","action":"send_add","target":"Bus A","level_db":-6)", "routing.cycle", R"({"track":"Bus A"})"},
    });
}

// A loop is judged on the song as it would be after the edit. The last edit gives Bus C two ways
// to Bus B, one direct and one through Bus A; meeting a track again by a second branch is no loop,
// so it is accepted.
TEST_F(MixTool, TheCycleNamesTheFirstTrackReachedTwiceNotTheEditedOne) {
    // Voix feeds Bus B, which comes before Bus A on the search path.
    song(R"({"tracks":[{"name":"Voix","output":"Bus B"},{"name":"Bus A","kind":"bus","output":"Bus B"},
                       {"name":"Bus B","kind":"bus"},{"name":"Bus C","kind":"bus","output":"Bus A"}]})");
    const std::string before = session_bytes();
    // With the new route a walk from Voix goes Bus B, Bus C, Bus A, Bus B, so Bus B is named. A
    // walk begun at Bus A would have closed on Bus A instead.
    EXPECT_EQ(routing(R"("name":"Bus B","action":"output","output":"Bus C")"), refused("routing.cycle", R"({"track":"Bus B"})"));
    // The refused edit must leave the file as it was, which also means the next edit starts from
    // the same routes.
    EXPECT_EQ(session_bytes(), before);
    // A longer loop through a send.
    EXPECT_EQ(routing(R"("name":"Bus B","action":"send_add","target":"Bus C")"), refused("routing.cycle", R"({"track":"Bus B"})"));
    EXPECT_EQ(session_bytes(), before);
    // Routes that merge without a loop are fine.
    EXPECT_EQ(routing(R"("name":"Bus C","action":"send_add","target":"Bus B")"), kChanged);
}

TEST_F(MixTool, SendAddClampsTheLevelAndRefusesAFifthSendOrASecondToOneTarget) {
    EXPECT_EQ(routing(R"("name":"Voix","action":"send_add","target":"Bus A","level_db":20,"pre_fader":true)"), kChanged);
    EXPECT_EQ(routing(R"("name":"Voix","action":"send_add","target":"Bus B","level_db":-100)"), kChanged);
    EXPECT_EQ(routing(R"("name":"Voix","action":"send_add","target":"Bus C")"), kChanged);
    EXPECT_EQ(routing(R"("name":"Voix","action":"send_add","target":"Bus D","level_db":-3.5)"), kChanged);
    EXPECT_EQ(track("Voix"),
              R"({"name":"Voix","kind":"audio","gain_db":0.0,"color":"red","sends":[)"
              R"({"target":"Bus A","level_db":12.0,"pre_fader":true},{"target":"Bus B","level_db":-60.0,"pre_fader":false},)"
              R"({"target":"Bus C","level_db":0.0,"pre_fader":false},{"target":"Bus D","level_db":-3.5,"pre_fader":false}]})");
    // Taken while Voix has its full four sends; the last check of the test compares against it.
    const std::string four = session_bytes();
    // The count comes first, even before the target is looked up.
    EXPECT_EQ(routing(R"("name":"Voix","action":"send_add","target":"Bus E")"),
              refused("routing.too_many_sends", R"({"track":"Voix","max":4})"));
    EXPECT_EQ(routing(R"("name":"Voix","action":"send_add","target":"Nope")"),
              refused("routing.too_many_sends", R"({"track":"Voix","max":4})"));
    // Takes out the send to Bus D, leaving three. Below the limit of four the count no longer
    // refuses first, so the next edit gets as far as the check for a second send to Bus C.
    EXPECT_EQ(routing(R"("name":"Voix","action":"send_remove","index":3)"), kChanged);
    EXPECT_EQ(routing(R"("name":"Voix","action":"send_add","target":"Bus C")"),
              refused("routing.send_exists", R"({"track":"Voix","target":"Bus C"})"));
    // The file now holds three sends, not four, which shows that the removal was written although
    // the edit after it was refused.
    EXPECT_NE(session_bytes(), four);
}

TEST_F(MixTool, SendConfigureChangesOnlyWhatIsGivenAndNeverTheTarget) {
    EXPECT_EQ(routing(R"("name":"Basse","action":"send_add","target":"Bus C","level_db":-6)"), kChanged);
    // The target given here has no effect: the send stays on Bus C. The level, which is not given,
    // stays at -6.
    EXPECT_EQ(routing(R"("name":"Basse","action":"send_configure","index":0,"pre_fader":true,"target":"Bus D")"), kChanged);
    EXPECT_EQ(track("Basse"), R"({"name":"Basse","kind":"audio","sends":[{"target":"Bus C","level_db":-6.0,"pre_fader":true}]})");
    // 99 is clamped to 12.0 just as in send_add, and pre_fader keeps the true set by the edit
    // before.
    EXPECT_EQ(routing(R"("name":"Basse","action":"send_configure","index":0,"level_db":99)"), kChanged);
    EXPECT_EQ(track("Basse"), R"({"name":"Basse","kind":"audio","sends":[{"target":"Bus C","level_db":12.0,"pre_fader":true}]})");
    // With neither level_db nor pre_fader there is nothing to set, so the edit succeeds and
    // reports unchanged.
    EXPECT_EQ(routing(R"("name":"Basse","action":"send_configure","index":0)"), kUnchanged);
    // A finite value close to the lowest a double can hold still ends at the -60 floor.
    EXPECT_EQ(routing(R"("name":"Basse","action":"send_configure","index":0,"level_db":-1e308,"pre_fader":false)"), kChanged);
    EXPECT_EQ(track("Basse"), R"({"name":"Basse","kind":"audio","sends":[{"target":"Bus C","level_db":-60.0,"pre_fader":false}]})");
}

TEST_F(MixTool, SendRemoveMovesLaterSendsUpAndTheLastRemovesTheKey) {
    // Most of these sends lack a level and a pre_fader on purpose. Removing a neighbour must leave
    // them as they are and not fill in defaults.
    song(R"({"tracks":[{"name":"Voix","sends":[{"target":"Bus A"},{"target":"Bus B","level_db":-3.0},{"target":"Bus C"}],"color":"red"},
                       {"name":"Bus A","kind":"bus"},{"name":"Bus B","kind":"bus"},{"name":"Bus C","kind":"bus"}]})");
    EXPECT_EQ(routing(R"("name":"Voix","action":"send_remove","index":0)"), kChanged);
    EXPECT_EQ(track("Voix"), R"({"name":"Voix","sends":[{"target":"Bus B","level_db":-3.0},{"target":"Bus C"}],"color":"red"})");
    // Indexes count the sends as they stand now. After the first removal Bus B is at 0 and Bus C
    // at 1, so this takes Bus C and the next edit, at 0, takes Bus B.
    EXPECT_EQ(routing(R"("name":"Voix","action":"send_remove","index":1)"), kChanged);
    EXPECT_EQ(routing(R"("name":"Voix","action":"send_remove","index":0)"), kChanged);
    EXPECT_EQ(track("Voix"), R"({"name":"Voix","color":"red"})");
}

// The check covers the routes of the whole song, not just those of the edited track, and it looks
// at the result of the edit. That is why clearing the bad output of Voix succeeds while an edit to
// the sound Bus A is refused.
TEST_F(MixTool, DamagedRoutesRefuseEveryEditThatAddsARouteUntilRepaired) {
    // Voix feeds a deleted track; Basse has a send without target.
    const std::string dangling =
        R"({"tracks":[{"name":"Voix","output":"Parti"},{"name":"Bus A","kind":"bus"},{"name":"Bus B","kind":"bus"}]})";
    // A send without a target is treated as one to a track with an empty name, hence the empty
    // "track" in the refusal.
    const std::string untargeted = R"({"tracks":[{"name":"Basse","sends":[{"level_db":1}]},{"name":"Bus A","kind":"bus"}]})";
    // Damage of several kinds at once: a number in place of a track, sends that are an object and
    // automation that is a string. The refusal lists the names of the two real tracks and leaves
    // the number out.
    const std::string odd = R"({"tracks":[7,{"name":"Voix","sends":{"target":"Bus A"},"automation":"x"},{"name":"Bus A","kind":"bus"}]})";
    // An output edit is checked even when it merely clears, so both rows fail on Parti, the track
    // that Voix still points to.
    expect_refused(dangling, {
        {R"("op":"routing","name":"Bus A","action":"output","output":"")", "session.track_unknown",
         R"({"track":"Parti","tracks":"Voix, Bus A, Bus B"})"},
        {R"("op":"routing","name":"Bus A","action":"send_add","target":"Bus B")", "session.track_unknown",
         R"({"track":"Parti","tracks":"Voix, Bus A, Bus B"})"},
    });
    expect_refused(untargeted, {
        {R"("op":"routing","name":"Bus A","action":"output")", "session.track_unknown", R"({"track":"","tracks":"Basse, Bus A"})"},
    });
    // A track that is not an object has no name, which no track bears.
    expect_refused(odd, {
        {R"("op":"routing","name":"Voix","action":"send_add","target":"Bus A")", "session.track_unknown", R"({"track":"","tracks":"Voix, Bus A"})"},
    });
    // A send that is not an object cannot be configured, so the song is reported as broken with
    // the send's index and its track.
    expect_refused(R"({"tracks":[{"name":"Voix","sends":[5]}]})", {
        {R"("op":"routing","name":"Voix","action":"send_configure","index":0,"level_db":-3)", "session.broken",
         R"({"detail":"send 0 of track Voix is not an object"})"},
    });
    // Removing or configuring sends adds no route and is not checked.
    song(untargeted);
    // Goes through although the send has no target, so a bad send can be removed without mending
    // the routes first.
    EXPECT_EQ(routing(R"("name":"Basse","action":"send_remove","index":0)"), kChanged);
    EXPECT_EQ(track("Basse"), R"({"name":"Basse"})");
    song(dangling);
    EXPECT_EQ(routing(R"("name":"Voix","action":"output")"), kChanged);  // the repair itself
    // Once the dangling output is gone the routes check out, and the same track can be routed
    // again.
    EXPECT_EQ(routing(R"("name":"Voix","action":"output","output":"Bus A")"), kChanged);
}

TEST_F(MixTool, DuplicateNamesResolveToTheFirstTrack) {
    // The first Bus is a bus and the second an audio track, so the answer shows which of them a
    // name found.
    song(R"({"tracks":[{"name":"Bus","kind":"bus"},{"name":"Bus","kind":"audio"},{"name":"Voix"}]})");
    // Had the second Bus been picked, this would be refused as not a bus.
    EXPECT_EQ(routing(R"("name":"Voix","action":"output","output":"Bus")"), kChanged);
    // Both names lead to the first track, so the send would go from that track to itself.
    EXPECT_EQ(routing(R"("name":"Bus","action":"send_add","target":"Bus")"), refused("routing.self", R"({"track":"Bus"})"));
}

// --- automation ----------------------------------------------------------------

TEST_F(MixTool, AutomationClampsEachTargetToItsRangeAndSortsByTime) {
    // points is the raw JSON sent, as pairs of time and value. stored is the compact JSON expected
    // back, where each pair has become an object.
    struct Case {
        std::string track;
        std::string target;
        std::string points;
        std::string stored;
    };
    // The ranges are -96 to 12 for volume, -1 to 1 for pan and 0 to 1 for an instrument parameter.
    // Mute becomes 1 above 0.5 and 0 otherwise, so 0.5 itself gives 0. Times below zero move to 0:
    // in the first case [-1,-200] is stored as 0.0 and -96.0 and sorts to the front.
    const std::vector<Case> cases = {
        {"Voix", "volume", "[[2,20],[-1,-200],[1,0]]",
         R"([{"position_s":0.0,"value":-96.0},{"position_s":1.0,"value":0.0},{"position_s":2.0,"value":12.0}])"},
        {"Voix", "pan", "[[0,-3],[0.5,0.25],[1e300,3]]",
         R"([{"position_s":0.0,"value":-1.0},{"position_s":0.5,"value":0.25},{"position_s":1e300,"value":1.0}])"},
        {"Voix", "mute", "[[0,0.4],[1,0.5],[2,0.6],[3,1.5],[4,-2]]",
         R"([{"position_s":0.0,"value":0.0},{"position_s":1.0,"value":0.0},{"position_s":2.0,"value":1.0},{"position_s":3.0,"value":1.0},{"position_s":4.0,"value":0.0}])"},
        {"Synth", "instrument:cutoff", "[[0,2],[1,-1],[2,0.3]]",
         R"([{"position_s":0.0,"value":1.0},{"position_s":1.0,"value":0.0},{"position_s":2.0,"value":0.3}])"},
        // Equal times keep their given order; -0 counts as 0.
        {"Voix", "pan", "[[1,0.5],[1,-0.5],[-0.0,0.1],[0,0.2]]",
         R"([{"position_s":0.0,"value":0.1},{"position_s":0.0,"value":0.2},{"position_s":1.0,"value":0.5},{"position_s":1.0,"value":-0.5}])"},
    };
    for (const Case& c : cases) {
        // Voix serves several cases, and the check below expects a list of exactly one lane, so
        // lanes from an earlier case must not remain.
        song(kSong);
        EXPECT_EQ(automation(R"("name":")" + c.track + R"(","action":"set","target":")" + c.target + R"(","points":)" + c.points),
                  kChanged)
            << c.target;
        // Kept in a local because get() returns a pointer into it, which is followed on the next
        // line.
        const json::Value t = parsed(track(c.track));
        EXPECT_EQ(json::to_compact(*t.get("automation")), R"([{"target":")" + c.target + R"(","points":)" + c.stored + "}]")
            << c.target << " " << c.points;
    }
}

TEST_F(MixTool, AutomationRefusals) {
    // "builtin" and an empty instrument both count as having no plug-in, so these tracks refuse
    // instrument lanes although their kind is instrument.
    const std::string with_builtin = R"({"tracks":[{"name":"Synth","kind":"instrument","instrument":"builtin"},
                                                   {"name":"Vide","kind":"instrument","instrument":""}]})";
    std::string many = "[";
    // The bound is inclusive, which makes 10001 points, one more than allowed. The first point
    // opens without a comma and the later ones with one.
    for (int i = 0; i <= 10000; ++i) many += (i ? ",[" : "[") + std::to_string(i) + ",0]";
    many += "]";
    // The rows fix the order of the checks: the action comes before the track, since Nope with
    // "remove" is refused for the action, and the target comes before the points are counted. A
    // missing target is reported as an empty one.
    std::vector<Refusal> cases = {
        // An insert lane names an insert of the track.
        {R"("op":"automation","name":"Voix","action":"set","target":"insert:eq-1:gain_db","points":[[0,1]])",
         "automation.target_invalid", R"({"target":"insert:eq-1:gain_db"})"},
        {R"("op":"automation","name":"Nope","action":"set","target":"pan")", "session.track_unknown",
         std::string(R"({"track":"Nope","tracks":")") + std::string(kNames) + "\"}"},
        // Only "set", "clear" and "clear_all": a typo deletes nothing.
        {R"("op":"automation","name":"Voix","action":"Set","target":"pan","points":[[0,0]])", "edit.unknown_action", R"({"action":"Set"})"},
        {R"("op":"automation","name":"Nope","action":"remove","target":"pan")", "edit.unknown_action", R"({"action":"remove"})"},
        {R"("op":"automation","name":"Voix","action":"set","target":"instrument:cutoff","points":[[0,0]])",
         "automation.instrument_required", R"({"target":"instrument:cutoff"})"},
        {R"("op":"automation","name":"Voix","action":"set","points":[[0,0]])", "automation.target_invalid", R"({"target":""})"},
        {R"("op":"automation","name":"Voix","action":"clear","target":"gain")", "automation.target_invalid", R"({"target":"gain"})"},
        {R"("op":"automation","name":"Voix","action":"set","target":"pan","points":)" + many, "automation.too_many_points",
         R"({"max":10000})"},
        // The target is checked before the count.
        {R"("op":"automation","name":"Voix","action":"set","target":"Pan","points":)" + many, "automation.target_invalid",
         R"({"target":"Pan"})"},
    };
    // Malformed targets: wrong case, a trailing space, empty parts, too few or too many parts.
    // They are tried on Synth, which has a plug-in, so the instrument forms fail for their shape
    // and not for want of an instrument.
    for (const char* target : {"Volume", "pan:", "pan:x", "insert:eq", "insert:eq:gain:x", "insert::gain", "insert:eq:",
                               "instrument:", "instrument:a:b", "::", "volume "}) {
        cases.push_back({std::string(R"("op":"automation","name":"Synth","action":"set","target":")") + target +
                             R"(","points":[[0,0]])",
                         "automation.target_invalid", std::string(R"({"target":")") + target + "\"}"});
    }
    expect_refused(kSong, cases);
    // "clear" is held to the same rule as "set": an instrument lane is refused on a track without
    // a plug-in even when it would just be deleted.
    expect_refused(with_builtin, {
        {R"("op":"automation","name":"Synth","action":"set","target":"instrument:cutoff","points":[[0,0]])",
         "automation.instrument_required", R"({"target":"instrument:cutoff"})"},
        {R"("op":"automation","name":"Vide","action":"clear","target":"instrument:cutoff")", "automation.instrument_required",
         R"({"target":"instrument:cutoff"})"},
    });
}

// Exactly the limit, which must still be accepted; one more point is refused in
// AutomationRefusals.
TEST_F(MixTool, AutomationTakesTenThousandPoints) {
    std::string points = "[";
    // Times run down from 10000 to 1, the reverse of the stored order, so the first and last
    // stored points show that the whole list was sorted.
    for (int i = 0; i < 10000; ++i) points += (i ? ",[" : "[") + std::to_string(10000 - i) + ",0.5]";
    points += "]";
    EXPECT_EQ(automation(R"("name":"Voix","action":"set","target":"pan","points":)" + points), kChanged);
    const json::Value t = parsed(track("Voix"));
    const json::Array& stored = t.get("automation")->as_array()[0].get("points")->as_array();
    // An ASSERT, because front() and back() below must not be called on an empty array.
    ASSERT_EQ(stored.size(), 10000u);
    EXPECT_EQ(stored.front().get("position_s")->number().as_double(), 1.0);
    EXPECT_EQ(stored.back().get("position_s")->number().as_double(), 10000.0);
}

TEST_F(MixTool, AReplacedLaneMovesLastAndEmptyLanesGo) {
    const std::string pan = R"("points":[[0,0.5]])";
    EXPECT_EQ(automation(R"("name":"Voix","action":"set","target":"pan",)" + pan), kChanged);
    EXPECT_EQ(automation(R"("name":"Voix","action":"set","target":"volume","points":[[0,-6]])"), kChanged);
    // The pan lane is replaced as a whole: its old point at 0 is gone, and the lane now stands
    // after volume.
    EXPECT_EQ(automation(R"("name":"Voix","action":"set","target":"pan","points":[[1,-0.5]])"), kChanged);
    // The value is copied out on purpose. parsed() returns a temporary that dies at the end of
    // this line, so a reference or pointer into it would dangle.
    const json::Value lanes = *parsed(track("Voix")).get("automation");
    EXPECT_EQ(json::to_compact(lanes),
              R"([{"target":"volume","points":[{"position_s":0.0,"value":-6.0}]},)"
              R"({"target":"pan","points":[{"position_s":1.0,"value":-0.5}]}])");
    // An empty "set" and a "clear" each remove one lane; the last takes the key.
    EXPECT_EQ(automation(R"("name":"Voix","action":"set","target":"volume","points":[])"), kChanged);
    // The empty "set" before this has already removed the volume lane, so there is nothing left to
    // clear.
    EXPECT_EQ(automation(R"("name":"Voix","action":"clear","target":"volume")"), kUnchanged);
    EXPECT_EQ(automation(R"("name":"Voix","action":"clear","target":"pan")"), kChanged);
    EXPECT_EQ(track("Voix"), R"({"name":"Voix","kind":"audio","gain_db":0.0,"color":"red"})");
}

TEST_F(MixTool, ClearAllRemovesEveryLaneAndChecksNoTarget) {
    // "bogus" would be refused by "set" or "clear". Here it is ignored, and as Bus A has no lanes
    // the answer is unchanged.
    EXPECT_EQ(automation(R"("name":"Bus A","action":"clear_all","target":"bogus")"), kUnchanged);
    EXPECT_EQ(automation(R"("name":"Bus A","action":"set","target":"volume","points":[[0,-6]])"), kChanged);
    EXPECT_EQ(automation(R"("name":"Bus A","action":"set","target":"pan","points":[[0,0.5]])"), kChanged);
    EXPECT_EQ(automation(R"("name":"Bus A","action":"clear_all")"), kChanged);
    // Both lanes went in one edit and no empty list is left behind; the keys the track had at the
    // start are untouched.
    EXPECT_EQ(track("Bus A"), R"({"name":"Bus A","kind":"bus","output":"Bus B","pan":0.0})");
    // A damaged lane list is taken as empty and replaced.
    song(R"({"tracks":[{"name":"Voix","automation":{"target":"pan"},"color":"red"}]})");
    EXPECT_EQ(automation(R"("name":"Voix","action":"set","target":"pan","points":[[0,1]])"), kChanged);
    // The key existed already, so the new list takes its place between name and color and is not
    // appended at the end.
    EXPECT_EQ(track("Voix"), R"({"name":"Voix","automation":[{"target":"pan","points":[{"position_s":0.0,"value":1.0}]}],"color":"red"})");
}

// "set" is a valid action for automation but not for tempo. The edit is refused for it even though
// a bar and a bpm are given.
TEST_F(MixTool, TheTempoEditChecksItsAction) {
    EXPECT_EQ(answer(studio_, R"({"family":"mix","op":"tempo","action":"set","bar":1,"bpm":90})"),
              refused("edit.unknown_action", R"({"action":"set"})"));
}

// As a user would: edits typed to --serve, then the "info" read shows them.
TEST_F(MixTool, ServedEditsReachTheSessionAndTheInfoRead) {
    std::string input;
    // One request to a line, in the order they must be carried out: the read comes last so that it
    // sees all three edits from within the same process.
    for (std::string_view e : {R"({"family":"mix","op":"routing","name":"Voix","action":"output","output":"Bus C"})",
                               R"({"family":"mix","op":"routing","name":"Voix","action":"send_add","target":"Bus D","level_db":-9})",
                               R"({"family":"mix","op":"automation","name":"Voix","action":"set","target":"volume","points":[[1,-3]]})",
                               R"({"family":"read","what":"info"})"})
        input += request(studio_, e) + "\n";
    ToolRun r = run(input, "--serve");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < r.out.size();) {
        const std::size_t nl = r.out.find('\n', at);
        lines.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    // An ASSERT, since the lines are indexed up to 3 below.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    // The served answers are compared whole, so the expected text is wrapped in "ok" here, unlike
    // the bare kChanged that answer() is compared with.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i], "{\"ok\":" + std::string(kChanged) + "}");
    const json::Value info = parsed(lines[3]);
    // Voix is the first track of kSong. The reference points into info, which must outlive it.
    const json::Value& voix = info.get("ok")->get("detail")->get("tracks")->as_array()[0];
    EXPECT_EQ(json::to_compact(*voix.get("output")), R"("Bus C")");
    EXPECT_EQ(json::to_compact(*voix.get("sends")), R"([{"target":"Bus D","level_db":-9.0,"pre_fader":false}])");
    EXPECT_EQ(json::to_compact(*voix.get("automation")),
              R"([{"target":"volume","points":[{"position_s":1.0,"value":-3.0}]}])");
    // The file agrees with what the read reported. The three new keys follow in the order of the
    // edits: output, sends, automation.
    EXPECT_EQ(track("Voix"),
              R"({"name":"Voix","kind":"audio","gain_db":0.0,"color":"red","output":"Bus C",)"
              R"("sends":[{"target":"Bus D","level_db":-9.0,"pre_fader":false}],)"
              R"("automation":[{"target":"volume","points":[{"position_s":1.0,"value":-3.0}]}]})");
}

// --- take files that are not plain files ------------------------------------------

TEST_F(MixTool, AFifoTakeNeverStallsAReadOrAnEdit) {
    song(R"({"tracks":[{"name":"Voix","kind":"audio","takes":[{"file":"pistes/Voix/prise_1.wav"}],
                        "clips":[{"take":0,"position_s":1.0,"start_s":0.0}]}]})");
    // song() writes just session.json, and mkfifo does not create parent folders.
    fs::create_directories(studio_ / "pistes" / "Voix");
    const fs::path take = studio_ / "pistes" / "Voix" / "prise_1.wav";
    ASSERT_EQ(::mkfifo(take.c_str(), 0600), 0);
    const std::string before = session_bytes();

    for (std::string_view read : {R"({"family":"read","what":"info"})", R"({"family":"read","what":"project"})"}) {
        ToolRun r = run(request(studio_, read), "", 10);
        // 137 is 128 plus 9, the usual status of a process ended by SIGKILL, and is taken here to
        // mean that the run hit the limit of 10 given above.
        ASSERT_NE(r.status, 137) << read << " stalled";
        // The read may succeed or fail; it just has to finish and say something on one of the two
        // streams.
        EXPECT_NE(r.out.size() + r.err.size(), 0u) << read;
    }
    // A plain gain change that does not mention the take. It is refused all the same, because the
    // take it finds in the song is not a regular file.
    const std::string configure = R"({"family":"tracks","op":"configure","name":"Voix","gain_db":-3})";
    ToolRun r = run(request(studio_, configure), "", 10);
    ASSERT_NE(r.status, 137) << "the edit stalled";
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    EXPECT_EQ(session_bytes(), before);

    // The lock was let go: the next edit runs at once, and a folder or a
    // dangling link in the take's place is just as unreadable.
    for (int kind = 0; kind < 2; ++kind) {
        // The path must be free before it is reused. The first round removes the FIFO, the second
        // the folder, which fs::remove can delete because it is empty.
        fs::remove(take);
        if (kind == 0) fs::create_directory(take);
        else fs::create_symlink(studio_ / "gone.wav", take);
        r = run(request(studio_, configure), "", 10);
        ASSERT_NE(r.status, 137);
        EXPECT_EQ(r.status, 1) << kind;
        // Here the message need only name the file, so its wording may differ between a folder and
        // a dangling link.
        EXPECT_NE(r.err.find("prise_1.wav"), std::string::npos) << r.err;
    }
}

}  // namespace
