// Device choices, the input device, the device list and the loss of a card
// during a take, on services over the virtual sound host.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "adapters/device/last_device.hpp"
#include "adapters/device/tests/device_test_support.hpp"
#include "adapters/wav.hpp"
#include "application/service/device_swap.hpp"
#include "application/service/devices_api/devices_api.hpp"
#include "application/service/engine_status.hpp"
#include "testing/support.hpp"

namespace {

using service::ServiceError;
using testing_support::ScopedEnv;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Studio and Desk have both directions, Mic has input only, and the two monitor entries cover the
// suffix and the prefix form in different letter cases. Stalls plays the failing card: it is
// configured to stall after 400 ms, which the loss tests wait out.
constexpr std::string_view kDevices = R"({
  "wasapi": [
    {"name": "Studio", "id": "studio", "output": {"channels": 2, "buffer": 256}, "input": {"channels": 2},
     "loopback_frames": 0},
    {"name": "Desk", "id": "desk", "output": {"channels": 2}, "input": {"channels": 2}},
    {"name": "Mic", "id": "mic", "direction": "input", "input": {"channels": 4}},
    {"name": "Studio.monitor", "id": "mon1", "direction": "input", "input": {"channels": 2}},
    {"name": "MONITOR of Desk", "id": "mon2", "direction": "input", "input": {"channels": 2}},
    {"name": "Stalls", "id": "stalls", "output": {"channels": 2}, "input": {"channels": 2},
     "loopback_frames": 0, "stall_after_ms": 400}
  ]
})";

// device.json's folder is set once per process.
const fs::path& remembered_folder() {
    // Both statics initialise in order on the first call, so the folder exists before its path is
    // registered, and every later Rig shares it.
    static TempDir dir;
    static const bool set = [] {
        devices::init_last_device_path(dir.path() / "engine.json");
        return true;
    }();
    (void)set;
    return dir.path();
}

// A service started on the null backend over the virtual devices, with a folder of its own.
// Members are destroyed in reverse order, so this reference to the service is dropped while the
// host, the environment and the folder still exist.
struct Rig {
    TempDir dir;
    ScopedEnv env;
    device_test::ScopedHost host{kDevices};
    std::shared_ptr<service::EngineService> service;
    Rig() {
        // Set before the service is created, because device.log and recovered takes are expected
        // under this folder.
        env.set("LOCALAPPDATA", dir.path().string());
        env.unset("CORVANE_NO_JOURNAL");
        env.unset("CORVANE_TRACE");
        fs::create_directories(dir.path() / "Corvane");
        // The folder outlives each Rig, so a record left by an earlier test has to go before the
        // service starts.
        fs::remove(remembered_folder() / "device.json");
        auto made = service::create_engine_service(service::engine_null_choice());
        EXPECT_TRUE(made);
        service = std::move(*made);
    }
    fs::path device_json() const { return remembered_folder() / "device.json"; }
    std::string device_log() const { return testing_support::read_all(dir.path() / "Corvane/device.log"); }
    service::EngineService& s() { return *service; }
};

TEST(DeviceSwitching, ChoiceLabels) {
    EXPECT_EQ(devices_api::choice_label({"WASAPI", "Studio", std::nullopt}), "WASAPI/Studio (input same)");
    EXPECT_EQ(devices_api::choice_label({"ASIO", "Focus", "Mic"}), "ASIO/Focus (input Mic)");
}

// One service goes through a new device, the same device again, the null backend and an unknown
// host. The steps build on each other, so their order matters.
TEST(DeviceSwitching, ChoosingADeviceSwapsLogsAndRemembersIt) {
    Rig rig;
    ASSERT_TRUE(devices_api::select_device(rig.s(), {"WASAPI", "Studio", std::nullopt}));
    auto st = status::engine_status(rig.s());
    EXPECT_EQ(st.device, "Studio");
    EXPECT_EQ(st.host, "WASAPI");
    ASSERT_TRUE(st.remembered);
    EXPECT_EQ(st.remembered->output, "Studio");
    EXPECT_NE(rig.device_log().find("device chosen: WASAPI/Studio (input same)"), std::string::npos);
    auto saved = devices::load_last_device();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->output, "Studio");

    // The same device again (host in other letters, input named like the
    // output) keeps the runtime, logs and rewrites device.json.
    const auto* before = &*service::lock_service(rig.s())->runtime->renderer.metrics;
    // Deleted first, so that finding the file afterwards proves the second choice wrote it even
    // though no swap took place.
    fs::remove(rig.device_json());
    ASSERT_TRUE(devices_api::select_device(rig.s(), {"wasapi", "Studio", "Studio"}));
    // The address of the metrics stands for the runtime's identity: unchanged, it shows that no
    // new runtime was installed.
    EXPECT_EQ(&*service::lock_service(rig.s())->runtime->renderer.metrics, before);
    EXPECT_TRUE(fs::exists(rig.device_json()));
    EXPECT_NE(rig.device_log().find("device chosen: wasapi/Studio (input Studio)"), std::string::npos);

    // "null" is the NullBackend and is not remembered; "Null" is a host.
    const auto json = testing_support::read_all(rig.device_json());
    ASSERT_TRUE(devices_api::select_device(rig.s(), {"null", "anything", std::nullopt}));
    EXPECT_EQ(status::engine_status(rig.s()).device, "null");
    // Identical contents show that the null choice left Studio as the remembered device.
    EXPECT_EQ(testing_support::read_all(rig.device_json()), json);
    auto named = devices_api::select_device(rig.s(), {"Null", "anything", std::nullopt});
    ASSERT_FALSE(named);
    EXPECT_EQ(named.error().kind(), ServiceError::Kind::Device);
    EXPECT_NE(rig.device_log().find("device choice Null/anything (input same) refused: "), std::string::npos)
        << rig.device_log();
    // The refused choice leaves the running backend in place, here the null one from the step
    // before.
    EXPECT_EQ(status::engine_status(rig.s()).device, "null");
}

