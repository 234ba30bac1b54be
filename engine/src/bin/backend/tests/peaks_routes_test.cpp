// The waveform peaks of a song's clips through the stand-in and the real
// engine, on takes written here whose envelopes the tests know.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <cmath>
#include <numbers>

#include "adapters/wav.hpp"
#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;

// The signals, the expected envelopes and the written files all use this rate, so a time in
// seconds means the same sample in each of them.
constexpr std::uint32_t kRate = 48000;

// A 220 Hz sine whose amplitude is level(t) at t seconds.
template <class Level>
std::vector<float> tone(double seconds, Level level) {
    // The length is cut to whole samples: 0.5 s gives 24000.
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        out[i] = static_cast<float>(level(t) * std::sin(2 * std::numbers::pi * 220 * t));
    }
    return out;
}

// The largest magnitude of each 1/pps-second window of samples from from_s for duration_s.
std::vector<double> envelope(const std::vector<float>& samples, double from_s, double duration_s, double pps) {
    // The expected values come straight from the samples, independently of the server. The sine's
    // magnitude crests about every 109 samples, so even the 120-sample windows at 400 points a
    // second each hold a crest and follow the level.
    std::vector<double> out;
    const double step = kRate / pps;
    // A last part window is dropped: 1.0 s at 50 points a second gives 50 points of 960 samples.
    const auto points = static_cast<std::size_t>(std::floor(duration_s * pps));
    for (std::size_t k = 0; k < points; ++k) {
        // Both bounds are worked out from k instead of being added up, so rounding does not build
        // up. From 0.5 s at 50 points a second, the first window is samples 24000 to 24960.
        const auto a = static_cast<std::size_t>(from_s * kRate + k * step);
        // Clamping keeps a span longer than the take inside the buffer; a window wholly past the
        // end has nothing to scan and gives 0.
        const auto b = std::min(samples.size(), static_cast<std::size_t>(from_s * kRate + (k + 1) * step));
        double peak = 0;
        for (std::size_t i = a; i < b; ++i) peak = std::max(peak, static_cast<double>(std::fabs(samples[i])));
        out.push_back(peak);
    }
    return out;
}

std::vector<double> numbers(const json::Value& list) {
    std::vector<double> out;
    for (const auto& v : list.as_array()) out.push_back(v.number().as_double());
    return out;
}

