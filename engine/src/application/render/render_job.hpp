#pragma once
// Render jobs: one track of a project rendered into a WAV file on a thread
// of its own, with a status that the caller polls (progress, estimate, a
// French message) and a cancel flag. Jobs stay in the registry after they
// end.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "application/render/offline.hpp"
#include "json/record.hpp"

namespace render_job {

struct RenderJobStatus {
    std::string id;
    std::string state;  // "queued", "done", "failed", "cancelled"
    std::uint32_t track = 0;
    std::string file;
    float progress = 0.0f;
    std::int64_t frames = 0;
    std::int64_t total_frames = 0;
    std::optional<std::uint64_t> eta_ms;
    std::string message;
    std::optional<std::string> error;
    friend bool operator==(const RenderJobStatus&, const RenderJobStatus&) = default;
};

struct RenderJob {
    std::atomic<bool> cancel{false};
    std::mutex mutex;  // guards status
    RenderJobStatus status;
};

struct RenderJobs {
    std::mutex mutex;  // guards jobs
    std::map<std::string, std::shared_ptr<RenderJob>> jobs;
    std::atomic<std::uint64_t> counter{0};
};

// A track of the project as the job sees it.
struct JobTrack {
    std::uint32_t id = 0;
    float gain_db = 0.0f;
    float pan = 0.0f;
    bool mute = false;
    bool solo = false;
    std::optional<std::uint32_t> output;  // a bus; none: the master
    std::vector<routing::SendSpec> sends;
};

// Turns a project into what an offline render is built from; it may stop
// early (with any error) once `cancel` is set.
struct JobProject;
using PrepareProject =
    std::function<std::expected<offline::PreparedRender, std::string>(const JobProject&, const std::atomic<bool>& cancel)>;

struct JobProject {
    std::vector<JobTrack> tracks;
    PrepareProject prepare;
};

struct JobRequest {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::filesystem::path file;
    std::uint32_t track = 0;
    bool centre_pan = false;
};

// Refuses an empty or reversed range ("render range must be non-empty") and
// one whose length cannot be counted ("render range is too long"); nothing is
// created then.
std::expected<RenderJobStatus, std::string> spawn_job(RenderJobs& jobs, JobRequest request, JobProject project);

std::expected<void, std::string> run_job(RenderJob& job, const JobRequest& request, const JobProject& project);

void report_progress(RenderJob& job, float progress, const std::string& message, std::optional<std::uint64_t> eta_ms,
                     std::optional<std::int64_t> frames);
void set_state(RenderJob& job, const std::string& state, std::optional<std::string> error);

std::optional<RenderJobStatus> cancel_job(RenderJobs& jobs, const std::string& id);
std::optional<RenderJobStatus> job_status(RenderJobs& jobs, const std::string& id);

// The project with this track alone: no output bus, no sends, unmuted and
// soloed, centred when asked.
JobProject one_track_copy(const JobProject& project, const JobTrack& track, bool centre_pan);

}  // namespace render_job

template <>
struct json::Record<render_job::RenderJobStatus> {
    using S = render_job::RenderJobStatus;
    static constexpr std::string_view name = "struct RenderJobStatus";
    static constexpr auto fields = std::tuple{
        json::field("id", &S::id, json::required),
        json::field("state", &S::state, json::required),
        json::field("track", &S::track, json::required),
        json::field("file", &S::file, json::required),
        json::field("progress", &S::progress, json::required),
        json::field("frames", &S::frames, json::required),
        json::field("total_frames", &S::total_frames, json::required),
        json::field("eta_ms", &S::eta_ms, json::optional),
        json::field("message", &S::message, json::required),
        json::field("error", &S::error, json::optional)};
};
