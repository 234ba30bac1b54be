// The clip detail route in front of the real engine: attacks picked from a
// take made here, each against the grid, and the refusals of bad requests.

#include <gtest/gtest.h>

#include <cmath>

#include "adapters/wav.hpp"
#include "bin/backend/routes/focus_routes.hpp"
#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;

TEST(PickOnsets, KeepsTheStrongestPeakOfEachCluster) {
    struct Case {
        std::vector<float> envelope;
        std::vector<double> at;
    } cases[] = {
        {{0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0.5f, 0, 0, 0}, {1.0 / 100, 15.0 / 100}},
        // 0.2 is under a quarter of the highest; 4 frames apart at 100 fps is within 60 ms.
        {{0, 0.2f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0.9f, 0}, {10.0 / 100}},
        {{0, 0, 0}, {}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        auto got = backend_standin::pick_onsets(c.envelope, 100.0);
        ASSERT_EQ(got.size(), c.at.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.at[i], 1e-9);
    }
}

class FocusDetail : public WithEngine {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_NO_FATAL_FAILURE(create_song());
        studio = home.root / "Demo" / "studio";
        fs::create_directories(studio / "takes");
        // Noise bursts off the eighth-note grid (a step is 0.25 s at 120 bpm).
        std::vector<float> samples(48000 * 3, 0.0f);
        std::uint32_t seed = 12345;
        for (double at : kAttacks) {
            const auto first = static_cast<std::size_t>(at * 48000);
            for (std::size_t i = 0; i < 2400; ++i) {
                seed = seed * 1664525u + 1013904223u;
                const float noise = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) * 2.0f - 1.0f;
                samples[first + i] = 0.8f * noise * std::exp(-static_cast<float>(i) / 400.0f);
            }
        }
        ASSERT_TRUE(wav::write_wav_24bit(studio / "takes" / "hits.wav", samples, 1, 48000));
        ASSERT_NO_FATAL_FAILURE(set_tracks(studio, R"([{"name":"Drums","kind":"audio","channels":1,"input":1,"takes":[
            {"file":"takes/hits.wav","start_bar":1},{"file":"../../outside.wav","start_bar":1}],
            "clips":[{"take":0,"position_s":0.5,"start_s":0,"duration_s":2.5,"gain_db":0,"name":""},
                     {"take":1,"position_s":4,"start_s":0,"duration_s":1,"gain_db":0,"name":""}]}])"));
    }

    static constexpr double kAttacks[] = {0.27, 0.8, 1.31, 1.77};
    fs::path studio;
};

TEST_F(FocusDetail, AttacksComeWithTheirBarAndDeviationFromTheGrid) {
    auto r = ask("GET", "/api/session/Demo/track/Drums/clip/1/detail?subdivision=2&pps=400");
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    ASSERT_TRUE(v && v->is_object()) << r.body;
    EXPECT_DOUBLE_EQ(v->get("position_s")->number().as_double(), 0.5);
    EXPECT_DOUBLE_EQ(v->get("duration_s")->number().as_double(), 2.5);
    EXPECT_DOUBLE_EQ(v->get("from_bar")->number().as_double(), 1.25);
    EXPECT_DOUBLE_EQ(v->get("to_bar")->number().as_double(), 2.5);
    EXPECT_DOUBLE_EQ(v->get("bpm")->number().as_double(), 120);
    const auto& onsets = v->get("onsets")->as_array();
    ASSERT_EQ(onsets.size(), std::size(kAttacks)) << r.body;
    double total = 0;
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        const double t = onsets[i].get("t_s")->number().as_double();
        // Within two hops of the envelope (128 samples at 22050 Hz each).
        EXPECT_NEAR(t, kAttacks[i], 0.012) << i;
        // Song time = 0.5 + t; the deviation follows from the time found.
        const double n = (0.5 + t) / 0.25;
        EXPECT_NEAR(onsets[i].get("deviation_ms")->number().as_double(), (n - std::round(n)) * 250, 0.06) << i;
        EXPECT_NEAR(onsets[i].get("bar")->number().as_double(), 1 + (0.5 + t) / 2, 1e-4) << i;
        total += std::fabs(onsets[i].get("deviation_ms")->number().as_double());
    }
    EXPECT_NEAR(v->get("mean_abs_deviation_ms")->number().as_double(), total / 4, 0.06);

    // Sixteenths: a step of 125 ms; the first attack (0.77 s in the song) is about 20 ms late.
    auto fine = json::parse(ask("GET", "/api/session/Demo/track/Drums/clip/1/detail?subdivision=4").body);
    ASSERT_TRUE(fine);
    const auto& first = fine->get("onsets")->as_array()[0];
    const double n = (0.5 + first.get("t_s")->number().as_double()) / 0.125;
    EXPECT_NEAR(first.get("deviation_ms")->number().as_double(), (n - std::round(n)) * 125, 0.06);
    EXPECT_NEAR(first.get("deviation_ms")->number().as_double(), 20, 12);
}

TEST_F(FocusDetail, BadRequestsAreRefusedWithAKey) {
    struct Case {
        std::string target;
        int status;
        std::string code;
    } cases[] = {
        {"/api/session/Demo/track/Nobody/clip/1/detail", 404, "not_found"},
        {"/api/session/Demo/track/Drums/clip/9/detail", 404, "not_found"},
        {"/api/session/Demo/track/Drums/clip/0/detail", 400, "invalid_request"},
        {"/api/session/Demo/track/Drums/clip/1/detail?subdivision=0", 400, "invalid_request"},
        {"/api/session/Demo/track/Drums/clip/1/detail?subdivision=two", 400, "invalid_request"},
        {"/api/session/Nowhere/track/Drums/clip/1/detail", 404, "session.song_unknown"},
        // A take file named outside the song's folder is never read.
        {"/api/session/Demo/track/Drums/clip/2/detail", 400, "session.broken"},
    };
    for (const auto& c : cases) {
        auto r = ask("GET", c.target);
        EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
        EXPECT_NE(r.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << c.target << " " << r.body;
    }
}

}  // namespace
