// Song edits through the plevik tool: create, duplicate, replace and delete on
// studio folders in a temp folder, with the project registry beside them.

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "adapters/history_journal.hpp"
#include "bin/plevik/tests/tool_harness.hpp"

namespace {

using namespace tool_harness;

// Whether the folder holds no temporary file.
bool no_temporaries(const fs::path& folder) {
    // Only the folder's own entries are looked at; sub-folders are not entered.
    for (const auto& e : fs::directory_iterator(folder))
        if (e.path().extension() == ".tmp") return false;
    return true;
}

// The order of the keys, the two-space indent and the missing newline at the end are all part of
// the comparison. The tempo is sent as 120 and stored as 120.0, while the sample rate stays an
// integer.
constexpr std::string_view kNewDemo = R"({
  "version": 2,
  "name": "Demo",
  "bpm": 120.0,
  "sr": 48000,
  "markers": [],
  "tracks": [],
  "time_signature": "4/4",
  "key": "",
  "master_gain_db": 0.0,
  "master_inserts": [],
  "auto_fade_in_ms": 10.0,
  "auto_fade_out_ms": 10.0
})";

// Builds the JSON of the song edits. Names and paths go through jstr, which quotes them; the rest
// is spliced in as it stands, so callers must pass valid JSON fragments.
class Songs : public ToolTest {
protected:
    // The tempo is passed as text so that a test controls how the number is spelled, such as 19.99
    // or 401. Anything in extra goes before the closing brace and must start with its own comma.
    std::string create(std::string_view name, std::string_view bpm = "120", std::string_view extra = "") {
        return R"({"family":"song","op":"create","name":)" + jstr(name) + R"(,"bpm":)" + std::string(bpm) +
               R"(,"sample_rate":48000)" + std::string(extra) + "}";
    }
    // Meant for the extra argument of create, or for splicing into another edit: it begins with a
    // comma, and its closing brace ends only the "register" object, not the edit.
    std::string registration(const fs::path& index, const fs::path& dir) {
        return R"(,"register":{"index":)" + jstr(index.string()) + R"(,"project_dir":)" + jstr(dir.string()) + "}";
    }
    // The index is the registry file. The root is the folder in which a song without a registry
    // entry must lie.
    std::string remove(std::string_view name, const fs::path& index, const fs::path& root) {
        return R"({"family":"song","op":"delete","name":)" + jstr(name) + R"(,"index":)" + jstr(index.string()) +
               R"(,"root":)" + jstr(root.string()) + "}";
    }
    // The file name is not free: the tool takes only a file called projects.json for a registry.
    fs::path registry() const { return root_ / "projects.json"; }
};

TEST_F(Songs, CreateWritesTheFirstDocumentByteForByte) {
    const fs::path studio = root_ / "Demo" / "studio";
    EXPECT_EQ(answer(studio, create("Demo")), kChanged);
    EXPECT_EQ(slurp(studio / "session.json"), kNewDemo);
    // The lock file stays in the studio after the edit has ended, so later tests and folder checks
    // have to expect it there.
    EXPECT_TRUE(fs::exists(studio / ".session.lock"));
    EXPECT_FALSE(fs::exists(studio / "historique.journal"));  // nothing to undo
    EXPECT_TRUE(no_temporaries(studio));
    EXPECT_FALSE(fs::exists(registry()));                     // no registration asked for

    // Number forms: a fractional tempo stays as it is, an integer rate is written plain.
    const fs::path other = root_ / "Other" / "studio";
    EXPECT_EQ(answer(other, R"({"family":"song","op":"create","name":"Other","bpm":97.25,"sample_rate":44100})"),
              kChanged);
    auto doc = parsed(slurp(other / "session.json"));
    EXPECT_EQ(json::to_compact(*doc.get("bpm")), "97.25");
    EXPECT_EQ(json::to_compact(*doc.get("sr")), "44100");
}

