// Song and track lookup by name, member readers, message numbers, the take
// cache folder, the write request of a pass and the WAV helpers, on real
// folders and files (read back with libsndfile where we write).

#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <fstream>

#include "application/service/transport/song_addressing.hpp"
#include "json/text_reader.hpp"
#include "testing/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_text;

// Dereferences without a check, so it is meant for texts known to be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Names that are empty, stand for a folder itself or its parent, or hold a separator would not
// lead to a single folder below the root. Both kinds of slash are refused, whatever the platform
// uses.
TEST(SongAddressing, UnaddressableSongNamesAreRefusedWithTheirParameters) {
    TempDir root;
    struct Case {
        std::string name;
        std::string message;
    };
    // The expected texts are raw strings: the last name holds one backslash, and the debug
    // notation shows it doubled.
    const std::vector<Case> cases = {
        {"..", R"(session.invalid_name Object {"what": String("song"), "name": String("..")})"},
        {".", R"(session.invalid_name Object {"what": String("song"), "name": String(".")})"},
        {"", R"(session.invalid_name Object {"what": String("song"), "name": String("")})"},
        {"a/b", R"(session.invalid_name Object {"what": String("song"), "name": String("a/b")})"},
        {"x\\y", R"(session.invalid_name Object {"what": String("song"), "name": String("x\\y")})"},
    };
    for (const auto& c : cases) {
        auto r = by_song_transport::resolve_song_studio(root.path(), c.name);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), service::ServiceError::Kind::InvalidRequest);
        EXPECT_EQ(r.error().to_message(), c.message);
    }
}

// None of these folders exists, so resolving a name must not depend on the disk beyond the
// registry file.
TEST(SongAddressing, SongsResolveThroughTheRegistryOrUnderTheRoot) {
    TempDir root;
    EXPECT_EQ(*by_song_transport::resolve_song_studio(root.path(), "Demo"), root.path() / "Demo" / "studio");
    // A registry entry names the song's folder, and "studio" is appended to it. An entry that is
    // not a string, such as the number 4, is passed over and the song is looked for under the
    // root.
    write_text(root.path() / "projects.json", R"({"Demo": "/elsewhere/Demo", "Num": 4})");
    EXPECT_EQ(*by_song_transport::resolve_song_studio(root.path(), "Demo"), fs::path("/elsewhere/Demo/studio"));
    EXPECT_EQ(*by_song_transport::resolve_song_studio(root.path(), "Num"), root.path() / "Num" / "studio");
}

TEST(SongAddressing, AnExistingSongNeedsItsSession) {
    TempDir root;
    auto ghost = by_song_transport::existing_song_studio(root.path(), "Demo");
    ASSERT_FALSE(ghost);
    EXPECT_EQ(ghost.error().http_status(), 404);
    EXPECT_STREQ(ghost.error().code(), "session.song_unknown");
    EXPECT_EQ(ghost.error().to_message(), R"(session.song_unknown Object {"song": String("Demo")})");
    // Asking for an unknown song must not create its folder as a side effect.
    EXPECT_FALSE(fs::exists(root.path() / "Demo"));
    fs::create_directories(root.path() / "Demo" / "studio");
    // An empty object is enough: the song counts as existing by its session file, not by what the
    // file says.
    write_text(root.path() / "Demo" / "studio" / "session.json", "{}");
    EXPECT_EQ(*by_song_transport::existing_song_studio(root.path(), "Demo"), root.path() / "Demo" / "studio");
    // The name rules of the plain lookup hold here too.
    EXPECT_EQ(by_song_transport::existing_song_studio(root.path(), "..").error().kind(),
              service::ServiceError::Kind::InvalidRequest);
}

TEST(SongAddressing, DebugNotationEscapesTexts) {
    plevik::RefusalDto r;
    r.key = "k";
    r.params = parse(R"({"a": "q\"b\\\n\r\t\u0000\u001b", "n": 3, "f": 2.5, "b": true, "z": null, "l": [1, "x"]})");
    EXPECT_EQ(by_song_transport::refusal_message(r),
              R"(k Object {"a": String("q\"b\\\n\r\t\0\u{1b}"), "n": Number(3), "f": Number(2.5), "b": Bool(true), )"
              R"("z": Null, "l": Array [Number(1), String("x")]})");
}

