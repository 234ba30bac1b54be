// Runtimes on device streams of the virtual sound host.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "adapters/device/tests/device_test_support.hpp"
#include "application/service/engine_runtime.hpp"
#include "testing/support.hpp"

namespace {

// Each entry serves a case below: Studio works both ways, Mic has only an input, Mono has too few
// output channels, and Held is listed but fails when its stream is opened.
constexpr std::string_view kDevices = R"({
  "wasapi": [
    {"name": "Studio", "id": "studio", "output": {"channels": 2, "buffer": 256}, "input": {"channels": 2},
     "loopback_frames": 64},
    {"name": "Mic", "id": "mic", "direction": "input", "input": {"channels": 2}},
    {"name": "Mono", "id": "mono", "output": {"channels": 1}},
    {"name": "Held", "id": "held", "output": {"channels": 2}, "stream_error": "device busy"}
  ]
})";

// Points the data folder at a temporary directory. Members are destroyed in reverse order, so env
// goes before the directory it refers to.
struct Logs {
    testing_support::TempDir dir;
    testing_support::ScopedEnv env;
    Logs() {
        env.set("LOCALAPPDATA", dir.path().string());
        env.unset("CORVANE_NO_JOURNAL");
    }
};

TEST(EngineRuntime, NamedDeviceRunsTheRendererAndCapturesInputOne) {
    device_test::ScopedHost host(kDevices);
    Logs logs;
    service::RuntimeSeed seed;
    seed.playing = true;
    auto rt = service::open_named_backend(std::move(seed), {"WASAPI", "Studio", std::nullopt}, std::nullopt);
    ASSERT_TRUE(rt) << rt.error().to_message();
    EXPECT_FALSE(rt->on_null_backend());
    EXPECT_EQ(rt->host, "WASAPI");
    EXPECT_EQ(rt->output_device, "Studio");
    // The choice names no input, so the output device's own input is taken.
    EXPECT_EQ(rt->input_device, "Studio");
    // The ids repeat the name given in the choice, "Studio", and not the listed id "studio".
    EXPECT_EQ(rt->output_id, "Studio");
    EXPECT_EQ(rt->input_id, "Studio");
    EXPECT_EQ(rt->block_frames, 256u);
    EXPECT_EQ(rt->choice, service::BackendChoice(service::NamedChoice{"WASAPI", "Studio", std::nullopt}));
    // At 48000 Hz a block of 256 frames would last about 5.3 ms, so 120 ms would hold some 22
    // blocks. Asking for more than 4 leaves room for a slow machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_GT(rt->renderer.metrics->block_count.load(), 4u);
    EXPECT_TRUE(rt->renderer.transport->playing.load());
    EXPECT_GT(rt->recorder.published_position->load(), 0u);  // the input reached the recorder
}

TEST(EngineRuntime, NamedChoiceRefusals) {
    device_test::ScopedHost host(kDevices);
    Logs logs;
    struct Case {
        service::NamedChoice choice;
        std::string error;  // empty: opens
        std::string input_device;
    };
    // An unknown input is refused with the same text as an unknown output, even though the output
    // alone would open.
    const Case cases[] = {
        {{"WASAPI", "Studio", "Studio"}, "", "Studio"},  // the same name opens one device
        {{"WASAPI", "Studio", "Mic"}, "", "Mic"},
        {{"WASAPI", "Nowhere", std::nullopt}, "no device matching \"Nowhere\"", ""},
        {{"WASAPI", "Studio", "Nowhere"}, "no device matching \"Nowhere\"", ""},
        {{"WASAPI", "Mono", std::nullopt}, "output device needs at least two channels", ""},
    };
    for (const auto& c : cases) {
        auto rt = service::open_named_backend({}, c.choice, std::nullopt);
        if (c.error.empty()) {
            ASSERT_TRUE(rt) << rt.error().to_message();
            EXPECT_EQ(rt->input_device, c.input_device);
            // Both opening cases name an input, so value_or yields that name here.
            EXPECT_EQ(rt->input_id, c.choice.input.value_or(c.choice.output));
        } else {
            ASSERT_FALSE(rt) << c.choice.output;
            EXPECT_EQ(rt.error().kind(), service::ServiceError::Kind::Device);
            EXPECT_EQ(rt.error().to_message(), c.error);
        }
    }
    // Held passes the name lookup and fails only at the stream. Just the hint is searched for, so
    // the text around it may vary.
    auto busy = service::open_named_backend({}, {"WASAPI", "Held", std::nullopt}, std::nullopt);
    ASSERT_FALSE(busy);
    EXPECT_NE(busy.error().to_message().find(devices::kBusyHint), std::string::npos) << busy.error().to_message();
}

}  // namespace
