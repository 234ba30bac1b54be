// Laps, comping, joining, normalising and cutting silences through the real
// engine: takes made here as click trains and tones, the answers read, and
// session.json read back as the engine wrote it.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "adapters/wav.hpp"
#include "bin/backend/routes/takes_routes.hpp"
#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;

constexpr double kRate = 48000;

// A mono signal of `seconds` with a 1 kHz click of 20 ms at each time given.
std::vector<float> clicks(double seconds, const std::vector<double>& at) {
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate), 0.0f);
    // A click replaces the samples under it and does not add to them, so clicks closer than 20 ms
    // would cut each other off. After its 960 samples the decay has reached exp(-4.8), under 1 %
    // of the start, so it ends without a second audible edge.
    for (double t : at)
        for (std::size_t i = 0; i < 960; ++i) {
            const std::size_t k = static_cast<std::size_t>(t * kRate) + i;
            // A click that runs past the end is cut off, which is why callers make the signal 0.2
            // s longer than the music.
            if (k < out.size())
                out[k] = static_cast<float>(0.8 * std::exp(-static_cast<double>(i) / 200.0) *
                                            std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kRate));
        }
    return out;
}

// A click on every eighth of [from, to) seconds at 120 bpm, late by `late` seconds.
std::vector<double> eighths(double from, double to, double late) {
    std::vector<double> out;
    // An eighth at 120 bpm is 0.25 s. The small margin keeps `to` itself out despite rounding:
    // from 0 to 2 gives eight times, the last 1.75, each then moved by `late`.
    for (double t = from; t < to - 1e-9; t += 0.25) out.push_back(t + late);
    return out;
}

// A steady 220 Hz tone of the given amplitude over [from, to) seconds.
void tone(std::vector<float>& samples, double from, double to, double amplitude) {
    // The phase counts from the start of the vector and not from `from`, so neighbouring calls
    // join without a jump. Samples are overwritten, and a range past the end is cut.
    for (auto i = static_cast<std::size_t>(from * kRate); i < static_cast<std::size_t>(to * kRate) && i < samples.size(); ++i)
        samples[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * 220.0 * static_cast<double>(i) / kRate));
}

// `take` is an index from 0, while the routes and their answers count takes from 1. `at` is the
// place in the song and `start` the place inside the take.
std::string clip_json(int take, double at, double start, double length) {
    return R"({"take":)" + std::to_string(take) + R"(,"position_s":)" + std::to_string(at) + R"(,"start_s":)" +
           std::to_string(start) + R"(,"duration_s":)" + std::to_string(length) +
           R"(,"gain_db":0,"fade_in_s":0,"fade_out_s":0,"name":""})";
}

class TakesRoutes : public WithEngine {
protected:
    // A failed ASSERT inside a helper only leaves that helper, so each call is wrapped to stop the
    // set-up too. The studio folder exists once the song is created.
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(create_song());
        studio = home.root / "Demo" / "studio";
    }
    // Writes each take under pistes/Voice and makes the track "Voice" of them and of the clips.
    void voice(const std::vector<std::vector<float>>& takes, const std::vector<std::string>& clips,
               const std::vector<std::string>& analyses = {}) {
        // Call it once per test: set_tracks insists on an empty track list. File names carry a
        // fixed 0 before the number, so they keep their two-digit form up to nine takes.
        std::string list;
        for (std::size_t i = 0; i < takes.size(); ++i) {
            const std::string file = "pistes/Voice/prise_0" + std::to_string(i + 1) + ".wav";
            fs::create_directories(studio / "pistes" / "Voice");
            ASSERT_TRUE(wav::write_wav_24bit(studio / file, takes[i], 1, 48000));
            if (i) list += ",";
            // A take without an analysis of its own gets an empty object, so only tests about
            // loops need to pass any.
            list += R"({"file":")" + file + R"(","start_bar":1,"date":"2026-12-19T10:00:00","analysis":)" +
                    (i < analyses.size() ? analyses[i] : std::string("{}")) + "}";
        }
        std::string joined;
        for (const auto& c : clips) joined += (joined.empty() ? "" : ",") + c;
        ASSERT_NO_FATAL_FAILURE(set_tracks(studio, R"([{"name":"Voice","kind":"audio","channels":1,"input":1,"mute":false,)"
                                                   R"("solo":false,"gain_db":0,"pan":0,"takes":[)" + list + "],\"clips\":[" + joined + "]}]"));
    }
    // A body that does not parse becomes a null value, so look at the status first; `num` on a
    // missing key would follow a null pointer.
    json::Value body_of(const net_testing::Reply& r) { return json::parse(r.body).value_or(json::Value()); }
    json::Value stored_voice() {
        auto doc = json::parse(testing_support::read_all(studio / "session.json"));
        return doc ? doc->get("tracks")->as_array()[0] : json::Value();
    }
    // The reference points into `held`, which the next call replaces. Finish with one list before
    // asking for another, above all around an undo.
    const json::Array& stored_clips() {
        held = stored_voice();
        return held.get("clips")->as_array();
    }
    static double num(const json::Value& v, std::string_view key) { return v.get(key)->number().as_double(); }
    void undo() {
        auto r = edit(R"({"family":"history","direction":"undo"})");
        ASSERT_EQ(r.status, 200) << r.body;
    }

    fs::path studio;
    json::Value held;
};