TEST(SongAddressing, SessionsAndTracksByName) {
    TempDir dir;
    auto missing = by_song_transport::load_session_json(dir.path());
    ASSERT_FALSE(missing);
    // Only the beginning is compared, since the rest of the message carries the reason for the
    // failure. The full path has to be part of it.
    EXPECT_EQ(missing.error().to_message().rfind("session unreadable: " + (dir.path() / "session.json").string() + ": ", 0),
              0u)
        << missing.error().to_message();
    write_text(dir.path() / "session.json", "{ not json");
    EXPECT_FALSE(by_song_transport::load_session_json(dir.path()));
    // Two tracks share a name and a third has a number for one, which the search must step over
    // without failing.
    write_text(dir.path() / "session.json",
               R"({"tracks": [{"name": "Voix", "n": 1}, {"name": "Voix", "n": 2}, {"name": 7}]})");
    auto doc = by_song_transport::load_session_json(dir.path());
    ASSERT_TRUE(doc);
    auto first = by_song_transport::find_track_json(*doc, "Voix");
    ASSERT_TRUE(first);
    // The value 1 shows that the first of two equal names is taken.
    EXPECT_EQ(by_song_transport::json_f64_field(**first, "n", 0), 1.0);
    // Names are matched by exact case. This search finds nothing and so also passes the entry
    // whose name is a number.
    auto cased = by_song_transport::find_track_json(*doc, "voix");
    ASSERT_FALSE(cased);
    EXPECT_EQ(cased.error().to_message(), "session.track_unknown track=voix");
    // The document is a temporary that ends with this statement. That works because only the error
    // is read; a found track would point into it.
    auto none = by_song_transport::find_track_json(parse("{}"), "Voix");
    EXPECT_EQ(none.error().to_message(), "session.track_unknown track=Voix");
}

TEST(SongAddressing, MemberReadersAndNumbers) {
    const auto v = parse(R"({"s": "t", "n": -2, "u": 3, "f": 0.5, "b": true})");
    EXPECT_EQ(by_song_transport::json_str_field(v, "s"), "t");
    // A member of another type counts as absent and is not converted to text; a value that is no
    // object has no members at all.
    EXPECT_FALSE(by_song_transport::json_str_field(v, "n"));
    EXPECT_FALSE(by_song_transport::json_str_field(parse("[1]"), "s"));
    // Negative, unsigned and fractional numbers are all read as doubles, while the boolean below
    // gives the fallback 9.
    EXPECT_EQ(by_song_transport::json_f64_field(v, "n", 9), -2.0);
    EXPECT_EQ(by_song_transport::json_f64_field(v, "u", 9), 3.0);
    EXPECT_EQ(by_song_transport::json_f64_field(v, "f", 9), 0.5);
    EXPECT_EQ(by_song_transport::json_f64_field(v, "b", 9), 9.0);
    struct Case {
        double v;
        const char* text;
    };
    // Whole numbers gain ".0", also when negative; NaN is neither whole nor a number and gets its
    // name alone.
    for (const auto& c : {Case{3, "3.0"}, Case{-2, "-2.0"}, Case{120, "120.0"}, Case{2.25, "2.25"}, Case{-0.5, "-0.5"},
                          Case{0.1, "0.1"}, Case{NAN, "NaN"}}) {
        EXPECT_EQ(by_song_transport::format_number(c.v), c.text);
    }
    EXPECT_EQ(by_song_transport::output_label(0), "stereo");
    EXPECT_EQ(by_song_transport::output_label(3), "3");
    // Only 0 has a word of its own; negative inputs are printed like other numbers.
    EXPECT_EQ(by_song_transport::output_label(-2), "-2");
}

