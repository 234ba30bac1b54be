// MP3 and FLAC exports through the stand-in: the engine's WAV converted with
// libsndfile beside it, read back with libsndfile.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <set>

#include "bin/backend/routes/export_formats.hpp"
#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;

// The zeros also stand for a file that could not be opened, so a check against a real format or
// length fails on them.
struct Sound {
    sf_count_t frames = 0;
    int channels = 0, rate = 0, major = 0;
};

Sound sound_of(const fs::path& file) {
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    if (f == nullptr) return {};
    sf_close(f);
    // The format field combines container and sample encoding. The mask keeps the container, which
    // can then be compared with SF_FORMAT_FLAC or SF_FORMAT_MPEG directly.
    return {info.frames, info.channels, info.samplerate, info.format & SF_FORMAT_TYPEMASK};
}

class ExportFormats : public WithEngine {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(create_song());
        // Generated drums give the song something to render, and a Drums track whose stem can be
        // looked for by name. The fixed seed is part of the request.
        auto r = ask("POST", "/api/session/Demo/drums/generate",
                     R"({"style":"rock","bars":2,"density":1,"fill_period":0,"seed":3})");
        ASSERT_EQ(r.status, 200) << r.body;
    }
    // The export of the fields (a JSON object's members) into the out folder.
    json::Value exported(std::string_view fields, int status = 200) {
        auto r = ask("POST", "/api/session/Demo/export", to_out(fields));
        EXPECT_EQ(r.status, status) << r.body;
        // An answer that is not JSON becomes an empty value, so tests check that a member is there
        // before they use it.
        return json::parse(r.body).value_or(json::Value());
    }
    std::string to_out(std::string_view fields) const {
        // Cuts the opening brace off fields and puts the destination in front: {"format":"wav"}
        // becomes {"destination":"…/out","format":"wav"}. The fields must hold at least one
        // member, or a comma would be left before the closing brace.
        return R"({"destination":")" + out.string() + "\"," + std::string(fields.substr(1));
    }
    std::set<std::string> names_in(const fs::path& folder) {
        std::set<std::string> names;
        std::error_code ec;
        // With the error code, a folder that does not exist gives an empty set and no exception.
        for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
        return names;
    }

    // Only the path is made here, not the folder, so a test can tell whether an export created it.
    fs::path out = home.tmp.path() / "out";
};

TEST_F(ExportFormats, FlacAndMp3LandBesideTheWavAndReadBackAsTheSong) {
    auto wav = exported(R"({"format":"wav","name":"ref"})");
    ASSERT_TRUE(wav.get("files"));
    const fs::path folder = wav.get("folder")->as_string();
    EXPECT_EQ(folder, out);
    // The WAV is the yardstick for the channels and length of the converted files.
    const Sound ref = sound_of(wav.get("files")->get("mix")->as_string());
    ASSERT_GT(ref.frames, 0);
    struct Case {
        std::string format;
        int major;
    } cases[] = {{"flac", SF_FORMAT_FLAC}, {"mp3", SF_FORMAT_MPEG}};
    for (const auto& c : cases) {
        // Whether libsndfile can write a format depends on its build. Where it cannot, the export
        // has to be refused, so the row checks that and is not simply skipped.
        if (!backend_standin::can_encode(c.format)) {
            auto refused = exported(R"({"format":")" + c.format + R"("})", 400);
            ASSERT_TRUE(refused.get("code"));
            EXPECT_EQ(refused.get("code")->as_string(), "session.broken");
            continue;
        }
        auto answer = exported(R"({"format":")" + c.format + R"(","name":"take","stems":true})");
        ASSERT_TRUE(answer.get("files")) << c.format;
        EXPECT_EQ(answer.get("folder")->as_string(), folder.string());
        const fs::path mix = answer.get("files")->get("mix")->as_string();
        EXPECT_EQ(mix, folder / ("take." + c.format));
        ASSERT_TRUE(answer.get("files")->get("Drums")) << json::to_compact(answer);
        EXPECT_EQ(fs::path(answer.get("files")->get("Drums")->as_string()), folder / ("take_Drums." + c.format));
        const Sound got = sound_of(mix);
        EXPECT_EQ(got.major, c.major) << c.format;
        EXPECT_EQ(got.channels, ref.channels) << c.format;
        EXPECT_EQ(got.rate, 48000) << c.format;
        // MP3 works in fixed blocks and pads the sound, so an equal frame count shows that the
        // true length survives the conversion.
        EXPECT_EQ(got.frames, ref.frames) << c.format;
    }
    // Only the asked files: no render left behind.
    std::set<std::string> want{"ref.wav"};
    for (const auto& c : cases)
        if (backend_standin::can_encode(c.format)) {
            want.insert("take." + c.format);
            want.insert("take_Drums." + c.format);
        }
    // Comparing the whole set, not just looking for names, also catches a WAV left over from the
    // conversion.
    EXPECT_EQ(names_in(folder), want);
}