TEST_F(Songs, CreateRegistersTheSong) {
    const fs::path studio = root_ / "Demo" / "studio";
    // There is no registry yet, and the first registration creates it. The entry holds the song's
    // folder, not the studio folder inside it.
    EXPECT_EQ(answer(studio, create("Demo", "120", registration(registry(), root_ / "Demo"))), kChanged);
    EXPECT_EQ(slurp(registry()), "{\n  \"Demo\": " + jstr((root_ / "Demo").string()) + "\n}");
    // A second song goes last; the registry keeps the first entry in place.
    EXPECT_EQ(answer(root_ / "Zed" / "studio", create("Zed", "120", registration(registry(), root_ / "Zed"))),
              kChanged);
    EXPECT_EQ(slurp(registry()), "{\n  \"Demo\": " + jstr((root_ / "Demo").string()) + ",\n  \"Zed\": " +
                                     jstr((root_ / "Zed").string()) + "\n}");
    EXPECT_TRUE(no_temporaries(root_));
}

TEST_F(Songs, CreateRefusals) {
    // The members are strings, not views, because the expected answers are temporaries built in
    // the list below.
    struct Case {
        std::string name;
        std::string bpm;
        std::string answer;
    };
    const std::string forty_one(41, 'a');
    for (const Case& c : {
             // The refusal reports the tempo as a floating-point number, so an integer 401 in the
             // request comes back as 401.0.
             Case{"Slow", "19.99", refused("session", "session.bpm_out_of_range", R"({"bpm":19.99})")},
             Case{"Fast", "400.01", refused("session", "session.bpm_out_of_range", R"({"bpm":400.01})")},
             Case{"Fast", "401", refused("session", "session.bpm_out_of_range", R"({"bpm":401.0})")},
             Case{forty_one, "120",
                  refused("session", "session.invalid_name", R"({"what":"song","name":")" + forty_one + "\"}")},
             Case{" Demo", "120", refused("session", "session.invalid_name", R"({"what":"song","name":" Demo"})")},
             Case{"a/b", "120", refused("session", "session.invalid_name", R"({"what":"song","name":"a/b"})")},
         }) {
        const fs::path studio = root_ / "song" / "studio";
        EXPECT_EQ(answer(studio, create(c.name, c.bpm)), c.answer) << c.name << " " << c.bpm;
        EXPECT_FALSE(fs::exists(studio / "session.json")) << c.name;
    }
    // Both ends of the tempo range belong to it: 20 and 400 are accepted, while 19.99 and 400.01
    // are refused above.
    for (const char* bpm : {"20", "400"}) {
        const fs::path studio = root_ / ("Edge" + std::string(bpm)) / "studio";
        EXPECT_EQ(answer(studio, create("Edge" + std::string(bpm), bpm)), kChanged) << bpm;
    }
    // A studio that already holds a song is never overwritten.
    const fs::path studio = root_ / "Demo" / "studio";
    // This document lacks nearly everything a song has, so it shows that the presence of the file
    // is enough to stop a create.
    spit(studio / "session.json", R"({"name":"kept"})");
    EXPECT_EQ(answer(studio, create("Demo")),
              refused("session", "session.song_exists",
                      R"({"song":"Demo","folder":)" + jstr(studio.string()) + "}"));
    EXPECT_EQ(slurp(studio / "session.json"), R"({"name":"kept"})");
}

TEST_F(Songs, ARegistryMustBeNamedProjectsJsonAndReadAsAnObject) {
    const fs::path studio = root_ / "Demo" / "studio";
    // Any other file is never taken for a registry.
    spit(root_ / "notes.json", R"({"keep":"me"})");
    // A wrong registry path comes back as an error, not as a refusal with a key, hence the error
    // helper in place of answer.
    std::string err = error(studio, create("Demo", "120", registration(root_ / "notes.json", root_ / "Demo")));
    EXPECT_EQ(err, (root_ / "notes.json").string() + ": a project registry must be named projects.json");
    EXPECT_EQ(slurp(root_ / "notes.json"), R"({"keep":"me"})");
    // The song must not exist either: the registry is checked before the new document is written,
    // so a failed registration leaves no half-made song.
    EXPECT_FALSE(fs::exists(studio / "session.json"));

    // A damaged registry stays as it is, and so does the song.
    for (std::string_view damaged : {"[1,2]", "{\"Old\": ", "\"text\""}) {
        // The three texts are an array, an object that breaks off and a plain string. Both bad
        // syntax and a wrong type give the same message, and the file is not repaired or
        // overwritten.
        spit(registry(), damaged);
        err = error(studio, create("Demo", "120", registration(registry(), root_ / "Demo")));
        EXPECT_EQ(err, registry().string() + ": the project registry is not a JSON object") << damaged;
        EXPECT_EQ(slurp(registry()), damaged);
        EXPECT_FALSE(fs::exists(studio / "session.json"));
    }
}

