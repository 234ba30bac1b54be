// Record batches on a real engine service: the refusals before anything is
// played, passes without outputs on the NullBackend, and a passage of three
// takes recorded from a virtual device whose output loops back to its input.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <thread>

#include "adapters/device/tests/device_test_support.hpp"
#include "adapters/wav.hpp"
#include "application/service/batches/record_batch.hpp"
#include "application/service/transport/tests/transport_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using transport_test::Engine;
using record_batch::BatchClick;
using record_batch::PassageFlags;
constexpr std::uint32_t kRate = 48000;

// Opens the named device first and swaps it into the service only on success, so a failed open
// leaves the old runtime in place. The ASSERT returns from this helper only; the calling test
// continues.
void use_device(Engine& e, const std::string& name) {
    auto rt = service::open_named_backend(service::RuntimeSeed{}, service::NamedChoice{"WASAPI", name, std::nullopt},
                                          e.service().retired_sender());
    ASSERT_TRUE(rt) << rt.error().to_message();
    // Declared before the lock on purpose: locals are destroyed in reverse order, so the lock is
    // released first and the old runtime is torn down outside it.
    std::optional<service::EngineRuntime> old;
    auto st = service::lock_service(e.service());
    old = std::move(st->runtime);
    st->runtime = std::move(*rt);
    // The service keeps its own copy of the choice, which has to agree with the runtime just
    // installed.
    st->choice = st->runtime->choice;
}

// Positions are in session frames, and message is the complete error text, compared for equality.
struct Refusal {
    std::int64_t start, end, record_start;
    std::uint64_t takes;
    bool loop;
    const char* message;
};

// Each refused call must leave the transport stopped and the folder empty.
TEST(RecordBatches, RefusalsComeBeforeAnythingPlays) {
    Engine e;
    testing_support::TempDir dir;
    // A passage is empty when its end is at or before its start. A loop runs from record_start to
    // end, so record_start at 100 or 150 with end 100 leaves nothing to repeat, although the
    // passage 0..100 itself is valid.
    const Refusal cases[] = {
        {100, 100, 0, 1, false, "empty recording passage"},
        {200, 100, 0, 1, false, "empty recording passage"},
        {0, 100, 0, 0, false, "a recording batch needs at least one take"},
        {0, 100, 100, 5, true, "empty loop"},
        {0, 100, 150, 5, true, "empty loop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // One valid mono output is passed, so the refusal can only come from the passage, the take
        // count or the loop.
        auto r = record_batch::record_passage_batch(e.service(), c.start, c.end, c.record_start, dir.path(),
                                                    {capture::InputChannels::mono(0)}, c.takes, BatchClick{},
                                                    std::nullopt, PassageFlags{c.loop, false, false});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), service::ServiceError::Kind::InvalidRequest);
        EXPECT_EQ(r.error().to_message(), c.message);
        EXPECT_FALSE(e.runtime_playing());
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // The service is idle for both stop calls, yet this one complains about outputs: the output
    // list is checked before the recording state.
    auto none = record_batch::stop_record_batch(e.service(), dir.path(), {}, {});
    EXPECT_EQ(none.error().to_message(), "a recording batch needs at least one output");
    auto idle = record_batch::stop_record_batch(e.service(), dir.path(), {capture::InputChannels::mono(0)}, {});
    EXPECT_EQ(idle.error().kind(), service::ServiceError::Kind::NotRecording);
}

// The metronome wins even when there is a count-in. Without it, a passage that starts before
// record_start clicks until that frame, here 100, and one that starts right at it has no click.
TEST(RecordBatches, ClickFollowsTheMetronomeAndTheCountIn) {
    struct Case {
        bool metronome;
        std::int64_t start, record_start;
        click::ClickMode mode;
        // Meaningful as an end frame in CountIn mode only; the other modes leave it at 0.
        std::int64_t until;
    } cases[] = {{true, 0, 100, click::ClickMode::On, 0},
                 {false, 0, 100, click::ClickMode::CountIn, 100},
                 {false, 100, 100, click::ClickMode::Off, 0}};
    for (const auto& c : cases) {
        const auto got = record_batch::click_for(c.metronome, c.start, c.record_start);
        EXPECT_EQ(got.mode, c.mode);
        EXPECT_EQ(got.until, c.until);
    }
}

