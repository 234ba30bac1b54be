// Retempo stretch jobs: batching, result order, failures and real renders.

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapters/wav.hpp"
#include "application/plevik/warp/stretch_jobs.hpp"
#include "testing/support.hpp"

namespace plevik::retempo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The ends are listed in job order, and the earliest one that is not a success decides the text.
// The last two cases hold the same three kinds of end with the failure and the panic swapped, so
// position alone must pick the winner. An empty list counts as success.
TEST(CollectStretchResults, FirstFailureInJobOrder) {
    using E = std::expected<void, std::string>;
    const StretchJobEnd ok = E{};
    const StretchJobEnd bad = E{std::unexpect, "stretch: refused"};
    // An empty optional is the end of a job that threw instead of returning, which is kept apart
    // from an error the job returned itself.
    const StretchJobEnd panicked = std::nullopt;
    struct Case {
        std::vector<StretchJobEnd> ends;
        std::string want;
    };
    const std::vector<Case> cases = {
        {{}, "ok"},
        {{ok, ok, ok}, "ok"},
        {{ok, bad, panicked}, "stretch: refused"},
        {{ok, panicked, bad}, "stretch panicked"},
    };
    for (const Case& c : cases) {
        auto r = collect_stretch_results(c.ends);
        EXPECT_EQ(r ? "ok" : r.error(), c.want);
    }
}

// Counts what the jobs see: how many run at once and how many had ended
// when each one started. A job ends only once the rest of its batch of three
// has started (or 2 s have passed), so a late thread start cannot make a
// batch look staggered.
struct Counter {
    std::atomic<int> started{0};
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> ended{0};
    std::mutex lock;
    // Stays -1 for a job that never started, which is how a test tells that a batch was skipped.
    std::vector<int> ended_at_start;  // by job number
    std::vector<std::string> names;

    // Both vectors get their full size here, so job threads write to their own slot and never
    // cause a resize.
    explicit Counter(std::size_t jobs) : ended_at_start(jobs, -1), names(jobs) {}

    // The returned function holds this Counter by pointer, so the Counter must outlive the run.
    // Without an answer every job succeeds.
    JobBody body(std::function<std::expected<void, std::string>(std::size_t)> answer = nullptr) {
        return [this, answer](const fs::path&, StretchJob& job) -> std::expected<void, std::string> {
            const int now = ++running;
            // Raises the highest count seen without a lock. A failed exchange reloads m with the
            // current value, so the loop ends once this thread has stored its count or another has
            // stored one at least as high.
            for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
            }
            char name[32] = {};
            ::pthread_getname_np(::pthread_self(), name, sizeof name);
            {
                std::lock_guard<std::mutex> g(lock);
                ended_at_start[job.number] = ended.load();
                names[job.number] = name;
            }
            // This comes after the slot is written. The other jobs of the batch wait for this
            // increase before they end, so they cannot raise ended before this job has noted it,
            // short of the 2 s limit.
            ++started;
            // The started count runs over all batches, so each job waits for a running total. Job
            // 4 waits for (4 / 3 + 1) * 3 = 6 starts, and job 6 of seven waits for min(9, 7) = 7.
            const int batch_end = static_cast<int>(std::min((job.number / 3 + 1) * 3, names.size()));
            const auto give_up = std::chrono::steady_clock::now() + 2s;
            while (started.load() < batch_end && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(1ms);
            // The first job of each batch sleeps 40 ms and the others 20 ms, so jobs tend to
            // finish in another order than their numbers.
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + 10 * (job.number % 3 == 0 ? 2 : 0)));
            --running;
            // Counted before the answer is asked for, so a job whose answer throws is still
            // counted as ended.
            ++ended;
            return answer ? answer(job.number) : std::expected<void, std::string>{};
        };
    }
};

// Numbers equal positions from 0, as Counter needs: it uses them as slot indexes and to work out
// the batch.
std::vector<StretchJob> numbered_jobs(std::size_t n) {
    std::vector<StretchJob> jobs(n);
    for (std::size_t i = 0; i < n; ++i) jobs[i].number = i;
    return jobs;
}

TEST(StretchJobs, SevenJobsRunAsBatchesOfThreeThreeAndOne) {
    Counter c(7);
    std::vector<StretchJob> jobs = numbered_jobs(7);
    // The Counter's body ignores the folder it is given, so the path need not exist.
    ASSERT_TRUE(run_all_stretch_jobs(jobs, "/nowhere", c.body()));
    EXPECT_LE(c.most.load(), 3);
    // Each batch starts only once the one before has wholly ended.
    EXPECT_EQ(c.ended_at_start, (std::vector<int>{0, 0, 0, 3, 3, 3, 6}));
    // The name has 15 characters, the longest Linux allows for a thread, so a longer one could not
    // be set.
    for (const std::string& n : c.names) EXPECT_EQ(n, "retempo-stretch");
}

