// The metrics report's arithmetic, the options and the performance trace.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "adapters/engine_files.hpp"
#include "application/service/engine_metrics.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using ms = std::chrono::milliseconds;

TEST(EngineMetrics, WindowCountsNeverWrapAndLastIsTruncated) {
    struct Case {
        std::uint64_t xruns, xruns_at, overruns, overruns_at;
        std::uint64_t last_ns;
        std::uint64_t want_xruns, want_overruns;
        std::uint32_t want_last;
    };
    // Window counts are the total less the reading at the window's start: 10 - 4 = 6 and 3 - 1 =
    // 2. The last block turns from nanoseconds into whole microseconds, so 1999 gives 1, and
    // 8'000'000'000'000 ns would be 8'000'000'000 us, which is held at the 32-bit maximum.
    const Case cases[] = {
        {10, 4, 3, 1, 1999, 6, 2, 1},
        {4, 10, 1, 3, 0, 0, 0, 0},                        // below the window start: 0
        {7, 7, 0, 0, 8'000'000'000'000ull, 0, 0, 4294967295u},  // saturates
    };
    for (const auto& c : cases) {
        metrics::CounterReading r;
        r.xruns = c.xruns;
        r.xruns_at_window = c.xruns_at;
        r.overruns = c.overruns;
        r.overruns_at_window = c.overruns_at;
        r.last_block_ns = c.last_ns;
        r.blocks = 42;
        const auto e = metrics::engine_part(r, {0.25, 1, 2, 3, 4}, 256, 44100);
        EXPECT_EQ(e.xruns, c.want_xruns);
        EXPECT_EQ(e.overruns, c.want_overruns);
        // The totals stay as read, even where the window count was held at 0.
        EXPECT_EQ(e.xruns_total, c.xruns);
        EXPECT_EQ(e.overruns_total, c.overruns);
        EXPECT_EQ(e.callback_us.last, c.want_last);
        EXPECT_EQ(e.blocks, 42u);
        EXPECT_EQ(e.buffer_frames, 256u);
        EXPECT_EQ(e.sample_rate, 44100u);
        // The window length is not passed in, and it is unrelated to the buffer size of 256.
        EXPECT_EQ(e.window_blocks, 512u);
        EXPECT_DOUBLE_EQ(e.load_pct, 0.25);
    }
}

TEST(EngineMetrics, StageAveragesOverMeasuredBlocks) {
    struct Case {
        std::uint64_t sums[4];
        std::uint64_t count;
        std::uint32_t want[4];
    };
    // Averages round down: 7 / 4 gives 1 and 9 / 4 gives 2. A sum of 2^32 + 5 keeps only its low
    // 32 bits, 5, unlike the last block time above, which stops at the maximum.
    const Case cases[] = {
        {{100, 40, 7, 9}, 4, {25, 10, 1, 2}},
        {{100, 40, 7, 9}, 0, {100, 40, 7, 9}},  // no measured block counts as one
        {{(1ull << 32) + 5, 0, 0, 0}, 1, {5, 0, 0, 0}},  // truncated to 32 bits
    };
    for (const auto& c : cases) {
        metrics::CounterReading r;
        std::copy(std::begin(c.sums), std::end(c.sums), r.stage_sums);
        r.stage_count = c.count;
        r.stage_timing = true;
        const auto s = metrics::stage_part(r);
        EXPECT_TRUE(s.enabled);
        EXPECT_EQ((std::vector<std::uint32_t>{s.sources, s.pitch, s.inserts, s.master}),
                  (std::vector<std::uint32_t>(std::begin(c.want), std::end(c.want))));
        EXPECT_EQ(s.plugins, 0u);
    }
}