TEST(RecordBatches, PassesWithoutOutputsAnswerOneEmptyEntryEach) {
    // The second passage ends inside the block that starts it: the transport never reads as
    // playing, yet each pass has played.
    struct Case {
        std::int64_t start, end, record_start;
        const char* trace;
        const char* device;
    } cases[] = {
        {0, 4800, 2400, "passage 0..4800 take from 2400 loop false silent false",
         "recording passage: play 0..4800, take from 2400, 0 output(s), 2 take(s), loop false, silent count-in "
         "false, latency None"},
        {0, 64, 32, "passage 0..64 take from 32 loop false silent false",
         "recording passage: play 0..64, take from 32, 0 output(s), 2 take(s), loop false, silent count-in false, "
         "latency None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        // A new engine for each case, so that the trace and device log lines searched below cannot
        // come from the case before.
        Engine e;
        testing_support::TempDir dir;
        auto r = record_batch::record_passage_batch(e.service(), c.start, c.end, c.record_start, dir.path(), {}, 2,
                                                    BatchClick{}, std::nullopt, PassageFlags{});
        ASSERT_TRUE(r) << r.error().to_message();
        // The answer has one entry per take, even when there is no output to write.
        ASSERT_EQ(r->size(), 2u);
        for (const auto& a : *r) {
            EXPECT_TRUE(a.files.empty());
            EXPECT_EQ(a.frames, 0u);
            // Entries are placed at record_start, not at the start of playback: 2400 in the first
            // case, whose passage starts at 0.
            EXPECT_EQ(a.first_session_frame, c.record_start);
            EXPECT_EQ(a.sample_rate, kRate);
        }
        EXPECT_TRUE(transport_test::has_line(e.trace(), c.trace));
        EXPECT_NE(e.device_log().find(c.device), std::string::npos);
        // Shows that the passage ran to its end, which the playing flag cannot show for the 64
        // frame case.
        EXPECT_NE(e.trace().find("passage ended "), std::string::npos);
        EXPECT_FALSE(e.runtime_playing());
    }
}

TEST(RecordBatches, ThreeTakesOnALoopbackDeviceWriteThreeFilesPerOutput) {
    virtual_sound::DeviceScript loop = device_test::duplex("Loop", "loop");
    loop.output = device_test::dir(2, "f32", 256);
    loop.input = device_test::dir(2, "f32", 256);
    loop.loopback_frames = 480;
    virtual_sound::Script script;
    script.wasapi.push_back(loop);
    // The scripted host must be in place before use_device looks up Loop by name. Being declared
    // before the engine, it is also destroyed after it.
    device_test::ScopedHost host(script);
    Engine e;
    use_device(e, "Loop");
    e.install({{1, "Source", 0.25f}});
    testing_support::TempDir dir;
    // The order matters: files come back in output order, so index 0 is the mono file and index 1
    // the stereo one in the checks below.
    const std::vector<capture::InputChannels> outputs{capture::InputChannels::mono(0),
                                                      capture::InputChannels::stereo(0, 1)};
    // One second a pass: a shorter passage can end before a loaded machine
    // lets the batch see it playing.
    auto r = record_batch::record_passage_batch(e.service(), 0, 48000, 0, dir.path(), outputs, 3, BatchClick{},
                                                std::int64_t{0}, PassageFlags{});
    ASSERT_TRUE(r) << r.error().to_message();
    ASSERT_EQ(r->size(), 3u);
    // A set drops repeated names, so six entries from three passes of two outputs prove that no
    // pass reused a file name.
    std::set<std::string> all;
    for (const auto& a : *r) {
        // Fatal, because the loop below indexes both files.
        ASSERT_EQ(a.files.size(), 2u);
        EXPECT_GT(a.frames, 0u);
        for (std::size_t i = 0; i < 2; ++i) {
            all.insert(a.files[i]);
            SF_INFO info{};
            SNDFILE* f = sf_open(a.files[i].c_str(), SFM_READ, &info);
            ASSERT_NE(f, nullptr) << a.files[i];
            EXPECT_EQ(info.channels, i == 0 ? 1 : 2);
            // The loopback brings the source back: the take is not silent.
            std::vector<float> s(static_cast<std::size_t>(info.frames * info.channels));
            sf_readf_float(f, s.data(), info.frames);
            sf_close(f);
            float peak = 0;
            for (float v : s) peak = std::max(peak, std::fabs(v));
            // A loose floor: it tells a returned signal from silence without fixing the exact
            // level.
            EXPECT_GT(peak, 0.05f) << a.files[i];
        }
    }
    // Every pass's files are still there after the later passes.
    EXPECT_EQ(all.size(), 6u);
    for (const auto& f : all) EXPECT_TRUE(fs::exists(f)) << f;
    std::size_t on_disk = 0;
    // Adds 1 for each .wav entry and ignores other files. Together with the set, it shows that no
    // extra take file was written.
    for (const auto& entry : fs::directory_iterator(dir.path())) on_disk += entry.path().extension() == ".wav";
    EXPECT_EQ(on_disk, 6u);
    EXPECT_FALSE(e.runtime_playing());
    // The lock is a temporary that lasts for this statement only. The flag must be clear again, or
    // the service would still count as recording.
    EXPECT_FALSE(service::lock_service(e.service())->take_running);
}

}  // namespace
