// Session reads through the plevik tool on the fixture songs: every read's
// answer, refusals and errors; reads take no lock and write nothing.

#include <chrono>
#include <ctime>
#include <set>

#include "adapters/history_journal.hpp"
#include "adapters/session_store.hpp"
#include "application/plevik/core/document.hpp"
#include "bin/plevik/tests/tool_harness.hpp"

namespace {

using namespace tool_harness;

// The body is spliced in verbatim after the "what" value, so it must be empty or start with a
// comma: read_of("clip_warp", R"(,"track":"a","clip":1)") gives
// {"family":"read","what":"clip_warp","track":"a","clip":1}. Nothing is escaped here; callers pass
// text values through jstr first.
std::string read_of(std::string_view what, std::string_view body = "") {
    return R"({"family":"read","what":")" + std::string(what) + "\"" + std::string(body) + "}";
}

// Every file below root with its bytes.
std::set<std::pair<std::string, std::string>> snapshot(const fs::path& root) {
    // A set, because directory iteration has no fixed order and two snapshots must compare equal
    // whatever order the files came in.
    std::set<std::pair<std::string, std::string>> files;
    // Regular files only, so a new empty directory would not show up in a comparison; tests that
    // care about one check fs::exists themselves. Names starting with ".std" are left out.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() && !e.path().filename().string().starts_with(".std"))
            files.emplace(e.path().string(), slurp(e.path()));
    return files;
}

// Gives each test its own copy of the Demo song, so a test may overwrite the session or the
// journal without touching the fixture or another test.
class Reads : public ToolTest {
protected:
    // The base set-up has to run first: the copy and studio_ both depend on the root it prepares.
    void SetUp() override {
        ToolTest::SetUp();
        copy_fixture("Demo");
        studio_ = root_ / "Demo" / "studio";
    }
    // Asks about the Demo studio; tests of another folder call answer() with that folder instead.
    std::string read(std::string_view what, std::string_view body = "") { return answer(studio_, read_of(what, body)); }
    fs::path studio_;
};

// The expected text is the file itself, parsed and written compactly, so the fixture's whitespace
// does not matter but a value added or dropped by the read does.
TEST_F(Reads, SessionAnswersTheDocumentAsStored) {
    // Clips without duration_s stay without it: reads fill nothing in.
    EXPECT_EQ(read("session"), detail(json::to_compact(parsed(slurp(studio_ / "session.json")))));
}

TEST_F(Reads, CountsAndHistoryFollowTheJournal) {
    EXPECT_EQ(read("counts"), detail(R"({"undo":0,"redo":0})"));
    EXPECT_EQ(read("history"), detail(R"({"undo":[],"redo":[]})"));
    // The entries are pushed through the journal library and not through the tool, so the reads
    // are held against what the journal really writes. ASSERT, since the later counts mean nothing
    // if a push failed.
    ASSERT_TRUE(history_journal::push(studio_, parsed(R"({"bpm":100})")));
    ASSERT_TRUE(history_journal::push(studio_, parsed(R"({"bpm":110,"name":"b"})")));
    EXPECT_EQ(read("counts"), detail(R"({"undo":2,"redo":0})"));
    // The order is that of the pushes, oldest first, and each entry comes back whole.
    EXPECT_EQ(read("history"), detail(R"({"undo":[{"bpm":100},{"bpm":110,"name":"b"}],"redo":[]})"));
    // Neither needs a session document.
    const fs::path bare = root_ / "bare" / "studio";
    // This folder was never created. A studio without a journal has an empty history; that is
    // neither a refusal nor an error.
    EXPECT_EQ(answer(bare, read_of("counts")), detail(R"({"undo":0,"redo":0})"));
    EXPECT_EQ(answer(bare, read_of("history")), detail(R"({"undo":[],"redo":[]})"));
    EXPECT_FALSE(fs::exists(bare));
}