TEST(StretchJobs, TheFirstFailureInJobOrderWinsAndStopsLaterBatches) {
    Counter c(7);
    std::vector<StretchJob> jobs = numbered_jobs(7);
    // Job 3 ends last in its batch; its failure still comes before job 4's.
    auto r = run_all_stretch_jobs(jobs, "/nowhere", c.body([](std::size_t i) -> std::expected<void, std::string> {
        if (i == 3) return std::unexpected(std::string("stretch: three"));
        if (i == 4) return std::unexpected(std::string("stretch: four"));
        return {};
    }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "stretch: three");
    // Jobs 3 and 4 fail, yet job 5 still runs to its end, because a batch is finished before its
    // results are looked at.
    EXPECT_EQ(c.ended.load(), 6);  // the third batch never started
    EXPECT_EQ(c.ended_at_start[6], -1);
}

// This drives a single batch directly. Job 1 throws and job 2 returns an error, so the panic wins
// by job order and the later text is lost.
TEST(StretchJobs, AThrowingJobIsStretchPanicked) {
    Counter c(3);
    std::vector<StretchJob> jobs = numbered_jobs(3);
    auto r = run_stretch_jobs(jobs, "/nowhere", c.body([](std::size_t i) -> std::expected<void, std::string> {
        if (i == 1) throw std::runtime_error("boom");
        if (i == 2) return std::unexpected(std::string("later, dropped"));
        return {};
    }));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "stretch panicked");
    EXPECT_EQ(c.ended.load(), 3);  // every thread was joined
}

// At rate 1000 the points become (500, 250), (500, 600), (1000, 250) and (1500, 1200). The second
// does not rise on the source line and the third does not rise on the target line, so both are
// dropped.
TEST(KeyFramesFromPoints, RiseStrictlyOnBothLines) {
    const std::vector<std::pair<double, double>> points{{0.5, 0.25}, {0.5004, 0.6}, {1.0, 0.2502}, {1.5, 1.2}};
    EXPECT_EQ(key_frames_from_points(points, 1000),
              (std::vector<warp::KeyFrame>{{500, 250}, {1500, 1200}}));
}

class RealJobs : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "pistes" / "Voix");
        // Makes two seconds of a stereo tone at 48000 Hz. The sox program must be installed; if
        // the command fails, the assertion ends SetUp and the test body is not run.
        const std::string cmd = "sox -q -n -r 48000 -c 2 -b 24 '" + (dir_.path() / "src.wav").string() +
                                "' synth 2 sine 440 vol 0.5";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    // Reads source seconds 0.25 to 1.25, inside the two-second file, and doubles their length. The
    // key point 0.5 -> 1.0 lies on the same ratio of 2.
    StretchJob job(std::uint64_t n, std::string source = "src.wav") const {
        StretchJob j;
        j.source_file = std::move(source);
        j.track = "Voix";
        j.number = n;
        j.new_file = "pistes/Voix/prise_" + std::to_string(n) + ".wav";
        j.source_start_s = 0.25;
        j.old_duration_s = 1.0;
        j.new_duration_s = 2.0;
        j.key_points = {{0.5, 1.0}};
        return j;
    }
    testing_support::TempDir dir_{"retempo-jobs"};
};

// Job 4 is alone in the second batch and fails on reading its source, after the first three files
// have been written.
TEST_F(RealJobs, ASecondBatchFailureKeepsTheFirstBatchFiles) {
    std::vector<StretchJob> jobs{job(1), job(2), job(3), job(4, "missing.wav")};
    auto r = run_all_stretch_jobs(jobs, dir_.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("wav: ")) << r.error();
    for (int n : {1, 2, 3}) {
        auto w = wav::read_wav_f32(dir_.path() / ("pistes/Voix/prise_" + std::to_string(n) + ".wav"));
        ASSERT_TRUE(w) << n;
        // Two seconds at 48000 Hz are 96000 frames, and each frame holds one sample for each of
        // the two channels.
        EXPECT_EQ(w->samples->size(), 2u * 96000u);
        EXPECT_EQ(w->channels, 2);
    }
    EXPECT_FALSE(fs::exists(dir_.path() / "pistes/Voix/prise_4.wav"));
}

// 1e-6 s at 48000 Hz is 0.048 frames, which would round to none, so the two stereo samples show a
// minimum of one frame. SetUp does not make the Neuve folder, so the job has to.
TEST_F(RealJobs, ATinyNewDurationStillGivesOneFrameAndFoldersAreMade) {
    StretchJob j = job(1);
    j.track = "Neuve";
    j.new_file = "pistes/Neuve/prise_1.wav";
    // The default key point targets 1.0 s, far past the end of so short a result.
    j.key_points.clear();
    j.new_duration_s = 1e-6;
    ASSERT_TRUE(run_stretch_job(dir_.path(), j));
    auto w = wav::read_wav_f32(dir_.path() / j.new_file);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->samples->size(), 2u);
}

}  // namespace
}  // namespace plevik::retempo
