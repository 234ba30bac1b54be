// The menus' operations: drum parts, MIDI files, audio to MIDI through the
// engine's pitch curve, and the diagnostic report, its archive and sending.

#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "adapters/wav.hpp"
#include "bin/backend/routes/menu_routes.hpp"
#include "bin/backend/tests/standin_support.hpp"
#include "json/write.hpp"

namespace {

using namespace standin_test;
using backend_standin::BeatNote;

// A format-0 file at 96 pulses a beat holding the given (pitch, start, length) notes in pulses.
std::string midi_bytes(const std::vector<std::tuple<int, int, int>>& notes) {
    // Times are absolute pulses from the start; they become distances between events only when
    // written out.
    struct Event {
        int at, status, pitch, velocity;
    };
    std::vector<Event> events;
    for (auto [pitch, start, length] : notes) {
        // A note becomes two events on the first channel, on at its start and off at start plus
        // length.
        events.push_back({start, 0x90, pitch, 100});
        events.push_back({start + length, 0x80, pitch, 0});
    }
    // The order must be stable. With one note ending at pulse 96 and the next starting there, the
    // off was pushed first and stays first, so a repeated pitch is not cut by the end of the note
    // before it.
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });
    std::string track;
    int now = 0;
    // Writes a number in groups of 7 bits, built from the last byte backwards, with the high bit
    // set on all but the last. 192 gives 0x40, then 0x81 in front of it. The number must not be
    // negative, as the shift would then never reach zero; the sorting above sees to that.
    auto vlq = [&](int v) {
        std::string out(1, static_cast<char>(v & 0x7F));
        while (v >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (v & 0x7F)));
        track += out;
    };
    for (const auto& e : events) {
        vlq(e.at - now);
        now = e.at;
        track += static_cast<char>(e.status);
        track += static_cast<char>(e.pitch);
        track += static_cast<char>(e.velocity);
    }
    // The end-of-track event, with its own distance of 0. The length is given because the text
    // starts with a zero byte, where a plain literal would stop.
    track += std::string("\x00\xFF\x2F\x00", 4);
    auto be32 = [](std::size_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
    };
    // The header states format 0, one track and 0x60 = 96 pulses a beat. The track's length goes
    // in front of its bytes, so it can be written only once they are complete.
    return std::string("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60", 14) + "MTrk" + be32(track.size()) + track;
}

TEST(DrumPattern, TheSameRequestGivesTheSameNotes) {
    backend_standin::DrumRequest r{"rock", 8, 0.5, 4, 7, true, 4};
    const auto a = backend_standin::drum_pattern(r);
    const auto b = backend_standin::drum_pattern(r);
    ASSERT_FALSE(a.empty());
    // Checked fatally because the loop indexes b by the size of a.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].start_beat, b[i].start_beat);
        EXPECT_EQ(a[i].pitch, b[i].pitch);
        EXPECT_EQ(a[i].velocity, b[i].velocity);
    }
    r.seed = 8;
    const auto c = backend_standin::drum_pattern(r);
    // A different count already proves the point. Otherwise the sizes are equal, which keeps c[i]
    // within range.
    bool differs = c.size() != a.size();
    for (std::size_t i = 0; !differs && i < a.size(); ++i) differs = a[i].velocity != c[i].velocity;
    EXPECT_TRUE(differs);
}

TEST(DrumPattern, EveryStyleKeepsToItsBarsOnTheDrumChannel) {
    for (auto style : backend_standin::drum_styles()) {
        backend_standin::DrumRequest r{std::string(style), 4, 1, 2, 0, false, 3};
        const auto notes = backend_standin::drum_pattern(r);
        ASSERT_FALSE(notes.empty()) << style;
        for (const auto& n : notes) {
            EXPECT_GE(n.start_beat, 0) << style;
            // Four bars of three beats end at beat 12, so a note may start before it but not on
            // it.
            EXPECT_LT(n.start_beat, 12) << style;
            // Channels count from 0, so 9 is the tenth, the percussion channel of General MIDI.
            EXPECT_EQ(n.channel, 9) << style;
            // A note-on of velocity 0 means note-off in MIDI, so 1 is the lowest that sounds.
            EXPECT_GE(n.velocity, 1);
            EXPECT_LE(n.velocity, 127);
        }
    }
    // A density of 0 keeps the 'o' steps out: fewer notes than at 1.
    backend_standin::DrumRequest full{"rock", 2, 1, 0, 0, false, 4}, sparse = full;
    sparse.density = 0;
    EXPECT_GT(backend_standin::drum_pattern(full).size(), backend_standin::drum_pattern(sparse).size());
}

