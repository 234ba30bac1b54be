// Clip edits through the plevik tool, on songs whose takes sox makes.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bin/plevik/tests/tool_harness.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace fs = std::filesystem;

namespace {

using tool_harness::kChanged;
using tool_harness::parsed;
using tool_harness::refused;
using tool_harness::slurp;
using tool_harness::spit;

// 120 BPM in 4/4: bar b starts at (b - 1) × 2 s.
constexpr std::string_view kSong = R"({
  "name": "Essai", "bpm": 120, "sr": 48000, "time_signature": "4/4",
  "tracks": [
    {"name": "Voix", "kind": "audio",
     "takes": [{"file": "pistes/Voix/prise_1.wav", "start_bar": 1, "date": "d1"},
               {"file": "pistes/Voix/prise_2.wav", "start_bar": 2, "date": "d2"}],
     "clips": [{"take": 0, "position_s": 0, "start_s": 0, "duration_s": 4, "name": "a",
                "normalization_lufs": null, "color": "red"},
               {"take": 1, "position_s": 6, "start_s": 1, "duration_s": 2, "gain_db": -3, "name": "b",
                "pitch": {"key": 2, "scale": "major", "edits": [{"start_s": 0.5, "duration_s": 1, "cents": 10}]}}]},
    {"name": "Basse", "kind": "audio",
     "takes": [{"file": "pistes/Basse/prise_1.wav", "start_bar": 1, "date": "d3"}],
     "clips": [{"take": 0, "position_s": 2, "start_s": 0, "duration_s": 3}]},
    {"name": "Gel", "frozen": true, "takes": [], "clips": []},
    {"name": "Synth", "kind": "instrument",
     "midi_clips": [{"position_bar": 4, "length_bars": 2, "name": "m", "notes": []}]},
    {"name": "Boucle", "kind": "audio",
     "takes": [{"file": "pistes/Voix/prise_1.wav", "start_bar": 1, "date": "d4",
                "analysis": {"loop": {"laps": [{"lap": 1, "position_s": 0, "start_s": 0, "duration_s": 2},
                                               {"lap": 2, "position_s": 0, "start_s": 2, "duration_s": 2}]}}}],
     "clips": [{"take": 0, "position_s": 0, "start_s": 0, "duration_s": 2},
               {"take": 0, "position_s": 5, "start_s": 3, "duration_s": 1}]},
    {"name": "Abime", "takes": "oops", "clips": [{"take": 3, "position_s": 0, "duration_s": 1}]},
    {"name": "Casse", "takes": [], "clips": [{"take": "x", "duration_s": 1.0}]}
  ]
})";

// The clips of the song as written: clip A and clip B of "Voix".
const std::string kA =
    R"({"take":0,"position_s":0.0,"start_s":0.0,"duration_s":4.0,"gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0,)"
    R"("name":"a","normalization_lufs":null,"color":"red"})";
// The integers keep the form they have in kSong (1, not 1.0): a pitch object that an edit does not
// touch is carried over as read, while the clip's own numbers are rewritten as decimals.
const std::string kPitchB = R"({"key":2,"scale":"major","edits":[{"start_s":0.5,"duration_s":1,"cents":10}]})";
// Fields missing in kSong appear with their defaults, here both fades at 0.0 and a null
// normalization. kPitchB has to be defined above, since globals of one source file are initialized
// in the order of their definitions.
const std::string kB =
    R"({"take":1,"position_s":6.0,"start_s":1.0,"duration_s":2.0,"gain_db":-3.0,"fade_in_s":0.0,"fade_out_s":0.0,)"
    R"("name":"b","normalization_lufs":null,"pitch":)" + kPitchB + "}";

// A clip as written, with the given numbers already in their written form.
std::string clip(std::string_view take, std::string_view position, std::string_view start, std::string_view duration,
                 std::string_view name = "", std::string_view rest = R"("gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0)",
                 std::string_view tail = "") {
    // The tests compare text, so the key order here must match what the tool writes. The gain and
    // fades in rest come before the name and need no leading comma. The tail lands just inside the
    // closing brace and has to bring its own comma, as in ,"color":"red".
    return std::string(R"({"take":)") + std::string(take) + R"(,"position_s":)" + std::string(position) +
           R"(,"start_s":)" + std::string(start) + R"(,"duration_s":)" + std::string(duration) + "," +
           std::string(rest) + R"(,"name":")" + std::string(name) + R"(","normalization_lufs":null)" +
           std::string(tail) + "}";
}

std::string list(std::initializer_list<std::string> clips) {
    std::string out = "[";
    // The text is longer than the opening bracket once a clip has been added, so the first clip
    // gets no comma and an empty list gives [].
    for (const std::string& c : clips) out += (out.size() > 1 ? "," : "") + c;
    return out + "]";
}

