// Audio files uploaded into a song: kept under its studio folder and laid on
// a new track through the engine's session edit; bad names, links and bodies
// that are not audio write nothing.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>

#include "adapters/wav.hpp"
#include "bin/backend/routes/import_routes.hpp"
#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;

// Each test runs a fresh engine with an empty song named Demo and posts file bytes through upload.
// The outcome is then read from up to three places: the reply, the session.json on disk and the
// imports folder. Looking at the disk as well as the reply shows that a refused upload left
// neither a file nor a track behind. The helpers reread the disk on every call, so a result taken
// before an upload does not show what that upload changed.
class ImportRoutes : public WithEngine {
protected:
    // A fatal failure inside a called helper returns only from that helper, so each call is
    // wrapped to stop the set-up here too.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(create_song());
        studio = home.root / "Demo" / "studio";
    }
    // A sine of the given length as a 24-bit WAV file's bytes.
    std::string wav_bytes(double seconds, std::uint16_t channels, std::uint32_t rate) {
        // Samples are interleaved, so the count is frames times channels: 1.5 s of stereo at 44100
        // Hz is 66150 frames and 132300 floats.
        std::vector<float> samples(static_cast<std::size_t>(seconds * rate) * channels);
        // The integer division i / channels gives every channel of a frame the same point of the
        // sine.
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i / channels) / rate));
        const fs::path file = home.tmp.path() / "made.wav";
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // so need a void function.
        EXPECT_TRUE(wav::write_wav_24bit(file, samples, channels, rate));
        return testing_support::read_all(file);
    }
    // The query is sent as given, so callers must percent-encode names themselves; the bad-name
    // cases depend on this.
    net_testing::Reply upload(std::string_view query, std::string_view bytes) {
        return ask("POST", "/api/session/Demo/import?" + std::string(query), bytes);
    }
    json::Value stored() { return json::parse(testing_support::read_all(studio / "session.json")).value_or(json::Value()); }
    // The pointer leads into the session passed in. Keep that session in a variable if the pointer
    // is used later; a temporary such as track(stored(), "Lead") lasts only to the end of its full
    // expression.
    const json::Value* track(const json::Value& session, std::string_view name) {
        for (const auto& t : session.get("tracks")->as_array())
            if (t.get("name")->as_string() == name) return &t;
        return nullptr;
    }
    std::size_t track_count() { return stored().get("tracks")->as_array().size(); }
    // The names under the imports folder (none when it does not exist).
    std::vector<std::string> imported() {
        std::vector<std::string> out;
        // With the error code, a missing folder yields an empty range instead of an exception.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(studio / "imports", ec)) out.push_back(e.path().filename().string());
        // Directory order is unspecified, so names are sorted before they are compared.
        std::sort(out.begin(), out.end());
        return out;
    }
    // A body that is not JSON or has no code gives an empty string, so the comparison fails with a
    // message instead of dereferencing null.
    std::string code_of(const net_testing::Reply& r) {
        auto v = json::parse(r.body);
        return v && v->get("code") ? v->get("code")->as_string() : std::string();
    }

    fs::path studio;
};

TEST_F(ImportRoutes, AWavLandsUnderTheSongOnANewTrackAndUndoTakesTheTrackBack) {
    const std::string bytes = wav_bytes(1.5, 2, 44100);
    auto r = upload("file=take.wav", bytes);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(testing_support::read_all(studio / "imports" / "take.wav"), bytes);  // kept as it came

    // The answer is the session the page shows, and the engine wrote the same.
    auto answer = json::parse(r.body).value_or(json::Value());
    ASSERT_TRUE(answer.get("tracks")) << r.body;
    ASSERT_NE(track(answer, "take"), nullptr) << r.body;
    const json::Value doc = stored();
    const json::Value* t = track(doc, "take");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->get("kind")->as_string(), "audio");
    EXPECT_EQ(t->get("channels")->number().as_double(), 2);
    EXPECT_EQ(t->get("takes")->as_array().at(0).get("file")->as_string(), "imports/take.wav");
    const auto& clips = t->get("clips")->as_array();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_NEAR(clips[0].get("duration_s")->number().as_double(), 1.5, 1e-6);
    EXPECT_NEAR(clips[0].get("position_s")->number().as_double(), 0, 1e-9);

    // The same name again: a free file name and a free track name; `name` names the track.
    r = upload("file=take.wav", wav_bytes(0.5, 1, 48000));
    ASSERT_EQ(r.status, 200) << r.body;
    // The name parameter is decoded and trimmed to "Lead" and affects the track alone; the file
    // still takes the next free name, take-3.wav.
    r = upload("file=take.wav&name=%20Lead%20", wav_bytes(0.5, 1, 48000));
    ASSERT_EQ(r.status, 200) << r.body;
    // "take-2.wav" sorts before "take.wav" because '-' comes before '.' in ASCII.
    EXPECT_EQ(imported(), (std::vector<std::string>{"take-2.wav", "take-3.wav", "take.wav"}));
    const json::Value later = stored();
    ASSERT_NE(track(later, "take 2"), nullptr);
    ASSERT_NE(track(later, "Lead"), nullptr);
    EXPECT_EQ(track(later, "take 2")->get("channels")->number().as_double(), 1);
    EXPECT_EQ(track(later, "Lead")->get("takes")->as_array().at(0).get("file")->as_string(), "imports/take-3.wav");

    // One edit per import: one undo takes the last track back.
    ASSERT_EQ(edit(R"({"family":"history","direction":"undo"})").status, 200);
    EXPECT_EQ(track(stored(), "Lead"), nullptr);
    EXPECT_NE(track(stored(), "take 2"), nullptr);
}