TEST(MidiFileNotes, ReadsNotesInBeatsAndRefusesWhatIsNoMidi) {
    // At 96 pulses a beat, 96 is one beat, 48 a half and 192 two, which gives the starts and
    // lengths in the table below.
    auto notes = backend_standin::midi_file_notes(midi_bytes({{60, 0, 96}, {64, 96, 48}, {67, 192, 192}}));
    ASSERT_TRUE(notes) << notes.error();
    ASSERT_EQ(notes->size(), 3u);
    const double want[][3] = {{60, 0, 1}, {64, 1, 0.5}, {67, 2, 2}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ((*notes)[i].pitch, want[i][0]);
        EXPECT_DOUBLE_EQ((*notes)[i].start_beat, want[i][1]);
        EXPECT_DOUBLE_EQ((*notes)[i].duration_beats, want[i][2]);
    }
    for (const std::string& bad : {std::string("not a midi file at all"), std::string("MThd\x00\x00\x00\x06garbage", 17),
                                  midi_bytes({})}) {
        // The empty list makes a well-formed file, which is refused too because it holds no note.
        EXPECT_FALSE(backend_standin::midi_file_notes(bad)) << bad;
    }
}

TEST(MaskText, PathsAndNamesBecomeMarks) {
    // Linux, Windows and home-relative paths become one mark, while the quotes and brackets around
    // them stay. Fractions with a slash must not be taken for paths, and a name of two words
    // becomes a single mark.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"open /home/ana/Songs/Demo/session.json failed", "open <path> failed"},
        {"file=\"/tmp/x.wav\" (C:\\Users\\ana\\a.wav)", "file=\"<path>\" (<path>)"},
        {"track Lead Vocal of Demo armed", "track <name> of <name> armed"},
        {"ratio 1/2 and 3 / 4 stay", "ratio 1/2 and 3 / 4 stay"},
        {"~/music/a.wav", "<path>"},
    };
    for (const auto& c : cases) EXPECT_EQ(backend_standin::mask_text(c.in, {"Demo", "Lead Vocal"}), c.out) << c.in;
}

// Fixture with a running engine and an empty-handed song; the tests add the tracks they need.
// Those on refusals compare the session file's text before and after.
class MenuRoutes : public WithEngine {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(create_song());
        studio = home.root / "Demo" / "studio";
    }
    // The result points into the info value passed in, so the caller must keep that value alive as
    // long as it uses the track. A name that is not there gives nullptr.
    const json::Value* track(const json::Value& i, std::string_view name) {
        for (const auto& t : i.get("tracks")->as_array())
            if (t.get("name")->as_string() == name) return &t;
        return nullptr;
    }
    std::string session_text() { return testing_support::read_all(studio / "session.json"); }

    fs::path studio;
};