// Fixture with a folder of takes made by sox and, beside it, the song folder that the tool edits.
// The takes are made once per test; song() rebuilds the song from them, so a test can start over
// several times without running sox again. edit() sends one clip request, and the readers below
// look at session.json on disk, so the tests check what was really written and not just the
// answer.
class ClipsTool : public tool_harness::ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        studio_ = root_ / "song" / "studio";
        takes_ = root_ / "takes";
        // Mono and stereo, 16 and 24 bits, 44.1 and 48 kHz.
        make_take("voix1", 8, 48000, 1, 16);
        // The lengths given here carry into the expected results. This take lasts 4 s, for
        // instance, so a clip that starts 1 s into it can last 3 s at most.
        make_take("voix2", 4, 48000, 2, 24);
        make_take("basse1", 3, 44100, 2, 16);
        make_take("proc", 3, 44100, 1, 24);
    }

    // Makes one take as a 440 Hz sine, with sox generating the sound itself instead of reading an
    // input file. The path is quoted so that a space in it survives the shell. The function
    // returns void because ASSERT_EQ needs that, and a failed assertion leaves this function only.
    void make_take(const std::string& name, int seconds, int rate, int channels, int bits) {
        fs::create_directories(takes_);
        const std::string cmd = "sox -q -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b " +
                                std::to_string(bits) + " '" + (takes_ / (name + ".wav")).string() + "' synth " +
                                std::to_string(seconds) + " sine 440 vol 0.5";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    // A fresh song with this session.json and no history.
    void song(std::string_view text = kSong) {
        // Clearing the parent folder also removes the journal, so no history passes from one
        // song() to the next. It is needed for the copies below too, since copy_file fails when
        // its target exists. takes_ lies outside this folder and survives.
        fs::remove_all(studio_.parent_path());
        spit(studio_ / "session.json", text);
        fs::create_directories(studio_ / "pistes" / "Voix");
        fs::create_directories(studio_ / "pistes" / "Basse");
        fs::copy_file(takes_ / "voix1.wav", studio_ / "pistes/Voix/prise_1.wav");
        fs::copy_file(takes_ / "voix2.wav", studio_ / "pistes/Voix/prise_2.wav");
        fs::copy_file(takes_ / "basse1.wav", studio_ / "pistes/Basse/prise_1.wav");
        // No take of kSong names this file. It lies ready for the adopt_take requests, which bring
        // it in as a new take.
        fs::copy_file(takes_ / "proc.wav", studio_ / "pistes/Voix/proc.wav");
    }

    std::string edit(std::string_view fields) {
        // The request object is opened here and closed after the fields, so callers pass bare key
        // and value pairs without outer braces.
        return answer(studio_, std::string(R"({"family":"clips",)") + std::string(fields) + "}");
    }

    json::Value session() const { return parsed(slurp(studio_ / "session.json")); }

    // The pointer leads into doc, so doc has to outlive it. It is null when no track bears the
    // name, and each track passed over needs a "name", since that is read without a check.
    const json::Value* track(const json::Value& doc, std::string_view name) const {
        for (const json::Value& t : doc.get("tracks")->as_array())
            if (t.get("name")->as_string() == name) return &t;
        return nullptr;
    }
    std::string key_of(std::string_view name, std::string_view key) const {
        // The document is kept in a local because v points into it until the text is made. The
        // track must exist; a missing key gives the word none, which cannot be mistaken for a JSON
        // null.
        json::Value doc = session();
        const json::Value* v = track(doc, name)->get(key);
        return v ? json::to_compact(*v) : "none";
    }
    std::string clips_of(std::string_view name) const { return key_of(name, "clips"); }

    // Every file of the studio folder with its bytes: session.json and the journal.
    std::map<std::string, std::string> files() const {
        // Paths are stored relative to the studio folder. Comparing two of these maps therefore
        // shows a file that was added, removed or altered by a single byte, the takes included.
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(studio_))
            if (e.is_regular_file()) out[fs::relative(e.path(), studio_).string()] = slurp(e.path());
        return out;
    }

    fs::path studio_, takes_;
};

TEST_F(ClipsTool, ClipActionsWriteTheClips) {
    struct Case {
        std::string fields;
        std::string track;
        std::string clips;
    };
    // The cut at bar 1.5 falls at (1.5 - 1) × 2 = 1 s. The left part keeps the first second; the
    // right part starts at 1 s both in the song and in the take, and lasts the remaining 3 s. Both
    // keep the name and the color.
    const std::string a_cut_left = clip("0", "0.0", "0.0", "1.0", "a", R"("gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0)",
                                        R"(,"color":"red")");
    const std::string a_cut_right = clip("0", "1.0", "1.0", "3.0", "a",
                                         R"("gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0)", R"(,"color":"red")");
    // Clip b ends at 6 + 2 = 8 s, so repeated copies land at 8.0 and then at 10.0, each with its
    // gain and pitch. A repeat with times 0 still makes one copy.
    auto b_at = [&](std::string_view position) {
        return clip("1", position, "1.0", "2.0", "b", R"("gain_db":-3.0,"fade_in_s":0.0,"fade_out_s":0.0)",
                    R"(,"pitch":)" + kPitchB);
    };
    // The take change shows how a clip follows the new take's place. Take 2 starts at bar 2, which
    // is 2 s, while clip a covers 0 to 4 s. What both cover is 2 to 4 s, hence position 2.0, start
    // 0.0 and duration 2.0.
    auto a_with = [&](std::string_view take, std::string_view position, std::string_view start,
                      std::string_view duration, std::string_view name = "a",
                      std::string_view rest = R"("gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0)") {
        return clip(take, position, start, duration, name, rest, R"(,"color":"red")");
    };
    // Clips and takes count from 1 in these requests, while the stored take index counts from 0.
    // In the trim, the left edge at bar 3.5 is 5 s, one second before b begins, so its start goes
    // from 1.0 to 0.0. The right edge asks for 10 s, but the 4 s take ends at 9 s, hence duration
    // 4.0. In the configure case the gain of 20 is held at 12.0 and the 5 s fade-in at 2.0. A move
    // within the track also puts the clip last.
    const std::vector<Case> cases{
        {R"("op":"clip","track":"Voix","clip":1,"action":"cut","position_bar":1.5)", "Voix",
         list({a_cut_left, a_cut_right, kB})},
        {R"("op":"clip","track":"Voix","clip":1,"action":"top")", "Voix", list({kB, kA})},
        {R"("op":"clip","track":"Voix","clip":1,"action":"move","position_bar":2,"target_track":"Voix")", "Voix",
         list({kB, a_with("0", "2.0", "0.0", "4.0")})},
        {R"("op":"clip","track":"Voix","clip":2,"action":"trim","left_bar":3.5,"right_bar":6)", "Voix",
         list({kA, clip("1", "5.0", "0.0", "4.0", "b", R"("gain_db":-3.0,"fade_in_s":0.0,"fade_out_s":0.0)",
                        R"(,"pitch":)" + kPitchB)})},
        {R"("op":"clip","track":"Voix","clip":1,"action":"name","clip_name":"  Voix   lead ")", "Voix",
         list({a_with("0", "0.0", "0.0", "4.0", "Voix lead"), kB})},
        {R"("op":"clip","track":"Voix","clip":1,"action":"take","take":2)", "Voix",
         list({a_with("1", "2.0", "0.0", "2.0"), kB})},
        {R"("op":"clip","track":"Voix","clip":2,"action":"delete")", "Voix", list({kA})},
        {R"("op":"clip","track":"Voix","clip":2,"action":"repeat","times":2)", "Voix",
         list({kA, kB, b_at("8.0"), b_at("10.0")})},
        {R"("op":"clip","track":"Voix","clip":2,"action":"repeat","times":0)", "Voix", list({kA, kB, b_at("8.0")})},
        {R"("op":"clip","track":"Voix","clip":1,"action":"duplicate")", "Voix",
         list({kA, kB, a_with("0", "4.0", "0.0", "4.0")})},
        {R"("op":"clip","track":"Voix","clip":1,"action":"configure","gain_db":20,"fade_in_ms":5000,"fade_out_ms":250)",
         "Voix", list({a_with("0", "0.0", "0.0", "4.0", "a", R"("gain_db":12.0,"fade_in_s":2.0,"fade_out_s":0.25)"), kB})},
    };
    for (const Case& c : cases) {
        // Each case needs an unedited song, because the clip numbers and the expected lists refer
        // to kSong as written.
        song();
        EXPECT_EQ(edit(c.fields), kChanged) << c.fields;
        EXPECT_EQ(clips_of(c.track), c.clips) << c.fields;
    }
}