TEST_F(ImportRoutes, AFlacIsConvertedToAWavTheEngineReads) {
    const fs::path flac = home.tmp.path() / "tone.flac";
    run("sox -n -r 44100 -c 2 -b 16 " + flac.string() + " synth 0.75 sine 330 gain -6 2>&1");
    const std::string bytes = testing_support::read_all(flac);
    // Stops here if sox produced no usable file, so a missing tool is not mistaken for a failed
    // import.
    ASSERT_GT(bytes.size(), 100u);
    auto r = upload("file=tone.flac", bytes);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(imported(), std::vector<std::string>{"tone.wav"});
    auto audio = wav::read_wav_f32(studio / "imports" / "tone.wav");
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->channels, 2);
    EXPECT_EQ(audio->sample_rate, 44100u);
    // 0.75 s at 44100 Hz is 33075 frames, times two channels; the conversion neither resamples nor
    // mixes down.
    EXPECT_EQ(audio->samples->size(), 2u * 33075u);
    float peak = 0;
    for (float s : *audio->samples) peak = std::max(peak, std::abs(s));
    // A full-scale sine lowered by 6 dB peaks at 10^(-6/20), about 0.501.
    EXPECT_NEAR(peak, 0.5f, 0.02f);
    const json::Value doc = stored();
    const json::Value* t = track(doc, "tone");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->get("takes")->as_array().at(0).get("file")->as_string(), "imports/tone.wav");
    EXPECT_NEAR(t->get("clips")->as_array().at(0).get("duration_s")->number().as_double(), 0.75, 1e-6);
}

TEST_F(ImportRoutes, BadNamesAreRefusedAndWriteNothing) {
    const std::string bytes = wav_bytes(0.2, 1, 48000);
    const std::string long_name(201, 'a');
    // The audio is valid, so only the name can cause the refusal. The first and last queries carry
    // no file parameter at all: a track name does not stand in for it.
    for (const std::string& query : std::vector<std::string>{"", "file=", "file=.", "file=..", "file=a%2Fb.wav", "file=..%2F..%2Fescape.wav", "file=a%5Cb.wav",
          "file=a%00b.wav", "file=a%0Ab.wav", "file=a%7Fb.wav", "file=a%1Fb.wav", "file=" + long_name, "name=x.wav"}) {
        auto r = upload(query, bytes);
        EXPECT_EQ(r.status, 400) << query << " " << r.body;
        EXPECT_EQ(code_of(r), "menu.value_invalid") << query;
    }
    // The name is refused before the imports folder is even created.
    EXPECT_FALSE(fs::exists(studio / "imports"));
    // "../../escape.wav" would land in Demo if resolved from imports, and in the root if resolved
    // from studio, so both places are checked.
    EXPECT_FALSE(fs::exists(home.root / "Demo" / "escape.wav"));
    EXPECT_FALSE(fs::exists(home.root / "escape.wav"));
    EXPECT_EQ(track_count(), 0u);
}