TEST_F(MenuRoutes, DrumsComeOnNewInstrumentTracksTheSameForTheSameSeed) {
    // The complexity is sent as null and must be accepted like a field left out.
    const std::string body = R"({"style":"house","bars":4,"density":0.5,"fill_period":2,"seed":11,"complexity":null,"humanize":true})";
    auto first = ask("POST", "/api/session/Demo/drums/generate", body);
    ASSERT_EQ(first.status, 200) << first.body;
    auto second = ask("POST", "/api/session/Demo/drums/generate", body);
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_NE(first.body.find(R"("track":"Drums")"), std::string::npos) << first.body;
    EXPECT_NE(second.body.find(R"("track":"Drums 2")"), std::string::npos) << second.body;
    auto i = info();
    const json::Value* a = track(i, "Drums");
    const json::Value* b = track(i, "Drums 2");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->get("kind")->as_string(), "instrument");
    ASSERT_EQ(a->get("midi_clips")->as_array().size(), 1u);
    const auto& clip = a->get("midi_clips")->as_array()[0];
    EXPECT_DOUBLE_EQ(clip.get("from_bar")->number().as_double(), 1);
    // Bars count from 1 and the end is exclusive, so four bars run from 1 to 5.
    EXPECT_DOUBLE_EQ(clip.get("to_bar")->number().as_double(), 5);
    EXPECT_FALSE(clip.get("notes")->as_array().empty());
    // Compared as compact JSON text, so a difference in any field of any note fails.
    EXPECT_EQ(json::to_compact(*clip.get("notes")), json::to_compact(*b->get("midi_clips")->as_array()[0].get("notes")));
    // One step of the history per generation.
    auto undo = ask("POST", "/api/session/edit", R"({"song":"Demo","edit":{"family":"history","direction":"undo"}})");
    ASSERT_EQ(undo.status, 200) << undo.body;
    auto after = info();
    // One undo must take away the second generation whole and leave the first alone.
    EXPECT_TRUE(track(after, "Drums"));
    EXPECT_FALSE(track(after, "Drums 2"));
}

TEST_F(MenuRoutes, OutOfRangeNumbersAreRefusedAndWriteNothing) {
    const std::string before = session_text();
    struct Case {
        // The numbers lie just past a limit or, like 7.6 bars, between two valid values, where
        // they must be refused and not rounded. A bottom frequency above the top is refused as a
        // range. The method "basic_pitch" is told apart from the unknown "guess" by its own code.
        std::string target, body, code;
    } cases[] = {
        {"/api/session/Demo/drums/generate", R"({"bars":0})", "menu.value_range"},
        {"/api/session/Demo/drums/generate", R"({"bars":257})", "menu.value_range"},
        {"/api/session/Demo/drums/generate", R"({"bars":7.6})", "menu.value_range"},
        {"/api/session/Demo/drums/generate", R"({"density":1.5})", "menu.value_range"},
        {"/api/session/Demo/drums/generate", R"({"fill_period":65})", "menu.value_range"},
        {"/api/session/Demo/drums/generate", R"({"seed":-1})", "menu.value_range"},
        {"/api/session/Demo/drums/generate", R"({"style":"polka"})", "menu.value_invalid"},
        {"/api/session/Demo/track/Voice/to-midi", R"({"transpose":49})", "menu.value_range"},
        {"/api/session/Demo/track/Voice/to-midi", R"({"strength_pct":101})", "menu.value_range"},
        {"/api/session/Demo/track/Voice/to-midi", R"({"subdivision":3})", "menu.value_invalid"},
        {"/api/session/Demo/track/Voice/to-midi", R"({"fmin_hz":900,"fmax_hz":800})", "menu.value_range"},
        {"/api/session/Demo/track/Voice/to-midi", R"({"method":"guess"})", "menu.value_invalid"},
        {"/api/session/Demo/track/Voice/to-midi", R"({"method":"basic_pitch"})", "session.broken"},
    };
    for (const auto& c : cases) {
        auto r = ask("POST", c.target, c.body);
        EXPECT_EQ(r.status, 400) << c.body << " " << r.body;
        EXPECT_NE(r.body.find(R"("code":")" + c.code + "\""), std::string::npos) << c.body << " " << r.body;
    }
    // Compared as raw text, so even a rewrite with the same content in another layout would show.
    EXPECT_EQ(session_text(), before);
}