TEST(SongAddressing, TakeCacheAndPassRequest) {
    TempDir dir;
    auto made = by_song_transport::take_cache_dir(dir.path() / "studio");
    ASSERT_TRUE(made);
    EXPECT_TRUE(fs::is_directory(dir.path() / "studio/.engine_cache/takes"));
    // A second call finds the folder already there and must succeed, because every pass may ask
    // for it.
    EXPECT_TRUE(by_song_transport::take_cache_dir(dir.path() / "studio"));
    write_text(dir.path() / "file", "x");
    // A regular file where the studio folder should be makes it impossible to create folders below
    // it.
    auto blocked = by_song_transport::take_cache_dir(dir.path() / "file");
    ASSERT_FALSE(blocked);
    EXPECT_FALSE(blocked.error().to_message().empty());

    const auto r = by_song_transport::new_pass_session_request(dir.path() / "studio", "Voix", "bar", 300);
    EXPECT_EQ(r.studio, (dir.path() / "studio").string());
    EXPECT_EQ(r.track, "Voix");
    EXPECT_EQ(r.snapping, "bar");
    EXPECT_EQ(r.latency_frames, 300);
    EXPECT_EQ(r.engine, by_song_transport::kEngineTag);
    // Passage, levels and the optional members start out empty; a caller fills in what its pass
    // needs.
    EXPECT_EQ(r.passage, (control::FramePair{0, 0}));
    EXPECT_EQ(r.levels, (std::array<std::string, 4>{}));
    EXPECT_FALSE(r.segments);
    EXPECT_FALSE(r.calibrated);
    EXPECT_FALSE(r.loop_recording);
}

TEST(SongAddressing, Wav24StoresTheClampedRoundedCodes) {
    TempDir dir;
    const auto file = dir.path() / "t.wav";
    // One value above the range, one below, one whose code needs rounding, and NaN. As two
    // channels they make two frames.
    const std::vector<float> samples = {1.5f, -1.5f, 0.5f, std::nanf("")};
    ASSERT_TRUE(by_song_transport::write_wav_24(file, samples, 2, 44100));
    // The header takes 68 bytes, and four samples of three bytes each take 12.
    EXPECT_EQ(fs::file_size(file), 68u + 12u);
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
    int codes[4] = {};
    EXPECT_EQ(sf_read_int(f, codes, 4), 4);
    sf_close(f);
    // libsndfile gives 24-bit codes in the top bytes of an int.
    EXPECT_EQ(codes[0] >> 8, 8388607);
    // Clamping comes first and the scale is 8388607 on both sides, so -1.5 gives -8388607 and not
    // the lowest 24-bit code. For 0.5 the product 4194303.5 rounds up to 4194304.
    EXPECT_EQ(codes[1] >> 8, -8388607);
    EXPECT_EQ(codes[2] >> 8, 4194304);
    EXPECT_EQ(codes[3] >> 8, 0);
    // Three samples do not fill whole stereo frames, so the writer refuses them.
    auto odd = by_song_transport::write_wav_24(dir.path() / "odd.wav", std::vector<float>(3, 0.0f), 2, 48000);
    EXPECT_FALSE(odd);
}