TEST_F(ClipsTool, MoveToAnotherTrackTakesTheTakeAlong) {
    song();
    EXPECT_EQ(edit(R"("op":"clip","track":"Voix","clip":2,"action":"move","position_bar":1.25,"target_track":"Basse")"),
              kChanged);
    EXPECT_EQ(clips_of("Voix"), list({kA}));
    // Bar 1.25 is 0.5 s. The moved clip reads take 1 because its file was appended behind the one
    // take of Basse; the index belongs to the new track and equals the old one by coincidence.
    EXPECT_EQ(clips_of("Basse"), list({clip("0", "2.0", "0.0", "3.0"),
                                       clip("1", "0.5", "1.0", "2.0", "b",
                                            R"("gain_db":-3.0,"fade_in_s":0.0,"fade_out_s":0.0)",
                                            R"(,"pitch":)" + kPitchB)}));
    EXPECT_EQ(key_of("Basse", "takes"), R"([{"file":"pistes/Basse/prise_1.wav","start_bar":1,"date":"d3"},)"
                                        R"({"file":"pistes/Voix/prise_2.wav","start_bar":2,"date":"d2"}])");
    // The source track keeps its take list, although no clip of Voix reads the second take any
    // more. The parsed song is a temporary that lives to the end of this statement, long enough
    // for the pointer that track() returns.
    EXPECT_EQ(key_of("Voix", "takes"), json::to_compact(*track(parsed(kSong), "Voix")->get("takes")));
}