TEST_F(Reads, JournalFaultsAreErrors) {
    // One push whose document is cut off after the colon. Counting does not parse the documents,
    // so counts still answers 1, while history has to parse them and fails.
    spit(studio_ / "historique.journal", "corvane-history\t1\npush\t{\"bpm\":\n");
    EXPECT_EQ(read("counts"), detail(R"({"undo":1,"redo":0})"));
    // Only the first 16 characters are compared, which leaves the position in the parser's message
    // open.
    EXPECT_EQ(error(studio_, read_of("history")).substr(0, 16), "EOF while parsin");
    // The byte 0xff can never occur in UTF-8. Unlike the cut-off document above, this makes even
    // counts fail, so the encoding is checked before any entry is counted.
    spit(studio_ / "historique.journal", "corvane-history\t1\npush\t{\"name\":\"\xff\"}\n");
    EXPECT_EQ(error(studio_, read_of("counts")), "stream did not contain valid UTF-8");
}

TEST_F(Reads, ClipWarp) {
    // Clip numbers start at 1: clip 1 is the first on the track, and 0 is refused further down.
    auto warp = [&](std::string_view track, int clip) {
        return read("clip_warp", R"(,"track":)" + jstr(track) + R"(,"clip":)" + std::to_string(clip));
    };
    struct Case {
        int clip;
        std::string detail;
    };
    // Clips 4 and 5 sit on either side of the matching tolerance: a start that is off by 1e-5
    // finds no marks, one within 1e-6 does. In clip 5 "ignored" is null and not [], which keeps
    // "not recorded" apart from "recorded as empty".
    for (const Case& c : {
             Case{1, R"({"markers":[],"added":[],"ignored":[]})"},  // a plain clip
             // Plays a rendering of take 0: the warp's markers and the marks of that source.
             Case{2, R"({"markers":[{"source_s":0.5,"target_s":0.6}],"added":[1.25],"ignored":[0.75,2.0]})"},
             Case{3, R"({"markers":[],"added":[],"ignored":[]})"},  // marks of another take
             Case{4, R"({"markers":[],"added":[],"ignored":[]})"},  // start off by 1e-5
             Case{5, R"({"markers":[],"added":[0.25],"ignored":null})"},  // within 1e-6; no "ignored"
         }) {
        EXPECT_EQ(warp("Guitar", c.clip), detail(c.detail)) << c.clip;
    }
    // One below the first clip, one past the last, a track name in the wrong case, and a track
    // without such a clip. All four get the same refusal: this read does not tell an unknown track
    // from an unknown clip, whereas midi_controllers does.
    for (const auto& [track, clip] : std::vector<std::pair<std::string, int>>{
             {"Guitar", 0}, {"Guitar", 6}, {"guitar", 1}, {"Drums", 1}}) {
        EXPECT_EQ(warp(track, clip),
                  refused("session", "session.clip_unknown",
                          R"({"clip":)" + std::to_string(clip) + R"(,"track":)" + jstr(track) + "}"))
            << track << " " << clip;
    }
    // A clip that does not deserialize is a refusal carrying the parser's message, not an error of
    // the tool.
    EXPECT_EQ(warp("Broken", 1),
              refused("session", "session.broken",
                      R"({"detail":"invalid type: string \"one\", expected u64"})"));
}