TEST(UploadNames, KeepPlainNamesOnly) {
    struct Case {
        std::string_view name;
        bool kept;
    };
    // The NUL case passes its length, since a plain literal would end at "a" and be a good name.
    // The bytes of "é" lie above 0x7f and must not count as control characters, which a signed
    // char comparison could get wrong. A leading dot is fine; only "." and ".." themselves are
    // refused.
    for (const Case c : std::initializer_list<Case>{{"take.wav", true}, {"Prise 1 (é).wav", true}, {".hidden.wav", true},
                                                    {"", false}, {".", false}, {"..", false}, {"a/b", false},
                                                    {"a\\b", false}, {std::string_view("a\0b", 3), false},
                                                    {"tab\there", false}, {"del\x7f", false}})
        EXPECT_EQ(backend_standin::is_upload_name(c.name), c.kept) << c.name;
}

TEST_F(ImportRoutes, ALinkInPlaceIsNotFollowed) {
    const fs::path outside = home.tmp.path() / "outside";
    fs::create_directories(outside);
    testing_support::write_text(outside / "victim.wav", "keep me");
    fs::create_directories(studio / "imports");
    fs::create_symlink(outside / "victim.wav", studio / "imports" / "take.wav");
    // An existence check that follows links reports a dangling one as absent, so the name would
    // look free and the write would create the file outside the song.
    fs::create_symlink(outside / "missing.wav", studio / "imports" / "take-2.wav");  // a dangling one too

    auto r = upload("file=take.wav", wav_bytes(0.3, 1, 48000));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(testing_support::read_all(outside / "victim.wav"), "keep me");
    EXPECT_FALSE(fs::exists(outside / "missing.wav"));
    // symlink_status does not follow links, so this proves take-3.wav is a real file and not
    // another link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(studio / "imports" / "take-3.wav")));
    // File and track names are numbered separately: the file is take-3 while the track is still
    // plain "take".
    EXPECT_EQ(track(stored(), "take")->get("takes")->as_array().at(0).get("file")->as_string(), "imports/take-3.wav");

    // The imports folder itself a link: refused, nothing written through it.
    fs::remove_all(studio / "imports");
    fs::create_directory_symlink(outside, studio / "imports");
    r = upload("file=other.wav", wav_bytes(0.3, 1, 48000));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(code_of(r), "session.broken");
    EXPECT_FALSE(fs::exists(outside / "other.wav"));
    // The one track comes from the first upload; the refused one added none.
    EXPECT_EQ(track_count(), 1u);
}

TEST_F(ImportRoutes, BodiesThatAreNotAudioAreRefusedAndLeaveNothing) {
    std::string broken_riff = wav_bytes(0.3, 1, 48000).substr(0, 40);  // the header cut short
    // The length is explicit because the bytes contain NULs, at the first of which a plain literal
    // would end.
    const std::string midi("MThd\0\0\0\x06\0\0\0\x01\0\x60", 14);
    // The RIFF case names itself WAVE but has no format or data chunk, so checking the leading
    // magic alone would let it through.
    for (const std::string& body : {std::string(), std::string("hello, not audio"), std::string(4096, '\0'), midi,
                                    std::string("RIFF\x10\0\0\0WAVEjunkjunk", 20), broken_riff}) {
        auto r = upload("file=take.wav", body);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(code_of(r), "import.audio_unreadable") << r.body;
    }
    // This also holds when the imports folder does not exist, so it says nothing about the folder
    // itself.
    EXPECT_TRUE(imported().empty());
    EXPECT_EQ(track_count(), 0u);
    // Three channels: read, but not placed on a track.
    auto r = upload("file=wide.wav", wav_bytes(0.2, 3, 48000));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(code_of(r), "import.audio_unreadable");
    EXPECT_TRUE(imported().empty());
}

TEST_F(ImportRoutes, AnUnknownSongIsRefusedAndRecordingImportsAreUnavailable) {
    auto r = ask("POST", "/api/session/Nowhere/import?file=take.wav", wav_bytes(0.2, 1, 48000));
    EXPECT_NE(r.status, 200) << r.body;
    // A mistyped song name must not create a song folder as a side effect.
    EXPECT_FALSE(fs::exists(home.root / "Nowhere"));
    // The encoded "../session.json" gets the same 501 as an ordinary job name, so the path is not
    // resolved to a file.
    for (const auto& [method, path] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {"POST", "/api/imports"}, {"GET", "/api/imports/job-1"}, {"GET", "/api/imports/..%2Fsession.json"}}) {
        auto u = ask(method, path, method == "POST" ? R"({"song":"S","file":"/tmp/x.wav"})" : "");
        EXPECT_EQ(u.status, 501) << path;
        EXPECT_EQ(code_of(u), "backend.unavailable") << path;
    }
}

}  // namespace
