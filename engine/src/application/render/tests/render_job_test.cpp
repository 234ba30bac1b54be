// Render jobs on their own threads: ids, progress, cancels, failures and
// the files they write.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "application/render/render_job.hpp"
#include "application/render/tests/offline_support.hpp"
#include "json/write.hpp"
#include "testing/support.hpp"

namespace {

using namespace offline_test;
using render_job::JobProject;
using render_job::JobRequest;
using render_job::RenderJobStatus;
using testing_support::TempDir;

// Tracks 1 and 2 with constant clips; the preparation builds the one track
// it is given and records what the job's status read while it ran.
struct Fixture {
    render_job::RenderJobs jobs;
    // Guards prepared_with, since two jobs may prepare at the same time on their own threads.
    std::mutex mutex;
    std::vector<JobProject> prepared_with;
    // A plain bool, so set it before spawn_job; the worker reads it without the lock.
    bool wait_for_cancel = false;
    // Length of the clip on each track. The requested range may be longer: one test renders ten
    // minutes over a clip of 1000 frames.
    std::int64_t clip_frames = 200000;

    JobProject project() {
        JobProject p;
        // Track 2 carries the settings that a render of that track alone has to drop: a pan, a
        // mute, an output to track 1 and a send to it. Its -6 dB gain is the one that must
        // survive.
        p.tracks = {{1, 0.0f, 0.0f, false, false, std::nullopt, {}},
                    {2, -6.0f, -1.0f, true, false, 1u, {{1, -3.0f, false}}}};
        // The callback keeps a pointer to the fixture, so the fixture has to outlive the workers.
        // Tests that start a job wait for its final state before they return.
        p.prepare = [this](const JobProject& copy, const std::atomic<bool>& cancel)
            -> std::expected<offline::PreparedRender, std::string> {
            {
                std::lock_guard lock(mutex);
                prepared_with.push_back(copy);
            }
            // Holds the job in its preparation until it is cancelled, which gives the test a
            // steady state to observe. With this flag set, a job that is not cancelled does not
            // finish.
            if (wait_for_cancel)
                while (!cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::vector<renderer::RenderTrack> tracks;
            // The clip level follows the id, 0.25 for track 1 and 0.5 for track 2, so the rendered
            // level tells which track was used.
            for (const auto& t : copy.tracks)
                tracks.push_back(track(t.id, {constant_clip(0.25f * static_cast<float>(t.id), clip_frames)},
                                       t.gain_db, t.pan, t.mute, t.solo));
            return prepared(std::move(tracks));
        };
        return p;
    }

    // Polls every millisecond until the state is something other than "queued". This relies on a
    // job that is preparing or rendering still reading "queued", with only its message and
    // progress moving. An unknown id returns an empty status at once instead of looping.
    RenderJobStatus wait_final(const std::string& id) {
        for (;;) {
            auto s = render_job::job_status(jobs, id);
            if (!s || s->state != "queued") return s.value_or(RenderJobStatus{});
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
};

TEST(RenderJob, EmptyRangesAreRefusedAndCreateNoJob) {
    Fixture f;
    // One range is empty and the other runs backwards; both get the same answer, before any job is
    // registered.
    for (auto [start, end] : {std::pair<std::int64_t, std::int64_t>{10, 10}, {10, 5}}) {
        auto s = render_job::spawn_job(f.jobs, {start, end, "/tmp/never.wav", 1, false}, f.project());
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), "render range must be non-empty");
    }
    EXPECT_TRUE(f.jobs.jobs.empty());
    EXPECT_FALSE(std::filesystem::exists("/tmp/never.wav"));
}

TEST(RenderJob, ASuccessfulJobWritesExactlyItsFramesAndReadsDone) {
    Fixture f;
    TempDir dir;
    const auto file = dir.path() / "track2.wav";
    auto first = render_job::spawn_job(f.jobs, {1000, 49000, file, 2, true}, f.project());
    ASSERT_TRUE(first);
    // These are the values at creation. They must hold even if the worker has already begun by the
    // time spawn_job returns.
    EXPECT_EQ(first->state, "queued");
    EXPECT_EQ(first->message, "Render en attente");
    EXPECT_EQ(first->progress, 0.0f);
    // The total is the length of the range, 49000 - 1000, not its end.
    EXPECT_EQ(first->total_frames, 48000);
    EXPECT_EQ(first->file, file.string());
    const auto s = f.wait_final(first->id);
    EXPECT_EQ(s.state, "done") << s.error.value_or("");
    EXPECT_EQ(s.progress, 1.0f);
    EXPECT_EQ(s.message, "Render terminé");
    EXPECT_EQ(s.frames, 48000);
    EXPECT_FALSE(s.eta_ms);
    EXPECT_FALSE(s.error);
    auto w = read_wav(file);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->channels, 2);
    EXPECT_EQ(w->frames, 48000);
    EXPECT_EQ(w->format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    // Track 2 alone, centred, at its own -6 dB, although muted in the project.
    const float level = 0.5f * std::pow(10.0f, -6.0f / 20.0f);
    // The expected level is 0.5 * 10^(-6/20), about 0.2506. Equal values left and right show that
    // the project's pan of -1 was dropped and that the centre position costs no level.
    EXPECT_NEAR(w->samples[0], level, 1e-5f);
    EXPECT_NEAR(w->samples[1], level, 1e-5f);
    // The preparation saw the one-track copy.
    ASSERT_EQ(f.prepared_with.size(), 1u);
    const auto& copy = f.prepared_with[0].tracks;
    ASSERT_EQ(copy.size(), 1u);
    EXPECT_EQ(copy[0].id, 2u);
    // Track 1 is not in the copy, so an output or send kept here would point at a track that does
    // not exist, and a kept mute would silence the file.
    EXPECT_FALSE(copy[0].output);
    EXPECT_TRUE(copy[0].sends.empty());
    EXPECT_FALSE(copy[0].mute);
    EXPECT_TRUE(copy[0].solo);
    EXPECT_EQ(copy[0].pan, 0.0f);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"track2.wav"});
}