TEST_F(MenuRoutes, AMidiFileImportedTwiceGivesTwoClipsAndOneFileUnderTheSong) {
    add_track("Keys", "instrument");
    // The last note ends at pulse 192 + 480 = 672, which is beat 7 and so falls inside the second
    // bar.
    const std::string bytes = midi_bytes({{60, 0, 96}, {62, 96, 96}, {64, 192, 480}});
    for (int round = 0; round < 2; ++round) {
        // The position counts from 0 while the clips' from_bar counts from 1: the rounds send 0
        // and 2 and the clips must begin at bars 1 and 3. The file name decodes to a path climbing
        // two folders up, of which only tune.mid may remain.
        auto r = ask("POST", "/api/session/Demo/track/Keys/midi/import?file=..%2F..%2Fevil%2Ftune.mid&position_bar=" +
                                 std::to_string(round * 2),
                     bytes);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.body.find(R"("name":"tune.mid")"), std::string::npos) << r.body;
    }
    auto i = info();
    const auto& clips = track(i, "Keys")->get("midi_clips")->as_array();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_DOUBLE_EQ(clips[0].get("from_bar")->number().as_double(), 1);
    EXPECT_DOUBLE_EQ(clips[1].get("from_bar")->number().as_double(), 3);
    EXPECT_DOUBLE_EQ(clips[0].get("to_bar")->number().as_double(), 3);  // 7 beats: two bars
    EXPECT_EQ(clips[0].get("notes")->as_array().size(), 3u);
    EXPECT_EQ(clips[1].get("notes")->as_array()[2].get("pitch")->number().as_double(), 64);
    const fs::path folder = fs::path(i.get("folder")->as_string());
    EXPECT_EQ(testing_support::read_all(folder / "midi" / "tune.mid"), bytes);
    // The second import brought the same bytes, so the file already kept serves both clips and no
    // numbered copy appears.
    EXPECT_FALSE(fs::exists(folder / "midi" / "tune-2.mid"));
    EXPECT_FALSE(fs::exists(home.root / "evil"));
    // Two steps up from the midi folder is the parent of the song's folder, where the climbing
    // name would have landed.
    EXPECT_FALSE(fs::exists(folder.parent_path() / "evil"));

    // A different file under the same name keeps the first.
    auto other = ask("POST", "/api/session/Demo/track/Keys/midi/import?file=tune.mid", midi_bytes({{70, 0, 96}}));
    ASSERT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(testing_support::read_all(folder / "midi" / "tune.mid"), bytes);
    EXPECT_TRUE(fs::exists(folder / "midi" / "tune-2.mid"));
}

TEST_F(MenuRoutes, UnreadableMidiAndWrongTracksWriteNothing) {
    add_track("Keys", "instrument");
    add_track("Voice", "audio");
    // Read after the tracks are added, so the comparison at the end covers the refused imports
    // alone.
    const std::string before = session_text();
    struct Case {
        // Two bodies hold no notes to read, one being the start of a WAV file. The others are good
        // MIDI, so what is refused there is the audio track, a file name of dots alone, a negative
        // position or an unknown track.
        std::string target, body;
        int status;
        std::string code;
    } cases[] = {
        {"/api/session/Demo/track/Keys/midi/import?file=song.mid", "RIFF....WAVEfmt ", 400, "midi.unreadable"},
        {"/api/session/Demo/track/Keys/midi/import?file=song.mid", midi_bytes({}), 400, "midi.unreadable"},
        {"/api/session/Demo/track/Voice/midi/import?file=song.mid", midi_bytes({{60, 0, 96}}), 400, "midi.not_instrument"},
        {"/api/session/Demo/track/Keys/midi/import?file=..", midi_bytes({{60, 0, 96}}), 400, "menu.value_invalid"},
        {"/api/session/Demo/track/Keys/midi/import?file=a.mid&position_bar=-2", midi_bytes({{60, 0, 96}}), 400, "menu.value_range"},
        {"/api/session/Demo/track/Nobody/midi/import?file=a.mid", midi_bytes({{60, 0, 96}}), 404, "not_found"},
    };
    for (const auto& c : cases) {
        auto r = ask("POST", c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
        EXPECT_NE(r.body.find(R"("code":")" + c.code + "\""), std::string::npos) << c.target << " " << r.body;
    }
    EXPECT_EQ(session_text(), before);
    // Good bytes must not be kept either when the import is refused for another reason.
    EXPECT_FALSE(fs::exists(fs::path(info().get("folder")->as_string()) / "midi"));
}

