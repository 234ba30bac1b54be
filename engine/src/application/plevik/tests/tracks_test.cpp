/*
 * Checks the building blocks that edit a song's tracks: setting single fields, validating file
 * paths, rounding bars, adjusting inputs, ordering tracks by folder and walking lists of tracks
 * and sends. The ordering tests write a track list in a short notation, turn it into a document
 * with `document_of`, run the operation on a context, and read the result back with `layout`.
 * Other results are compared as compact JSON, so the position of keys in a track is checked too.
 * The last test names the label given to each edit operation.
 */
#include "application/plevik/tracks/tracks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "application/plevik/tracks/track_arrangement.hpp"
#include "application/plevik/tracks/track_helpers.hpp"
#include "application/plevik/tracks/track_layout.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik::tracks {
namespace {

// On a parse error the failure is recorded and a default value returned, so the test continues; a
// later failure may only be a consequence of this one.
json::Value parsed(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// The tests using this read back the document alone; the constant tempo and the path are there to
// fill the context. Callers must supply a "tracks" array, because `layout` dereferences it without
// a check.
EditContext context_of(std::string_view document) {
    return EditContext{tempo::constant_tempo_map(120, 4), parsed(document), json::Value(), "/nowhere"};
}

// "A B:F C" for tracks A, B in folder F, C.
std::string layout(const EditContext& ctx) {
    // Takes the order from the array itself, so it shows where each track really ended up.
    std::string out;
    for (const json::Value& t : ctx.document.get("tracks")->as_array()) {
        if (!out.empty()) out += " ";
        out += std::string(name_of(t));
        if (!folder_of(t).empty()) out += ":" + std::string(folder_of(t));
    }
    return out;
}

// Tracks from the same notation.
std::string document_of(std::string_view notation) {
    // The exact inverse of `layout` for names without spaces, colons, quotes or backslashes:
    // nothing is escaped. "A B:F" becomes a track A with no folder key and a track B with folder
    // F.
    std::string doc = R"({"tracks":[)";
    std::size_t start = 0;
    bool first = true;
    while (start < notation.size()) {
        std::size_t end = notation.find(' ', start);
        // The last item has no space after it, so the end of the text closes it.
        if (end == std::string_view::npos) end = notation.size();
        std::string_view item = notation.substr(start, end - start);
        const std::size_t colon = item.find(':');
        doc += first ? "" : ",";
        first = false;
        doc += R"({"name":")" + std::string(item.substr(0, colon)) + "\"";
        // The folder key is written only when a colon was given, which leaves the other tracks
        // without the key instead of with an empty value.
        if (colon != std::string_view::npos) doc += R"(,"folder":")" + std::string(item.substr(colon + 1)) + "\"";
        doc += "}";
        // Steps over the space. After the last item this is one past the length, which ends the
        // loop.
        start = end + 1;
    }
    return doc + "]}";
}

TEST(SetTrackField, ResetValuesRemoveOnlyTheirOwnKeys) {
    struct Case {
        const char* key;
        const char* value;
        const char* reset;
        const char* expected;
    };
    // The order of these keys matters to the results: removing a key moves the last one, output,
    // into the gap. Taking out folder therefore gives name, output, input_right and so on.
    const char* track = R"({"name":"A","folder":"F","input_right":4,"pan":0.5,"sends":[{"target":"B"}],"output":"B"})";
    // Setting a key to its reset value removes it for input_right, folder, sends and output, but
    // pan and color are stored even then. The comparison is by JSON value: 0.0 is not the reset 0
    // and gets stored, while two objects with their keys in another order are equal, so automation
    // is not added. Resetting a key that is absent, such as frozen, leaves the track as it was.
    for (const Case& c : {
             Case{"input_right", "0", "0", R"({"name":"A","folder":"F","output":"B","pan":0.5,"sends":[{"target":"B"}]})"},
             Case{"input_right", "0.0", "0", R"({"name":"A","folder":"F","input_right":0.0,"pan":0.5,"sends":[{"target":"B"}],"output":"B"})"},
             Case{"folder", R"("")", R"("")", R"({"name":"A","output":"B","input_right":4,"pan":0.5,"sends":[{"target":"B"}]})"},
             Case{"folder", R"("G")", R"("")", R"({"name":"A","folder":"G","input_right":4,"pan":0.5,"sends":[{"target":"B"}],"output":"B"})"},
             Case{"sends", "[]", "[]", R"({"name":"A","folder":"F","input_right":4,"pan":0.5,"output":"B"})"},
             Case{"pan", "0", "0", R"({"name":"A","folder":"F","input_right":4,"pan":0,"sends":[{"target":"B"}],"output":"B"})"},
             Case{"frozen", "false", "false", R"({"name":"A","folder":"F","input_right":4,"pan":0.5,"sends":[{"target":"B"}],"output":"B"})"},
             Case{"freeze_file", R"("")", R"("")", R"({"name":"A","folder":"F","input_right":4,"pan":0.5,"sends":[{"target":"B"}],"output":"B"})"},
             Case{"automation", R"({"b":1,"a":2})", R"({"a":2,"b":1})", R"({"name":"A","folder":"F","input_right":4,"pan":0.5,"sends":[{"target":"B"}],"output":"B"})"},
             Case{"output", R"("")", R"("")", R"({"name":"A","folder":"F","input_right":4,"pan":0.5,"sends":[{"target":"B"}]})"},
             Case{"color", R"("")", R"("")", R"({"name":"A","folder":"F","input_right":4,"pan":0.5,"sends":[{"target":"B"}],"output":"B","color":""})"},
         }) {
        json::Value t = parsed(track);
        set_track_field(t.as_object(), c.key, parsed(c.value), parsed(c.reset));
        EXPECT_EQ(json::to_compact(t), c.expected) << c.key << " " << c.value;
    }
}

