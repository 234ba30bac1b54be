// Export by song from a song made in a temporary root with takes made by
// sox: the files are read back with libsndfile and the mix's loudness is
// measured with libebur128.

#include <ebur128.h>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "application/service/batches/export_by_song.hpp"
#include "application/service/transport/tests/transport_fixture.hpp"
#include "json/text_reader.hpp"

namespace {

namespace fs = std::filesystem;
using transport_test::Engine;

// The samples are interleaved, so their count is frames times channels. read_sound fills the
// members by position, so the member order must match its initializer.
struct Sound {
    int channels = 0;
    // Holds the sample encoding alone, since read_sound masks off the container bits. That lets a
    // test compare it directly with a value such as SF_FORMAT_FLOAT.
    int format = 0;
    std::vector<float> samples;
    int rate = 0;
};

// A file that can't be opened gives a default Sound with zero channels and no samples, so a
// missing export shows up in the callers' checks on channels or size rather than here.
Sound read_sound(const fs::path& p) {
    // Zeroed because libsndfile expects the format field to be 0 when a file is opened for
    // reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (!f) return {};
    Sound s{info.channels, info.format & SF_FORMAT_SUBMASK, {}, info.samplerate};
    // sf_readf_float writes through a bare pointer and counts frames, not samples, so the vector
    // must already hold frames times channels values.
    s.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, s.samples.data(), info.frames);
    sf_close(f);
    return s;
}

// The largest absolute sample value over all channels, without oversampling between samples. An
// empty Sound gives 0, which passes an upper limit, so the callers check the length too.
double peak(const Sound& s) {
    double p = 0;
    for (float v : s.samples) p = std::max(p, static_cast<double>(std::fabs(v)));
    return p;
}

// Integrated loudness over the whole file, computed by libebur128 independently of the figure the
// export reports. The Sound must have been read from a real file, because its channel count is a
// divisor here. The library wants the length in frames per channel.
double ebur128_lufs(const Sound& s) {
    ebur128_state* st = ebur128_init(static_cast<unsigned>(s.channels), static_cast<unsigned long>(s.rate), EBUR128_MODE_I);
    ebur128_add_frames_float(st, s.samples.data(), s.samples.size() / static_cast<std::size_t>(s.channels));
    double out = 0;
    ebur128_loudness_global(st, &out);
    ebur128_destroy(&st);
    return out;
}

// ASSERT_EQ needs a function that returns void, which is why this is a helper the Song constructor
// can call. A failure marks the test as failed but returns only from this function; the caller
// goes on.
void sox(const std::string& args) {
    const std::string cmd = std::string(CORVANE_SOX) + " " + args;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The parse result is dereferenced unchecked, so the text must be valid JSON. The refusal cases
// carry bad values in well-formed objects.
json::Value body(std::string_view text) { return *json::parse(text); }

// A root with the song Demo: a mono voice, a stereo guitar and a second
// track also named Voix; the takes are four seconds long.
struct Song {
    // Must stay declared before studio, whose initializer uses root: members are initialized in
    // declaration order.
    testing_support::TempDir root;
    fs::path studio = root.path() / "Demo" / "studio";
    // The volume is a linear factor for sox on the first voice alone; the other two takes keep
    // fixed levels.
    Song(double voice_volume = 0.9) {
        // sox does not create folders, so the takes folder must exist before the first take is
        // written.
        fs::create_directories(studio / "takes");
        sox("-n -r 48000 -b 16 -c 1 " + (studio / "takes/voix.wav").string() + " synth 4 sine 440 vol " +
            std::to_string(voice_volume));
        sox("-n -r 48000 -b 16 -c 2 " + (studio / "takes/guitare.wav").string() + " synth 4 sine 220 sine 330 vol 0.5");
        sox("-n -r 48000 -b 16 -c 1 " + (studio / "takes/voix2.wav").string() + " synth 4 sine 660 vol 0.3");
        // The last clip starts at 1 s and lasts 3 s, so it ends at 4 s like the others and the
        // song is four seconds long. The track Vide has no clips.
        testing_support::write_text(studio / "session.json", R"({"sr": 48000, "bpm": 120, "tracks": [
            {"name": "Voix", "kind": "audio", "channels": 1, "takes": [{"file": "takes/voix.wav"}],
             "clips": [{"take": 0, "position_s": 0.0, "start_s": 0.0, "duration_s": 4.0}]},
            {"name": "Vide", "kind": "audio", "channels": 1},
            {"name": "Guitare", "kind": "audio", "channels": 2, "takes": [{"file": "takes/guitare.wav"}],
             "clips": [{"take": 0, "position_s": 0.0, "start_s": 0.0, "duration_s": 4.0}]},
            {"name": "Voix", "kind": "audio", "channels": 1, "takes": [{"file": "takes/voix2.wav"}],
             "clips": [{"take": 0, "position_s": 1.0, "start_s": 0.0, "duration_s": 3.0}]}]})");
    }
};