// Four processes register 25 songs each in one registry at the same time. Every registration
// reads, changes and rewrites the whole file, so without mutual exclusion one process would
// overwrite entries that another had just added, and fewer than 100 would remain.
TEST_F(Songs, RegistryChangesFromSeveralProcessesAreAllKept) {
    constexpr int kProcesses = 4;
    constexpr int kSongsEach = 25;
    std::string cmd = "(";
    for (int p = 0; p < kProcesses; ++p) {
        std::string lines;
        for (int s = 0; s < kSongsEach; ++s) {
            const std::string name = "p" + std::to_string(p) + "s" + std::to_string(s);
            // Each request takes one line, as serve mode expects. The process and song numbers
            // make every name unique, so no entry may replace another.
            lines += request(root_ / name / "studio", create(name, "120", registration(registry(), root_ / name))) + "\n";
        }
        const fs::path in = root_ / (".in" + std::to_string(p));
        spit(in, lines);
        // The trailing ampersand starts each process in the background so that they overlap. Each
        // has its own input and output file, which keeps the replies apart.
        cmd += "'" + std::string(PLEVIK_BINARY) + "' --serve < '" + in.string() + "' > '" + in.string() + ".out' & ";
    }
    cmd += "wait)";
    // A bare wait returns 0 whatever its jobs returned, so this only shows that the shell ran. The
    // reply counts below tell whether every process got through its requests.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (int p = 0; p < kProcesses; ++p) {
        const std::string out = slurp(root_ / (".in" + std::to_string(p) + ".out"));
        // One reply line per request: a process that stopped early would leave fewer than 25.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), kSongsEach);
        EXPECT_EQ(out.find("error"), std::string::npos) << out;
    }
    const json::Value reg = parsed(slurp(registry()));
    ASSERT_TRUE(reg.is_object());
    // The size rules out lost entries as well as extra ones; the loop after it then checks that
    // each name leads to its own folder.
    EXPECT_EQ(reg.as_object().size(), static_cast<std::size_t>(kProcesses * kSongsEach));
    for (int p = 0; p < kProcesses; ++p)
        for (int s = 0; s < kSongsEach; ++s) {
            const std::string name = "p" + std::to_string(p) + "s" + std::to_string(s);
            const json::Value* v = reg.get(name);
            ASSERT_TRUE(v && v->is_string()) << name;
            EXPECT_EQ(v->as_string(), (root_ / name).string());
        }
}

TEST_F(Songs, DuplicateCopiesSettingsAndTrackLayout) {
    copy_fixture("Source");
    const fs::path studio = root_ / "Copy" / "studio";
    const std::string edit = R"({"family":"song","op":"duplicate","name":"Copy","source":)" +
                             jstr((root_ / "Source" / "studio").string()) +
                             registration(registry(), root_ / "Copy") + "}";
    EXPECT_EQ(answer(studio, edit), kChanged);
    // The keys of a new song come first, in the order in which create writes them, and the tempo
    // ramp, tempo changes and signature changes follow. Tracks keep their inserts, sends and MIDI
    // clips, but their takes and audio clips are empty.
    EXPECT_EQ(slurp(studio / "session.json"), R"({
  "version": 2,
  "name": "Copy",
  "bpm": 96.5,
  "sr": 44100,
  "markers": [
    {
      "name": "Chorus",
      "bar": 9.0,
      "end": 17.0
    }
  ],
  "tracks": [
    {
      "name": "Voice",
      "kind": "audio",
      "gain_db": -3.0,
      "takes": [],
      "clips": [],
      "inserts": [
        {
          "id": "eq-1",
          "kind": "eq"
        }
      ],
      "sends": [
        {
          "target": "Reverb",
          "level_db": -12.0
        }
      ]
    },
    {
      "name": "Keys",
      "kind": "instrument",
      "midi_clips": [
        {
          "position_bar": 1.0,
          "length_bars": 2,
          "notes": []
        }
      ],
      "clips": [],
      "automation": [],
      "takes": []
    }
  ],
  "time_signature": "3/4",
  "key": "D",
  "master_gain_db": 0.0,
  "master_inserts": [],
  "auto_fade_in_ms": 10.0,
  "auto_fade_out_ms": 10.0,
  "bpm_ramp": true,
  "tempo_changes": [
    {
      "bar": 5.0,
      "bpm": 120.0,
      "ramp": false
    }
  ],
  "signature_changes": [
    {
      "bar": 9,
      "numerator": 4,
      "denominator": 4
    }
  ]
})");
    EXPECT_EQ(parsed(slurp(registry())).get("Copy")->as_string(), (root_ / "Copy").string());
    EXPECT_FALSE(fs::exists(studio / "takes"));  // no audio is copied
}