// Each test starts from a fresh song Demo with a stereo clip, an instrument track and five bass
// clips, three of whose takes lie outside the song's folder. The sample vectors stay in the
// fixture so that tests can compute the envelopes they expect.
class PeaksRoutes : public WithEngine {
protected:
    void SetUp() override {
        // A fatal failure only leaves the function it happens in, so each helper is wrapped to
        // stop the setup as well.
        ASSERT_NO_FATAL_FAILURE(WithEngine::SetUp());
        ASSERT_NO_FATAL_FAILURE(create_song());
        auto i = info();
        ASSERT_TRUE(i.get("folder") && i.get("folder")->is_string());
        studio = i.get("folder")->as_string();
        fs::create_directories(studio / "takes");
        // Stereo: a rising left channel, a steady right one.
        left = tone(2.0, [](double t) { return 0.9 * t / 2.0; });
        // The Keys clip plays 0.5 s to 1.5 s of this take: the left channel climbs from 0.225 to
        // 0.675 while the right stays at 0.3, so swapped channels or a wrong start would show.
        right = tone(2.0, [](double) { return 0.3; });
        std::vector<float> both;
        // The samples are interleaved, left then right, as one list for a two-channel file.
        for (std::size_t k = 0; k < left.size(); ++k) both.insert(both.end(), {left[k], right[k]});
        ASSERT_TRUE(wav::write_wav_24bit(studio / "takes" / "ramp.wav", both, 2, kRate));
        // The level jumps at 0.5 s from 0.25 to 0.6, far more than the 0.01 tolerance, so reading
        // the wrong half of the take cannot pass.
        quiet = tone(1.0, [](double t) { return t < 0.5 ? 0.25 : 0.6; });
        ASSERT_TRUE(wav::write_wav_24bit(studio / "takes" / "quiet.wav", quiet, 1, kRate));
        // Audio outside the song's folder, named three ways.
        const fs::path outside = home.tmp.path() / "outside.wav";
        ASSERT_TRUE(wav::write_wav_24bit(outside, quiet, 1, kRate));
        fs::create_symlink(outside, studio / "takes" / "link.wav");
        const std::string up = fs::relative(outside, studio).generic_string();
        // This guards the test itself: unless the relative path climbs out of the folder, the
        // second take would not test what it is meant to.
        ASSERT_TRUE(up.starts_with("..")) << up;
        // A clip's take counts from 0 into its track's takes, so for Bass 0 is quiet.wav, 1 the
        // relative path, 2 the absolute path and 3 the link. The last clip sits far off at 40 s to
        // leave empty windows between.
        ASSERT_NO_FATAL_FAILURE(set_tracks(studio, R"([
            {"name":"Keys","kind":"audio","channels":2,"input":null,"takes":[{"file":"takes/ramp.wav","start_bar":1}],
             "clips":[{"take":0,"position_s":1.0,"start_s":0.5,"duration_s":1.0,"gain_db":-3.0,"name":"Intro"}]},
            {"name":"Synth","kind":"instrument","channels":2,"input":null,"takes":[],"clips":[]},
            {"name":"Bass","kind":"audio","channels":1,"input":null,"takes":[{"file":"takes/quiet.wav","start_bar":1},
              {"file":")" + up + R"(","start_bar":1},{"file":")" + outside.string() + R"(","start_bar":1},
              {"file":"takes/link.wav","start_bar":1}],
             "clips":[{"take":0,"position_s":0.0,"start_s":0.0,"duration_s":0.5,"gain_db":0.0,"name":""},
                      {"take":1,"position_s":3.0,"start_s":0.0,"duration_s":1.0,"gain_db":0.0,"name":""},
                      {"take":2,"position_s":5.0,"start_s":0.0,"duration_s":1.0,"gain_db":0.0,"name":""},
                      {"take":3,"position_s":7.0,"start_s":0.0,"duration_s":1.0,"gain_db":0.0,"name":""},
                      {"take":0,"position_s":40.0,"start_s":0.5,"duration_s":0.5,"gain_db":1.5,"name":"Late"}]}])"));
    }
    json::Value peaks(std::string_view query) {
        auto r = ask("GET", "/api/session/Demo/peaks?" + std::string(query));
        EXPECT_EQ(r.status, 200) << r.body;
        auto v = json::parse(r.body);
        // A body that does not parse gives a null value, so a caller should check for tracks
        // before it reads on.
        return v ? *v : json::Value();
    }
    // The sizes are asserted before the loop, because want is indexed by got's positions. The
    // function returns void so that ASSERT can be used, and a failure there ends only this helper,
    // not the test.
    static void expect_envelope(const json::Value& channel, const std::vector<double>& want) {
        const auto got = numbers(channel);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], want[k], 0.01) << "point " << k;
    }

    fs::path studio;
    std::vector<float> left, right, quiet;
};