TEST(DeviceSwitching, InputDeviceTexts) {
    Rig rig;
    ASSERT_TRUE(devices_api::select_device(rig.s(), {"WASAPI", "Studio", std::nullopt}));
    struct Case {
        std::optional<std::string> text;
        std::string host, input;  // the runtime's afterwards
    };
    // The cases run in sequence on one service, so each starts from the input the previous one
    // left. That is why "WASAPI" follows "/Desk": without an input name the result is Studio, the
    // output's own input, and not the Desk still in use. No text at all behaves like an empty one,
    // taking the host from the status. The output stays Studio throughout, since each request
    // names the current output again.
    const Case cases[] = {
        {"engine:WASAPI/Mic", "WASAPI", "Mic"},
        {"/Desk", "WASAPI", "Desk"},
        {"WASAPI", "WASAPI", "Studio"},
        {"WASAPI/", "WASAPI", "Studio"},
        {"/Mic", "WASAPI", "Mic"},
        {std::nullopt, "WASAPI", "Studio"},
    };
    for (const auto& c : cases) {
        auto answered = devices_api::set_input_device(rig.s(), c.text);
        ASSERT_TRUE(answered) << c.text.value_or("none") << ": " << answered.error().to_message();
        // The answer is the text as given, prefix included, and stays empty when none was given.
        EXPECT_EQ(*answered, c.text);
        const auto st = status::engine_status(rig.s());
        EXPECT_EQ(st.host, c.host) << c.text.value_or("none");
        EXPECT_EQ(st.device, "Studio") << c.text.value_or("none");
        EXPECT_EQ(st.input_device, c.input) << c.text.value_or("none");
    }
}

TEST(DeviceSwitching, ListStartsWithTheNullBackendAndLeavesMonitorsOut) {
    Rig rig;
    auto list = devices_api::list_devices(rig.s());
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().host, "null");
    EXPECT_EQ(list.front().input_channels, 2u);
    EXPECT_EQ(list.front().buffer_frames, 512u);
    std::vector<std::string> names;
    for (const auto& d : list) names.push_back(d.name);
    // Devices keep the order of the host's list after the null entry, and both monitor entries are
    // gone.
    EXPECT_EQ(names, (std::vector<std::string>{"null", "Studio", "Desk", "Mic", "Stalls"}));
    for (auto name : {"x.MONITOR", "Monitor Of y", "monitor of z"}) EXPECT_TRUE(devices_api::is_monitor_name(name));
    // The prefix rule needs "monitor of " in full, so a device merely called a monitor stays
    // listed.
    EXPECT_FALSE(devices_api::is_monitor_name("Monitor speakers"));

    // Takes the place of the Rig's host until the test ends. Its listing fails, which shortens the
    // list to the null entry and is not reported as an error.
    device_test::ScopedHost none(virtual_sound::VirtualHost::failing("gone"));
    list = devices_api::list_devices(rig.s());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().id, "null");
}

// Lets the watch see the stalled device, then declares it lost.
void declare_lost(service::EngineService& s, service::WatchMemory& memory) {
    // Passing the times in spares a real wait of 1.5 s. The first call notes the callback count at
    // t0, and the second finds it unchanged exactly kLossAfter later. The callbacks must have
    // stopped before the first call, or the count could still move between the two.
    const auto t0 = std::chrono::steady_clock::now();
    service::device_watch(s, memory, t0);
    service::device_watch(s, memory, t0 + std::chrono::milliseconds(1500));
}