TEST_F(Songs, DuplicateFallsBackWhereTheSourceSaysLittle) {
    copy_fixture("Legacy");
    const fs::path studio = root_ / "Copy" / "studio";
    const std::string edit = R"({"family":"song","op":"duplicate","name":"Copy","source":)" +
                             jstr((root_ / "Legacy" / "studio").string()) + "}";
    EXPECT_EQ(answer(studio, edit), kChanged);
    // A floating-point rate gives 48000, a signature that is not text "4/4",
    // a track list that is not an array none; no bpm_ramp when the source has none.
    EXPECT_EQ(json::to_compact(parsed(slurp(studio / "session.json"))),
              R"({"version":2,"name":"Copy","bpm":90.0,"sr":48000,"markers":[],"tracks":[],"time_signature":"4/4",)"
              R"("key":"","master_gain_db":0.0,"master_inserts":[],"auto_fade_in_ms":10.0,"auto_fade_out_ms":10.0})");
    // The edit carries no "register" object, so no registry file may appear.
    EXPECT_FALSE(fs::exists(registry()));
}

TEST_F(Songs, DuplicateFailures) {
    const fs::path studio = root_ / "Copy" / "studio";
    const fs::path missing = root_ / "Nowhere" / "studio";
    // The name can be varied so that a bad name and a bad source can be combined in one request.
    auto duplicate = [&](const fs::path& source, std::string_view name = "Copy") {
        return R"({"family":"song","op":"duplicate","name":)" + jstr(name) + R"(,"source":)" +
               jstr(source.string()) + "}";
    };
    // A source that cannot be read is an error with the path and the system's message, not a
    // refusal.
    EXPECT_EQ(error(studio, duplicate(missing)),
              (missing / "session.json").string() + ": No such file or directory");
    EXPECT_FALSE(fs::exists(studio / "session.json"));

    spit(root_ / "Fast" / "studio" / "session.json", R"({"bpm":500,"sr":48000})");
    // The tempo taken from the source passes through the same range check as a tempo given to
    // create, so a source at 500 BPM cannot be duplicated.
    EXPECT_EQ(answer(studio, duplicate(root_ / "Fast" / "studio")),
              refused("session", "session.bpm_out_of_range", R"({"bpm":500.0})"));
    // Both the name and the source's tempo are wrong here. The answer names only the name, which
    // fixes the order of the two checks.
    EXPECT_EQ(answer(studio, duplicate(root_ / "Fast" / "studio", "Copy!")),
              refused("session", "session.invalid_name", R"({"what":"song","name":"Copy!"})"));
    EXPECT_FALSE(fs::exists(studio / "session.json"));
}

