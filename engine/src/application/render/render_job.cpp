/*
 * Runs one track's render as a background job. spawn_job registers a job and starts a detached
 * thread whose entry calls run_job, which isolates the track, prepares it, renders it and writes
 * the file, then records the outcome with set_state. The caller's thread and the render thread
 * meet only in the shared RenderJob: the status is read and written under its mutex once the job
 * is registered, and the cancel flag is atomic. The state stays "queued" while the render runs, so
 * progress and message are what show movement.
 */
#include "application/render/render_job.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "application/render/render_file.hpp"
#include "application/render/threads.hpp"
#include "domain/renderer/text.hpp"

namespace render_job {

namespace {

RenderJobStatus copy_of(RenderJob& job) {
    std::lock_guard lock(job.mutex);
    return job.status;
}

// Hands out shared ownership, so the registry lock is released before the job's own mutex is taken
// and the two are not held together.
std::shared_ptr<RenderJob> find(RenderJobs& jobs, const std::string& id) {
    std::lock_guard lock(jobs.mutex);
    const auto it = jobs.jobs.find(id);
    return it == jobs.jobs.end() ? nullptr : it->second;
}

std::unexpected<std::string> cancelled() { return std::unexpected(std::string("render cancelled")); }

}  // namespace

// Solo is set and mute cleared on a copy, so the caller's project is untouched. The prepare
// function travels with it, and output and sends are dropped because no bus track is copied for
// them to point at.
JobProject one_track_copy(const JobProject& project, const JobTrack& track, bool centre_pan) {
    JobProject copy;
    copy.prepare = project.prepare;
    JobTrack t = track;
    t.output.reset();
    t.sends.clear();
    t.mute = false;
    t.solo = true;
    if (centre_pan) t.pan = 0.0f;
    copy.tracks.push_back(std::move(t));
    return copy;
}

std::expected<RenderJobStatus, std::string> spawn_job(RenderJobs& jobs, JobRequest request, JobProject project) {
    if (request.start >= request.end) return std::unexpected(std::string("render range must be non-empty"));
    std::int64_t total = 0;
    // The subtraction itself can overflow: a start at the int64 minimum with an end of 0 has a
    // length one above the int64 maximum.
    if (__builtin_sub_overflow(request.end, request.start, &total))
        return std::unexpected(std::string("render range is too long"));
    const std::uint64_t n = jobs.counter.fetch_add(1);
    auto job = std::make_shared<RenderJob>();
    // The process id separates engine processes and the counter separates jobs of one registry,
    // for example render-4242-0 and then render-4242-1.
    job->status.id = renderer::text::cat("render-", static_cast<long long>(::getpid()), "-", n);
    job->status.state = "queued";
    job->status.message = "Render en attente";
    job->status.track = request.track;
    job->status.file = request.file.string();
    job->status.total_frames = total;
    // Copied before the job is published, so the returned status needs no lock and shows the
    // queued state even if the thread has already moved on.
    const RenderJobStatus first = job->status;
    {
        // Registered before the thread starts, so the id can be polled or cancelled from the
        // moment the caller has it.
        std::lock_guard lock(jobs.mutex);
        jobs.jobs[first.id] = job;
    }
    try {
        std::thread(threads::render_job_thread, job, std::make_shared<const JobRequest>(std::move(request)),
                    std::make_shared<const JobProject>(std::move(project)))
            .detach();
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "[engine] cannot start a render job thread: %s\n", e.what());
        std::abort();
    }
    return first;
}