// Writes interleaved samples in the given sample format at 48000 Hz. A failed ASSERT leaves only
// this helper, so the calling test goes on.
void write_sndfile(const fs::path& p, int format, int channels, const std::vector<double>& samples) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = 48000;
    info.format = SF_FORMAT_WAV | format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    sf_command(f, SFC_SET_CLIPPING, nullptr, SF_FALSE);
    // This call counts single values, not frames, so the total must be a multiple of the channels.
    ASSERT_EQ(sf_write_double(f, samples.data(), static_cast<sf_count_t>(samples.size())),
              static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

TEST(SongAddressing, WavF32ReadsIntegersFloatsAndRefusesMoreThanTheFileHolds) {
    TempDir dir;
    const auto pcm16 = dir.path() / "s16.wav";
    {
        SF_INFO info{};
        info.channels = 2;
        info.samplerate = 48000;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE* f = sf_open(pcm16.c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        // Divided by 32768 these give -1, 0.5, 0.25 and -0.25, which a float holds exactly; the
        // vectors can therefore be compared without a tolerance.
        const short codes[] = {-32768, 16384, 8192, -8192};
        ASSERT_EQ(sf_write_short(f, codes, 4), 4);
        // Closing completes the file, so it has to happen before the reader opens it.
        sf_close(f);
    }
    auto r16 = by_song_transport::read_wav_f32(pcm16);
    ASSERT_TRUE(r16) << r16.error();
    EXPECT_EQ(r16->channels, 2);
    EXPECT_EQ(r16->sample_rate, 48000u);
    EXPECT_EQ(r16->samples, (std::vector<float>{-1.0f, 0.5f, 0.25f, -0.25f}));

    const auto f64 = dir.path() / "f64.wav";
    write_sndfile(f64, SF_FORMAT_DOUBLE, 1, {0.5, -0.5, 0.25});
    auto r64 = by_song_transport::read_wav_f32(f64);
    ASSERT_TRUE(r64) << r64.error();
    // Floats of 64 bits are not decoded, but their number is kept: three samples, all zero.
    EXPECT_EQ(r64->samples, std::vector<float>(3, 0.0f));

    // A header that announces far more data than the file holds.
    const auto f32 = dir.path() / "f32.wav";
    write_sndfile(f32, SF_FORMAT_FLOAT, 1, {0.5, -0.5, 0.25, 0.75});
    {
        std::fstream io(f32, std::ios::in | std::ios::out | std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(io)), {});
        const auto at = bytes.find("data");
        ASSERT_NE(at, std::string::npos);
        const std::uint32_t huge = 0x7ffffff0u;
        io.clear();
        // The chunk's size field follows its four-letter tag, hence the offset of 4. Only the size
        // is overwritten; the samples stay as they are.
        io.seekp(static_cast<std::streamoff>(at + 4));
        io.write(reinterpret_cast<const char*>(&huge), 4);
    }
    // Refused by the reader's own check, before any sample buffer is made.
    auto truncated = by_song_transport::read_wav_f32(f32);
    ASSERT_FALSE(truncated);
    // The announced size is 0x7ffffff0 in decimal, and four 32-bit floats make the 16 bytes really
    // present.
    EXPECT_EQ(truncated.error(), "data chunk announces 2147483632 bytes but the file holds 16");

    // A file that ends after the first tag has neither a format nor data to read.
    write_text(dir.path() / "bad.wav", "RIFF");
    EXPECT_FALSE(by_song_transport::read_wav_f32(dir.path() / "bad.wav"));
}

TEST(SongAddressing, AddAudioTrackThroughTheEditor) {
    TempDir dir;
    const auto studio = dir.path() / "Song" / "studio";
    fs::create_directories(studio);
    write_text(studio / "session.json", R"({"bpm": 120, "tracks": [{"name": "Voix", "kind": "audio"}]})");
    // Input 0 stands for the stereo pair and gives two channels, input 3 a single one; both are
    // checked below.
    ASSERT_TRUE(by_song_transport::add_audio_track(studio, "Guitare", 0));
    ASSERT_TRUE(by_song_transport::add_audio_track(studio, "Basse", 3));
    auto doc = parse(testing_support::read_all(studio / "session.json"));
    const auto& tracks = doc.get("tracks")->as_array();
    // New tracks go behind the existing one in the order they were added, so the indexes 1 and 2
    // are fixed.
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_EQ(tracks[1].get("name")->as_string(), "Guitare");
    EXPECT_EQ(tracks[1].get("channels")->number().as_double(), 2.0);
    EXPECT_EQ(tracks[2].get("channels")->number().as_double(), 1.0);
    // The name is taken. Here the editor's refusal comes back as an error, whereas
    // run_edit_request reports it inside a successful answer.
    auto taken = by_song_transport::add_audio_track(studio, "Voix", std::nullopt);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind(), service::ServiceError::Kind::InvalidRequest);
    // Only the shape of the message is checked, a key followed by its parameters in the debug
    // notation.
    EXPECT_NE(taken.error().to_message().find(" Object {"), std::string::npos) << taken.error().to_message();
}

}  // namespace