TEST_F(Reads, MidiControllers) {
    auto controllers = [&](std::string_view track, int clip) {
        return read("midi_controllers", R"(,"track":)" + jstr(track) + R"(,"clip":)" + std::to_string(clip));
    };
    // Only "detail" differs between these cases; a missing or malformed controller list is
    // answered as an empty one.
    EXPECT_EQ(controllers("Drums", 1),
              detail(R"([{"start":0.0,"kind":"cc","number":1,"value":64,"channel":0},)"
                     R"({"start":2.0,"kind":"pitch_bend","number":0,"value":8192,"channel":0}])"));
    EXPECT_EQ(controllers("Drums", 2), detail("[]"));  // no controllers
    EXPECT_EQ(controllers("Drums", 3), detail("[]"));  // controllers not an array
    // The refusal names the number asked for and how many clips the track has, so 4 is the last
    // valid one here and 0 is outside as well.
    EXPECT_EQ(controllers("Drums", 5), refused("clip", "clip.unknown", R"({"index":5,"count":4})"));
    EXPECT_EQ(controllers("Drums", 0), refused("clip", "clip.unknown", R"({"index":0,"count":4})"));
    // The track that clip_warp refuses as broken is known to this read; it just has no MIDI clip
    // to offer, hence the count of 0.
    EXPECT_EQ(controllers("Broken", 1), refused("clip", "clip.unknown", R"({"index":1,"count":0})"));
    EXPECT_EQ(controllers("Nobody", 1), refused("session", "session.track_unknown", R"({"track":"Nobody"})"));
}

TEST_F(Reads, DrumGrid) {
    // The row order of the grid, the same in each answer whether or not the clip has a note for
    // the sound.
    const std::string sounds =
        R"("sounds":["crash","ride","open_hat","pedal_hat","closed_hat","high_tom","mid_tom","low_tom","floor_tom",)"
        R"("clap","rimshot","snare","kick"])";
    // Without extra no "steps_per_beat" is sent, and the answers then show the default of 4.
    auto grid = [&](int clip, std::string_view extra = "") {
        return read("drum_grid", R"(,"track":"Drums","clip":)" + std::to_string(clip) + std::string(extra));
    };
    // On the grid: the kick at 0 alone, the only note on the drum channel.
    EXPECT_EQ(grid(1), detail("{" + sounds +
                              R"(,"steps":16,"steps_per_beat":4,"cells":[)"
                              R"({"sound":"kick","step":0,"velocity":110}]})"));
    // Zero steps per beat must not upset the arithmetic: the grid has no steps, yet the kick at
    // time 0 is still listed at step 0.
    EXPECT_EQ(grid(1, R"(,"steps_per_beat":0)"),
              detail("{" + sounds +
                     R"(,"steps":0,"steps_per_beat":0,"cells":[)"
                     R"({"sound":"kick","step":0,"velocity":110}]})"));
    // 18 steps at 4 per beat are 4.5 beats, so the length is not rounded to whole beats.
    EXPECT_EQ(grid(2), detail("{" + sounds + R"(,"steps":18,"steps_per_beat":4,"cells":[]})"));
    EXPECT_EQ(grid(3, R"(,"steps_per_beat":2)"), detail("{" + sounds + R"(,"steps":2,"steps_per_beat":2,"cells":[]})"));
    // A grid may have no steps at all; that is an answer, not a refusal.
    EXPECT_EQ(grid(4), detail("{" + sounds + R"(,"steps":0,"steps_per_beat":4,"cells":[]})"));
    EXPECT_EQ(grid(9), refused("clip", "clip.unknown", R"({"index":9,"count":4})"));
    EXPECT_EQ(read("drum_grid", R"(,"track":"Bass","clip":1)"),
              refused("session", "session.track_unknown", R"({"track":"Bass"})"));
}

TEST_F(Reads, Kits) {
    // Only folders whose manifest reads and maps wav files; loose files never.
    EXPECT_EQ(read("kits"), detail(R"({"kits":[{"name":"Drums","path":"sampler:kits/Drums","samples":3},)"
                                   R"({"name":"Perc","path":"sampler:kits/Perc","samples":2}]})"));
    // A studio folder that does not exist has no kits, and the read does not demand a session
    // first.
    EXPECT_EQ(answer(root_ / "nothing" / "studio", read_of("kits")), detail(R"({"kits":[]})"));
}