TEST_F(ClipsTool, PlaceMovePasteAndLay) {
    song();
    // The take's rest (3 s) bounds the duration; the take is appended to Basse.
    EXPECT_EQ(edit(R"("op":"place","track":"Basse","source_track":"Voix","take":2,"position_bar":3,"start_s":1,"duration_s":10)"),
              kChanged);
    // Bar 3 is 4.0 s. The request's take 2 is the second take of Voix, and in Basse it becomes
    // index 1, the second entry of that track's own list.
    EXPECT_EQ(clips_of("Basse"), list({clip("0", "2.0", "0.0", "3.0"), clip("1", "4.0", "1.0", "3.0")}));
    EXPECT_EQ(key_of("Basse", "takes"), R"([{"file":"pistes/Basse/prise_1.wav","start_bar":1,"date":"d3"},)"
                                        R"({"file":"pistes/Voix/prise_2.wav","start_bar":2,"date":"d2"}])");
    // Onto its own track: the take is reused; the whole 8 s take.
    EXPECT_EQ(edit(R"("op":"place","track":"Voix","source_track":"Voix","take":1,"position_bar":5)"), kChanged);
    // Bar 5 is 8.0 s. Without start_s and duration_s the clip reads its take from the beginning to
    // the end.
    EXPECT_EQ(clips_of("Voix"), list({kA, kB, clip("0", "8.0", "0.0", "8.0")}));
    EXPECT_EQ(key_of("Voix", "takes"), json::to_compact(*track(parsed(kSong), "Voix")->get("takes")));

    song();
    // Listed twice, moved once; moved clips go on top.
    EXPECT_EQ(edit(R"("op":"move","clips":[{"track":"Voix","n":1},{"track":"Basse","n":1},{"track":"Voix","n":1}],"delta_bars":1)"),
              kChanged);
    // One bar is 2 s, so a goes from 0 to 2.0 and the Basse clip from 2 to 4.0. Applying the
    // doubled entry twice would have put a at 4.0.
    EXPECT_EQ(clips_of("Voix"), list({kB, clip("0", "2.0", "0.0", "4.0", "a",
                                               R"("gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0)",
                                               R"(,"color":"red")")}));
    EXPECT_EQ(clips_of("Basse"), list({clip("0", "4.0", "0.0", "3.0")}));
    // Never further left than the earliest clip's start.
    EXPECT_EQ(edit(R"("op":"move","clips":[{"track":"Voix","n":1}],"delta_bars":-4)"), kChanged);
    // After the first move, clip 1 is b at 6 s. Four bars back would be -8 s, so the shift is cut
    // to -6 s and b lands at 0.0. Being moved, it goes to the end of the list, which is why it is
    // read at index 1.
    EXPECT_EQ(json::to_compact(*parsed(clips_of("Voix")).as_array()[1].get("position_s")), "0.0");

    song();
    // Bars keep their distance: A at bar 1 and B at bar 4 land on bars 9 and 12.
    EXPECT_EQ(edit(R"("op":"paste","clips":[{"track":"Voix","n":1,"kind":"audio"},{"track":"Voix","n":2,"kind":""}],"position_bar":9)"),
              kChanged);
    // Bar 9 is 16 s and the earliest copied clip sits at 0 s, so both clips shift by 16 s: a goes
    // from 0 to 16.0 and b from 6 to 22.0.
    const std::string a16 = clip("0", "16.0", "0.0", "4.0", "a", R"("gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0)",
                                 R"(,"color":"red")");
    const std::string b22 = clip("1", "22.0", "1.0", "2.0", "b", R"("gain_db":-3.0,"fade_in_s":0.0,"fade_out_s":0.0)",
                                 R"(,"pitch":)" + kPitchB);
    EXPECT_EQ(clips_of("Voix"), list({kA, kB, a16, b22}));
    EXPECT_EQ(edit(R"("op":"paste","clips":[{"track":"Synth","n":1,"kind":"midi"}],"position_bar":2,"target_track":"Synth")"),
              kChanged);
    // MIDI clips are placed in bars counted from 0, so pasting at bar 2 writes 1.0. The length and
    // the notes are copied in the form they had, and the original keeps its integer position.
    EXPECT_EQ(key_of("Synth", "midi_clips"),
              R"([{"position_bar":4,"length_bars":2,"name":"m","notes":[]},)"
              R"({"position_bar":1.0,"length_bars":2,"name":"m","notes":[]}])");
    // One source track and another target: the target gets the take.
    EXPECT_EQ(edit(R"("op":"paste","clips":[{"track":"Voix","n":1,"kind":"audio"}],"position_bar":2,"target_track":"Basse")"),
              kChanged);
    // Bar 2 is 2.0 s. The clip read take 0 in Voix and reads take 1 here, because the file was
    // appended to the takes of Basse.
    EXPECT_EQ(clips_of("Basse"), list({clip("0", "2.0", "0.0", "3.0"),
                                       clip("1", "2.0", "0.0", "4.0", "a",
                                            R"("gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0)", R"(,"color":"red")")}));
    EXPECT_EQ(json::to_compact(parsed(key_of("Basse", "takes")).as_array()[1]),
              R"({"file":"pistes/Voix/prise_1.wav","start_bar":1,"date":"d1"})");

    song();
    EXPECT_EQ(edit(R"("op":"lay_takes","track":"Voix","clips":[{"take":1,"position_s":10,"start_s":0.5,"duration_s":1},)"
                   R"({"take":0,"position_s":12,"start_s":0,"duration_s":0.005}])"),
              kChanged);
    // The second clip, only 0.005 s long, is dropped while the other is still laid. Takes count
    // from 0 in this request, unlike in place: take 1 is written as 1.
    EXPECT_EQ(clips_of("Voix"), list({kA, kB, clip("1", "10.0", "0.5", "1.0")}));
}

TEST_F(ClipsTool, LapsRegionsJoinAndAdoptedTakes) {
    song();
    EXPECT_EQ(edit(R"("op":"choose_lap","track":"Boucle","take":1,"lap":2)"), kChanged);
    // Lap 2 reads the take from 2 s for 2 s and lies at the position of lap 1, so it replaces the
    // clip at 0 s. The new clip goes to the end of the list, and the clip at 5 s is left alone.
    EXPECT_EQ(clips_of("Boucle"), list({clip("0", "5.0", "3.0", "1.0"), clip("0", "0.0", "2.0", "2.0")}));

    song();
    EXPECT_EQ(edit(R"("op":"keep_regions","track":"Voix","regions":[[1,0.5,1.5],[0,1,2],[0,1,1.005]])"), kChanged);
    // A region is a clip index from 0, then a start and an end in seconds within that clip. For
    // [1,0.5,1.5], b at 6 s gives 6 + 0.5 = 6.5 and its start of 1 gives 1.5, for 1 s. The 0.005 s
    // region is dropped. The results follow the order of the regions, get fades of 0.01 s, and
    // carry neither pitch nor color.
    EXPECT_EQ(clips_of("Voix"), list({clip("1", "6.5", "1.5", "1.0", "b", R"("gain_db":-3.0,"fade_in_s":0.01,"fade_out_s":0.01)"),
                                      clip("0", "1.0", "1.0", "1.0", "a", R"("gain_db":0.0,"fade_in_s":0.01,"fade_out_s":0.01)")}));

    song();
    // The answer counts the new take from 1, so take 3 here is index 2 in the clip below.
    EXPECT_EQ(edit(R"("op":"adopt_take","track":"Voix","clip":2,"take":{"file":"pistes/Voix/proc.wav","date":"d9","analysis":{"x":1}},"clear_pitch_edits":true)"),
              R"({"changed":true,"refused":null,"detail":{"take":3}})");
    // The start bar comes from the clip's position: 6 s at 2 s per bar is 6 / 2 + 1 = 4.0. Fields
    // that the request leaves out are written with defaults, such as 0 latency samples and an
    // empty engine.
    EXPECT_EQ(json::to_compact(parsed(key_of("Voix", "takes")).as_array()[2]),
              R"({"file":"pistes/Voix/proc.wav","start_bar":4.0,"date":"d9","latency_samples":0,"analysis":{"x":1},"engine":""})");
    // The clip stays at 6 s but now reads the whole 3 s of the new file from its beginning.
    // Clearing the pitch edits empties that list and keeps the key and the scale.
    EXPECT_EQ(clips_of("Voix"), list({kA, clip("2", "6.0", "0.0", "3.0", "b",
                                               R"("gain_db":-3.0,"fade_in_s":0.0,"fade_out_s":0.0)",
                                               R"(,"pitch":{"key":2,"scale":"major","edits":[]})")}));
}

TEST_F(ClipsTool, JoinAlignedThroughAMixOrAskingForOne) {
    // Clips 1 and 2 follow each other without a gap both in the song and in take 0, whereas clips
    // 2 and 3 overlap and read different takes. The capital SR is a marker to be replaced, so this
    // text is not valid JSON by itself.
    const std::string join_song = R"({"bpm":120,"sr":SR,"tracks":[{"name":"J","takes":[
        {"file":"pistes/Voix/prise_1.wav"},{"file":"pistes/Voix/prise_2.wav"}],"clips":[
        {"take":0,"position_s":1,"start_s":0,"duration_s":1,"fade_out_s":0.1},
        {"take":0,"position_s":2,"start_s":1,"duration_s":1,"fade_out_s":0.3,"name":"r"},
        {"take":1,"position_s":2.5,"start_s":0,"duration_s":3}]}]})";
    auto with_rate = [&](std::string_view sr) {
        // Works on a copy so that the marker is still there for the next rate. The search is
        // case-sensitive and therefore passes over the lower-case "sr" key.
        std::string s = join_song;
        s.replace(s.find("SR"), 2, sr);
        return s;
    };
    song(with_rate("48000"));
    EXPECT_EQ(edit(R"("op":"join","track":"J","clip":1)"), R"({"changed":true,"refused":null,"detail":{"method":"aligned"}})");
    // The joined clip runs from 1 s for 1 + 1 = 2 s. Its fade-out of 0.3 comes from the right
    // clip, and the left clip's 0.1 at the seam is gone. The left clip has no name, so r is taken
    // from the right one. The result goes to the end of the list.
    EXPECT_EQ(clips_of("J"), list({clip("1", "2.5", "0.0", "3.0"),
                                   clip("0", "1.0", "0.0", "2.0", "r", R"("gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.3)")}));

    // Clips of two takes: the first call asks for a mix and changes nothing.
    song(with_rate("48000"));
    const std::string before = slurp(studio_ / "session.json");
    // The 3 is the right-hand clip's number counted from 1, which tells the caller which two clips
    // to mix.
    EXPECT_EQ(edit(R"("op":"join","track":"J","clip":2)"),
              R"({"changed":false,"refused":null,"detail":{"method":"needs_mix","right":3}})");
    // Compares the raw bytes, so even a rewrite of the same content in another layout would fail
    // here.
    EXPECT_EQ(slurp(studio_ / "session.json"), before);

    // With the mix; an "sr" of 0 counts as missing (48000).
    for (std::string_view sr : {"48000", "0", "-5"}) {
        song(with_rate(sr));
        EXPECT_EQ(edit(R"("op":"join","track":"J","clip":2,"mixed":{"file":"pistes/J/mix.wav","date":"dm"})"),
                  R"({"changed":true,"refused":null,"detail":{"method":"mixed","right":3}})")
            << sr;
        // The mix covers both clips: from 2.0, where clip 2 begins, to 2.5 + 3 = 5.5, hence 3.5 s.
        // It reads the new take from 0.0, and the 0.3 fade-out of clip 2 is not set again. The
        // name r passes on from the left clip.
        EXPECT_EQ(clips_of("J"), list({clip("0", "1.0", "0.0", "1.0", "", R"("gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.1)"),
                                       clip("2", "2.0", "0.0", "3.5", "r")}))
            << sr;
        // The joined clip begins at 2 s, which is bar 2 / 2 + 1 = 2.0. The fixture never creates
        // mix.wav, so this join succeeds without the file being there.
        EXPECT_EQ(json::to_compact(parsed(key_of("J", "takes")).as_array()[2]),
                  R"({"file":"pistes/J/mix.wav","start_bar":2.0,"date":"dm","latency_samples":0,"analysis":{},"engine":""})");
    }
}

TEST_F(ClipsTool, CompZoneNormalizeAndPitch) {
    // Clip 2 covers 0 to 10 s and clip 3 covers 4 to 12 s, so they share 4 to 10 s. Clip 1 at 20 s
    // lies far from both and has to come through unchanged.
    const std::string comp_song = R"({"bpm":120,"tracks":[{"name":"C","takes":[
        {"file":"pistes/Voix/prise_1.wav"},{"file":"pistes/Voix/prise_2.wav"}],"clips":[
        {"take":0,"position_s":20,"start_s":0,"duration_s":1},
        {"take":0,"position_s":0,"start_s":0,"duration_s":10,"fade_in_s":0.5},
        {"take":1,"position_s":4,"start_s":0,"duration_s":8}]}]})";
    song(comp_song);
    // Blocks in bars, out of order: 4 s to 6 s from b, 6 s to 10 s from a.
    EXPECT_EQ(edit(R"("op":"comp","track":"C","a":2,"b":3,"blocks":[[4,6,"a"],[3,4,"b"]])"), kChanged);
    // The blocks come out in time order, although the request lists the later one first. Clip a
    // began at 0 s, so its block at 6.0 also reads its take from 6.0. The part of a before the
    // overlap, 0 to 4 s, stays as a clip of its own, goes last and keeps the 0.5 s fade-in.
    EXPECT_EQ(clips_of("C"), list({clip("0", "20.0", "0.0", "1.0"), clip("1", "4.0", "0.0", "2.0"),
                                   clip("0", "6.0", "6.0", "4.0"),
                                   clip("0", "0.0", "0.0", "4.0", "", R"("gain_db":0.0,"fade_in_s":0.5,"fade_out_s":0.0)")}));

    // The clip covers 2 to 10 s, and the zone from bar 3 to bar 5 is 4 to 8 s, well inside it.
    // Erasing therefore leaves two pieces and keeping leaves one.
    const std::string zone_song = R"({"bpm":120,"tracks":[{"name":"Z","takes":[{"file":"pistes/Voix/prise_1.wav"}],
        "clips":[{"take":0,"position_s":2,"start_s":0,"duration_s":8,"name":"z"}]}]})";
    song(zone_song);
    EXPECT_EQ(edit(R"("op":"zone","track":"Z","start_bar":3,"end_bar":5,"mode":"erase")"), kChanged);
    // The right piece begins 8 - 2 = 6 s into the clip, so its start moves to 6.0 along with its
    // position. Without that the remaining sound would shift in time.
    EXPECT_EQ(clips_of("Z"), list({clip("0", "2.0", "0.0", "2.0", "z"), clip("0", "8.0", "6.0", "2.0", "z")}));
    song(zone_song);
    EXPECT_EQ(edit(R"("op":"zone","track":"Z","start_bar":3,"end_bar":5,"mode":"keep")"), kChanged);
    // The kept piece begins 4 - 2 = 2 s into the clip and lasts the 4 s of the zone.
    EXPECT_EQ(clips_of("Z"), list({clip("0", "4.0", "2.0", "4.0", "z")}));

    song();
    EXPECT_EQ(edit(R"("op":"normalize","track":"Voix","target_lufs":-14)"), kChanged);
    json::Value clips = parsed(clips_of("Voix"));
    // Without a "clips" list the target applies to the whole track, so both clips must show -14.0.
    for (const json::Value& c : clips.as_array()) EXPECT_EQ(json::to_compact(*c.get("normalization_lufs")), "-14.0");
    // A list limits the request to clip 2, and leaving out the target removes the one set before:
    // clip 1 stays at -14.0 and clip 2 goes back to null.
    EXPECT_EQ(edit(R"("op":"normalize","track":"Voix","clips":[2])"), kChanged);
    clips = parsed(clips_of("Voix"));
    EXPECT_EQ(json::to_compact(*clips.as_array()[0].get("normalization_lufs")), "-14.0");
    EXPECT_TRUE(clips.as_array()[1].get("normalization_lufs")->is_null());

    song();
    EXPECT_EQ(edit(R"("op":"pitch","track":"Voix","clip":1,"key":11,"scale":"minor_pentatonic","edits":[)"
                   R"({"start_s":-0.5,"duration_s":0,"cents":25.125},{"start_s":1.23456,"duration_s":0.5,"cents":-3}])"),
              kChanged);
    // The numbers are brought into range and rounded: a start of -0.5 becomes 0.0, a duration of 0
    // becomes 0.001, 25.125 cents become 25.12 and a start of 1.23456 becomes 1.2346. A key of 11
    // is still accepted. The new pitch is written ahead of the color.
    EXPECT_EQ(clips_of("Voix"),
              list({clip("0", "0.0", "0.0", "4.0", "a", R"("gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0)",
                         R"(,"pitch":{"key":11,"scale":"minor_pentatonic","edits":[{"start_s":0.0,"duration_s":0.001,)"
                         R"("cents":25.12},{"start_s":1.2346,"duration_s":0.5,"cents":-3.0}]},"color":"red")"),
                    kB}));
}