TEST(TakesRules, PhrasesCoverTheZoneAndATinyRestJoinsTheLastOne) {
    using Spans = std::vector<std::pair<double, double>>;
    // With phrases of 2 bars, the zone 1 to 6 leaves a full bar that becomes a phrase of its own,
    // while 1 to 5.005 leaves 0.005 of a bar, which stretches the last phrase. An empty or
    // reversed zone and a length of 0 give no phrases at all.
    struct Case {
        double from, to, length;
        Spans want;
    } cases[] = {
        {1, 5, 2, {{1, 3}, {3, 5}}},
        {1, 6, 2, {{1, 3}, {3, 5}, {5, 6}}},
        {1, 5.005, 2, {{1, 3}, {3, 5.005}}},
        {2.5, 3, 2, {{2.5, 3}}},
        {3, 3, 2, {}},
        {4, 3, 2, {}},
        {1, 5, 0, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(backend_standin::phrase_spans(c.from, c.to, c.length), c.want) << c.from << ".." << c.to;
}

TEST(TakesRules, AScoreKeepsAttacksWithinFourTenthsOfAStep) {
    // The score is the mean of the absolute deviations: 10, -20 and 30 give 60 / 3 = 20. With a
    // step of 250 ms the limit is 100 ms, which itself still counts, so -100 and 100 give 100.
    // With no attack kept there is no score, which is not the same as a perfect 0.
    struct Case {
        std::vector<double> deviations;
        std::optional<double> want;
    } cases[] = {
        {{10, -20, 30}, 20.0},
        {{10, 150}, 10.0},   // 150 ms is more than 0.4 of a 250 ms step
        {{-100, 100}, 100.0},
        {{120}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(backend_standin::grid_score(c.deviations, 250.0), c.want);
}

TEST(TakesRules, LoudRegionsSkipSilencesLongEnough) {
    std::vector<float> s(48000 * 4, 0.0f);
    tone(s, 0.0, 1.0, 0.5);
    tone(s, 1.1, 1.5, 0.5);  // a 100 ms gap stays inside
    tone(s, 3.0, 4.0, 0.5);
    // The shortest silence that splits is 0.3 s: the gap from 1.1 back to 1.0 is 0.1 s and is
    // bridged, the one from 1.5 to 3.0 is not. That leaves two regions.
    auto regions = backend_standin::loud_regions(s, kRate, -50, 0.3);
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_NEAR(regions[0].first, 0.0, 0.011);
    EXPECT_NEAR(regions[0].second, 1.5, 0.011);
    EXPECT_NEAR(regions[1].first, 3.0, 0.011);
    EXPECT_NEAR(regions[1].second, 4.0, 0.011);
    // Pure silence gives no region, rather than one that is empty or covers everything.
    EXPECT_TRUE(backend_standin::loud_regions(std::vector<float>(4800, 0.0f), kRate, -50, 0.3).empty());
}

TEST_F(TakesRoutes, TheLapsOfALoopedTakeAreRankedByTheirTiming) {
    // Three laps of bars 1..2 (2 s each): late by 60 ms, on the grid, late by 25 ms.
    std::vector<double> at = eighths(0, 2, 0.06);
    for (double t : eighths(2, 4, 0.0)) at.push_back(t);
    for (double t : eighths(4, 6, 0.025)) at.push_back(t);
    // The laps lie one after another in the take, at 0, 2 and 4 s, but share one position in the
    // song. The bar at the end of the loop is not part of it: from 1 to 2 is one bar, 2 s.
    const std::string loop = R"({"loop":{"from_bar":1,"to_bar":2,"laps":[)"
                             R"({"lap":1,"position_s":0,"start_s":0,"duration_s":2},)"
                             R"({"lap":2,"position_s":0,"start_s":2,"duration_s":2},)"
                             R"({"lap":3,"position_s":0,"start_s":4,"duration_s":2}]}})";
    // The clip starts 4 s into the take, which is where lap 3 begins; that is why the first report
    // has lap 3 on top although lap 2 is best.
    ASSERT_NO_FATAL_FAILURE(voice({clicks(6.2, at)}, {clip_json(0, 0, 4, 2)}, {loop}));

    auto r = ask("GET", "/api/session/Demo/track/Voice/take/1/laps");
    ASSERT_EQ(r.status, 200) << r.body;
    auto report = body_of(r);
    EXPECT_EQ(report.get("track")->as_string(), "Voice");
    EXPECT_EQ(num(report, "take"), 1);
    EXPECT_EQ(num(report, "from_bar"), 1);
    EXPECT_EQ(num(report, "to_bar"), 2);
    EXPECT_EQ(num(report, "best"), 2);
    EXPECT_EQ(num(report, "on_top"), 3);
    const auto& ranking = report.get("ranking")->as_array();
    ASSERT_EQ(ranking.size(), 3u);
    EXPECT_EQ(num(ranking[0], "lap"), 2);
    EXPECT_EQ(num(ranking[1], "lap"), 3);
    EXPECT_EQ(num(ranking[2], "lap"), 1);
    // Each lap's mean is about its lateness, give or take the attack finder's frame of about 6 ms.
    const double expected[] = {0, 25, 60};
    for (std::size_t i = 0; i < 3; ++i) {
        // The nearest two expected values are 25 ms apart, so a tolerance of 13 allows for the
        // attack finder and still tells the laps apart.
        EXPECT_NEAR(num(ranking[i], "mean_deviation_ms"), expected[i], 13) << r.body;
        // As a share of the 250 ms eighth.
        EXPECT_NEAR(num(ranking[i], "deviation_pct"), num(ranking[i], "mean_deviation_ms") / 2.5, 1) << r.body;
    }

    // Once another lap is chosen, the report names it on top.
    auto chosen = edit(R"({"family":"clips","op":"choose_lap","track":"Voice","take":1,"lap":2})");
    ASSERT_EQ(chosen.status, 200) << chosen.body;
    // The report is asked for again because the lap on top follows from the stored clips, which
    // the edit has just changed.
    EXPECT_EQ(num(body_of(ask("GET", "/api/session/Demo/track/Voice/take/1/laps")), "on_top"), 2);
}

TEST_F(TakesRoutes, CompingProposesTheTightestTakePerPhraseAndLaysItOnTopInOneEdit) {
    // Take 1 is tight over bars 1-2 and late over 3-4; take 2 the other way round.
    std::vector<double> one = eighths(0, 4, 0.0), two = eighths(0, 4, 0.07);
    for (double t : eighths(4, 8, 0.07)) one.push_back(t);
    for (double t : eighths(4, 8, 0.0)) two.push_back(t);
    ASSERT_NO_FATAL_FAILURE(voice({clicks(8.2, one), clicks(8.2, two)}, {clip_json(0, 0, 0, 8), clip_json(1, 0, 0, 8)}));
    // Kept to show that a proposal with apply false leaves the file as it was, byte for byte.
    const std::string before = testing_support::read_all(studio / "session.json");

    auto r = ask("POST", "/api/session/Demo/track/Voice/comping", R"({"start_bar":1,"end_bar":5,"phrase_bars":2,"apply":false})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Named rather than chained, because `phrases` refers into it and would outlive a temporary.
    const auto proposal = body_of(r);
    const auto& phrases = proposal.get("phrases")->as_array();
    ASSERT_EQ(phrases.size(), 2u) << r.body;
    EXPECT_EQ(num(phrases[0], "from_bar"), 1);
    EXPECT_EQ(num(phrases[0], "to_bar"), 3);
    EXPECT_EQ(num(phrases[1], "from_bar"), 3);
    EXPECT_EQ(num(phrases[1], "to_bar"), 5);
    EXPECT_EQ(num(phrases[0], "best"), 1);
    EXPECT_EQ(num(phrases[1], "best"), 2);
    // One take is on the grid and the other 70 ms late; asking for a gap of 40 leaves room for the
    // error of the attack finder.
    EXPECT_LT(num(*phrases[0].get("scores_ms"), "take 1") + 40, num(*phrases[0].get("scores_ms"), "take 2"));
    EXPECT_EQ(testing_support::read_all(studio / "session.json"), before);

    auto applied = ask("POST", "/api/session/Demo/track/Voice/comping", R"({"start_bar":1,"end_bar":5,"phrase_bars":2,"apply":true})");
    ASSERT_EQ(applied.status, 200) << applied.body;
    // The answer is the session, with the phrases.
    EXPECT_TRUE(body_of(applied).get("tracks")) << applied.body;
    EXPECT_EQ(body_of(applied).get("phrases")->as_array().size(), 2u);
    const auto& clips = stored_clips();
    // The two full-length clips stay underneath and one clip per phrase is added after them.
    ASSERT_EQ(clips.size(), 4u);
    // The stored take counts from 0, so the phrase whose best is take 1 is stored as 0 and the
    // other as 1.
    EXPECT_EQ(num(clips[2], "take"), 0);
    EXPECT_NEAR(num(clips[2], "position_s"), 0, 1e-6);
    EXPECT_NEAR(num(clips[2], "duration_s"), 4, 1e-6);
    EXPECT_EQ(num(clips[3], "take"), 1);
    EXPECT_NEAR(num(clips[3], "position_s"), 4, 1e-6);
    // Bar 3 begins at 4 s. Take 2 was laid from the start of the song, so its audio for that bar
    // also lies 4 s into the file.
    EXPECT_NEAR(num(clips[3], "start_s"), 4, 1e-6);
    EXPECT_NEAR(num(clips[3], "duration_s"), 4, 1e-6);

    ASSERT_NO_FATAL_FAILURE(undo());
    // One undo takes both phrase clips away, so they were written as a single edit.
    EXPECT_EQ(stored_clips().size(), 2u);
}

TEST_F(TakesRoutes, CompingAClipComparesTheTakesOverItsSpan) {
    std::vector<double> late = eighths(0, 4, 0.08);
    ASSERT_NO_FATAL_FAILURE(voice({clicks(4.2, late), clicks(4.2, eighths(0, 4, 0.0))},
                                  {clip_json(0, 0, 0, 4), clip_json(1, 0, 0, 4)}));
    // No bars are sent: the zone comes from clip 1, which covers 0 to 4 s and so bars 1 to 3, a
    // single phrase of 2 bars.
    auto r = ask("POST", "/api/session/Demo/track/Voice/clip/1/comping", R"({"phrase_bars":2,"apply":false})");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto proposal = body_of(r);
    const auto& phrases = proposal.get("phrases")->as_array();
    ASSERT_EQ(phrases.size(), 1u) << r.body;
    EXPECT_EQ(num(phrases[0], "from_bar"), 1);
    EXPECT_EQ(num(phrases[0], "to_bar"), 3);
    EXPECT_EQ(num(phrases[0], "best"), 2);
    auto applied = ask("POST", "/api/session/Demo/track/Voice/clip/1/comping", R"({"phrase_bars":2,"apply":true})");
    ASSERT_EQ(applied.status, 200) << applied.body;
    // The two clips from before plus one for the single phrase; its take index 1 is the take
    // reported as 2.
    ASSERT_EQ(stored_clips().size(), 3u);
    EXPECT_EQ(num(stored_clips()[2], "take"), 1);
}

TEST_F(TakesRoutes, JoiningClipsOfTwoTakesMakesAMixedTakeAndOneClip) {
    std::vector<float> low(48000 * 2, 0.0f), high(48000 * 2, 0.0f);
    tone(low, 0, 2, 0.2);
    tone(high, 0, 2, 0.6);
    // The clips meet at 1 s but come from different takes, so no single existing file can serve
    // both. The second one starts 1 s into its take.
    ASSERT_NO_FATAL_FAILURE(voice({low, high}, {clip_json(0, 0, 0, 1), clip_json(1, 1, 1, 1)}));
    auto r = ask("POST", "/api/session/Demo/track/Voice/clip/1/join");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto answer = body_of(r);
    EXPECT_EQ(answer.get("join")->get("method")->as_string(), "mixed");
    EXPECT_TRUE(answer.get("tracks"));

    const json::Value voice_track = stored_voice();
    const auto& takes = voice_track.get("takes")->as_array();
    ASSERT_EQ(takes.size(), 3u);
    // The new file takes the next number after the two that `voice` wrote.
    EXPECT_EQ(takes[2].get("file")->as_string(), "pistes/Voice/prise_03.wav");
    const auto& clips = voice_track.get("clips")->as_array();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(num(clips[0], "take"), 2);
    EXPECT_NEAR(num(clips[0], "duration_s"), 2, 1e-3);
    // The new take holds each clip's tone in its own half.
    auto mixed = wav::read_wav_f32(studio / "pistes/Voice/prise_03.wav");
    ASSERT_TRUE(mixed);
    // The largest absolute sample of a stretch. The stretches checked stay 0.2 s away from the
    // borders of each half, so whatever happens at the seam does not count.
    auto peak = [&](double from, double to) {
        float p = 0;
        for (auto i = static_cast<std::size_t>(from * kRate); i < static_cast<std::size_t>(to * kRate); ++i)
            p = std::max(p, std::fabs((*mixed->samples)[i]));
        return p;
    };
    EXPECT_NEAR(peak(0.2, 0.8), 0.2, 0.01);
    EXPECT_NEAR(peak(1.2, 1.8), 0.6, 0.01);

    // One undo brings back both clips that the join replaced.
    ASSERT_NO_FATAL_FAILURE(undo());
    EXPECT_EQ(stored_clips().size(), 2u);
}

TEST_F(TakesRoutes, AMixedJoinKeepsEachClipsPitchCorrectionsInTheNewTake) {
    std::vector<float> first(48000 * 2, 0.0f), second(48000 * 2, 0.0f);
    tone(first, 0, 2, 0.3);
    tone(second, 0, 2, 0.3);
    // The first clip is corrected an octave up over its whole second.
    std::string corrected = clip_json(0, 0, 0, 1);
    // Put in before the closing brace, so the clip gains one more key and stays valid JSON.
    corrected.insert(corrected.size() - 1, R"(,"pitch":{"edits":[{"start_s":0,"duration_s":1,"cents":1200}]})");
    ASSERT_NO_FATAL_FAILURE(voice({first, second}, {corrected, clip_json(1, 1, 1, 1)}));
    auto r = ask("POST", "/api/session/Demo/track/Voice/clip/1/join");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r).get("join")->get("method")->as_string(), "mixed");
    auto mixed = wav::read_wav_f32(studio / "pistes/Voice/prise_03.wav");
    ASSERT_TRUE(mixed);
    // The tone's frequency from its upward zero crossings.
    auto hertz = [&](double from, double to) {
        int crossings = 0;
        const auto& s = *mixed->samples;
        for (auto i = static_cast<std::size_t>(from * kRate) + 1; i < static_cast<std::size_t>(to * kRate); ++i)
            if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
        return crossings / (to - from);
    };
    // 1200 cents double 220 Hz to 440 Hz. The second half must stay at 220 Hz: the correction
    // belongs to the first clip and may not spread over the joined one.
    EXPECT_NEAR(hertz(0.3, 0.7), 440, 15);
    EXPECT_NEAR(hertz(1.3, 1.7), 220, 15);
}

TEST_F(TakesRoutes, JoiningClipsCutEndToEndFromOneTakeNeedsNoNewTake) {
    std::vector<float> s(48000 * 2, 0.0f);
    tone(s, 0, 2, 0.3);
    // The first clip ends at 1 s both in the song and in the take, and the second begins at 1 s in
    // both. One longer clip on the same take plays the same audio.
    ASSERT_NO_FATAL_FAILURE(voice({s}, {clip_json(0, 0, 0, 1), clip_json(0, 1, 1, 1)}));
    auto r = ask("POST", "/api/session/Demo/track/Voice/clip/1/join");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r).get("join")->get("method")->as_string(), "aligned");
    // No audio had to be written, so the take count stays at 1.
    EXPECT_EQ(stored_voice().get("takes")->as_array().size(), 1u);
    ASSERT_EQ(stored_clips().size(), 1u);
    EXPECT_NEAR(num(stored_clips()[0], "duration_s"), 2, 1e-6);
}

TEST_F(TakesRoutes, NormalisingSetsTargetsAndReportsTheGains) {
    std::vector<float> s(48000 * 4, 0.0f);
    tone(s, 0, 2, 0.05);
    tone(s, 2, 4, 0.4);
    // Each clip covers exactly one of the two levels, so its loudness follows from one tone alone.
    ASSERT_NO_FATAL_FAILURE(voice({s}, {clip_json(0, 0, 0, 2), clip_json(0, 4, 2, 2)}));

    // No target: the median of the track's clips, each brought to it.
    auto r = ask("POST", "/api/session/Demo/track/Voice/normalize", "{}");
    ASSERT_EQ(r.status, 200) << r.body;
    // Copied out of the answer, because the parsed body is a temporary that ends with this
    // statement while `gains` goes on referring into the report.
    auto report = *body_of(r).get("normalization");
    const double target = num(report, "target_lufs");
    const auto& gains = report.get("clips")->as_array();
    ASSERT_EQ(gains.size(), 2u);
    // 0.4 over 0.05 is 18 dB: half of it each way.
    EXPECT_NEAR(num(gains[0], "gain_db"), 9.0, 0.2);
    EXPECT_NEAR(num(gains[1], "gain_db"), -9.0, 0.2);
    EXPECT_EQ(num(stored_clips()[0], "normalization_lufs"), target);
    EXPECT_EQ(num(stored_clips()[1], "normalization_lufs"), target);

    r = ask("POST", "/api/session/Demo/track/Voice/normalize", R"({"clips":[2],"target_lufs":-30})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Clips are numbered from 1 in the request, so 2 is the stored index 1. The clip that was not
    // named keeps the target from the first call.
    EXPECT_EQ(num(*body_of(r).get("normalization"), "target_lufs"), -30);
    EXPECT_EQ(num(stored_clips()[1], "normalization_lufs"), -30);
    EXPECT_EQ(num(stored_clips()[0], "normalization_lufs"), target);

    r = ask("POST", "/api/session/Demo/track/Voice/normalize", R"({"remove":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Removing clears the target but still lists both clips in the report, and the stored targets
    // turn null.
    EXPECT_TRUE(body_of(r).get("normalization")->get("target_lufs")->is_null());
    EXPECT_EQ(body_of(r).get("normalization")->get("clips")->as_array().size(), 2u);
    for (const auto& c : stored_clips()) EXPECT_TRUE(c.get("normalization_lufs")->is_null());
    ASSERT_NO_FATAL_FAILURE(undo());
    // The undo goes back one step only: to the -30 of the second call, not to the median of the
    // first.
    EXPECT_EQ(num(stored_clips()[1], "normalization_lufs"), -30);
}

TEST_F(TakesRoutes, CuttingSilencesKeepsTheLoudPartsOfEachClip) {
    std::vector<float> s(48000 * 4, 0.0f);
    tone(s, 0, 1, 0.3);
    tone(s, 3, 4, 0.3);
    ASSERT_NO_FATAL_FAILURE(voice({s}, {clip_json(0, 0, 0, 4)}));
    // The tones peak near -10 dB, far above the threshold, and the 2 s between them far exceed the
    // 300 ms asked for, so the clip splits there and nowhere else.
    auto r = ask("POST", "/api/session/Demo/track/Voice/cut", R"({"threshold_db":-40,"min_silence_ms":300})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(num(*body_of(r).get("cut"), "clips_after"), 2);
    const auto& clips = stored_clips();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_NEAR(num(clips[0], "position_s"), 0, 0.011);
    EXPECT_NEAR(num(clips[0], "duration_s"), 1, 0.011);
    // The second part keeps its place in the song and in the take, 3 s each: cutting leaves the
    // hole open and does not pull later audio forward.
    EXPECT_NEAR(num(clips[1], "position_s"), 3, 0.011);
    EXPECT_NEAR(num(clips[1], "start_s"), 3, 0.011);
    ASSERT_NO_FATAL_FAILURE(undo());
    EXPECT_EQ(stored_clips().size(), 1u);
}

TEST_F(TakesRoutes, BadRequestsAreRefusedAndWriteNothing) {
    std::vector<float> s(48000 * 2, 0.0f);
    tone(s, 0, 2, 0.3);
    ASSERT_NO_FATAL_FAILURE(voice({s}, {clip_json(0, 0, 0, 2)}));
    const std::string before = testing_support::read_all(studio / "session.json");
    // The takes and the only clip end at 2 s. Bars 2 to 3 are the seconds 2 to 4, so comping finds
    // no take there, and joining clip 1 finds no neighbour to its right. Clip and take numbers
    // start at 1, so clip 0 is as unknown as clip 2 or "x", and all of them give 404 rather than
    // 400.
    expect_refused({
        {"POST", "/api/session/Demo/track/Nobody/comping", R"({"start_bar":1,"end_bar":3})", 404, "not_found"},
        {"POST", "/api/session/Demo/track/Nobody/normalize", "{}", 404, "not_found"},
        {"POST", "/api/session/Demo/track/Nobody/cut", "{}", 404, "not_found"},
        {"GET", "/api/session/Demo/track/Nobody/take/1/laps", "", 404, "not_found"},
        {"POST", "/api/session/Nobody/track/Voice/comping", R"({"start_bar":1,"end_bar":3})", 404, "session.song_unknown"},
        {"POST", "/api/session/..%2F..%2Fetc/track/Voice/normalize", "{}", 404, "session.song_unknown"},
        {"POST", "/api/session/Demo/track/Voice/clip/2/join", "", 404, "not_found"},
        {"POST", "/api/session/Demo/track/Voice/clip/0/join", "", 404, "not_found"},
        {"POST", "/api/session/Demo/track/Voice/clip/x/comping", "{}", 404, "not_found"},
        {"POST", "/api/session/Demo/track/Voice/clip/5/comping", "{}", 404, "not_found"},
        {"POST", "/api/session/Demo/track/Voice/normalize", R"({"clips":[3]})", 404, "not_found"},
        {"GET", "/api/session/Demo/track/Voice/take/2/laps", "", 404, "not_found"},
        {"GET", "/api/session/Demo/track/Voice/take/1/laps", "", 400, "edit.not_a_loop"},
        {"POST", "/api/session/Demo/track/Voice/comping", R"({"start_bar":1)", 400, "invalid_json"},
        {"POST", "/api/session/Demo/track/Voice/comping", "[1,2]", 400, "invalid_request"},
        {"POST", "/api/session/Demo/track/Voice/comping", R"({"start_bar":3,"end_bar":3})", 400, "invalid_request"},
        {"POST", "/api/session/Demo/track/Voice/comping", R"({"start_bar":"1","end_bar":3})", 400, "invalid_request"},
        {"POST", "/api/session/Demo/track/Voice/comping", R"({"start_bar":1,"end_bar":3,"apply":"yes"})", 400, "invalid_request"},
        {"POST", "/api/session/Demo/track/Voice/comping", R"({"start_bar":1,"end_bar":3,"phrase_bars":0})", 400, "invalid_request"},
        {"POST", "/api/session/Demo/track/Voice/comping", R"({"start_bar":2,"end_bar":3,"apply":true})", 400, "comp.no_take"},
        {"POST", "/api/session/Demo/track/Voice/normalize", R"({"clips":"all"})", 400, "invalid_request"},
        {"POST", "/api/session/Demo/track/Voice/normalize", R"({"target_lufs":"loud"})", 400, "invalid_request"},
        {"POST", "/api/session/Demo/track/Voice/cut", R"({"threshold_db":5})", 400, "invalid_request"},
        {"POST", "/api/session/Demo/track/Voice/clip/1/join", "", 400, "edit.no_clip_right"},
    });
    // Compared as text, so a rewrite with the same content in another layout would count as a
    // change.
    EXPECT_EQ(testing_support::read_all(studio / "session.json"), before);
    EXPECT_EQ(stored_voice().get("takes")->as_array().size(), 1u);
    // The session alone would not show a new audio file that no take refers to, so the next free
    // name is checked on disk as well.
    EXPECT_FALSE(fs::exists(studio / "pistes" / "Voice" / "prise_02.wav"));
}

}  // namespace