TEST_F(Songs, ReplaceSwapsTheDocumentUndoably) {
    const fs::path studio = root_ / "Demo" / "studio";
    // The document is spliced in without being parsed, so its key order and number forms reach the
    // tool exactly as the test wrote them.
    auto replace = [](std::string_view doc) { return R"({"family":"song","op":"replace","session":)" + std::string(doc) + "}"; };
    // Reads how many steps can be undone and redone. It is sent after each replace to tell a
    // recorded change from an unrecorded one.
    const std::string counts = R"({"family":"read","what":"counts"})";

    // Into a folder without a song: written, nothing to undo.
    EXPECT_EQ(answer(studio, replace(R"({"name":"Demo","bpm":100})")), kChanged);
    // The document is laid out anew with indents, but nothing is filled in or converted: the tempo
    // stays 100, where create would write 100.0.
    EXPECT_EQ(slurp(studio / "session.json"), "{\n  \"name\": \"Demo\",\n  \"bpm\": 100\n}");
    EXPECT_EQ(answer(studio, counts), detail(R"({"undo":0,"redo":0})"));

    // The same document in another key order: nothing changes.
    EXPECT_EQ(answer(studio, replace(R"({"bpm":100,"name":"Demo"})")), kUnchanged);
    // The file keeps the old key order, so the equal document was not written over it.
    EXPECT_EQ(slurp(studio / "session.json"), "{\n  \"name\": \"Demo\",\n  \"bpm\": 100\n}");
    EXPECT_EQ(answer(studio, counts), detail(R"({"undo":0,"redo":0})"));

    // Another document is kept as sent and can be undone.
    EXPECT_EQ(answer(studio, replace(R"({"zeta":1,"alpha":[1.0,2]})")), kChanged);
    // The keys are not sorted, and 1.0 and 2 keep their forms as floating-point number and
    // integer.
    EXPECT_EQ(slurp(studio / "session.json"), "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1.0,\n    2\n  ]\n}");
    EXPECT_EQ(answer(studio, counts), detail(R"({"undo":1,"redo":0})"));
    // Undoing moves the one step from undo to redo, and the earlier document returns with the same
    // bytes.
    EXPECT_EQ(answer(studio, R"({"family":"history","direction":"undo"})"),
              R"({"changed":true,"refused":null,"detail":{"undo":0,"redo":1}})");
    EXPECT_EQ(slurp(studio / "session.json"), "{\n  \"name\": \"Demo\",\n  \"bpm\": 100\n}");
}

TEST_F(Songs, ReplaceRefusesWhatIsNotADocument) {
    const fs::path studio = root_ / "Demo" / "studio";
    spit(studio / "session.json", R"({"name":"Demo"})");
    for (std::string_view doc : {"null", "[]", "\"text\"", "3", "true"}) {
        EXPECT_EQ(answer(studio, R"({"family":"song","op":"replace","session":)" + std::string(doc) + "}"),
                  refused("session", "session.invalid", R"({"reason":"a session document must be a JSON object"})"))
            << doc;
        EXPECT_EQ(slurp(studio / "session.json"), R"({"name":"Demo"})");
    }
    // A refused replace must leave no trace in the history either, not even an empty journal.
    EXPECT_FALSE(fs::exists(studio / "historique.journal"));
}

TEST_F(Songs, DeleteRemovesAnUnregisteredSongUnderTheRoot) {
    const fs::path studio = root_ / "Demo" / "studio";
    ASSERT_EQ(answer(studio, create("Demo")), kChanged);
    spit(studio / "takes" / "a.wav", "RIFF");
    // The registry knows only another song, so "Demo" counts as unregistered and is judged by its
    // place directly under the root.
    spit(registry(), R"({"Other": "/elsewhere/Other"})");
    EXPECT_EQ(answer(studio, remove("Demo", registry(), root_)), kChanged);
    // Nothing but the studio was in the song's folder, so the folder goes with it. The next test
    // shows that it stays when other files lie beside the studio.
    EXPECT_FALSE(fs::exists(root_ / "Demo"));
    EXPECT_EQ(slurp(registry()), R"({"Other": "/elsewhere/Other"})");  // no entry: not rewritten
}

// Only the studio folder belongs to the song, with everything in it. Files and sub-folders next to
// it survive, even audio files, and so the song's own folder has to stay as well.
TEST_F(Songs, DeleteLeavesWhatTheUserAddedBesideTheSong) {
    const fs::path studio = root_ / "Demo" / "studio";
    ASSERT_EQ(answer(studio, create("Demo")), kChanged);
    spit(studio / "takes" / "a.wav", "RIFF");
    spit(root_ / "Demo" / "notes.txt", "n");
    spit(root_ / "Demo" / "mine" / "b.wav", "RIFF");
    EXPECT_EQ(answer(studio, remove("Demo", registry(), root_)), kChanged);
    EXPECT_FALSE(fs::exists(studio));
    EXPECT_EQ(slurp(root_ / "Demo" / "notes.txt"), "n");
    EXPECT_EQ(slurp(root_ / "Demo" / "mine" / "b.wav"), "RIFF");
}

