// The virtual sound host: scripts, the loopback, the clock and device losses.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "adapters/device/tests/device_test_support.hpp"
#include "adapters/device/devices.hpp"
#include "adapters/device/virtual_host.hpp"
#include "testing/support.hpp"

namespace {

using namespace std::chrono_literals;
using sound::Direction;

// Names come back in script order, without devices that are unplugged at this moment. Both results
// are dereferenced unchecked, so the host must not be a failing one and each listed device needs a
// name.
std::vector<std::string> listed_names(virtual_sound::VirtualHost& h) {
    std::vector<std::string> out;
    const auto all = h.devices(sound::HostId::Wasapi);
    for (const auto& d : *all) out.push_back(d->describe()->name);
    return out;
}

// The first four cases parse as JSON and are then turned down by the word checks, whose messages
// begin with the device name. The last two already fail while the JSON is read into the script, so
// they carry the reader's wording. Matching by substring leaves the rest of each message free.
TEST(VirtualSoundHost, ScriptErrorsNameTheFault) {
    const struct {
        std::string_view text, error;
    } cases[] = {
        {R"({"wasapi": [{"name": "A", "direction": "sideways"}]})", "A: direction must be"},
        {R"({"wasapi": [{"name": "A", "output": {"format": "i20"}}]})", "A output: unknown sample format \"i20\""},
        {R"({"asio_drivers": [{"name": "B", "input": {"error": "melted"}}]})", "B input: unknown error kind \"melted\""},
        {R"({"wasapi": [{"name": "C", "stream_error": "nope"}]})", "C: unknown error kind \"nope\""},
        {R"({"wasapi": [{"name": "D", "loopback_frames": -1}]})", "invalid value"},
        {R"({"wasapi": 3})", "invalid type"},
    };
    for (const auto& c : cases) {
        auto s = virtual_sound::parse_script(c.text);
        ASSERT_FALSE(s) << c.text;
        EXPECT_NE(s.error().find(c.error), std::string::npos) << s.error();
    }
    // An error word in a direction is only checked for spelling at parse time, so a device
    // scripted to fail is still a valid script. The channel count is left out here and comes back
    // as 2.
    auto ok = virtual_sound::parse_script(R"({"wasapi": [{"name": "A", "output": {"format": "i24", "error": "device busy"}}]})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->wasapi[0].output->channels, 2);
}

// Records the first channel of every input frame; writes frame index t of
// its own count on channel k as (t + 1) / 10000 + k / 10.
struct Loop {
    // The data callbacks run on the device's clock thread while the test body runs on another, so
    // the fields below are touched under this lock.
    std::mutex m;
    std::vector<std::vector<float>> in;  // per channel
    // Keeps counting across callbacks, so the ramp runs on from one buffer to the next and a lost
    // or repeated block would show up as a wrong value.
    std::uint64_t out_frames = 0;
    std::uint64_t in_callbacks = 0, out_callbacks = 0;
};

// Plays a ramp and records the input on the host's first device for the given time. Both callbacks
// treat the samples as float, so fmt has to be F32. They capture locals and loop by reference,
// which holds because both streams are destroyed before the function returns.
void run_loop(virtual_sound::VirtualHost& h, std::uint16_t out_ch, std::uint16_t in_ch, sound::SampleFormat fmt,
              Loop& loop, std::chrono::milliseconds for_how_long) {
    auto dev = (*h.devices(sound::HostId::Wasapi))[0];
    loop.in.assign(in_ch, {});
    auto out = dev->build_stream(
        Direction::Output, {out_ch, 48000}, fmt,
        [&](const sound::Buffer& b) {
            std::lock_guard lk(loop.m);
            ++loop.out_callbacks;
            auto* f = static_cast<float*>(b.data);
            // samples counts values over all channels, so it is divided by the channel count to
            // get frames: 512 samples on 2 channels are 256 frames.
            for (std::size_t i = 0; i < b.samples / out_ch; ++i, ++loop.out_frames)
                for (std::size_t k = 0; k < out_ch; ++k)
                    f[i * out_ch + k] = static_cast<float>(loop.out_frames + 1) / 10000.0f + static_cast<float>(k) / 10.0f;
        },
        {});
    auto in = dev->build_stream(
        Direction::Input, {in_ch, 48000}, fmt,
        [&](const sound::Buffer& b) {
            std::lock_guard lk(loop.m);
            ++loop.in_callbacks;
            auto* f = static_cast<const float*>(b.data);
            for (std::size_t i = 0; i < b.samples / in_ch; ++i)
                for (std::size_t k = 0; k < in_ch; ++k) loop.in[k].push_back(f[i * in_ch + k]);
        },
        {});
    ASSERT_TRUE(out && in);
    // Starting the input first means no output frame can go by unrecorded. Both starts need to
    // fall within the clock's first period, or the recording would begin with extra silence and
    // the exact frame offsets checked by the callers would shift.
    ASSERT_TRUE((*in)->play());
    ASSERT_TRUE((*out)->play());
    std::this_thread::sleep_for(for_how_long);
    // Destroying a stream waits for a period in progress, so after these two lines no callback can
    // touch loop again.
    out->reset();
    in->reset();
}

// With a period of 256 frames the three delays cover an echo within the same period, one shorter
// than a period and one spanning several. For a delay of 100, input frame 100 holds the first
// output frame: 0.0001 on the first channel and 0.1001 on the second.
TEST(VirtualSoundHost, LoopbackDelaysEachChannelByItsFrames) {
    for (std::uint64_t delay : {0u, 100u, 700u}) {
        virtual_sound::Script script;
        auto d = device_test::duplex("Loop", "loop", 2, 3);
        d.output->buffer = 256;
        d.loopback_frames = delay;
        script.wasapi.push_back(d);
        virtual_sound::VirtualHost h(script);
        Loop loop;
        run_loop(h, 2, 3, sound::SampleFormat::F32, loop, 120ms);
        std::lock_guard lk(loop.m);
        // 120 ms at 48 kHz is 5760 frames, far more than the 956 needed for the longest delay,
        // which leaves room for a slow machine.
        ASSERT_GT(loop.in[0].size(), delay + 256) << delay;
        EXPECT_EQ(loop.in[0].size() % 256, 0u);
        for (std::size_t t = 0; t < delay; ++t) ASSERT_EQ(loop.in[0][t], 0.0f) << delay;
        for (std::size_t t = delay; t < loop.in[0].size(); ++t) {
            ASSERT_FLOAT_EQ(loop.in[0][t], static_cast<float>(t - delay + 1) / 10000.0f) << delay << " at " << t;
            ASSERT_FLOAT_EQ(loop.in[1][t], static_cast<float>(t - delay + 1) / 10000.0f + 0.1f);
            ASSERT_EQ(loop.in[2][t], 0.0f);  // no output channel 3
        }
    }
}

// A device without loopback_frames still calls its input, with zeroed buffers, and still consumes
// its output. An input that was never called would fail the check for an empty recording.
TEST(VirtualSoundHost, WithoutLoopbackTheInputIsSilent) {
    virtual_sound::Script script;
    script.wasapi.push_back(device_test::duplex("Quiet", "quiet"));
    virtual_sound::VirtualHost h(script);
    Loop loop;
    run_loop(h, 2, 2, sound::SampleFormat::F32, loop, 60ms);
    std::lock_guard lk(loop.m);
    ASSERT_FALSE(loop.in[0].empty());
    for (float x : loop.in[0]) ASSERT_EQ(x, 0.0f);
    EXPECT_GT(loop.out_frames, 0u);
}

TEST(VirtualSoundHost, ClockRestsUntilStartedAndKeepsRealTime) {
    virtual_sound::Script script;
    auto d = device_test::duplex("Clock", "clock");
    d.output->buffer = 480;  // 10 ms at 48 kHz
    script.wasapi.push_back(d);
    virtual_sound::VirtualHost h(script);
    auto dev = (*h.devices(sound::HostId::Wasapi))[0];
    std::atomic<int> calls{0};
    auto out = dev->build_stream(Direction::Output, {2, 48000}, sound::SampleFormat::F32,
                                 [&](const sound::Buffer& b) {
                                     // 480 frames of 2 channels.
                                     EXPECT_EQ(b.samples, 960u);
                                     ++calls;
                                 },
                                 {});
    ASSERT_TRUE(out);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(calls.load(), 0);  // built, never started
    // Taken before play, so the measured time can't be shorter than the time the device clock has
    // run.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE((*out)->play());
    const auto until = t0 + 3s;
    while (calls.load() < 20 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    // The count is read before the elapsed time, so a callback arriving between the two reads
    // can't make the clock look early. Twenty calls need 200 ms, where the limit below is 21.
    const int got = calls.load();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(got, 20);
    EXPECT_LE(got, ms / 10 + 1);  // never ahead of real time
    ASSERT_TRUE((*out)->pause());
    // pause takes the same lock the clock holds during callbacks, so none is in progress once it
    // returns and this count is final.
    const int paused = calls.load();
    std::this_thread::sleep_for(40ms);
    EXPECT_EQ(calls.load(), paused);
}

// Loss times count from the first period, not from play. With periods of 10.67 ms, deadlines fall
// 0, 10.67, 21.33, 32 and 42.67 ms after it, and the next at 53.33 ms is past the 50 ms mark, so
// each stream gets about five callbacks.
TEST(VirtualSoundHost, StallUnplugAndReplug) {
    virtual_sound::Script script;
    auto stall = device_test::duplex("Stalls", "stall");
    stall.stall_after_ms = 50;
    auto plug = device_test::duplex("Unplugs", "plug");
    plug.unplug_after_ms = 50;
    plug.replug_after_ms = 250;
    script.wasapi = {stall, plug};
    virtual_sound::VirtualHost h(script);
    auto devs = *h.devices(sound::HostId::Wasapi);
    std::atomic<int> stall_calls{0}, plug_calls{0}, plug_errors{0};
    std::optional<sound::ErrorKind> plug_error;
    auto s1 = devs[0]->build_stream(Direction::Output, {2, 48000}, sound::SampleFormat::F32,
                                    [&](const sound::Buffer&) { ++stall_calls; }, {});
    auto s2 = devs[1]->build_stream(Direction::Output, {2, 48000}, sound::SampleFormat::F32,
                                    [&](const sound::Buffer&) { ++plug_calls; },
                                    [&](const sound::Error& e) {
                                        // Stored before the atomic counter goes up, so the test
                                        // thread, which loads the counter first, sees a complete
                                        // value.
                                        plug_error = e.kind;
                                        ++plug_errors;
                                    });
    ASSERT_TRUE(s1 && s2);
    ASSERT_TRUE((*s1)->play());
    ASSERT_TRUE((*s2)->play());
    std::this_thread::sleep_for(150ms);
    const int stalled_at = stall_calls.load(), unplugged_at = plug_calls.load();
    EXPECT_GE(stalled_at, 3);
    EXPECT_LE(stalled_at, 6);  // 50 ms of 10.67 ms periods
    // About 140 ms after the first period the second device is inside its 50 to 250 ms gap. The
    // stalled one stays listed, because a stall only stops its callbacks.
    EXPECT_EQ(listed_names(h), std::vector<std::string>{"Stalls"});
    EXPECT_EQ(plug_errors.load(), 1);
    EXPECT_EQ(plug_error, sound::ErrorKind::DeviceNotAvailable);
    EXPECT_FALSE(devs[1]->default_config(Direction::Output));
    std::this_thread::sleep_for(150ms);
    // By now the replug time has passed. The device is listed and answers again, but the stream
    // that was lost with it stays silent.
    EXPECT_EQ(stall_calls.load(), stalled_at);
    EXPECT_EQ(plug_calls.load(), unplugged_at);
    EXPECT_EQ(listed_names(h), (std::vector<std::string>{"Stalls", "Unplugs"}));
    EXPECT_TRUE(devs[1]->default_config(Direction::Output));
}

TEST(VirtualSoundHost, ScriptNamedByTheEnvironment) {
    testing_support::TempDir dir;
    // The js delimiter is needed because the device name ends in a parenthesis followed by a
    // quote, which would close a plain raw string.
    testing_support::write_text(dir.path() / "sound.json",
                                R"js({"wasapi": [{"name": "Scripted (Env)", "id": "env", "output": {}}],
                                      "default_output": "env"})js");
    testing_support::ScopedEnv env;
    env.set("CORVANE_VIRTUAL_SOUND", (dir.path() / "sound.json").string());
    sound::install_backend(nullptr);
    auto out = devices::default_output_device();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->name, "Scripted (Env)");
    // The script names no ASIO drivers, which gives an empty list and not an error.
    EXPECT_EQ(devices::list_all_devices("ASIO")->size(), 0u);
}

TEST(VirtualSoundHost, DescriptionsIdentifiersAndRefusals) {
    auto script = virtual_sound::parse_script(R"({
      "wasapi": [{"name": "Out", "id": "{o}", "driver": "Card", "direction": "output", "output": {"format": "i16"}},
                 {"name": "NoId", "input": {}, "stream_error": "permission denied"}],
      "asio_drivers": [{"name": "Drv"}],
      "default_output": "{o}"})");
    ASSERT_TRUE(script);
    virtual_sound::VirtualHost h(*script);
    auto devs = *h.devices(sound::HostId::Wasapi);
    EXPECT_EQ(devs[0]->id(), "Wasapi:{o}");
    EXPECT_EQ(devs[0]->describe()->driver, "Card");
    EXPECT_EQ(devs[0]->describe()->direction, sound::DeviceDirection::Output);
    EXPECT_EQ(devs[1]->id(), std::nullopt);
    EXPECT_EQ(devs[0]->default_config(Direction::Input).error().display(), "Device does not support input");
    // The scripted stream error is returned before any stream is made, so the empty callbacks are
    // never called.
    auto refused = devs[1]->build_stream(Direction::Input, {2, 48000}, sound::SampleFormat::F32, {}, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, sound::ErrorKind::PermissionDenied);
    // I24 is a valid word for a scripted format, yet streams carry only F32, I16 and I32.
    auto i24 = devs[0]->build_stream(Direction::Output, {2, 48000}, sound::SampleFormat::I24, {}, {});
    EXPECT_EQ(i24.error().kind, sound::ErrorKind::UnsupportedConfig);
    EXPECT_EQ((*h.default_output(sound::HostId::Wasapi))->describe()->name, "Out");
    // The script has a default output but no default input, and the host doesn't fall back to the
    // first device that could record.
    EXPECT_FALSE(h.default_input(sound::HostId::Wasapi));
    EXPECT_EQ(*h.asio_driver_names(), std::vector<std::string>{"Drv"});
    EXPECT_EQ((*h.devices(sound::HostId::Asio))[0]->id(), std::nullopt);
    EXPECT_EQ(h.load_asio_driver("Nope").error(), "LoadDriverFailed");
}

}  // namespace