// A service on the null backend with a data folder of its own. The environment is prepared before
// the service is created, so tracing can be chosen through the variable, and a value from outside
// is removed when it is not wanted.
struct Rig {
    TempDir dir;
    ScopedEnv env;
    std::shared_ptr<service::EngineService> service;
    explicit Rig(bool trace) {
        env.set("LOCALAPPDATA", dir.path().string());
        env.unset("CORVANE_NO_JOURNAL");
        if (trace) {
            env.set("CORVANE_TRACE", "on");
        } else {
            env.unset("CORVANE_TRACE");
        }
        auto made = service::create_engine_service(service::engine_null_choice());
        EXPECT_TRUE(made);
        service = std::move(*made);
    }
    std::filesystem::path perf() const { return dir.path() / "Corvane/perf.jsonl"; }
    // Reads the file anew on each call, so a test sees what was written since the last one.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(testing_support::read_all(perf()));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
};

TEST(EngineMetrics, ReportOnTheNullBackendAndItsOptions) {
    Rig rig(false);
    auto fresh = metrics::engine_metrics(*rig.service);
    EXPECT_EQ(fresh.engine.buffer_frames, 512u);
    EXPECT_EQ(fresh.engine.sample_rate, 48000u);
    EXPECT_FALSE(fresh.stages.enabled);
    EXPECT_FALSE(fresh.trace.enabled);
    EXPECT_EQ(fresh.trace.file, rig.perf().string());
    // A block of 512 frames at 48000 Hz lasts about 10.7 ms, so this leaves time for around nine
    // blocks.
    std::this_thread::sleep_for(ms(100));
    // An empty option leaves its setting alone. Timing is switched on here and tracing further
    // down, and the checks after each call show that the other one did not move.
    metrics::set_metrics_options(*rig.service, true, std::nullopt);
    auto later = metrics::engine_metrics(*rig.service);
    EXPECT_GT(later.engine.blocks, fresh.engine.blocks);  // the null clock renders
    EXPECT_TRUE(later.stages.enabled);
    EXPECT_EQ(later.stages.plugins, 0u);
    EXPECT_FALSE(later.trace.enabled);
    metrics::set_metrics_options(*rig.service, std::nullopt, true);
    EXPECT_TRUE(metrics::engine_metrics(*rig.service).trace.enabled);
    EXPECT_TRUE(metrics::engine_metrics(*rig.service).stages.enabled);  // left as it was
}

TEST(EngineMetrics, PerformanceLinesOnceASecondWhileTracing) {
    Rig rig(true);
    const auto t0 = std::chrono::steady_clock::now();
    // The first sample writes a line at once and starts the second: 999 ms is too soon, 1000 ms is
    // enough.
    trace::sample_perf(*rig.service, t0);
    trace::sample_perf(*rig.service, t0 + ms(999));
    ASSERT_EQ(rig.lines().size(), 1u);
    trace::sample_perf(*rig.service, t0 + ms(1000));
    ASSERT_EQ(rig.lines().size(), 2u);
    auto line = json::parse(rig.lines().front());
    ASSERT_TRUE(line) << rig.lines().front();
    std::vector<std::string> keys;
    for (const auto& [k, v] : line->as_object()) keys.push_back(k);
    // Comparing vectors also fixes the order of the keys, so adding or moving a field in the line
    // means changing this list.
    EXPECT_EQ(keys, (std::vector<std::string>{"engine", "stages", "t_ms", "playing", "position", "device"}));
    EXPECT_EQ(line->get("device")->as_string(), "null");
    ASSERT_TRUE(line->get("t_ms")->is_u64());
    EXPECT_GT(line->get("t_ms")->number().u, 1700000000000u);

    // Off: nothing; on again: a line at once.
    trace::set_tracing(*rig.service, false);
    trace::sample_perf(*rig.service, t0 + ms(5000));
    EXPECT_EQ(rig.lines().size(), 2u);
    trace::set_tracing(*rig.service, true);
    trace::sample_perf(*rig.service, t0 + ms(5001));
    EXPECT_EQ(rig.lines().size(), 3u);
}

TEST(EngineMetrics, NoKnownFolderWritesNothing) {
    Rig rig(true);
    // Tracing stays on and only the path is gone. The sampler must then skip the write, and the
    // report gives an empty file name in its place.
    rig.service->trace().file.reset();
    trace::sample_perf(*rig.service);
    EXPECT_FALSE(std::filesystem::exists(rig.perf()));
    EXPECT_EQ(metrics::engine_metrics(*rig.service).trace.file, "");
}

}  // namespace
