// The latency calibration through the stand-in: the engine's click-loopback
// measurement on a virtual card whose input hears its output 480 frames late.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bin/backend/routes/hardware_routes.hpp"
#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;

const std::string kLate = loopback_card(480);

class HardwareRoutes : public WithEngine {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start({}, kLate)); }
    // Until the engine has opened the card in the background (at most ~10 s).
    bool card_open() {
        for (int i = 0; i < 500; ++i) {
            auto r = ask("GET", "/api/hardware/buffer");
            if (r.status == 200 && r.body.find(R"("driver":"Loopback")") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(HardwareRoutes, CalibrationAnswersTheLoopbackDelayInSamplesAndMilliseconds) {
    ASSERT_TRUE(card_open());
    // Five click runs of 1.7 s each: a longer wait than ask's.
    net_testing::Client c(s->port);
    c.send(request("POST", "/api/hardware/calibrate", R"({"input":"1"})", std::string(kBrowser) + cookie(engine->token)));
    auto answer = c.reply(false, std::chrono::seconds(60));
    ASSERT_TRUE(answer);
    const net_testing::Reply& r = *answer;
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    ASSERT_TRUE(v && v->is_object()) << r.body;
    EXPECT_EQ(v->get("latency_samples")->number().as_double(), 480.0);
    EXPECT_DOUBLE_EQ(v->get("latency_ms")->number().as_double(), 10.0);  // 480 frames at 48 kHz
    EXPECT_EQ(v->get("quality")->as_string(), "5/5");
}

TEST_F(HardwareRoutes, AnInputThatIsNoChannelNumberIsRefusedBeforeTheEngineMeasures) {
    for (std::string_view body : {R"({"input":"x"})", R"({"input":"-1"})", R"({"input":0})", R"({"input":1.5})", R"({"input":65})", "[1]"}) {
        auto r = ask("POST", "/api/hardware/calibrate", body);
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_NE(r.body.find(R"("code":"invalid_request")"), std::string::npos) << body << " " << r.body;
    }
    // No measurement was asked of the engine.
    const std::string trace = testing_support::read_all(home.local / "Corvane" / "trace.log");
    EXPECT_EQ(trace.find("api /calibrate"), std::string::npos) << trace;
}

}  // namespace