TEST_F(MenuRoutes, AudioBecomesMidiThroughThePitchCurve) {
    // A3, C4, E4, A4: half a second each, a second of silence, then A3 again.
    const double freqs[] = {220.0, 261.63, 329.63, 440.0, 0.0, 0.0, 220.0};
    std::vector<float> samples;
    for (double f : freqs)
        for (int i = 0; i < 24000; ++i) {
            // Each entry of freqs lasts 24000 samples, half a second at 48000 Hz; the two zeros
            // make the second of silence from 2 s to 3 s.
            const double t = i / 48000.0;
            // Fades in and out over 480 samples, or 10 ms, so neighbouring notes meet at zero
            // without a click. Sample 240 gets 0.5, and the middle of the note stays at 1.
            const double env = std::min({1.0, i / 480.0, (24000 - i) / 480.0});
            // The tone carries its octave at 0.3 of its strength, and the detector must still find
            // the lower pitch. The sum stays within 0.5 * 1.3 = 0.65, clear of clipping.
            samples.push_back(f == 0 ? 0.0f
                                     : static_cast<float>(0.5 * env * (std::sin(2 * std::numbers::pi * f * t) +
                                                                       0.3 * std::sin(4 * std::numbers::pi * f * t))));
        }
    fs::create_directories(studio / "takes");
    ASSERT_TRUE(wav::write_wav_24bit(studio / "takes" / "line.wav", samples, 1, 48000));
    add_track("Keys", "instrument");
    // Read after Keys was added, so that track stays in the list when the file is written back.
    auto doc = json::parse(session_text());
    ASSERT_TRUE(doc);
    // The first clip covers the four notes of the take's first 2 s. The second plays from 3 s, the
    // lone A3 after the silence, and sits at 4 s in the song.
    auto voice = json::parse(R"({"name":"Voice","kind":"audio","channels":1,"input":1,"takes":[
        {"file":"takes/line.wav","start_bar":1}],
        "clips":[{"take":0,"position_s":0,"start_s":0,"duration_s":2,"gain_db":0,"name":""},
                 {"take":0,"position_s":4,"start_s":3,"duration_s":0.5,"gain_db":0,"name":""}]})");
    // A copy of the list is extended and then set back into the document.
    auto tracks = doc->get("tracks")->as_array();
    tracks.push_back(std::move(*voice));
    doc->as_object().set("tracks", json::Value(std::move(tracks)));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the engine is asked to read the file.
    std::ofstream(studio / "session.json") << json::to_compact(*doc);

    // With clip null both clips are converted, and with target_track null a new track is made and
    // named after the source.
    auto whole = ask("POST", "/api/session/Demo/track/Voice/to-midi",
                     R"({"clip":null,"target_track":null,"method":"auto","subdivision":4,"strength_pct":100,"mono":true,"fmin_hz":130,"fmax_hz":1500,"transpose":0})");
    ASSERT_EQ(whole.status, 200) << whole.body;
    auto answer = json::parse(whole.body);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->get("track")->as_string(), "Voice MIDI");
    EXPECT_EQ(answer->get("clips")->number().as_double(), 2);
    auto i = info();
    const auto& made = track(i, "Voice MIDI")->get("midi_clips")->as_array();
    ASSERT_EQ(made.size(), 2u);
    std::vector<int> pitches;
    for (const auto& n : made[0].get("notes")->as_array()) pitches.push_back(static_cast<int>(n.get("pitch")->number().as_double()));
    // A3 lies an octave under the 440 Hz of pitch 69, so 69 - 12 = 57; C4, E4 and A4 are 60, 64
    // and 69.
    EXPECT_EQ(pitches, (std::vector<int>{57, 60, 64, 69}));
    EXPECT_DOUBLE_EQ(made[1].get("from_bar")->number().as_double(), 3);  // 4 s at 120 bpm
    EXPECT_EQ(made[1].get("notes")->as_array()[0].get("pitch")->number().as_double(), 57);

    // One clip onto an existing instrument track, an octave up.
    auto one = ask("POST", "/api/session/Demo/track/Voice/to-midi",
                   R"({"clip":1,"target_track":"Keys","method":"pyin","subdivision":8,"strength_pct":50,"mono":true,"fmin_hz":130,"fmax_hz":1500,"transpose":12})");
    ASSERT_EQ(one.status, 200) << one.body;
    // The info value is a temporary that ends with this statement, so the list is copied with auto
    // and not bound by reference.
    auto keys = track(info(), "Keys")->get("midi_clips")->as_array();
    ASSERT_EQ(keys.size(), 1u);
    // The A3 found as 57, raised by the 12 semitones of transpose.
    EXPECT_EQ(keys[0].get("notes")->as_array()[0].get("pitch")->number().as_double(), 69);
    // Voice is an audio track and cannot take notes, so it is refused as a target.
    EXPECT_EQ(ask("POST", "/api/session/Demo/track/Voice/to-midi", R"({"target_track":"Voice"})").status, 400);
}