TEST_F(Reads, SongsOfTheRootAndTheRegistry) {
    const fs::path studios = root_ / "studios";
    fs::create_directories(studios);
    // Gamma lies in the root like the other two but is expected in none of the lists below.
    for (const char* song : {"Beta", "alpha", "Gamma"}) fs::copy(kSongFixtures / song, studios / song, fs::copy_options::recursive);
    const fs::path live = root_ / "far" / "Live";
    // Live is outside the root, so only the registry can lead to it. An empty object is enough of
    // a session for it to be found.
    spit(live / "studio" / "session.json", "{}");
    const fs::path index = studios / "projects.json";
    // Beta is both in the root and in the registry and must be found once. Broken has a value that
    // is no path and Gone points to a folder that was not made: both stay in the echoed index but
    // are not found.
    const std::string reg = "{\"Beta\": " + jstr((studios / "Beta").string()) + ", \"Live\": " + jstr(live.string()) +
                            ", \"Broken\": 3, \"Gone\": " + jstr((root_ / "gone").string()) + "}";
    spit(index, reg);
    const std::string body = R"(,"root":)" + jstr(studios.string()) + R"(,"index":)" + jstr(index.string());
    // The names are in byte order, where capitals come before small letters, hence "Live" before
    // "alpha".
    EXPECT_EQ(read("songs", body), detail(R"({"index":)" + json::to_compact(parsed(reg)) +
                                          R"(,"found":["Beta","Live","alpha"]})"));
    // Without a root and an index there is nowhere to look, which gives an empty answer and no
    // refusal.
    EXPECT_EQ(read("songs"), detail(R"({"index":{},"found":[]})"));
    // A registry that is not an object counts as empty. Live is lost with it, while the songs in
    // the root are still found.
    spit(index, "[1,2]");
    EXPECT_EQ(read("songs", body), detail(R"({"index":{},"found":["Beta","alpha"]})"));
}

TEST_F(Reads, ExportCheck) {
    const fs::path out = root_ / "out";
    // Demo_mix_Empty.wav is there to be left out, and take2 has its mix as flac but its stem as
    // wav, so a mix-up of the two formats would show.
    for (const char* f : {"Demo_mix.wav", "Demo_mix_Guitar.wav", "Demo_mix_Drums.wav", "Demo_mix_Empty.wav",
                          "take2.flac", "take2_Guitar.wav"})
        spit(out / f, "RIFF");
    auto check = [&](std::string_view extra) {
        return read("export_check", R"(,"root":)" + jstr(root_.string()) + std::string(extra));
    };
    // Builds the whole expected answer with full paths. The order counts: the mix first, then the
    // stems.
    auto existing = [&](std::initializer_list<const char*> files) {
        std::string list;
        for (const char* f : files) list += (list.empty() ? "" : ",") + jstr((out / f).string());
        return detail(R"({"existing":[)" + list + "]}");
    };
    // With no name given the mix is called Demo_mix, and stems are left out unless asked for.
    EXPECT_EQ(check(R"(,"destination":"out")"), existing({"Demo_mix.wav"}));  // relative to the root
    EXPECT_EQ(check(R"(,"destination":)" + jstr(out.string()) + R"(,"stems":true)"),
              existing({"Demo_mix.wav", "Demo_mix_Guitar.wav", "Demo_mix_Drums.wav"}));  // never the empty track
    // take2.wav does not exist, only take2.flac, so the mix is not reported and the stem alone
    // remains.
    EXPECT_EQ(check(R"(,"destination":"out","name":"take2","mix_format":"wav","stems":true)"),
              existing({"take2_Guitar.wav"}));
    // An empty name means the same as none and falls back to Demo_mix.
    EXPECT_EQ(check(R"(,"destination":"out","name":"","stems":false)"), existing({"Demo_mix.wav"}));
    // No destination: a new dated folder, which holds nothing yet.
    EXPECT_EQ(check(""), detail(R"({"existing":[]})"));
    // Working out the names must not leave an export folder behind in the studio.
    EXPECT_FALSE(fs::exists(studio_ / "export"));

    // The checked names stay in the export folder.
    for (const char* name : {"../escape", "a/b", " lead", "x!"})
        EXPECT_EQ(check(R"(,"destination":"out","name":)" + jstr(name)),
                  refused("session", "session.invalid_name", R"({"what":"export","name":)" + jstr(name) + "}"))
            << name;
    // The mix format is the extension, verbatim (an empty one included);
    // only what would make a path of it is refused.
    spit(out / "Demo_mix.", "RIFF");
    // With "Demo_mix." and "Demo_mix.mp3" beside the wav, each format below has exactly one file
    // it can match.
    spit(out / "Demo_mix.mp3", "RIFF");
    EXPECT_EQ(check(R"(,"destination":"out","mix_format":"mp3")"), existing({"Demo_mix.mp3"}));
    EXPECT_EQ(check(R"(,"destination":"out","mix_format":"")"), existing({"Demo_mix."}));
    // The format is not folded to lower case: Demo_mix.WAV is looked for, and Demo_mix.wav does
    // not count as it.
    EXPECT_EQ(check(R"(,"destination":"out","mix_format":"WAV")"), detail(R"({"existing":[]})"));
    EXPECT_EQ(check(R"(,"destination":"out","name":"take2","mix_format":"flac")"), existing({"take2.flac"}));
    // Separators of both kinds, the parent folder and control characters. U+0085 is a control
    // character that takes two bytes in UTF-8, so a test for single bytes below 0x20 would miss
    // it.
    for (const char* format : {"wav/../x", "..", "a\\b", "w\tav", "w\u0085av"})
        EXPECT_EQ(check(R"(,"destination":"out","mix_format":)" + jstr(format)),
                  refused("session", "session.invalid_name", R"({"what":"mix_format","name":)" + jstr(format) + "}"))
            << format;
}

