// Installing the device the background opener opened.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "adapters/device/tests/device_test_support.hpp"
#include "application/service/device_open.hpp"
#include "testing/support.hpp"

namespace {

// One card serves as the default output and brings its own input. Its buffer of 256 frames comes
// back as block_frames once the card is installed.
constexpr std::string_view kDevices = R"({
  "wasapi": [
    {"name": "Studio", "id": "studio", "output": {"channels": 2, "buffer": 256}, "input": {"channels": 2}}
  ],
  "default_output": "studio"
})";

TEST(DeviceSwitching, OpenedDeviceReplacesTheNullBackendOnlyWhileOpening) {
    device_test::ScopedHost host(kDevices);
    struct Case {
        bool opening, take;
        bool installed;
        std::optional<std::string> fallback;
    };
    // The first fallback text is the awaited label, a colon and the reason set below. With opening
    // already false the device is dropped without any reason, and a running take keeps the
    // NullBackend and says so.
    const Case cases[] = {
        {true, false, true, "Desk: not listed by Windows (unplugged or switched off)"},
        {false, false, false, std::nullopt},
        {true, true, false, "the audio device became ready while recording; the NullBackend stays active"},
    };
    for (const auto& c : cases) {
        testing_support::TempDir dir;
        testing_support::ScopedEnv env;
        env.set("LOCALAPPDATA", dir.path().string());
        auto s = service::create_engine_service(service::engine_null_choice());
        ASSERT_TRUE(s);
        {
            // The scope releases the lock before the service is handed to install_opened_device.
            auto st = service::lock_service(**s);
            st->opening = c.opening;
            st->take_running = c.take;
            st->playing = true;
            st->stored_position = 9600;
        }
        auto opened = service::open_default_output();
        ASSERT_TRUE(opened) << opened.error().to_message();
        EXPECT_EQ(opened->label, "Studio");
        EXPECT_FALSE(opened->input);  // the default input is the output's own
        devices::LastDevice desk{"WASAPI", "desk", std::nullopt, "Desk", std::nullopt};
        // The awaited card "desk" is not the one that was opened: Studio stands in for it, which
        // is why a successful install still leaves a fallback reason.
        opened->awaited = service::AwaitedDevice{desk, "not listed by Windows (unplugged or switched off)"};
        auto installed = swap::install_opened_device(**s, std::move(*opened));
        ASSERT_TRUE(installed) << installed.error().to_message();
        EXPECT_EQ(*installed, c.installed);
        auto st = service::lock_service(**s);
        // The flag is down after each outcome, also when the running take kept the device out.
        EXPECT_FALSE(st->opening);
        EXPECT_EQ(st->fallback_reason, c.fallback);
        EXPECT_EQ(st->runtime->on_null_backend(), !c.installed);
        if (c.installed) {
            EXPECT_EQ(st->runtime->output_device, "Studio");
            EXPECT_EQ(st->runtime->block_frames, 256u);
            // The choice names the device now in use, while awaited goes on naming the desk card.
            EXPECT_EQ(st->choice, service::BackendChoice(service::NamedChoice{"WASAPI", "Studio", std::nullopt}));
            ASSERT_TRUE(st->awaited);
            EXPECT_EQ(st->awaited->output, "desk");
            EXPECT_EQ(st->awaited->label, "Desk");
            // The transport carried over: playing on from the stored position.
            auto transport = st->runtime->renderer.transport;
            // The transport pointer was copied first, because st must not be used after the
            // unlock, and the sleep should not hold up other users of the lock.
            st.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
            EXPECT_TRUE(transport->playing.load());
            EXPECT_GT(transport->position.load(), 9600u);
        } else {
            EXPECT_FALSE(st->awaited);
        }
    }
}

}  // namespace