TEST_F(MenuRoutes, TheReportMasksNamesAndTheArchiveHoldsIt) {
    add_track("Lead Vocal", "audio");
    // The report request names no song, so the one in use is told beforehand.
    ASSERT_EQ(ask("POST", "/api/ui/state", R"({"song":"Demo"})").status, 200);
    auto report = ask("POST", "/api/diagnostics/report",
                      R"({"include_logs":true,"include_trace":true,"include_session":true,"include_performance":false,"include_mcp":true})");
    ASSERT_EQ(report.status, 200) << report.body;
    auto v = json::parse(report.body);
    ASSERT_TRUE(v);
    const std::string text = v->get("text")->as_string();
    EXPECT_NE(text.find("## Session"), std::string::npos) << text;
    // A track appears by number and kind, which keeps the report useful without its name.
    EXPECT_NE(text.find("track 1: audio, 0 clips"), std::string::npos) << text;
    EXPECT_NE(text.find("## Trace"), std::string::npos);
    EXPECT_NE(text.find("## MCP"), std::string::npos);
    // The one section switched off in the request must be missing, heading included.
    EXPECT_EQ(text.find("## Performance"), std::string::npos);
    EXPECT_EQ(text.find("Lead Vocal"), std::string::npos) << text;
    EXPECT_EQ(text.find("Demo"), std::string::npos) << text;
    EXPECT_EQ(text.find(home.root.string()), std::string::npos) << text;

    auto zipped = ask("POST", "/api/diagnostics/archive", R"({"include_session":true})");
    ASSERT_EQ(zipped.status, 200);
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer. It still belongs to zipped.body, which therefore
    // has to outlive the archive.
    zip_source_t* src = zip_source_buffer_create(zipped.body.data(), zipped.body.size(), 0, &error);
    ASSERT_NE(src, nullptr);
    // Once opened, the archive owns the source, so closing the archive is enough.
    zip_t* archive = zip_open_from_source(src, ZIP_RDONLY, &error);
    ASSERT_NE(archive, nullptr);
    zip_stat_t st;
    ASSERT_EQ(zip_stat(archive, "report.txt", 0, &st), 0);
    // Sized by the entry's uncompressed length, so one read fills it. zip_fread returns -1 on
    // failure, hence the comparison in a signed type.
    std::string inside(st.size, '\0');
    zip_file_t* f = zip_fopen(archive, "report.txt", 0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(zip_fread(f, inside.data(), st.size), static_cast<zip_int64_t>(st.size));
    zip_fclose(f);
    EXPECT_EQ(zip_name_locate(archive, "report.json", 0) >= 0, true);
    zip_close(archive);
    EXPECT_NE(inside.find("corvane diagnostic report"), std::string::npos);
    EXPECT_NE(inside.find("track 1: audio"), std::string::npos);
    // The masking must hold in the archive as well as in the report answered directly.
    EXPECT_EQ(inside.find("Lead Vocal"), std::string::npos);
}

TEST_F(MenuRoutes, SendingWithoutACredentialSaysSoInPlainText) {
    auto r = ask("POST", "/api/diagnostics/send", "{}");
    EXPECT_EQ(r.status, 503);
    EXPECT_NE(r.body.find("No issue tracker credential"), std::string::npos) << r.body;
    // Without a brace the body cannot be a JSON object, so the message can be shown as it comes.
    EXPECT_EQ(r.body.find('{'), std::string::npos);
}

}  // namespace