TEST(FileInsideSong, RelativePathsThatStayInTheStudio) {
    struct Case {
        const char* file;
        bool inside;
    };
    // What counts is whether the path climbs above its start at some point: "a/../b.wav" returns
    // to it and is accepted, "a/../../b.wav" goes one further and is refused. Backslashes separate
    // parts as well, and a drive letter is refused even without a slash after it. Names that
    // merely begin with two dots, such as "..wav", are ordinary.
    for (const Case& c : {
             Case{"pistes/Bass/prise_01.wav", true}, Case{"a.wav", true}, Case{"./a.wav", true},
             Case{"a/../b.wav", true}, Case{"a//b.wav", true}, Case{"..wav", true}, Case{"a/..b/c.wav", true},
             Case{"../a.wav", false}, Case{"a/../../b.wav", false}, Case{"..", false}, Case{"a\\..\\..\\b.wav", false},
             Case{"/etc/passwd", false}, Case{"\\\\server\\share\\a.wav", false}, Case{"C:\\a.wav", false},
             Case{"c:a.wav", false},
         }) {
        auto r = check_file_inside_song("Bass", c.file);
        EXPECT_EQ(r.has_value(), c.inside) << c.file;
        if (!r) {
            EXPECT_EQ(r.error().kind, "session");
            // The file name is encoded with the JSON writer because several of the refused paths
            // contain backslashes, which have to be escaped in the expected text.
            EXPECT_EQ(r.error().key + " " + json::to_compact(r.error().params),
                      "track.file_outside_song {\"track\":\"Bass\",\"file\":" + json::to_compact(json::Value(c.file)) + "}");
        }
    }
}

TEST(StartBar, FourDecimalsTiesToEven) {
    struct Case {
        double bar;
        double expected;
    };
    // Counted in ten-thousandths, 2.00005 is 20000.5 and goes to the even 20000, while 2.00015 is
    // 20001.5 and goes to 20002, giving 2.0002. Values that are not halfway go to the nearest
    // step, as 1.23456 does to 1.2346.
    for (const Case& c : {Case{3.0, 3.0}, Case{2.00005, 2.0}, Case{2.00015, 2.0002}, Case{3.00025, 3.0002},
                          Case{1.23456, 1.2346}, Case{1.23454, 1.2345}, Case{0.99999, 1.0}}) {
        EXPECT_DOUBLE_EQ(round_start_bar(c.bar), c.expected) << c.bar;
    }
    // Asks for exact equality, where the comparison in the loop allows a few units in the last
    // place.
    EXPECT_EQ(round_start_bar(2.00005), 2.0);
}