std::expected<void, std::string> run_job(RenderJob& job, const JobRequest& request, const JobProject& project) {
    report_progress(job, 0.01f, "Préparation du projet", std::nullopt, std::nullopt);
    // Cancellation is polled between stages here. The flag is also passed to the preparation, and
    // the progress context gives the render access to it through the job.
    if (job.cancel.load()) return cancelled();
    const auto it = std::find_if(project.tracks.begin(), project.tracks.end(),
                                 [&](const JobTrack& t) { return t.id == request.track; });
    if (it == project.tracks.end())
        return std::unexpected(renderer::text::cat("track ", request.track, " is not in the project"));
    const JobProject copy = one_track_copy(project, *it, request.centre_pan);
    if (!project.prepare) return std::unexpected(std::string("no project preparation was given"));
    auto prepared = project.prepare(copy, job.cancel);
    if (!prepared) return std::unexpected(prepared.error());
    if (job.cancel.load()) return cancelled();
    report_progress(job, 0.05f, "Rendu audio", std::nullopt, std::nullopt);
    // Read before the prepared render is moved into render_track below; the file header needs the
    // same rate as the samples.
    const std::uint32_t rate = prepared->project ? prepared->project->sample_rate : 48000;
    offline::ProgressContext progress{request.start, request.end, std::chrono::steady_clock::now(), nullptr};
    // The context holds the job without owning it: the thread keeps it alive.
    progress.job = std::shared_ptr<RenderJob>(std::shared_ptr<RenderJob>(), &job);
    auto samples = offline_track::render_track(std::move(*prepared), request.start, request.end, request.track,
                                               request.centre_pan, offline::kBlockFrames, progress);
    if (!samples) return std::unexpected(samples.error());
    return offline::write_render_file(request.file, *samples, rate);
}

void report_progress(RenderJob& job, float progress, const std::string& message, std::optional<std::uint64_t> eta_ms,
                     std::optional<std::int64_t> frames) {
    std::lock_guard lock(job.mutex);
    // A NaN keeps the previous progress, since clamp would let it through. Other values are
    // limited, so 1.2 is stored as 1.
    job.status.progress = std::isnan(progress) ? job.status.progress : std::clamp(progress, 0.0f, 1.0f);
    job.status.message = message;
    // An absent estimate clears the old one, while an absent frame count below leaves the last
    // count standing.
    job.status.eta_ms = eta_ms;
    if (frames) job.status.frames = *frames;
}

void set_state(RenderJob& job, const std::string& state, std::optional<std::string> error) {
    std::lock_guard lock(job.mutex);
    job.status.state = state;
    job.status.error = std::move(error);
    // A finished job has no time left to estimate, whatever its outcome. Progress and message are
    // changed only for "done", so a failed or cancelled job keeps its last ones.
    job.status.eta_ms.reset();
    if (state == "done") {
        job.status.progress = 1.0f;
        job.status.message = "Render terminé";
    }
}

std::optional<RenderJobStatus> cancel_job(RenderJobs& jobs, const std::string& id) {
    auto job = find(jobs, id);
    if (!job) return std::nullopt;
    // Only a request: the render thread notices it at its next check. A job that succeeds anyway
    // still ends as "done".
    job->cancel.store(true);
    std::lock_guard lock(job->mutex);
    // Also applies while the render runs, because the state is still "queued" then. The next
    // progress report replaces this text.
    if (job->status.state == "queued") job->status.message = "Annulation en cours";
    return job->status;
}

std::optional<RenderJobStatus> job_status(RenderJobs& jobs, const std::string& id) {
    auto job = find(jobs, id);
    if (!job) return std::nullopt;
    return copy_of(*job);
}

}  // namespace render_job

namespace threads {

namespace {
std::atomic<std::uint64_t> g_pumped{0};
}

// A bare count with relaxed ordering: it publishes no other data between threads.
void pump_messages() { g_pumped.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t pumped_messages() { return g_pumped.load(std::memory_order_relaxed); }

void render_job_thread(std::shared_ptr<render_job::RenderJob> job, std::shared_ptr<const render_job::JobRequest> request,
                       std::shared_ptr<const render_job::JobProject> project) {
    ::pthread_setname_np(::pthread_self(), "render-job");
    auto result = render_job::run_job(*job, *request, *project);
    // With the cancel flag set, any error is filed as "cancelled", even one that came from another
    // cause; the error text is kept either way.
    if (result) render_job::set_state(*job, "done", std::nullopt);
    else render_job::set_state(*job, job->cancel.load() ? "cancelled" : "failed", result.error());
}

}  // namespace threads