// One export with stems and a loudness target is checked from both sides: the answer's fields, and
// the files read back from the folder.
TEST(ExportBySong, MixAndStemsArePeakLimitedAndTheMixMeetsItsLoudnessTarget) {
    Engine e;
    Song song;
    const fs::path dest = song.root.path() / "out";
    auto r = by_song_transport::export_by_song(
        e.service(), song.root.path(),
        body(R"({"song": "Demo", "stems": true, "lufs": -16, "destination": ")" + dest.string() + R"("})"));
    ASSERT_TRUE(r) << r.error().to_message();
    const auto& a = *r;
    // Compared as a vector, so the order counts as well: the mix first, then the stems in the
    // session's track order.
    std::vector<std::string> keys;
    for (const auto& [k, v] : a.get("files")->as_object()) keys.push_back(k);
    // A repeated track name gets "_2"; the track without clips has no stem.
    EXPECT_EQ(keys, (std::vector<std::string>{"mix", "Voix", "Guitare", "Voix_2"}));
    // Each stem keeps the channel count of its track, while the mix is stereo.
    struct Want {
        const char* key;
        const char* file;
        int channels;
    };
    // A stem's file name is the mix name, an underscore and its key, so the renamed second voice
    // ends in Voix_2.
    const Want wants[] = {{"mix", "Demo_mix.wav", 2}, {"Voix", "Demo_mix_Voix.wav", 1},
                          {"Guitare", "Demo_mix_Guitare.wav", 2}, {"Voix_2", "Demo_mix_Voix_2.wav", 1}};
    for (const auto& w : wants) {
        SCOPED_TRACE(w.key);
        EXPECT_EQ(a.get("files")->get(w.key)->as_string(), (dest / w.file).string());
        const Sound s = read_sound(dest / w.file);
        EXPECT_EQ(s.channels, w.channels);
        // Four seconds at 48000 Hz are 192000 frames. The stem of the second voice has this length
        // too, although its clip starts at 1 s, so the stems line up with the mix. The max avoids
        // a division by zero when the file could not be read.
        EXPECT_EQ(s.samples.size() / static_cast<std::size_t>(std::max(1, s.channels)), 4u * 48000u);
        // The limit is -1 dBFS, that is 10^(-1/20) or about 0.89125; the 1e-6 allows for float
        // rounding.
        EXPECT_LE(peak(s), 0.8912509381337456 + 1e-6);
    }
    const Sound mix = read_sound(dest / "Demo_mix.wav");
    // Measured from the written file, so it would expose a reported loudness that does not match
    // the audio.
    EXPECT_NEAR(ebur128_lufs(mix), -16.0, 0.5);
    ASSERT_TRUE(a.get("loudness_lufs")->is_number());
    EXPECT_NEAR(a.get("loudness_lufs")->number().as_double(), -16.0, 0.5);
    // The loud mix is limited before its loudness is set.
    ASSERT_FALSE(a.get("notes")->as_array().empty());
    EXPECT_TRUE(a.get("notes")->as_array().front().as_string().starts_with("mix peak limited by "));
    // The loudness note may stand anywhere in the list, unlike the limiter note, which must be
    // first.
    bool loudness_note = false;
    for (const auto& n : a.get("notes")->as_array())
        loudness_note |= n.as_string().starts_with("loudness wav target -16 LUFS, measured ");
    EXPECT_TRUE(loudness_note);
    EXPECT_EQ(a.get("folder")->as_string(), dest.string());
    // The request names no range, so it spans the content. At 120 bpm a bar of four beats lasts 2
    // s, so four seconds fill bars 1 and 2, and to_bar is the exclusive end, 3.
    EXPECT_EQ(a.get("from_bar")->number().as_double(), 1.0);
    EXPECT_EQ(a.get("to_bar")->number().as_double(), 3.0);
    EXPECT_EQ(a.get("duration_s")->number().as_double(), 4.0);
    EXPECT_EQ(a.get("cubase")->as_string(), "tempo 120.0 bpm, 48000 Hz, from bar 1.0");
    EXPECT_TRUE(a.get("warning")->is_null());
    // No temporary sibling is left beside the files.
    std::size_t entries = 0;
    // One mix and three stems make four entries; a leftover temporary would raise the count.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dest)) ++entries;
    EXPECT_EQ(entries, 4u);
}