TEST_F(ClipsTool, RefusalsWriteNothing) {
    struct Case {
        std::string fields;
        std::string kind;
        std::string key;
        std::string params;
    };
    // The refusal lists the track names in song order, so a track added to kSong has to be added
    // here as well.
    const std::string tracks = R"("tracks":"Voix, Basse, Gel, Synth, Boucle, Abime, Casse")";
    const std::string broken_clip = R"({"detail":"invalid type: string \"x\", expected u64"})";
    // Several rows hold two faults and so fix the order of the checks. Track X with action "nope"
    // reports the track, an empty paste at bar 0 reports the empty list, the empty zone on X
    // reports the zone, and key 12 with scale "Major" reports the scale. A frozen target track is
    // refused even for a delete. Messages count takes from 1, so the stored take 3 of Abime is
    // named as missing take 4.
    const std::vector<Case> cases{
        {R"("op":"clip","track":"Voix","clip":0,"action":"top")", "session", "session.clip_unknown",
         R"({"clip":0,"count":2,"track":"Voix"})"},
        {R"("op":"clip","track":"Voix","clip":3,"action":"top")", "session", "session.clip_unknown",
         R"({"clip":3,"count":2,"track":"Voix"})"},
        {R"("op":"clip","track":"X","clip":1,"action":"nope")", "session", "session.track_unknown",
         R"({"track":"X",)" + tracks + "}"},
        {R"("op":"clip","track":"Voix","clip":1,"action":"delete","target_track":"Gel")", "session", "track.frozen",
         R"({"track":"Gel"})"},
        {R"("op":"clip","track":"Voix","clip":1,"action":"Cut")", "session", "session.unknown_action",
         R"({"action":"Cut"})"},
        {R"("op":"clip","track":"Voix","clip":1,"action":"cut")", "session", "session.position_required",
         R"({"action":"cut"})"},
        {R"("op":"clip","track":"Voix","clip":1,"action":"move")", "session", "session.position_required",
         R"({"action":"move"})"},
        {R"("op":"clip","track":"Voix","clip":1,"action":"cut","position_bar":1)", "clip", "clip.cut_point_outside",
         R"({"seconds":0.0,"index":1})"},
        {R"("op":"clip","track":"Voix","clip":1,"action":"trim")", "session", "session.trim_edges_required", "{}"},
        {R"("op":"clip","track":"Voix","clip":1,"action":"name")", "session", "session.clip_name_required", "{}"},
        {R"("op":"clip","track":"Voix","clip":1,"action":"name","clip_name":")" + std::string(61, 'x') + R"(")",
         "clip", "clip.name_too_long", R"({"length":61,"max":60})"},
        {R"("op":"clip","track":"Voix","clip":1,"action":"take")", "session", "session.take_range", R"({"count":2})"},
        {R"("op":"clip","track":"Voix","clip":1,"action":"take","take":-1)", "session", "session.take_range",
         R"({"count":2})"},
        {R"("op":"clip","track":"Voix","clip":1,"action":"take","take":3)", "session", "session.take_range",
         R"({"count":2})"},
        {R"("op":"clip","track":"Voix","clip":2,"action":"take","take":2)", "clip", "clip.take_does_not_cover",
         R"({"take":2})"},
        {R"("op":"clip","track":"Voix","clip":1,"action":"repeat","times":257)", "clip", "clip.repeat_range", "{}"},
        {R"("op":"clip","track":"Abime","clip":1,"action":"trim","left_bar":1)", "session", "session.broken",
         R"({"detail":"a clip reads the missing take 4"})"},
        {R"("op":"clip","track":"Abime","clip":1,"action":"move","position_bar":1,"target_track":"Basse")", "session",
         "session.broken", R"({"detail":"a clip reads the missing take 4"})"},
        {R"("op":"clip","track":"Abime","clip":1,"action":"take","take":1)", "session", "session.take_range",
         R"({"count":0})"},
        {R"("op":"clip","track":"Casse","clip":1,"action":"top")", "session", "session.broken", broken_clip},
        {R"("op":"place","track":"Voix","source_track":"Voix","take":0,"position_bar":0.5)", "session",
         "session.take_unknown", R"({"track":"Voix","take":0,"count":2})"},
        {R"("op":"place","track":"Voix","source_track":"Voix","take":1,"position_bar":0.5)", "session",
         "session.before_bar_1", "{}"},
        {R"("op":"place","track":"Voix","source_track":"Voix","take":1,"position_bar":1,"start_s":100)", "session",
         "clip.min_duration", "{}"},
        {R"("op":"place","track":"Gel","source_track":"Voix","take":1,"position_bar":1)", "session", "track.frozen",
         R"({"track":"Gel"})"},
        {R"("op":"place","track":"Abime","source_track":"Voix","take":1,"position_bar":1)", "session",
         "session.broken", R"({"detail":"takes"})"},
        {R"("op":"place","track":"Casse","source_track":"Voix","take":1,"position_bar":1)", "session",
         "session.broken", broken_clip},
        {R"("op":"move","clips":[{"track":"Voix","n":0}],"delta_bars":1)", "clip", "clip.unknown",
         R"({"index":0,"count":2})"},
        {R"("op":"move","clips":[{"track":"Voix","n":1},{"track":"Basse","n":5}],"delta_bars":1)", "clip",
         "clip.unknown", R"({"index":5,"count":1})"},
        {R"("op":"paste","clips":[],"position_bar":0)", "session", "session.paste_empty", "{}"},
        {R"("op":"paste","clips":[{"track":"Gel","n":1,"kind":""}],"position_bar":2)", "session", "track.frozen",
         R"({"track":"Gel"})"},
        {R"("op":"paste","clips":[{"track":"Voix","n":1,"kind":""}],"position_bar":0.5)", "session",
         "session.before_bar_1", "{}"},
        {R"("op":"paste","clips":[{"track":"Synth","n":1,"kind":"midi"}],"position_bar":2,"target_track":"Basse")",
         "session", "session.paste_kind_mismatch", R"({"track":"Basse"})"},
        {R"("op":"paste","clips":[{"track":"Voix","n":1,"kind":"midi"}],"position_bar":2)", "session",
         "midi.track_not_instrument", R"({"track":"Voix"})"},
        {R"("op":"paste","clips":[{"track":"Synth","n":2,"kind":"midi"}],"position_bar":2)", "clip", "clip.unknown",
         R"({"index":2,"count":1})"},
        {R"("op":"paste","clips":[{"track":"Voix","n":3,"kind":""}],"position_bar":2)", "session",
         "session.clip_unknown", R"({"clip":3,"count":2,"track":"Voix"})"},
        {R"("op":"paste","clips":[{"track":"Abime","n":1,"kind":""}],"position_bar":2)", "session", "session.broken",
         R"({"detail":"a clip reads the missing take 4"})"},
        {R"("op":"paste","clips":[{"track":"Voix","n":1,"kind":""}],"position_bar":2,"target_track":"Casse")",
         "session", "session.broken", broken_clip},
        {R"("op":"lay_takes","track":"Voix","clips":[{"take":2,"position_s":0,"start_s":0,"duration_s":1}])",
         "session", "session.broken", R"({"detail":"no take 3 to lay"})"},
        {R"("op":"choose_lap","track":"Voix","take":1,"lap":1)", "session", "edit.not_a_loop", R"({"take":1})"},
        {R"("op":"choose_lap","track":"Boucle","take":2,"lap":1)", "session", "session.take_unknown",
         R"({"track":"Boucle","take":2,"count":1})"},
        {R"("op":"choose_lap","track":"Boucle","take":1,"lap":3)", "session", "edit.lap_unknown",
         R"({"lap":3,"count":2})"},
        {R"("op":"keep_regions","track":"Voix","regions":[[0,0,1],[2,0,1]])", "session", "session.broken",
         R"({"detail":"no visible clip 2"})"},
        {R"("op":"join","track":"Voix","clip":2)", "session", "edit.no_clip_right", R"({"clip":2,"track":"Voix"})"},
        {R"("op":"join","track":"Voix","clip":0)", "clip", "clip.unknown", R"({"index":0,"count":2})"},
        {R"("op":"join","track":"Voix","clip":3)", "clip", "clip.unknown", R"({"index":3,"count":2})"},
        {R"("op":"join","track":"Voix","clip":1,"mixed":{"file":"../x.wav","date":"d"})", "session",
         "track.file_outside_song", R"({"track":"Voix","file":"../x.wav"})"},
        {R"("op":"adopt_take","track":"Voix","clip":1,"take":{"file":"/etc/passwd","date":"d"})", "session",
         "track.file_outside_song", R"({"track":"Voix","file":"/etc/passwd"})"},
        {R"("op":"adopt_take","track":"Voix","clip":1,"take":{"file":"pistes/../../x.wav","date":"d"})", "session",
         "track.file_outside_song", R"({"track":"Voix","file":"pistes/../../x.wav"})"},
        {R"("op":"adopt_take","track":"Voix","clip":3,"take":{"file":"x.wav","date":"d"})", "session",
         "session.clip_unknown", R"({"clip":3,"count":2,"track":"Voix"})"},
        {R"("op":"comp","track":"Voix","a":1,"b":1,"blocks":[])", "session", "comp.same_clip", "{}"},
        {R"("op":"comp","track":"Voix","a":4,"b":1,"blocks":[])", "session", "session.clip_unknown",
         R"({"clip":4,"count":2,"track":"Voix"})"},
        {R"("op":"comp","track":"Voix","a":1,"b":2,"blocks":[[1,2,"a"]])", "session", "comp.no_overlap", "{}"},
        {R"("op":"zone","track":"X","start_bar":2,"end_bar":2,"mode":"keep")", "session", "session.empty_zone", "{}"},
        {R"("op":"zone","track":"Voix","start_bar":1,"end_bar":2,"mode":"Keep")", "session",
         "session.unknown_zone_mode", R"({"mode":"Keep"})"},
        {R"("op":"normalize","track":"Voix","clips":[1,5],"target_lufs":-14)", "session", "session.clip_unknown",
         R"({"clip":5,"count":2,"track":"Voix"})"},
        {R"("op":"pitch","track":"Voix","clip":1,"key":12,"scale":"Major","edits":[])", "session",
         "pitch.scale_unknown", R"({"scale":"Major"})"},
        {R"("op":"pitch","track":"Voix","clip":1,"key":-1,"scale":"major","edits":[])", "session", "pitch.key_range",
         R"({"key":-1})"},
        {R"("op":"pitch","track":"Voix","clip":1,"key":12,"scale":"major","edits":[])", "session", "pitch.key_range",
         R"({"key":12})"},
    };
    // One song serves the whole table, because no case may change it; a case that wrote something
    // would show in the file comparison right after it.
    song();
    // A history to keep: one applied edit first.
    ASSERT_EQ(edit(R"("op":"normalize","track":"Basse","target_lufs":-20)"), kChanged);
    const auto before = files();
    // Six files are session.json, the journal and the four wav files. Without this check, a folder
    // holding less than that would weaken the comparisons below unnoticed.
    ASSERT_GE(before.size(), 6u);  // the session, the journal and the takes
    for (const Case& c : cases) {
        EXPECT_EQ(edit(c.fields), refused(c.kind, c.key, c.params)) << c.fields;
        // Compares the whole folder after each refusal, so a write to the journal is caught as
        // well as one to the session.
        EXPECT_EQ(files(), before) << c.fields;
    }
}