TEST_F(Reads, ExportCheckStemsOfTracksWithSeparatorsStayInTheFolder) {
    auto doc = parsed(slurp(studio_ / "session.json"));
    // The slashes turn into underscores and the dots stay: "Demo_mix" + "_" + ".._.._Guitar" +
    // ".wav" is one plain file name inside the export folder.
    doc.as_object()["tracks"].as_array()[0].as_object().set("name", json::Value("../../Guitar"));
    spit(studio_ / "session.json", json::to_pretty(doc));
    const fs::path out = root_ / "out";
    spit(out / "Demo_mix_.._.._Guitar.wav", "RIFF");
    // A file outside the export folder that must not turn up in the answer.
    spit(root_ / "Guitar.wav", "RIFF");
    EXPECT_EQ(read("export_check", R"(,"root":)" + jstr(root_.string()) + R"(,"destination":"out","stems":true)"),
              detail(R"({"existing":[)" + jstr((out / "Demo_mix_.._.._Guitar.wav").string()) + "]}"));
}

TEST_F(Reads, InfoAndSummariesAnswerTheirViews) {
    // Only the start is compared: the read was not refused, changed nothing, and its detail is an
    // object. The contents of both views are left open here.
    const std::string info = answer(studio_, read_of("info"));
    EXPECT_TRUE(info.starts_with(R"({"changed":false,"refused":null,"detail":{)")) << info;
    const std::string summaries = answer(studio_, read_of("summaries"));
    EXPECT_TRUE(summaries.starts_with(R"({"changed":false,"refused":null,"detail":)")) << summaries;
}

// The smallest session with a routing: Bass names its output "Bus", and its one clip runs from
// second 1 to second 3.
constexpr std::string_view kSmall =
    R"({"name":"Small","sr":44100,"bpm":100,"tracks":[)"
    R"({"name":"Bass","gain_db":-2,"output":"Bus","clips":[{"position_s":1,"duration_s":2}]},)"
    R"({"name":"Bus","kind":"bus"}]})";

// The expected form of a track without inserts, sends or automation. The arguments go in as raw
// JSON, so output is "null" or a track id such as "2", without quotes.
std::string small_track(std::string_view head, std::string_view bus, std::string_view output) {
    return "{" + std::string(head) +
           R"(,"pan":0.0,"mute":false,"solo":false,"clips":[],"session_clips":true,"inserts":[],"midi_clips":[],)"
           R"("instrument":null,"pitch":[],"bus":)" + std::string(bus) + R"(,"output":)" + std::string(output) +
           R"(,"sends":[],"automation":[]})";
}