TEST(RenderJob, IdsShareTheProcessAndCountUp) {
    Fixture f;
    TempDir dir;
    auto a = render_job::spawn_job(f.jobs, {0, 100, dir.path() / "a.wav", 1, false}, f.project());
    auto b = render_job::spawn_job(f.jobs, {0, 100, dir.path() / "b.wav", 1, false}, f.project());
    ASSERT_TRUE(a && b);
    const std::string prefix = "render-" + std::to_string(::getpid()) + "-";
    ASSERT_TRUE(a->id.starts_with(prefix));
    ASSERT_TRUE(b->id.starts_with(prefix));
    // Compares the two numbers with each other and not with 0 and 1, because earlier tests in the
    // same process may already have used some. The step of exactly 1 needs no other job to be
    // created between the two calls.
    EXPECT_EQ(std::stoull(b->id.substr(prefix.size())), std::stoull(a->id.substr(prefix.size())) + 1);
    // Both run at once, each with its own renderer.
    EXPECT_EQ(f.wait_final(a->id).state, "done");
    EXPECT_EQ(f.wait_final(b->id).state, "done");
    EXPECT_EQ(read_wav(dir.path() / "a.wav")->frames, 100);
    EXPECT_EQ(read_wav(dir.path() / "b.wav")->frames, 100);
}

