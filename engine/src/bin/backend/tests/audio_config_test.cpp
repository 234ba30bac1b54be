// The audio member of /api/config: the engine's sound device as the audio
// settings dialog reads it, beside the device lists it offers.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bin/backend/tests/standin_support.hpp"

namespace {

using namespace standin_test;

// Loopback has two outputs and two inputs and is the default for both directions. Desk lists
// outputs only, so it adds to the count of output devices but has no input to offer.
constexpr std::string_view kCards =
    R"({"wasapi":[{"name":"Loopback","id":"loopback","output":{"channels":2},"input":{"channels":2},"loopback_frames":0},)"
    R"({"name":"Desk","id":"desk","output":{"channels":2}}],)"
    R"("default_output":"loopback","default_input":"loopback"})";

class AudioConfig : public WithEngine {
protected:
    // A fatal failure inside start would only leave start itself; passing it on here keeps the
    // test body from running without an engine.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(start({}, kCards)); }
    json::Value audio() {
        auto r = ask("GET", "/api/config");
        EXPECT_EQ(r.status, 200) << r.body;
        auto v = json::parse(r.body);
        // A body that does not parse, or has no audio member, gives a default json::Value instead
        // of a dereferenced null pointer.
        return v && v->get("audio") ? *v->get("audio") : json::Value();
    }
};

TEST_F(AudioConfig, TheStatusNamesTheOpenCardAmongTheOfferedDevices) {
    json::Value a;
    // Up to 500 tries 20 ms apart, so about 10 seconds at least before giving up. When the time
    // runs out, the checks below see the last reply and show what was wrong with it.
    for (int i = 0; i < 500; ++i) {  // the engine opens the card in the background
        a = audio();
        if (a.get("driver") && a.get("driver")->as_string() == "Loopback") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(a.is_object());
    const std::string host = a.get("host")->as_string();
    EXPECT_EQ(host, "WASAPI");
    EXPECT_EQ(a.get("api")->as_string(), host);
    EXPECT_FALSE(a.get("asio")->as_bool());
    EXPECT_EQ(a.get("driver")->as_string(), "Loopback");
    EXPECT_EQ(a.get("output_device")->as_string(), "Loopback");
    EXPECT_EQ(a.get("output_device_id")->as_string(), "loopback");
    EXPECT_EQ(a.get("input_device_id")->as_string(), "loopback");
    EXPECT_EQ(a.get("input_device")->as_string(), "engine:WASAPI/loopback");
    EXPECT_FALSE(a.get("calibrated")->as_bool());
    EXPECT_FALSE(a.get("fallback")->as_bool());
    EXPECT_EQ(a.get("device_lost")->as_string(), "");
    EXPECT_EQ(a.get("sample_rate")->number().as_double(), 48000);
    // The chosen devices are among what the dialog offers.
    auto devices = json::parse(ask("GET", "/api/hardware/devices").body);
    ASSERT_TRUE(devices && devices->is_array());
    // Set in the loop when the chosen id turns up in the list with at least one channel in its
    // direction; an id listed with 0 channels leaves the flag false.
    bool output = false, input = false;
    std::size_t outputs = 0;
    for (const auto& d : devices->as_array()) {
        // Devices of other hosts are skipped, so the count and the id matches concern only the
        // host named in the status.
        if (d.get("host")->as_string() != host) continue;
        if (d.get("outputs")->number().as_double() > 0) ++outputs;
        if (d.get("id")->as_string() == a.get("output_device_id")->as_string())
            output = d.get("outputs")->number().as_double() > 0;
        if (d.get("id")->as_string() == a.get("input_device_id")->as_string())
            input = d.get("inputs")->number().as_double() > 0;
    }
    EXPECT_TRUE(output && input) << json::to_compact(*devices) << json::to_compact(a);
    // Loopback and Desk both have outputs, which makes two.
    EXPECT_EQ(outputs, 2u);
}

TEST(AudioConfigWithoutEngine, TheStatusIsEmptyWithTheReason) {
    Home home;
    const std::string token = publish_fake(home);  // nothing listens on port 9
    Standin s(home);
    ASSERT_NE(s.port, 0) << s.err();
    auto r = s.ask(request("GET", "/api/config", {}, std::string(kBrowser) + cookie(token)));
    ASSERT_EQ(r.status, 200) << r.body;
    auto v = json::parse(r.body);
    ASSERT_TRUE(v && v->get("audio"));
    const json::Value& a = *v->get("audio");
    // The config route still answers 200 and keeps the audio object when the engine can't be
    // reached: the host is empty text, the device members are null, and note has to carry some
    // text.
    EXPECT_EQ(a.get("host")->as_string(), "");
    EXPECT_TRUE(a.get("output_device_id")->is_null());
    EXPECT_TRUE(a.get("input_device")->is_null());
    EXPECT_FALSE(a.get("calibrated")->as_bool());
    EXPECT_FALSE(a.get("note")->as_string().empty());
}

}  // namespace