// The limited files are written through fresh temporaries: links planted at
// the names a writer of this process could guess are never followed.
TEST(ExportBySong, LimitedFilesAreNeverWrittenThroughPlantedLinks) {
    Engine e;
    Song song;
    const fs::path dest = song.root.path() / "out", outside = song.root.path() / "outside.txt";
    // The folder is made ahead of the export so that the links can be in place before any file is
    // written.
    fs::create_directories(dest);
    testing_support::write_text(outside, "outside");
    std::vector<fs::path> links;
    for (const char* name : {"Demo_mix.wav", "Demo_mix_Voix.wav", "Demo_mix_Guitare.wav", "Demo_mix_Voix_2.wav"}) {
        // Gives names such as Demo_mix.wav.1234.tmp. The export runs in this same process, so its
        // pid is the one used here.
        links.push_back(dest / (std::string(name) + "." + std::to_string(::getpid()) + ".tmp"));
        // The links point to an existing file with known text, so a write through any of them
        // would change that text.
        fs::create_symlink(outside, links.back());
    }
    auto r = by_song_transport::export_by_song(
        e.service(), song.root.path(),
        body(R"({"song": "Demo", "stems": true, "lufs": -16, "destination": ")" + dest.string() + R"("})"));
    ASSERT_TRUE(r) << r.error().to_message();
    EXPECT_TRUE(testing_support::read_all(outside) == "outside") << "written through a link";
    for (const char* name : {"Demo_mix.wav", "Demo_mix_Voix.wav", "Demo_mix_Guitare.wav", "Demo_mix_Voix_2.wav"}) {
        // is_symlink looks at the entry itself, so this would also catch a planted link that was
        // renamed to the final name.
        EXPECT_FALSE(fs::is_symlink(dest / name)) << name;
        EXPECT_EQ(read_sound(dest / name).samples.empty(), false) << name;
    }
    // The links must still be there: the export neither replaced nor removed them.
    for (const auto& l : links) EXPECT_TRUE(fs::is_symlink(l)) << l;
}