TEST_F(PeaksRoutes, EachAudioClipGetsTheEnvelopeOfItsTakeSpan) {
    const json::Value v = peaks("pps=50");
    ASSERT_TRUE(v.get("tracks") && v.get("tracks")->is_object()) << json::to_compact(v);
    EXPECT_EQ(v.get("pps")->number().as_double(), 50);
    // The song ends with its last clip: 40.0 + 0.5 = 40.5 s.
    EXPECT_NEAR(v.get("duration_s")->number().as_double(), 40.5, 1e-9);
    const auto& tracks = v.get("tracks")->as_object();
    EXPECT_EQ(tracks.size(), 2u);  // the instrument track draws no waveform
    EXPECT_EQ(tracks.find("Synth"), nullptr);

    const auto& keys = tracks.find("Keys")->as_array();
    ASSERT_EQ(keys.size(), 1u);
    const json::Value& intro = keys[0];
    EXPECT_EQ(intro.get("n")->number().as_double(), 1);
    EXPECT_EQ(intro.get("name")->as_string(), "Intro");
    EXPECT_EQ(intro.get("position_s")->number().as_double(), 1.0);
    EXPECT_EQ(intro.get("duration_s")->number().as_double(), 1.0);
    EXPECT_EQ(intro.get("gain_db")->number().as_double(), -3.0);
    // One list for each channel of the take, left first.
    ASSERT_EQ(intro.get("peaks")->as_array().size(), 2u);
    // The expected envelope is the bare take: the clip's -3 dB is reported in gain_db and not
    // worked into the peaks.
    expect_envelope(intro.get("peaks")->as_array()[0], envelope(left, 0.5, 1.0, 50));
    expect_envelope(intro.get("peaks")->as_array()[1], envelope(right, 0.5, 1.0, 50));

    const auto& bass = tracks.find("Bass")->as_array();
    // Clips that cannot be read keep their place in the list, which is why the last one is still
    // number 5.
    ASSERT_EQ(bass.size(), 5u);
    ASSERT_EQ(bass[0].get("peaks")->as_array().size(), 1u);
    expect_envelope(bass[0].get("peaks")->as_array()[0], envelope(quiet, 0.0, 0.5, 50));
    // This clip starts at 0.5 s in the same take as the first, so it shows the 0.6 half and not
    // the 0.25 half.
    expect_envelope(bass[4].get("peaks")->as_array()[0], envelope(quiet, 0.5, 0.5, 50));
    EXPECT_EQ(bass[4].get("n")->number().as_double(), 5);
    EXPECT_EQ(bass[4].get("name")->as_string(), "Late");
    EXPECT_EQ(bass[4].get("gain_db")->number().as_double(), 1.5);
    // Takes reaching out of the song's folder are not read: the clips stay, without a waveform.
    for (std::size_t k : {1u, 2u, 3u}) {
        EXPECT_TRUE(bass[k].get("peaks")->as_array().empty()) << k;
        EXPECT_TRUE(bass[k].get("error") && bass[k].get("error")->is_string()) << k;
        // The three clips stand at 3, 5 and 7 s, which is 1 + 2k for k from 1 to 3.
        EXPECT_EQ(bass[k].get("position_s")->number().as_double(), 1.0 + 2.0 * static_cast<double>(k)) << k;
    }
}