TEST_F(Songs, CreateRefusesAFolderHoldingOtherFiles) {
    const fs::path samples = root_ / "home" / "Samples";
    spit(samples / "kick.wav", "RIFF");
    struct Case {
        std::string_view what;
        std::string request;
    } cases[] = {
        {"create", create("Samples", "120", registration(registry(), samples))},
        {"duplicate", R"({"family":"song","op":"duplicate","name":"Samples","source":)" +
                          jstr((root_ / "Demo" / "studio").string()) + "}"},
    };
    // The source of the duplicate has to exist; otherwise a missing source could cause the failure
    // in place of the full target folder.
    spit(root_ / "Demo" / "studio" / "session.json", R"({"name":"Demo"})");
    for (const auto& c : cases) {
        // The folder reported is the song's folder, one level above the studio path in the
        // request, because that is where the other files lie.
        EXPECT_EQ(answer(samples / "studio", c.request),
                  refused("session", "session.folder_not_empty",
                          "{\"song\":\"Samples\",\"folder\":" + jstr(samples.string()) + "}"))
            << c.what;
        // The refusal comes before any folder is made, so not even an empty studio or a lock file
        // is left among the user's files.
        EXPECT_FALSE(fs::exists(samples / "studio")) << c.what;
        EXPECT_FALSE(fs::exists(registry())) << c.what;
        EXPECT_EQ(slurp(samples / "kick.wav"), "RIFF");
    }
    // What an earlier create of the song left (its studio folder and lock) is the song's.
    const fs::path again = root_ / "Again";
    spit(again / "studio" / ".session.lock", "");
    EXPECT_EQ(answer(again / "studio", create("Again")), kChanged);
}

TEST_F(Songs, DeleteRemovesARegisteredSongAndItsEntry) {
    const fs::path elsewhere = root_ / "elsewhere";
    const fs::path studio = elsewhere / "Demo" / "studio";
    ASSERT_EQ(answer(studio, create("Demo", "120", registration(registry(), elsewhere / "Demo"))), kChanged);
    ASSERT_EQ(answer(root_ / "B" / "studio", create("B", "120", registration(registry(), root_ / "B"))), kChanged);
    ASSERT_EQ(answer(root_ / "C" / "studio", create("C", "120", registration(registry(), root_ / "C"))), kChanged);
    // The root names a folder that does not exist. The delete succeeds all the same, because for a
    // registered song the path in the registry decides.
    EXPECT_EQ(answer(studio, remove("Demo", registry(), root_ / "root-is-not-consulted")), kChanged);
    EXPECT_FALSE(fs::exists(elsewhere / "Demo"));
    EXPECT_TRUE(fs::exists(elsewhere));
    // The last entry moved into the removed one's place.
    EXPECT_EQ(slurp(registry()), "{\n  \"C\": " + jstr((root_ / "C").string()) + ",\n  \"B\": " +
                                     jstr((root_ / "B").string()) + "\n}");
}