// The duration fill-in reads every clip list that needs it: one that does not
// read ends any edit of the song with the reader's text, nothing written.
TEST_F(ClipsTool, AnUnreadableClipListToFillInEndsTheEdit) {
    // In kSong the clip of Casse has an unreadable take but a written duration, and edits of Voix
    // go through. Here the list holds a bare 3 instead, and the same track can no longer be
    // edited. The search text must match kSong exactly, since replace throws when find comes back
    // empty-handed.
    std::string text(kSong);
    const std::string sized = R"("clips": [{"take": "x", "duration_s": 1.0}])";
    text.replace(text.find(sized), sized.size(), R"("clips": [3])");
    song(text);
    // This failure arrives through error() as plain text, not as an answer with a refusal object.
    // The request itself is valid and names another track than the damaged one.
    EXPECT_EQ(error(studio_, R"({"family":"clips","op":"clip","track":"Voix","clip":1,"action":"top"})"),
              "invalid type: integer `3`, expected struct Clip");
    EXPECT_EQ(slurp(studio_ / "session.json"), text);
    // No edit was applied, so the journal must not even have been created.
    EXPECT_FALSE(fs::exists(studio_ / "historique.journal"));
}

TEST_F(ClipsTool, UnreadableTakeFilesAreBrokenSessions) {
    song();
    // Replaces a real take with text that is no wav, while session.json still lists it as usual.
    spit(studio_ / "pistes/Basse/prise_1.wav", "not a wav");
    const std::string path = (studio_ / "pistes/Basse/prise_1.wav").string();
    // The first two requests need the damaged take of Basse. The third names a file that does not
    // exist at all, and both situations end in the same refusal.
    for (const std::string& fields :
         {std::string(R"("op":"clip","track":"Basse","clip":1,"action":"trim","right_bar":2)"),
          std::string(R"("op":"place","track":"Voix","source_track":"Basse","take":1,"position_bar":2)"),
          std::string(R"("op":"adopt_take","track":"Voix","clip":1,"take":{"file":"pistes/none.wav","date":"d"})")}) {
        json::Value answer = parsed(edit(fields));
        const json::Value* refusal = answer.get("refused");
        ASSERT_TRUE(refusal && refusal->is_object()) << fields;
        EXPECT_EQ(refusal->get("key")->as_string(), "session.broken") << fields;
        const std::string detail = refusal->get("params")->get("detail")->as_string();
        // Only the start of the detail is checked: the full path of the file, a colon and a space.
        // The reader's wording after it is left open.
        EXPECT_TRUE(detail.starts_with(path + ": ") || detail.starts_with((studio_ / "pistes/none.wav").string() + ": "))
            << detail;
    }
}

