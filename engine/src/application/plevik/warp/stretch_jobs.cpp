/*
 * Turns stretch jobs into take files on short-lived threads. run_all_stretch_jobs cuts the list
 * into batches, run_stretch_jobs gives each job of a batch its own thread and its own end slot,
 * and join_stretch_jobs waits for the threads before the slots are read. The threads of a batch
 * share the studio path and the body by reference and take no lock, so a body passed in must bear
 * being called from several threads at once.
 */
#include "application/plevik/warp/stretch_jobs.hpp"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <system_error>

#include "adapters/wav.hpp"
#include "application/plevik/warp/frames.hpp"
#include "application/plevik/warp/take_files.hpp"
#include "domain/time_stretch.hpp"

namespace fs = std::filesystem;

namespace plevik {

std::expected<void, std::string> collect_stretch_results(std::span<const StretchJobEnd> ends) {
    for (const StretchJobEnd& end : ends) {
        if (!end) return std::unexpected(std::string("stretch panicked"));
        if (!*end) return std::unexpected(end->error());
    }
    return {};
}

}  // namespace plevik

namespace plevik::retempo {

namespace {

// Dividing first finds the overflow without performing it: 2 times 2^63 answers the maximum
// instead of wrapping to 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::vector<warp::KeyFrame> key_frames_from_points(std::span<const std::pair<double, double>> points,
                                                   std::uint32_t sample_rate) {
    const double rate = static_cast<double>(sample_rate);
    std::vector<warp::KeyFrame> out;
    out.reserve(points.size());
    for (const auto& [s, t] : points) {
        const warp::KeyFrame k{warp::round_i64(s * rate), warp::round_i64(t * rate)};
        // Compared with the last point kept, not the last one seen. At 48000 Hz, 0.5 s and 0.50001
        // s both round to frame 24000, so the second is dropped.
        if (out.empty() || (k.source > out.back().source && k.target > out.back().target)) out.push_back(k);
    }
    return out;
}

std::expected<void, std::string> run_stretch_job(const fs::path& studio, StretchJob& job) {
    auto audio = wav::read_wav_f32(studio / job.source_file);
    if (!audio) return std::unexpected(audio.error().display());
    const std::uint64_t channels = std::max<std::uint16_t>(audio->channels, 1);
    const std::uint32_t rate = audio->sample_rate;
    const std::vector<float>& samples = *audio->samples;

    const std::uint64_t f = warp::round_u64(job.source_start_s * rate);
    const std::uint64_t m = warp::round_u64(job.old_duration_s * rate);
    // Frames become indices into interleaved samples: at 48000 Hz in stereo, 1.0 s is frame 48000
    // and index 96000. Saturating before the clamp keeps a huge time from wrapping to a small
    // index, and a start past the end gives an empty slice.
    const std::uint64_t from = std::min<std::uint64_t>(saturating_mul(f, channels), samples.size());
    const std::uint64_t to =
        std::max(from, std::min<std::uint64_t>(saturating_mul(saturating_add(f, m), channels), samples.size()));
    // Only a view into the buffer held by audio, which must stay alive until the stretch has
    // returned.
    const std::span<const float> slice(samples.data() + from, to - from);

    // Source frames become unsigned here, so a negative one is raised to 0 first; target frames
    // stay signed.
    std::vector<time_stretch::KeyFrame> keys;
    for (const warp::KeyFrame& k : key_frames_from_points(job.key_points, rate))
        keys.push_back({static_cast<std::uint64_t>(std::max<std::int64_t>(k.source, 0)), k.target});
    // At least one frame is asked for, even when the new duration rounds to 0.
    const std::uint64_t target = std::max<std::uint64_t>(warp::round_u64(job.new_duration_s * rate), 1);
    auto stretched = time_stretch::stretch_with_key_frames(slice, static_cast<unsigned>(channels), rate, keys, target);
    if (!stretched) return std::unexpected(stretched.error());

    const fs::path folder = (studio / job.new_file).parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(folder.string() + ": " + ec.message());

    auto written = write_new_take(studio, job.track, job.number, *stretched, static_cast<std::uint16_t>(channels), rate);
    if (!written) return std::unexpected(written.error());
    // apply_retempo copies this name into the new take's entry, so it has to follow the number
    // that was really won.
    job.number = written->number;
    job.new_file = written->file;
    return {};
}

// The thread name has 15 characters, the most Linux accepts; a longer one would not be set. An
// exception leaving a thread's function would end the whole process, hence the catch of
// everything.
void stretch_thread_main(const fs::path& studio, StretchJob& job, const JobBody& body, StretchJobEnd& end) {
    ::pthread_setname_np(::pthread_self(), "retempo-stretch");
    try {
        end = body(studio, job);
    } catch (...) {
        end.reset();
    }
}

std::expected<void, std::string> join_stretch_jobs(std::span<std::optional<std::thread>> threads,
                                                   std::span<StretchJobEnd> ends) {
    // All joins come before the first look at an end: joining makes the thread's write visible
    // here, and destroying a thread that is still joinable would end the process. An empty slot is
    // a job whose thread did not start.
    for (std::optional<std::thread>& t : threads)
        if (t && t->joinable()) t->join();
    return collect_stretch_results(ends);
}

std::expected<void, std::string> run_stretch_jobs(std::span<StretchJob> batch, const fs::path& studio,
                                                  const JobBody& body) {
    if (batch.size() > kMaxParallelJobs) return std::unexpected(std::string("stretch: more than three jobs at once"));
    // Sized in full before the first thread starts, because the threads keep references to these
    // elements and growing the vector would leave them dangling.
    std::vector<StretchJobEnd> ends(batch.size());
    std::vector<std::optional<std::thread>> threads(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
        try {
            threads[i].emplace(stretch_thread_main, std::cref(studio), std::ref(batch[i]), std::cref(body),
                               std::ref(ends[i]));
        } catch (const std::exception& e) {
            // Recorded instead of returned, since threads started earlier still use ends and the
            // batch and must be joined first.
            ends[i] = std::unexpected(std::string(e.what()));
        }
    }
    return join_stretch_jobs(threads, ends);
}

std::expected<void, std::string> run_all_stretch_jobs(std::span<StretchJob> jobs, const fs::path& studio,
                                                      const JobBody& body) {
    // Seven jobs run as batches of 3, 3 and 1.
    for (std::size_t at = 0; at < jobs.size(); at += kMaxParallelJobs) {
        const std::size_t n = std::min(kMaxParallelJobs, jobs.size() - at);
        if (auto ok = run_stretch_jobs(jobs.subspan(at, n), studio, body); !ok) return ok;
    }
    return {};
}

}  // namespace plevik::retempo
