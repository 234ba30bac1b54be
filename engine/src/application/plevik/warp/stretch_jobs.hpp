#pragma once
// Retempo stretch jobs: one per span of a take, each rendering the span's
// slice of its take stretched onto the new tempo map as a new take file. Jobs
// run on worker threads, at most three at a time; the edit's thread starts a
// batch, joins all of its threads and only then starts the next one, so the
// jobs never touch the session document and never overlap across batches.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "application/plevik/warp/warp.hpp"

namespace plevik {

// What a joined job thread left: its answer, or nothing when it ended by an
// uncaught failure.
using StretchJobEnd = std::optional<std::expected<void, std::string>>;

// The jobs' ends in job order: the first failure is the answer ("stretch
// panicked" for a job that ended by an uncaught failure); later ends are not
// looked at.
std::expected<void, std::string> collect_stretch_results(std::span<const StretchJobEnd> ends);

}  // namespace plevik

namespace plevik::retempo {

inline constexpr std::size_t kMaxParallelJobs = 3;

struct StretchJob {
    std::string source_file;  // relative to the studio folder
    std::string track;        // the folder under "pistes"
    std::uint64_t number = 0; // first candidate take number
    std::string new_file;     // "pistes/<track>/prise_<number>.wav"; the file really written after the run
    std::vector<std::pair<double, double>> key_points;
    std::uint64_t take = 0;
    double source_start_s = 0.0;
    double old_position_s = 0.0;
    double new_position_s = 0.0;
    double old_duration_s = 0.0;
    double new_duration_s = 0.0;
};

// Renders one job; on success the job's new_file names the file written.
using JobBody = std::function<std::expected<void, std::string>(const std::filesystem::path& studio, StretchJob& job)>;

// Reads the slice, stretches it onto the key frames and writes the new take
// (creating its folder). An error is the failing step's text.
std::expected<void, std::string> run_stretch_job(const std::filesystem::path& studio, StretchJob& job);

// The body of a job thread: names the thread, runs the body and catches
// every failure, which leaves the end empty.
void stretch_thread_main(const std::filesystem::path& studio, StretchJob& job, const JobBody& body,
                         StretchJobEnd& end);

// Joins the batch's started threads and gathers their ends in job order.
std::expected<void, std::string> join_stretch_jobs(std::span<std::optional<std::thread>> threads,
                                                   std::span<StretchJobEnd> ends);

// One thread per job of a batch of at most three, all joined before it answers.
// A thread that cannot start fails its job with the error's text.
std::expected<void, std::string> run_stretch_jobs(std::span<StretchJob> batch, const std::filesystem::path& studio,
                                                  const JobBody& body = run_stretch_job);

// All jobs in batches of three, in order; the first failing batch stops the run.
std::expected<void, std::string> run_all_stretch_jobs(std::span<StretchJob> jobs,
                                                      const std::filesystem::path& studio,
                                                      const JobBody& body = run_stretch_job);

// The key points as frames, rising strictly on both lines (points that do not
// are dropped; the first is always kept).
std::vector<warp::KeyFrame> key_frames_from_points(std::span<const std::pair<double, double>> points,
                                                   std::uint32_t sample_rate);

}  // namespace plevik::retempo