TEST(ChannelCount, InputFollowsCountAndKind) {
    struct Case {
        const char* track;
        std::int64_t channels;
        const char* expected;
    };
    // One channel keeps an input from 1 to 16 and turns anything else into 1: 0, 17, -3, a number
    // too large for a signed integer, or a string. Going to two channels turns 9 into 0. A bus or
    // an instrument gets 0 whatever the count, and a kind that is not a string is handled like an
    // audio track. Where both keys are new, channels is added before input.
    for (const Case& c : {
             Case{R"({"input":9})", 1, R"({"input":9,"channels":1})"},
             Case{R"({"input":9,"channels":1})", 2, R"({"input":0,"channels":2})"},
             Case{R"({"input":0,"channels":2})", 1, R"({"input":1,"channels":1})"},
             Case{R"({"input":17})", 1, R"({"input":1,"channels":1})"},
             Case{R"({"input":-3})", 1, R"({"input":1,"channels":1})"},
             Case{R"({"input":18446744073709551615})", 1, R"({"input":1,"channels":1})"},
             Case{R"({"input":"4"})", 1, R"({"input":1,"channels":1})"},
             Case{R"({"kind":"bus","input":5})", 1, R"({"kind":"bus","input":0,"channels":1})"},
             Case{R"({"kind":"instrument"})", 2, R"({"kind":"instrument","channels":2,"input":0})"},
             Case{R"({"kind":7,"input":5})", 1, R"({"kind":7,"input":5,"channels":1})"},
         }) {
        json::Value t = parsed(c.track);
        ASSERT_TRUE(apply_channel_count(t.as_object(), c.channels)) << c.track;
        EXPECT_EQ(json::to_compact(t), c.expected) << c.track;
    }
    json::Value t = parsed(R"({"input":4})");
    auto r = apply_channel_count(t.as_object(), 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().key + " " + json::to_compact(r.error().params), R"(session.track_channels_invalid {"channels":3})");
    // A refused count must leave the track untouched, so the check has to come before the first
    // write.
    EXPECT_EQ(json::to_compact(t), R"({"input":4})");
}

TEST(GroupFolders, EachFolderMovesUpToItsFirstMember) {
    struct Case {
        const char* before;
        const char* after;
    };
    // Members gather behind the first one of their folder and keep their own order; tracks outside
    // keep theirs. In the second case C moves up to A, and D then joins B, which gives X A C Y B
    // D.
    for (const Case& c : {
             Case{"A:F E B:F", "A:F B:F E"},
             Case{"X A:F Y B:G C:F D:G", "X A:F C:F Y B:G D:G"},
             Case{"A B C", "A B C"},
             Case{"A:F", "A:F"},
         }) {
        EditContext ctx = context_of(document_of(c.before));
        group_folder_members(ctx);
        EXPECT_EQ(layout(ctx), c.after) << c.before;
    }
}

TEST(MoveTrack, WholeFolderMovesWhenTheTargetLeavesItsBlock) {
    struct Case {
        const char* before;
        const char* name;
        std::size_t target;
        const char* after;
    };
    // A target inside the track's own folder block moves that track alone: A to 1 in "A:F B:F X"
    // swaps the two members. A target outside takes the whole folder along in its order, so C to 0
    // puts A, B and C before P. A track without a folder cannot split a block: E to 1 would land
    // between A and B, and ends up after them. Targets are positions in the final list, as A to 3
    // in four tracks shows.
    for (const Case& c : {
             Case{"X A:F B:F", "A", 0, "A:F B:F X"},
             Case{"A:F B:F X", "B", 2, "X A:F B:F"},
             Case{"A:F B:F X", "A", 1, "B:F A:F X"},
             Case{"A:F B:F E", "E", 1, "A:F B:F E"},
             Case{"A B C D", "D", 0, "D A B C"},
             Case{"A B C D", "A", 3, "B C D A"},
             Case{"P A:F B:F C:F Q", "C", 0, "A:F B:F C:F P Q"},
             Case{"P A:F B:F C:F Q", "A", 4, "P Q A:F B:F C:F"},
         }) {
        EditContext ctx = context_of(document_of(c.before));
        move_track(ctx, c.name, c.target);
        EXPECT_EQ(layout(ctx), c.after) << c.before << " " << c.name << " to " << c.target;
    }
}