TEST(ExportBySong, AQuietMixWithoutTargetStaysAsRendered) {
    Engine e;
    // The range to bar 1.5 is one second long. It holds the voice at 0.1 and the guitar at 0.5,
    // whose levels add up to 0.6 at most, under the 0.891 limit. The second Voix starts at 1 s,
    // just where the range ends.
    Song song(0.1);
    // Only the first voice: its peak stays below -1 dBFS.
    const fs::path dest = song.root.path() / "quiet";
    auto r = by_song_transport::export_by_song(
        e.service(), song.root.path(),
        body(R"({"song": "Demo", "name": "Mix.v2", "end_bar": 1.5, "destination": ")" + dest.string() + R"("})"));
    ASSERT_TRUE(r) << r.error().to_message();
    // Neither step that writes a note applies: the peak needs no limiting and no loudness target
    // was given.
    EXPECT_TRUE(r->get("notes")->as_array().empty());
    EXPECT_TRUE(r->get("loudness_lufs")->is_null());
    // A given name replaces the default Demo_mix, and its dot is not taken for an extension: .wav
    // is appended to the whole name.
    const Sound mix = read_sound(dest / "Mix.v2.wav");
    EXPECT_EQ(mix.channels, 2);
    EXPECT_EQ(mix.format, SF_FORMAT_FLOAT);
    // Half a bar is 1 s, or 48000 frames, times two channels.
    EXPECT_EQ(mix.samples.size(), 2u * 48000u);
}

TEST(ExportBySong, StackedTakesAreHeardAsTheTopTake) {
    Engine e;
    testing_support::TempDir root;
    const fs::path studio = root.path() / "Demo" / "studio";
    fs::create_directories(studio / "takes");
    // Two takes of one part at −12 dBFS.
    sox("-n -r 48000 -b 16 -c 1 " + (studio / "takes/t1.wav").string() + " synth 4 sine 440 vol 0.25");
    sox("-n -r 48000 -b 16 -c 1 " + (studio / "takes/t2.wav").string() + " synth 4 sine 440 vol 0.25");
    // Rewrites the session with the given clips, exports it and returns the mix's RMS level in dB.
    // The same engine serves each call, so the results also depend on the changed session being
    // read again.
    auto rms_db = [&](const std::string& clips) {
        testing_support::write_text(studio / "session.json", R"({"sr": 48000, "bpm": 120, "tracks": [
            {"name": "Voix", "kind": "audio", "channels": 1,
             "takes": [{"file": "takes/t1.wav"}, {"file": "takes/t2.wav"}], "clips": [)" + clips + "]}]}");
        const fs::path dest = root.path() / "out";
        // Without overwrite an export refuses to replace an existing mix, so the previous call's
        // folder has to go first.
        fs::remove_all(dest);
        auto r = by_song_transport::export_by_song(
            e.service(), root.path(), body(R"({"song": "Demo", "destination": ")" + dest.string() + R"("})"));
        // EXPECT rather than ASSERT, because an ASSERT cannot return from a lambda that yields a
        // value.
        EXPECT_TRUE(r) << r.error().to_message();
        const Sound mix = read_sound(dest / "Demo_mix.wav");
        double sum = 0;
        std::size_t n = 0;
        // The index counts interleaved samples, 96000 per second of stereo, so 96000 to 288000
        // covers the time from 1 s to 3 s, away from both ends of the tone.
        for (std::size_t i = 48000 * 2; i < 48000 * 6 && i < mix.samples.size(); ++i, ++n)
            sum += static_cast<double>(mix.samples[i]) * mix.samples[i];  // 0.5 s to 1.5 s, both channels
        // The max keeps the divisor above zero when the mix is too short for the window; a sum of
        // zero then gives minus infinity, not a plausible level.
        return 10 * std::log10(sum / static_cast<double>(std::max<std::size_t>(n, 1)));
    };
    const std::string first = R"({"take": 0, "position_s": 0.0, "start_s": 0.0, "duration_s": 4.0})";
    const std::string second = R"({"take": 1, "position_s": 0.0, "start_s": 0.0, "duration_s": 4.0})";
    const double one = rms_db(first);
    // Both takes hold the same tone at the same level. Summed, two would read about 6 dB higher
    // and three about 9.5 dB, far outside the 0.05 dB tolerance.
    EXPECT_NEAR(rms_db(first + "," + second), one, 0.05);
    EXPECT_NEAR(rms_db(first + "," + second + "," + second), one, 0.05);
}