TEST_F(ClipsTool, DamagedValuesRefuseOrStayAsTheyAre) {
    // A copied MIDI clip that is not an object: a broken session.
    song(R"({"tracks":[{"name":"S","kind":"instrument","midi_clips":[3]}]})");
    // The clip is numbered from 1 in the detail, as it is in the request.
    EXPECT_EQ(edit(R"("op":"paste","clips":[{"track":"S","n":1,"kind":"midi"}],"position_bar":2)"),
              refused("session", "session.broken", R"({"detail":"MIDI clip 1 of S is not an object"})"));
    // A pitch value that is not an object has no edits to clear.
    song(R"({"tracks":[{"name":"V","takes":[],"clips":[{"take":0,"position_s":1,"duration_s":1,"pitch":"x"}]}]})");
    // The track has no takes, so the clip's take 0 is missing at first. Adopting still works, and
    // the new file becomes the first take: 1 in the answer, index 0 in the clip.
    EXPECT_EQ(edit(R"("op":"adopt_take","track":"V","clip":1,"take":{"file":"pistes/Voix/proc.wav","date":"d"},"clear_pitch_edits":true)"),
              R"({"changed":true,"refused":null,"detail":{"take":1}})");
    // The duration goes from 1 to 3.0, the length of proc.wav, and the pitch text passes through
    // unchanged.
    EXPECT_EQ(clips_of("V"), list({clip("0", "1.0", "0.0", "3.0", "", R"("gain_db":0.0,"fade_in_s":0.0,"fade_out_s":0.0)",
                                        R"(,"pitch":"x")")}));
}