TEST_F(Reads, ProjectAnswersTheDescribedSession) {
    const fs::path small = root_ / "Small" / "studio";
    spit(small / "session.json", kSmall);
    // natural_end is in samples: (1 s + 2 s) * 44100 = 132300. Ids follow the track order from 1,
    // so the output "Bus" becomes 2. The session gives no signature, which yields 4/4 from bar 1.
    EXPECT_EQ(answer(small, read_of("project")),
              detail(R"({"natural_end":132300,"source_bytes":0,"sample_rate":44100,"bpm":100.0,"beats_per_bar":4,)"
                     R"("tempo_map":{"tempos":[{"bar":1.0,"bpm":100.0,"ramp":false}],)"
                     R"("signatures":[{"bar":1,"numerator":4,"denominator":4}]},"master_gain_db":0.0,)"
                     R"("master_inserts":[],"tracks":[)" +
                     small_track(R"("id":1,"name":"Bass","gain_db":-2.0)", "false", "2") + "," +
                     small_track(R"("id":2,"name":"Bus","gain_db":0.0)", "true", "null") +
                     R"(],"song_dir":)" + jstr(small.string()) + "}"));
}

TEST_F(Reads, SyncPlansAgainstTheHeldProject) {
    const fs::path small = root_ / "Small" / "studio";
    spit(small / "session.json", kSmall);
    const json::Value project = *parsed(answer(small, read_of("project"))).get("detail");
    // With nothing held there is nothing to compare with: the plan carries the full project, asks
    // for a reload and lists no changes.
    const json::Value fresh = *parsed(answer(small, read_of("sync"))).get("detail");
    EXPECT_EQ(json::to_compact(*fresh.get("project")), json::to_compact(project));
    EXPECT_EQ(json::to_compact(*fresh.get("reload")), "true");
    EXPECT_EQ(json::to_compact(*fresh.get("changes")), "[]");
    // The fingerprint and project go back exactly as the tool gave them, as a caller holding them
    // would send them.
    const std::string held = R"(,"held":{"fingerprint":)" + json::to_compact(*fresh.get("fingerprint")) +
                             R"(,"project":)" + json::to_compact(project) + "}";
    struct Case {
        std::string session;
        std::string reload, changes;
    };
    // The same session needs nothing. A new gain is a change to track 1, where null marks the
    // fields that stay. A new sample rate cannot be expressed as a track change and needs a
    // reload.
    for (const Case& c : std::vector<Case>{
             {std::string(kSmall), "false", "[]"},
             {std::string(kSmall).replace(std::string(kSmall).find("-2"), 2, "-4"), "false",
              R"([{"kind":"track","id":1,"gain_db":-4.0,"pan":null,"mute":null,"solo":null}])"},
             {std::string(kSmall).replace(std::string(kSmall).find("\"sr\":44100"), 10, "\"sr\":48000"), "true", "[]"},
         }) {
        // Each case is planned against the project first held, not against the case before it.
        spit(small / "session.json", c.session);
        const json::Value plan = *parsed(answer(small, read_of("sync", held))).get("detail");
        EXPECT_EQ(json::to_compact(*plan.get("reload")), c.reload) << c.session;
        EXPECT_EQ(json::to_compact(*plan.get("changes")), c.changes) << c.session;
    }
}

TEST_F(Reads, AnUndescribableSessionIsRefused) {
    const std::string session = R"({"signature_changes":[{"bar":2,"numerator":3,"denominator":5}]})";
    const fs::path bad = root_ / "Bad" / "studio";
    spit(bad / "session.json", session);
    // The reason is taken from the same function the tool's message is expected to match, so its
    // wording is not repeated here. The ASSERT must come before error() is used.
    auto map = plevik::session_tempo_map(parsed(session));
    ASSERT_FALSE(map);
    const std::string invalid = refused("session", "session.invalid", R"({"reason":)" + jstr(map.error()) + "}");
    // A held value of null is treated like no held value, and the session is refused before any
    // plan is made.
    for (const std::string& r : {read_of("project"), read_of("sync"), read_of("sync", R"(,"held":null)")})
        EXPECT_EQ(answer(bad, r), invalid) << r;
}