TEST(ExportBySong, RefusalsComeBeforeAnythingIsWritten) {
    Engine e;
    Song song;
    const fs::path dest = song.root.path() / "refused";
    // Starts with a comma and leaves the object open, so it can follow any first member and each
    // case adds the closing brace.
    const std::string d = R"(, "destination": ")" + dest.string() + "\"";
    struct Case {
        std::string body;
        std::string message;
    };
    // The case with both a bad name and mp3 pins the order of checks: the name is refused before
    // the encoder. A start at bar 9 alone fails because the content ends at bar 3. The 100000 bar
    // case spans about 199998 s at 2 s a bar, against 86400 s in a day.
    const Case cases[] = {
        {R"({"name": "x")" + d + "}", "session.invalid_name"},
        {R"({"song": "a/b")" + d + "}",
         R"(session.invalid_name Object {"what": String("song"), "name": String("a/b")})"},
        {R"({"song": "Demo", "name": "../x")" + d + "}", "export.invalid_name"},
        {R"({"song": "Demo", "name": "a/b")" + d + "}", "export.invalid_name"},
        {R"({"song": "Demo", "name": "..")" + d + "}", "export.invalid_name"},
        {R"({"song": "Demo", "name": "")" + d + "}", "export.invalid_name"},
        {R"({"song": "Demo", "name": ".", "mix_format": "mp3")" + d + "}", "export.invalid_name"},
        {R"({"song": "Demo", "mix_format": "mp3")" + d + "}", "export.encoder_unavailable"},
        {R"({"song": "Demo", "format": "flac")" + d + "}", "export.encoder_unavailable"},
        {R"({"song": "Demo", "start_bar": 5, "end_bar": 5)" + d + "}", "export.end_before_start"},
        {R"({"song": "Demo", "start_bar": 9)" + d + "}", "export.end_before_start"},
        // 100000 bars at 120 BPM is far above a day.
        {R"({"song": "Demo", "end_bar": 100000)" + d + "}", "render range is too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = by_song_transport::export_by_song(e.service(), song.root.path(), body(c.body));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), service::ServiceError::Kind::InvalidRequest);
        EXPECT_EQ(r.error().to_message(), c.message);
        // Nothing in this test creates the folder before the loop is over, so its existence would
        // mean a refused request had written something.
        EXPECT_FALSE(fs::exists(dest));
    }
    // A song without content.
    const fs::path empty = song.root.path() / "Empty" / "studio";
    fs::create_directories(empty);
    testing_support::write_text(empty / "session.json", R"({"tracks": [{"name": "A", "clips": []}]})");
    EXPECT_EQ(by_song_transport::export_by_song(e.service(), song.root.path(), body(R"({"song": "Empty"})"))
                  .error()
                  .to_message(),
              "export.nothing");
    // A second export into the same folder without overwrite.
    const std::string again = R"({"song": "Demo", "end_bar": 1.5)" + d + "}";
    // Must come after the loop, since this is the first call that creates dest. It also leaves the
    // mix file that the next call collides with.
    ASSERT_TRUE(by_song_transport::export_by_song(e.service(), song.root.path(), body(again)));
    EXPECT_EQ(by_song_transport::export_by_song(e.service(), song.root.path(), body(again)).error().to_message(),
              "write.exists path=" + (dest / "Demo_mix.wav").string());
    const std::string replace = R"({"song": "Demo", "end_bar": 1.5, "overwrite": true)" + d + "}";
    EXPECT_TRUE(by_song_transport::export_by_song(e.service(), song.root.path(), body(replace)));
}

}  // namespace