TEST_F(PeaksRoutes, AnAnswerIsGivenAgainOnlyWhileItsSessionQueryAndTakesStayTheSame) {
    // The body is returned as it came, so that two answers can be compared byte for byte.
    auto raw = [&](std::string_view query) {
        auto r = ask("GET", "/api/session/Demo/peaks?" + std::string(query));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    };
    auto bass = [&]() {
        const json::Value v = peaks("pps=50");
        return v.get("tracks") ? v.get("tracks")->as_object().find("Bass")->as_array() : json::Array{};
    };
    const std::string first = raw("pps=50");
    EXPECT_EQ(raw("pps=50"), first);
    // A different query comes between two equal ones: it has to get its own answer, with Late at
    // 40 s but not Intro at 1 s, and must not replace the first answer when that is asked for
    // again.
    const std::string windowed = raw("pps=50&from_s=30&to_s=45");
    EXPECT_NE(windowed.find("Late"), std::string::npos);
    EXPECT_EQ(windowed.find("Intro"), std::string::npos);
    EXPECT_EQ(raw("pps=50"), first);

    // Each step changes one thing that an answer depends on, then checks that the next answer
    // shows the change; what names the step in a failure.
    struct Step {
        std::string what;
        std::function<void()> change;
        std::function<void(const json::Array&)> check;
    };
    const std::vector<float> louder = tone(1.0, [](double) { return 0.8; });
    // The steps build on each other and cannot be reordered: the last expects the louder take
    // because the first has rewritten quiet.wav, to which the link then leads.
    const std::vector<Step> steps = {
        {"a take rewritten at the same length",
         [&] { ASSERT_TRUE(wav::write_wav_24bit(studio / "takes" / "quiet.wav", louder, 1, kRate)); },
         [&](const json::Array& b) { expect_envelope(b[0].get("peaks")->as_array()[0], envelope(louder, 0.0, 0.5, 50)); }},
        {"the session's bytes",
         [&] {
             std::string text = testing_support::read_all(studio / "session.json");
             const auto at = text.find(R"("gain_db":1.5)");
             ASSERT_NE(at, std::string::npos);
             // The 13 characters of "gain_db":1.5 are replaced by as many, so the file's length
             // stays the same and cannot give the change away.
             testing_support::write_text(studio / "session.json", text.replace(at, 13, R"("gain_db":2.5)"));
         },
         [&](const json::Array& b) { EXPECT_EQ(b[4].get("gain_db")->number().as_double(), 2.5); }},
        {"a take's link now leading inside the song",
         [&] {
             // The old link has to go first, as creating a link at a path that exists fails.
             fs::remove(studio / "takes" / "link.wav");
             fs::create_symlink(studio / "takes" / "quiet.wav", studio / "takes" / "link.wav");
         },
         [&](const json::Array& b) {
             // This clip had no waveform while its link led outside the song, so a single channel
             // here shows that the take was looked at afresh.
             ASSERT_EQ(b[3].get("peaks")->as_array().size(), 1u) << json::to_compact(b[3]);
             expect_envelope(b[3].get("peaks")->as_array()[0], envelope(louder, 0.0, 1.0, 50));
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A file time apart from the answer before.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A failed assertion inside a step's function leaves only that function, so the loop still
        // goes on to the check.
        step.change();
        const json::Array b = bass();
        ASSERT_EQ(b.size(), 5u);
        step.check(b);
        // Asking once more without a change has to give the same answer as the one just checked.
        EXPECT_EQ(json::to_compact(json::Value(bass())), json::to_compact(json::Value(b)));
    }
}

TEST_F(PeaksRoutes, TheWindowedFormAnswersOnlyTheClipsInItsWindows) {
    // A longer song: clips in several 30-second windows, one across a window's edge,
    // one whose length comes from its take (1 s), clips sharing one span of a take.
    ASSERT_NO_FATAL_FAILURE(create_song("Long"));
    const fs::path long_studio = info("Long").get("folder")->as_string();
    fs::create_directories(long_studio / "takes");
    ASSERT_TRUE(wav::write_wav_24bit(long_studio / "takes" / "quiet.wav", quiet, 1, kRate));
    // The edge clip runs from 58 to 62 s and so crosses 60. The clip named whole gives no duration
    // and takes the 1 s of its file, so it runs from 89.5 to 90.5 s and crosses 90. On B, two
    // clips play the same span of one take.
    ASSERT_NO_FATAL_FAILURE(set_tracks(long_studio, R"([
        {"name":"A","kind":"audio","channels":1,"input":null,"takes":[{"file":"takes/quiet.wav","start_bar":1}],
         "clips":[{"take":0,"position_s":0.0,"start_s":0.0,"duration_s":1.0,"gain_db":0.0,"name":"a1"},
                  {"take":0,"position_s":31.0,"start_s":0.5,"duration_s":0.5,"gain_db":-2.0,"name":"a2"},
                  {"take":0,"position_s":58.0,"start_s":0.0,"duration_s":4.0,"gain_db":0.0,"name":"edge"},
                  {"take":0,"position_s":62.0,"start_s":0.0,"duration_s":1.0,"gain_db":0.0,"name":"a4"},
                  {"take":0,"position_s":89.5,"start_s":0.0,"gain_db":0.0,"name":"whole"},
                  {"take":0,"position_s":95.0,"start_s":0.5,"duration_s":0.5,"gain_db":0.0,"name":"a6"}]},
        {"name":"B","kind":"audio","channels":1,"input":null,"takes":[{"file":"takes/quiet.wav","start_bar":1}],
         "clips":[{"take":0,"position_s":5.0,"start_s":0.5,"duration_s":0.5,"gain_db":0.0,"name":"b1"},
                  {"take":0,"position_s":8.0,"start_s":0.5,"duration_s":0.5,"gain_db":0.0,"name":"b2"}]}])"));
    auto read = [&](const std::string& query) {
        auto r = ask("GET", "/api/session/Long/peaks?" + query);
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        auto v = json::parse(r.body);
        // An answer without tracks becomes a null value, which the callers' ASSERT then catches
        // before anything is read from it.
        return v && v->get("tracks") ? *v : json::Value();
    };
    const json::Value whole = read("pps=400");
    ASSERT_TRUE(whole.get("tracks")) << json::to_compact(whole);
    // The last clip to end is a6: 95.0 + 0.5 = 95.5 s.
    EXPECT_EQ(whole.get("duration_s")->number().as_double(), 95.5);
    const auto& all = whole.get("tracks")->as_object();
    ASSERT_EQ(all.find("A")->as_array().size(), 6u);
    // The second clip starts at 0.5 s in the take, so its 200 points all come from the louder
    // half.
    expect_envelope(all.find("A")->as_array()[1].get("peaks")->as_array()[0], envelope(quiet, 0.5, 0.5, 400));
    EXPECT_EQ(all.find("A")->as_array()[4].get("duration_s")->number().as_double(), 1.0);

    // Each window answers the clips meeting the whole 30 s windows its bounds fall in,
    // each with its number in its track and exactly the entry of the whole song's answer.
    struct Case {
        std::string window;
        std::vector<std::size_t> a, b;
    };
    // 31 to 40 widens to 30 to 60, so edge at 58 s is included. 61 to 70 widens to 60 to 90 and
    // takes in edge, a4 and whole. 0 to 5 still brings b2, which starts at 8 s. 29.5 to 61 touches
    // three windows, 0 to 90, and leaves out only a6.
    for (const Case& c : std::vector<Case>{{"from_s=31&to_s=40", {2, 3}, {}},
                                           {"from_s=61&to_s=70", {3, 4, 5}, {}},
                                           {"from_s=0&to_s=5", {1}, {1, 2}},
                                           {"from_s=100&to_s=110", {5, 6}, {}},
                                           {"from_s=29.5&to_s=61", {1, 2, 3, 4, 5}, {1, 2}},
                                           {"from_s=200&to_s=210", {}, {}}}) {
        const json::Value part = read("pps=400&" + c.window);
        ASSERT_TRUE(part.get("tracks")) << c.window;
        EXPECT_EQ(part.get("pps")->number().as_double(), 400) << c.window;
        const auto& tracks = part.get("tracks")->as_object();
        // A track without a clip in the windows is missing altogether, not present with an empty
        // list.
        EXPECT_EQ(tracks.size(), (c.a.empty() ? 0u : 1u) + (c.b.empty() ? 0u : 1u)) << c.window << json::to_compact(part);
        for (const auto& [name, want] : {std::pair{std::string("A"), c.a}, std::pair{std::string("B"), c.b}}) {
            const json::Value* list = tracks.find(name);
            if (want.empty()) {
                EXPECT_EQ(list, nullptr) << c.window << " " << name;
                continue;
            }
            ASSERT_NE(list, nullptr) << c.window << " " << name;
            std::vector<std::size_t> got;
            for (const auto& clip : list->as_array()) {
                const auto n = static_cast<std::size_t>(clip.get("n")->number().as_double());
                got.push_back(n);
                // The number n counts from 1 in the whole track, so n - 1 finds the same clip in
                // the full answer even when the window starts later.
                EXPECT_EQ(json::to_compact(clip), json::to_compact(all.find(name)->as_array()[n - 1])) << c.window << " " << n;
            }
            // Comparing the lists checks the order of the clips too, and that none is repeated.
            EXPECT_EQ(got, want) << c.window << " " << name;
        }
    }

    // The first song: only its late clip lies in the last windows.
    const json::Value v = peaks("pps=400&from_s=30&to_s=60");
    const auto& late = v.get("tracks")->as_object();
    // Keys has its only clip at 1 s, so the track drops out and Bass alone is left.
    ASSERT_EQ(late.size(), 1u) << json::to_compact(v);
    ASSERT_EQ(late.find("Bass")->as_array().size(), 1u);
    const json::Value& clip = late.find("Bass")->as_array()[0];
    EXPECT_EQ(clip.get("n")->number().as_double(), 5);
    expect_envelope(clip.get("peaks")->as_array()[0], envelope(quiet, 0.5, 0.5, 400));
    // 0 to 29 stays within the first window, where both audio tracks have clips.
    EXPECT_EQ(peaks("pps=400&from_s=0&to_s=29").get("tracks")->as_object().size(), 2u);
}

TEST_F(PeaksRoutes, SongsAreFoundThroughTheRegistryOrTheRoot) {
    // A song moved out of the root, found through projects.json.
    ASSERT_NO_FATAL_FAILURE(create_song("Far"));
    const fs::path elsewhere = home.tmp.path() / "elsewhere";
    fs::create_directories(elsewhere);
    // The song is made in the root first and then moved, so nothing called Far is left there and
    // only the registry can lead to it.
    fs::rename(home.root / "Far", elsewhere / "Far");
    json::Object registry;
    registry.push_unique("Far", json::Value((elsewhere / "Far").string()));
    // Gone is registered, but its folder is never made; the refusals below use it.
    registry.push_unique("Gone", json::Value((elsewhere / "Gone").string()));
    testing_support::write_text(home.root / "projects.json", json::to_compact(json::Value(std::move(registry))));
    const fs::path far = elsewhere / "Far" / "studio";
    fs::create_directories(far / "takes");
    ASSERT_TRUE(wav::write_wav_24bit(far / "takes" / "quiet.wav", quiet, 1, kRate));
    ASSERT_NO_FATAL_FAILURE(set_tracks(far, R"([{"name":"Far","kind":"audio","channels":1,"input":null,
        "takes":[{"file":"takes/quiet.wav","start_bar":1}],
        "clips":[{"take":0,"position_s":2.0,"start_s":0.0,"duration_s":1.0,"gain_db":0.0,"name":"f"}]}])"));
    fs::create_directories(far / "kits" / "Drums");
    // Only the description is written, not the k.wav it names, so the listing has to find a kit by
    // its kit.json alone.
    testing_support::write_text(far / "kits" / "Drums" / "kit.json", R"({"notes":{"36":"k.wav"}})");

    auto r = ask("GET", "/api/session/Far/peaks?pps=50");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    ASSERT_TRUE(v && v->get("tracks") && v->get("tracks")->get("Far")) << r.body;
    const json::Value& clip = v->get("tracks")->get("Far")->as_array().at(0);
    // No error here means that the take's relative path was resolved against the moved folder.
    EXPECT_FALSE(clip.get("error")) << r.body;
    expect_envelope(clip.get("peaks")->as_array().at(0), envelope(quiet, 0.0, 1.0, 50));
    auto kits = ask("GET", "/api/session/Far/instrument/kits");
    ASSERT_EQ(kits.status, 200) << kits.body;
    // The kit's path is given relative to the song's folder, so the place the song moved to does
    // not appear in it.
    EXPECT_NE(kits.body.find(R"("path":"sampler:kits/Drums")"), std::string::npos) << kits.body;
    auto previews = ask("GET", "/api/session/Far/previews");
    ASSERT_EQ(previews.status, 200) << previews.body;
    EXPECT_NE(previews.body.find(R"("file":"takes/quiet.wav")"), std::string::npos) << previews.body;

    // No song by that name in the root, nor at its registry entry; names that address no folder.
    std::vector<Refused> cases;
    // The three routes have to refuse alike. A song that is not found gives 404, whether it is
    // unregistered or registered with no folder. The names decode to .. and ../../etc, and get 400
    // as invalid names instead.
    for (std::string what : {"peaks?pps=50", "instrument/kits", "previews"}) {
        cases.push_back({"GET", "/api/session/Nope/" + what, "", 404, "session.song_unknown"});
        cases.push_back({"GET", "/api/session/Gone/" + what, "", 404, "session.song_unknown"});
        cases.push_back({"GET", "/api/session/%2E%2E/" + what, "", 400, "session.invalid_name"});
        cases.push_back({"GET", "/api/session/..%2F..%2Fetc/" + what, "", 400, "session.invalid_name"});
    }
    expect_refused(cases);
}

TEST_F(PeaksRoutes, BadQueriesAndUnknownSongsAreRefused) {
    // Covers a rate of zero, one too high, a negative one, text, nothing and nan, then windows
    // that run backwards, start before 0 or are not numbers. All share one code, so a client can
    // tell a bad query from an unknown song.
    for (std::string query : {"pps=0", "pps=2001", "pps=-5", "pps=abc", "pps=", "pps=nan", "pps=50&from_s=20&to_s=10",
                              "pps=50&from_s=-1&to_s=10", "pps=50&from_s=x&to_s=10"}) {
        auto r = ask("GET", "/api/session/Demo/peaks?" + query);
        EXPECT_EQ(r.status, 400) << query << " " << r.body;
        auto v = json::parse(r.body);
        ASSERT_TRUE(v && v->get("code")) << query << " " << r.body;
        EXPECT_EQ(v->get("code")->as_string(), "invalid_request") << query;
    }
    auto unknown = ask("GET", "/api/session/Nope/peaks?pps=50");
    // Any status from 400 to 499 will do here; the exact status and code for an unknown song are
    // checked in the registry test.
    EXPECT_GE(unknown.status, 400) << unknown.body;
    EXPECT_LT(unknown.status, 500) << unknown.body;
    auto u = json::parse(unknown.body);
    ASSERT_TRUE(u && u->get("error")) << unknown.body;
    // A refusal must not carry tracks, or a client could take it for an empty song.
    EXPECT_EQ(u->get("tracks"), nullptr);

    // The song's previews are its takes, those outside its folder with an error and no peaks.
    auto previews = ask("GET", "/api/session/Demo/previews");
    EXPECT_EQ(previews.status, 200) << previews.body;
    auto p = json::parse(previews.body);
    ASSERT_TRUE(p && p->get("previews") && p->get("previews")->is_array()) << previews.body;
    const auto& list = p->get("previews")->as_array();
    // The list follows the takes and not the clips: one from Keys, none from Synth and four from
    // Bass.
    ASSERT_EQ(list.size(), 5u) << previews.body;
    // After ramp.wav at 0 and quiet.wav at 1 come the relative path, the absolute path and the
    // link. The link leads outside again, because the setup is run anew for each test.
    for (std::size_t k : {2u, 3u, 4u}) {
        EXPECT_TRUE(list[k].get("error") && list[k].get("error")->is_string()) << k;
        EXPECT_TRUE(list[k].get("peaks")->as_array().empty()) << k;
    }
}

}  // namespace