TEST_F(Songs, DeleteRefusesFoldersThatAreNotThatSong) {
    const std::string outside = refused("session", "session.delete_outside_root", R"({"song":"Demo"})");
    // A registered song whose folder is not the one named.
    const fs::path real = root_ / "real" / "Demo";
    // Both folders hold a session.json, so the mismatch with the registry is the only possible
    // reason for the refusal.
    spit(real / "studio" / "session.json", "{}");
    const fs::path other = root_ / "other" / "Demo";
    spit(other / "studio" / "session.json", "{}");
    spit(registry(), "{\"Demo\": " + jstr(real.string()) + "}");
    // With this root the folder would pass the rule for unregistered songs. The registry entry for
    // "Demo" points elsewhere and takes precedence.
    EXPECT_EQ(answer(other / "studio", remove("Demo", registry(), root_ / "other")), outside);
    EXPECT_TRUE(fs::exists(other / "studio" / "session.json"));
    // From here on no registry exists, which counts the same as a registry without the song.
    fs::remove(registry());

    // Unregistered: the folder must be the root's sub-folder of that name.
    spit(root_ / "songs" / "demo" / "studio" / "session.json", "{}");
    // The folder is called demo and the song Demo: the names are compared with their case.
    EXPECT_EQ(answer(root_ / "songs" / "demo" / "studio", remove("Demo", registry(), root_ / "songs")), outside);
    // Here the name fits, but the folder lies two levels below the root instead of directly in it.
    EXPECT_EQ(answer(other / "studio", remove("Demo", registry(), root_)), outside);
    EXPECT_TRUE(fs::exists(root_ / "songs" / "demo" / "studio" / "session.json"));

    // A folder that holds no song, whatever its name.
    const fs::path documents = root_ / "home" / "Documents";
    spit(documents / "letter.txt", "keep");
    // The name and the place under the root are both right. What is missing is
    // studio/session.json, without which a folder is not taken for a song.
    std::string req = R"({"family":"song","op":"delete","name":"Documents","index":)" + jstr(registry().string()) +
                      R"(,"root":)" + jstr((root_ / "home").string()) + "}";
    EXPECT_EQ(answer(documents / "studio", req),
              refused("session", "session.delete_outside_root", R"({"song":"Documents"})"));
    EXPECT_EQ(slurp(documents / "letter.txt"), "keep");

    // ".." never reaches the folder above the root.
    spit(root_ / "x" / "studio" / "session.json", "{}");
    spit(root_ / "studio" / "session.json", "{}");  // so that only the folder itself is wrong
    // Taken literally, x/.. is a sub-folder of x with the name asked for, but it leads back to
    // root_. Deleting it would remove the studio above the root.
    req = R"({"family":"song","op":"delete","name":"..","index":)" + jstr(registry().string()) + R"(,"root":)" +
          jstr((root_ / "x").string()) + "}";
    EXPECT_EQ(answer(root_ / "x" / ".." / "studio", req),
              refused("session", "session.delete_outside_root", R"({"song":".."})"));
    EXPECT_TRUE(fs::exists(root_ / "x" / "studio" / "session.json"));

    // A registry path that is not projects.json: an error before anything is touched.
    spit(root_ / "Demo" / "studio" / "session.json", "{}");
    EXPECT_EQ(error(root_ / "Demo" / "studio", remove("Demo", root_ / "list.json", root_)),
              (root_ / "list.json").string() + ": a project registry must be named projects.json");
    EXPECT_TRUE(fs::exists(root_ / "Demo" / "studio" / "session.json"));
}

TEST_F(Songs, DeleteNeverFollowsALinkOutOfTheFolder) {
    const fs::path treasure = root_ / "treasure";
    spit(treasure / "gold.txt", "gold");
    const fs::path studio = root_ / "Demo" / "studio";
    // No registry file exists in this test, and both deletes still get a proper answer.
    ASSERT_EQ(answer(studio, create("Demo")), kChanged);
    // One link lies inside the studio and one beside it. Deleting the studio must remove the first
    // link itself without entering the folder it points to.
    fs::create_directory_symlink(treasure, studio / "takes");
    fs::create_symlink(treasure / "gold.txt", root_ / "Demo" / "link.txt");
    EXPECT_EQ(answer(studio, remove("Demo", registry(), root_)), kChanged);
    EXPECT_FALSE(fs::exists(studio));
    EXPECT_TRUE(fs::is_symlink(root_ / "Demo" / "link.txt"));  // not the song's: left as it is
    EXPECT_EQ(slurp(treasure / "gold.txt"), "gold");

    // A song folder that is itself a link is not removed through it.
    fs::create_directory_symlink(treasure, root_ / "Linked");
    // Seen through the link, the folder now looks like a complete song under the root with the
    // right name, so only the link can be the reason for the refusal.
    spit(treasure / "studio" / "session.json", "{}");
    EXPECT_EQ(answer(root_ / "Linked" / "studio", remove("Linked", registry(), root_)),
              refused("session", "session.delete_outside_root", R"({"song":"Linked"})"));
    EXPECT_EQ(slurp(treasure / "gold.txt"), "gold");
    EXPECT_TRUE(fs::exists(treasure / "studio" / "session.json"));
}

TEST_F(Songs, SongEditsInsideABatchAreRefused) {
    const fs::path studio = root_ / "Demo" / "studio";
    spit(studio / "session.json", R"({"name":"Demo"})");
    // The batch is sent to a studio that already holds a song, and it contains nothing but the
    // create. The refusal covers the batch as a whole and uses the general key session.broken,
    // with the reason in its detail.
    EXPECT_EQ(answer(studio, R"({"family":"batch","edits":[)" + create("Other") + "]}"),
              refused("session", "session.broken",
                      R"({"detail":"undo, redo and a new song cannot be part of a batch"})"));
    EXPECT_FALSE(fs::exists(root_ / "Other"));
}

}  // namespace