TEST(TrackWalks, FolderMembersSendsAndStrippedCopies) {
    // The folder of D is a number, which does not count as a folder name, so D goes with the
    // others.
    json::Value tracks = parsed(R"([{"name":"A","folder":"F"},{"name":"B"},{"name":"C","folder":"F"},{"name":"D","folder":7}])");
    FolderSplit split = split_folder_members(tracks.as_array(), "F");
    EXPECT_EQ(json::to_compact(json::Value(split.members)), R"([{"name":"A","folder":"F"},{"name":"C","folder":"F"}])");
    EXPECT_EQ(json::to_compact(json::Value(split.others)), R"([{"name":"B"},{"name":"D","folder":7}])");
    // An empty folder name selects nobody, although B has no folder and would read as empty.
    EXPECT_TRUE(split_folder_members(tracks.as_array(), "").members.empty());

    std::vector<std::string> found;
    // The search takes the cursor by reference and leaves it behind the match, so repeated calls
    // visit each member once.
    std::size_t cursor = 0;
    while (auto t = find_folder_member(tracks.as_array(), cursor, "F")) found.emplace_back(name_of(*t));
    EXPECT_EQ(found, (std::vector<std::string>{"A", "C"}));
    // When nothing more is found the cursor stands at the end of the list, 4 tracks here, so a
    // further call has nothing left to visit.
    EXPECT_EQ(cursor, 4u);

    // The last two sends have no target and a target that is not a string. Both are kept when A is
    // excluded, since they do not point at A.
    json::Value sends = parsed(R"([{"target":"A"},{"target":"B","level_db":-3.0},{"level_db":0.0},{"target":1}])");
    std::vector<std::string> kept;
    cursor = 0;
    while (auto s = next_send_not_targeting(sends.as_array(), cursor, "A")) kept.push_back(json::to_compact(*s));
    EXPECT_EQ(kept, (std::vector<std::string>{R"({"target":"B","level_db":-3.0})", R"({"level_db":0.0})",
                                              R"({"target":1})"}));
    kept.clear();
    // The cursor has to go back to 0 before a second walk. With an empty name, a missing or
    // non-string target reads as empty and matches, so this time those two sends are the ones left
    // out.
    cursor = 0;
    while (auto s = next_send_not_targeting(sends.as_array(), cursor, "")) kept.push_back(json::to_compact(*s));
    EXPECT_EQ(kept, (std::vector<std::string>{R"({"target":"A"})", R"({"target":"B","level_db":-3.0})"}));

    // Existing takes and clips are emptied in place, while B, which has neither, gets both keys
    // appended, takes first. The entry that is not an object is copied as it is, so the positions
    // stay the same.
    json::Value songs = parsed(R"([{"name":"A","clips":[1],"gain_db":2.0,"takes":[{"file":"x"}]},{"name":"B"},3])");
    json::Array stripped;
    strip_takes_and_clips(songs.as_array(), stripped);
    EXPECT_EQ(json::to_compact(json::Value(stripped)),
              R"([{"name":"A","clips":[],"gain_db":2.0,"takes":[]},{"name":"B","takes":[],"clips":[]},3])");

    // Plain text is wrapped in a general session refusal, with the text itself as its detail
    // parameter.
    RefusalDto broken = push_display_text("bad clip");
    EXPECT_EQ(broken.kind + " " + broken.key + " " + json::to_compact(broken.params),
              R"(session session.broken {"detail":"bad clip"})");
}

TEST(DescribeTrackEdit, OneLabelPerOperation) {
    struct Case {
        const char* edit;
        const char* label;
    };
    // An action is labelled with its own verb, so the rename reads "rename (Bass)" with the old
    // name. A bounce shows the source and not the new track. Reorder gives the number of ids
    // moved, and freeze becomes "unfreeze" when no file is given.
    for (const Case& c : {
             Case{R"({"op":"add","name":"Bass"})", "add (Bass)"},
             Case{R"({"op":"remove","name":"Bass"})", "remove (Bass)"},
             Case{R"({"op":"master_gain","gain_db":1})", "master gain"},
             Case{R"({"op":"configure","name":"Bass","pan":0.1})", "configure (Bass)"},
             Case{R"({"op":"action","name":"Bass","action":"rename","new_name":"B"})", "rename (Bass)"},
             Case{R"({"op":"reorder","member_ids":["a","b","c"],"after_id":"d"})", "reorder 3 track(s)"},
             Case{R"({"op":"folder","action":"dissolve","name":"Cordes"})", "folder dissolve (Cordes)"},
             Case{R"({"op":"split_stereo","name":"Gtr"})", "split stereo (Gtr)"},
             Case{R"({"op":"bounce","source":"Gtr","name":"Mix","channels":2,)"
                  R"("take":{"file":"m.wav","date":"d","duration_s":1}})",
                  "bounce (Gtr)"},
             Case{R"({"op":"freeze","name":"Gtr","file":"f.wav"})", "freeze (Gtr)"},
             Case{R"({"op":"freeze","name":"Gtr"})", "unfreeze (Gtr)"},
             Case{R"({"op":"replace_take","name":"Gtr","take":1,"new_take":{"file":"n.wav","date":"d"}})",
                  "replace take (Gtr)"},
         }) {
        // Edits are built through the JSON decoder, so the defaults of left-out fields apply. The
        // assertion ends the test at the first text that does not decode, before the result is
        // dereferenced.
        auto edit = json::from_text<TrackEdit>(c.edit);
        ASSERT_TRUE(edit) << c.edit << ": " << edit.error().message;
        EXPECT_EQ(describe_track_edit(*edit), c.label);
    }
}

}  // namespace
}  // namespace plevik::tracks