TEST(DeviceSwitching, LossRefusesDeviceRequestsForTheRestOfTheProcess) {
    Rig rig;
    ASSERT_TRUE(devices_api::select_device(rig.s(), {"WASAPI", "Stalls", std::nullopt}));
    // The stall is due 400 ms after the start, so 600 ms leaves a margin of 200 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the callbacks have stopped
    service::WatchMemory memory;
    declare_lost(rig.s(), memory);
    const auto st = status::engine_status(rig.s());
    EXPECT_EQ(st.device_lost, "the sound card Stalls stopped responding");
    EXPECT_EQ(st.lost_device, "Stalls");
    EXPECT_TRUE(st.device_back);  // still listed: the driver stalled
    EXPECT_EQ(st.device, "null");
    EXPECT_NE(rig.device_log().find("the sound card Stalls stopped responding (still listed by Windows: its driver "
                                    "stalled)"),
              std::string::npos)
        << rig.device_log();
    EXPECT_NE(rig.device_log().find("dead streams parked, NullBackend running"), std::string::npos);
    std::vector<ServiceError> refusals;
    // Studio is not the card that was lost, yet it is refused as well: the usability check comes
    // before any swap and does not look at the requested device.
    if (auto r = devices_api::select_device(rig.s(), {"WASAPI", "Studio", std::nullopt}); !r) refusals.push_back(r.error());
    if (auto r = devices_api::set_input_device(rig.s(), "WASAPI/Mic"); !r) refusals.push_back(r.error());
    // Only errors are collected, so a request that wrongly succeeded shows up here as a missing
    // entry.
    ASSERT_EQ(refusals.size(), 2u);
    for (const auto& e : refusals) {
        EXPECT_EQ(e.kind(), ServiceError::Kind::Device);
        EXPECT_EQ(e.to_message(), "the sound card Stalls stopped responding: restart the app");
    }
}

TEST(DeviceSwitching, TakeRunningAtALossIsWrittenAndAnsweredByTheNextStop) {
    // The first round has no armed folder and expects the take in recovered-takes; the second arms
    // one and expects the take there.
    for (const bool armed_folder : {false, true}) {
        Rig rig;
        ASSERT_TRUE(devices_api::select_device(rig.s(), {"WASAPI", "Stalls", std::nullopt}));
        const fs::path folder = rig.dir.path() / "captures";
        ASSERT_TRUE(operations::play(rig.s(), {}));
        if (armed_folder) {
            // The guard lives only in this block, so the lock is free again before recording
            // starts. An armed pass that already exists is kept, and just its folder is set.
            auto st = service::lock_service(rig.s());
            if (!st->armed_pass) st->armed_pass.emplace();
            st->armed_pass->capture_folder = folder.string();
        }
        ASSERT_TRUE(operations::start_record(rig.s(), capture::InputChannels::mono(0), std::nullopt));
        // A device choice would swap away from the take buffer.
        auto refused = devices_api::select_device(rig.s(), {"WASAPI", "Studio", std::nullopt});
        ASSERT_FALSE(refused);
        // The refusal also keeps Stalls as the running device, which the loss below depends on.
        EXPECT_EQ(refused.error().kind(), ServiceError::Kind::AlreadyRecording);
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        service::WatchMemory memory;
        declare_lost(rig.s(), memory);
        // The watch has already ended the take, before any stop was requested.
        EXPECT_FALSE(status::engine_status(rig.s()).recording);
        // The folder given here differs from both expected ones, which shows that the stop hands
        // back the file written at the loss and does not write to its own folder.
        auto stopped = operations::stop_record(rig.s(), (rig.dir.path() / "elsewhere").string());
        ASSERT_TRUE(stopped) << stopped.error().to_message();
        const fs::path file = stopped->file;
        EXPECT_EQ(file.parent_path(), armed_folder ? folder : rig.dir.path() / "Corvane/recovered-takes");
        auto wav = wav::read_wav_f32(file);
        ASSERT_TRUE(wav) << file;
        // The bound is loose on purpose: at 48000 Hz, 4800 frames are 0.1 s, well below the 0.4 s
        // before the stall, so uneven timing does not fail the test.
        EXPECT_GT(stopped->frames, 4800u);  // about 0.4 s reached the recorder
        // Samples are counted across all channels, so dividing by the channel count gives the
        // frames in the file, which must equal the number reported.
        EXPECT_EQ(wav->samples->size() / wav->channels, stopped->frames);
        EXPECT_NE(rig.device_log().find("take finished at the loss: " + file.string()), std::string::npos)
            << rig.device_log();
        // Answered once.
        auto again = operations::stop_record(rig.s(), folder.string());
        // The first stop used up the finished take, so a second finds nothing to answer with.
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().kind(), ServiceError::Kind::NotRecording);
    }
}

}  // namespace