TEST_F(Reads, WithoutASessionTheGatedReadsAreRefused) {
    const fs::path bare = root_ / "bare" / "studio";
    const std::string missing =
        refused("missing", "error.input_not_found", R"({"path":)" + jstr((bare / "session.json").string()) + "}");
    // The missing session is reported ahead of everything else: the track "a" and the empty root
    // in these requests never get a refusal of their own.
    for (const std::string& r : {read_of("session"), read_of("project"), read_of("info"), read_of("sync"),
                                 read_of("sync", R"(,"held":null)"), read_of("clip_levels", R"(,"track":"a")"),
                                 read_of("clip_warp", R"(,"track":"a","clip":1)"),
                                 read_of("midi_controllers", R"(,"track":"a","clip":1)"),
                                 read_of("drum_grid", R"(,"track":"a","clip":1)"),
                                 read_of("export_check", R"(,"root":"")")})
        EXPECT_EQ(answer(bare, r), missing) << r;
    // Kits and songs are not gated by the session and answer with empty lists.
    EXPECT_EQ(answer(bare, read_of("kits")), detail(R"({"kits":[]})"));
    EXPECT_EQ(answer(bare, read_of("songs")), detail(R"({"index":{},"found":[]})"));
    EXPECT_FALSE(fs::exists(bare));  // a read creates nothing
}

TEST_F(Reads, ADamagedSessionFailsTheGatedReads) {
    // The text ends after 8 characters, which is the column the message names. A damaged session
    // is an error, while a missing one is a refusal.
    spit(studio_ / "session.json", "{\"bpm\": ");
    for (const std::string& r : {read_of("session"), read_of("project"), read_of("clip_warp", R"(,"track":"a","clip":1)"),
                                 read_of("export_check", R"(,"root":"")")})
        EXPECT_EQ(error(studio_, r), "EOF while parsing a value at line 1 column 8") << r;
    // The journal is read without opening the session, so the damage does not reach it.
    EXPECT_EQ(read("counts"), detail(R"({"undo":0,"redo":0})"));
}

TEST_F(Reads, ReadsTakeNoLockAndWriteNothing) {
    // The lock stays held while the tool runs as a separate process; a read that wanted it would
    // have to wait or fail.
    auto lock = session_store::lock_studio(studio_);
    ASSERT_TRUE(lock);
    // Taken after locking, so whatever the lock itself leaves on disk is part of both snapshots.
    const auto before = snapshot(root_);
    const auto started = std::chrono::steady_clock::now();
    // The requests go to one --serve run, one per line, and each is answered with one line: nine
    // requests, nine newlines.
    std::string serve;
    for (const std::string& r :
         {read_of("session"), read_of("counts"), read_of("history"), read_of("kits"),
          read_of("clip_warp", R"(,"track":"Guitar","clip":2)"), read_of("drum_grid", R"(,"track":"Drums","clip":1)"),
          read_of("midi_controllers", R"(,"track":"Drums","clip":1)"), read_of("songs"),
          read_of("export_check", R"(,"root":"","destination":"out","stems":true)")})
        serve += request(studio_, r) + "\n";
    ToolRun r = run(serve, "--serve");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 9);
    EXPECT_EQ(r.out.find("\"error\""), std::string::npos) << r.out;
    // A generous bound that a read waiting for the held lock would break. The steady clock keeps
    // it free of changes to the system time.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    lock->release();
    // Compared inside EXPECT_TRUE, so that a failure does not print the bytes of every file.
    EXPECT_TRUE(snapshot(root_) == before);
}

}  // namespace