TEST_F(ExportFormats, AnExistingFileIsAConflictUnlessReplaced) {
    if (!backend_standin::can_encode("flac")) GTEST_SKIP() << "libsndfile writes no FLAC here";
    auto first = exported(R"({"format":"flac","name":"twice"})");
    ASSERT_TRUE(first.get("files"));
    const fs::path file = first.get("files")->get("mix")->as_string();
    const auto before = fs::last_write_time(file);
    auto again = exported(R"({"format":"flac","name":"twice"})", 400);
    ASSERT_TRUE(again.get("code") && again.get("params")) << json::to_compact(again);
    EXPECT_EQ(again.get("code")->as_string(), "write.exists");
    EXPECT_EQ(again.get("params")->get("path")->as_string(), file.string());
    // The unchanged write time shows that the refused export did not rewrite the file.
    EXPECT_EQ(fs::last_write_time(file), before);
    // A file appearing between the check and the write: the stem here.
    const fs::path stem = file.parent_path() / "late_Drums.flac";
    // Only the stem's name is taken; the mix late.flac is free. The export must still fail as a
    // whole, keep this text and leave no mix behind.
    testing_support::write_text(stem, "mine");
    auto late = exported(R"({"format":"flac","name":"late","stems":true})", 400);
    ASSERT_TRUE(late.get("params")) << json::to_compact(late);
    EXPECT_EQ(late.get("params")->get("path")->as_string(), stem.string());
    EXPECT_EQ(testing_support::read_all(stem), "mine");
    EXPECT_FALSE(fs::exists(file.parent_path() / "late.flac"));  // all or nothing
    auto replaced = exported(R"({"format":"flac","name":"twice","overwrite":true})");
    ASSERT_TRUE(replaced.get("files")) << json::to_compact(replaced);
    EXPECT_EQ(replaced.get("files")->get("mix")->as_string(), file.string());
    EXPECT_EQ(sound_of(file).major, SF_FORMAT_FLAC);
    // The set also shows that neither the failed export nor the replacement left a working file in
    // the folder.
    EXPECT_EQ(names_in(file.parent_path()), (std::set<std::string>{"twice.flac", "late_Drums.flac"}));
}

TEST_F(ExportFormats, BadFormatsAndNamesAreRefusedAndWriteNothing) {
    struct Case {
        // The detail is the format as it was sent, followed by " export": an empty format leaves
        // just " export", and the number 3 gives "3 export". Case counts, so MP3 is refused.
        std::string body, detail;
    } formats[] = {
        {R"({"format":"ogg"})", "ogg export"},
        {R"({"format":"MP3"})", "MP3 export"},
        {R"({"format":""})", " export"},
        {R"({"format":3})", "3 export"},
    };
    for (const auto& c : formats) {
        auto r = exported(c.body, 400);
        ASSERT_TRUE(r.get("code") && r.get("params")) << c.body;
        EXPECT_EQ(r.get("code")->as_string(), "session.broken") << c.body;
        EXPECT_EQ(r.get("params")->get("detail")->as_string(), c.detail) << c.body;
    }
    // A name refused as for WAV, with the engine's own answer.
    for (std::string name : {"a/b", "..", "x\\\\y"}) {
        // The WAV answer is the reference for the other formats. The third name passes through two
        // layers of escaping: the JSON holds x\\y, which means x\y.
        auto as_wav = ask("POST", "/api/session/Demo/export", to_out(R"({"format":"wav","name":")" + name + R"("})"));
        EXPECT_EQ(as_wav.status, 400) << name;
        for (std::string format : {"flac", "mp3"}) {
            auto r = ask("POST", "/api/session/Demo/export",
                         to_out(R"({"format":")" + format + R"(","name":")" + name + R"("})"));
            EXPECT_EQ(r.status, as_wav.status) << name;
            // The bodies must be equal to the byte, so a bad name reads the same whatever the
            // format.
            EXPECT_EQ(r.body, as_wav.body) << name;
        }
    }
    EXPECT_FALSE(fs::exists(out));
    // The out folder was never created, but a render could have been left elsewhere, so the whole
    // home is searched for sound files.
    for (const auto& e : fs::recursive_directory_iterator(home.root)) {
        const auto ext = e.path().extension();
        EXPECT_TRUE(ext != ".wav" && ext != ".flac" && ext != ".mp3") << e.path();
    }
}

}  // namespace