TEST(RenderJob, ACancelWhilePreparingEndsCancelled) {
    Fixture f;
    f.wait_for_cancel = true;
    TempDir dir;
    auto s = render_job::spawn_job(f.jobs, {0, 48000, dir.path() / "x.wav", 1, false}, f.project());
    ASSERT_TRUE(s);
    // Wait until the worker reports its preparation.
    for (;;) {
        // This loop cannot miss the message, because the preparation does not return before the
        // cancel below.
        auto now = render_job::job_status(f.jobs, s->id);
        if (now->message == "Préparation du projet") {
            EXPECT_FLOAT_EQ(now->progress, 0.01f);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto c = render_job::cancel_job(f.jobs, s->id);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->message, "Annulation en cours");
    const auto end = f.wait_final(s->id);
    EXPECT_EQ(end.state, "cancelled");
    EXPECT_EQ(end.error, "render cancelled");
    // Ending the job changes the state and the error but leaves the message and progress as they
    // stood at the cancel.
    EXPECT_EQ(end.message, "Annulation en cours");
    EXPECT_FLOAT_EQ(end.progress, 0.01f);
    // Nothing was rendered, so neither the target nor a temporary may exist.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(RenderJob, ACancelWhileRenderingStopsAfterTheRunningBlock) {
    Fixture f;
    f.clip_frames = 1000;
    TempDir dir;
    // 28,800,000 frames, long enough that the job is still rendering when the poll sees its first
    // frames and the cancel arrives.
    const std::int64_t total = std::int64_t{48000} * 600;  // ten minutes
    auto s = render_job::spawn_job(f.jobs, {0, total, dir.path() / "x.wav", 1, false}, f.project());
    ASSERT_TRUE(s);
    RenderJobStatus seen;
    for (;;) {
        seen = *render_job::job_status(f.jobs, s->id);
        if (seen.frames > 0) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Progress follows the frames, with an estimate.
    EXPECT_EQ(seen.message, "Rendu audio");
    // Frames are counted in whole blocks of 512, so a reading in the middle of the render is a
    // multiple of that.
    EXPECT_EQ(seen.frames % 512, 0);
    // The first 0.05 belongs to the work before rendering, and the frames fill the rest. Half of
    // the range would read 0.05 + 0.95 * 0.5 = 0.525, and the whole of it 1.0.
    EXPECT_NEAR(seen.progress, 0.05 + 0.95 * static_cast<double>(seen.frames) / static_cast<double>(total), 1e-6);
    EXPECT_TRUE(seen.eta_ms);
    ASSERT_TRUE(render_job::cancel_job(f.jobs, s->id));
    const auto end = f.wait_final(s->id);
    EXPECT_EQ(end.state, "cancelled");
    EXPECT_EQ(end.error, "render cancelled");
    // Fewer frames than asked for shows that the render was cut short and not merely labelled
    // cancelled at its end.
    EXPECT_LT(end.frames, total);
    EXPECT_FALSE(end.eta_ms);
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(RenderJob, FailuresEndFailedWithTheirText) {
    Fixture f;
    TempDir dir;
    struct Case {
        JobRequest request;
        std::string error;
    };
    const Case cases[] = {
        {{0, 100, dir.path() / "a.wav", 99, false}, "track 99 is not in the project"},
        {{0, 100, dir.path() / "missing" / "a.wav", 1, false}, "create render file: No such file or directory"},
    };
    for (const auto& c : cases) {
        auto s = render_job::spawn_job(f.jobs, c.request, f.project());
        // Unlike an empty range, these requests are accepted; their errors appear only in the
        // job's final status.
        ASSERT_TRUE(s);
        const auto end = f.wait_final(s->id);
        EXPECT_EQ(end.state, "failed");
        EXPECT_EQ(end.error, c.error);
    }
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(RenderJob, CancellingFinishedOrUnknownJobsChangesNothing) {
    Fixture f;
    TempDir dir;
    auto s = render_job::spawn_job(f.jobs, {0, 100, dir.path() / "a.wav", 1, false}, f.project());
    ASSERT_TRUE(s);
    const auto done = f.wait_final(s->id);
    ASSERT_EQ(done.state, "done");
    const auto after = render_job::cancel_job(f.jobs, s->id);
    ASSERT_TRUE(after);
    // Compares the whole status, so a late cancel may not alter even the message.
    EXPECT_EQ(*after, done);
    // The flag is raised although the job is over; only the reported status stays as it was.
    EXPECT_TRUE(f.jobs.jobs.at(s->id)->cancel.load());
    EXPECT_FALSE(render_job::cancel_job(f.jobs, "render-1-999"));
    EXPECT_FALSE(render_job::job_status(f.jobs, "render-1-999"));
}

TEST(RenderJob, StatusKeysComeInTheirOrder) {
    // The values are given by position, so reordering the fields of RenderJobStatus breaks this
    // line. The comparison is on text, which makes the order of the keys part of the check.
    RenderJobStatus s{"render-7-0", "failed", 3, "/x.wav", 0.5f, 10, 20, 4, "Rendu audio", "boom"};
    EXPECT_EQ(json::to_compact(json::to_value(s)),
              "{\"id\":\"render-7-0\",\"state\":\"failed\",\"track\":3,\"file\":\"/x.wav\",\"progress\":0.5,"
              "\"frames\":10,\"total_frames\":20,\"eta_ms\":4,\"message\":\"Rendu audio\",\"error\":\"boom\"}");
    s.eta_ms.reset();
    s.error.reset();
    // A missing estimate is written as null; the key itself stays.
    EXPECT_NE(json::to_compact(json::to_value(s)).find("\"eta_ms\":null"), std::string::npos);
}

}  // namespace