TEST_F(ClipsTool, UndoRestoresTheClips) {
    song();
    const std::string clips = clips_of("Voix");
    EXPECT_EQ(edit(R"("op":"clip","track":"Voix","clip":1,"action":"cut","position_bar":2)"), kChanged);
    // Makes sure that the cut had an effect; otherwise the comparison after the undo would hold
    // without anything having been undone.
    EXPECT_NE(clips_of("Voix"), clips);
    // The undo is a separate request of the history family on the same studio folder, so the
    // earlier state has to come from what the edit left on disk.
    const std::string undone = answer(studio_, R"({"family":"history","direction":"undo"})");
    EXPECT_EQ(parsed(undone).get("changed")->as_bool(), true) << undone;
    EXPECT_EQ(clips_of("Voix"), clips);
}

TEST_F(ClipsTool, WarpResolvesItsClip) {
    song();
    // Voix has two clips, so clip 9 is refused in the same form as for the clip actions.
    EXPECT_EQ(edit(R"("op":"warp","track":"Voix","clip":9)"),
              refused("session", "session.clip_unknown", R"({"clip":9,"count":2,"track":"Voix"})"));
}

TEST_F(ClipsTool, BatchStopsAtTheFirstRefusal) {
    song();
    const std::string before = slurp(studio_ / "session.json");
    // The count is 1 and not 2: the second edit already sees the song with the first deletion
    // applied.
    EXPECT_EQ(answer(studio_, R"({"family":"batch","edits":[)"
                              R"({"family":"clips","op":"clip","track":"Voix","clip":1,"action":"delete"},)"
                              R"({"family":"clips","op":"clip","track":"Voix","clip":5,"action":"delete"}]})"),
              refused("session", "session.clip_unknown", R"({"clip":5,"count":1,"track":"Voix"})"));
    // The first deletion was valid by itself, yet it must not reach the disk once a later edit of
    // the batch is refused.
    EXPECT_EQ(slurp(studio_ / "session.json"), before);
}

}  // namespace
