/*
 * Renders a range of a project offline into audio files, as one mix, as several outputs from one
 * pass, or as a job handed to a registry. All three take the project from the request or copy the
 * installed one, check the range, then assemble the project and take it apart into pieces the
 * offline renderer can own. The render itself is moved into the renderer, so what the answer needs
 * afterwards (chain handles, sample rate) is kept beside it. The service lock is taken only to
 * copy or look up shared state and is not held by this code while it assembles, renders or writes.
 */
#include "application/service/batches/render_requests.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "application/service/batches/text.hpp"

#include "adapters/engine_files.hpp"
#include "application/instruments/instrument_loading.hpp"
#include "application/render/render_file.hpp"
#include "application/service/project/project_assembly.hpp"
#include "application/service/request_threads.hpp"

namespace render {

namespace fs = std::filesystem;
using service::ServiceError;

namespace {

constexpr std::string_view kRenderFile = "corvane_render.wav";

// Returns a copy, so the caller can go on without the lock while the installed project changes. An
// inline project wins and the lock is then not taken at all; with neither, the request fails.
ServiceResult<control::ProjectRequest> project_of(EngineService& service,
                                                  const std::optional<control::ProjectRequest>& inline_project) {
    if (inline_project) return *inline_project;
    auto st = service::lock_service(service);
    if (!st->project) return std::unexpected(ServiceError::internal("no project"));
    return *st->project;
}

// A prepared project taken apart into what the offline renderer owns, with
// the handles of its chains kept for the band solos and gain reductions.
struct Prepared {
    offline::PreparedRender render;
    // Stays here when render is moved into the renderer, which is why gain reduction can still be
    // asked for afterwards.
    offline::HandlesByTrack handles;
    std::uint32_t sample_rate = 48000;
    std::size_t instruments = 0;
};

Prepared take_apart(runtime::AssembledProject assembled) {
    Prepared out;
    // The rate and the instrument count are read through assembled.render, so both must come
    // before the move two lines down, which leaves that pointer empty.
    out.sample_rate = assembled.render->sample_rate;
    out.instruments = assembled.render->instruments.size();
    out.render.project = std::move(assembled.render);
    for (auto& [id, chain] : assembled.chains.chains) {
        // Handles have to be taken while the chain is still here, since the next line moves it
        // away. A null chain gets no handles but still gets its entry in render.chains.
        if (chain) out.handles.emplace_back(id, offline::chain_handles(*chain));
        out.render.chains.emplace_back(id, std::move(chain));
    }
    for (auto& s : assembled.shifters) out.render.shifters.emplace_back(s.track, std::move(s.shifter));
    out.render.routing = std::make_unique<routing::RoutingPlan>(std::move(assembled.routing));
    for (auto& [id, lanes] : assembled.lanes)
        out.render.lanes.emplace_back(id, std::make_unique<automation::LaneList>(std::move(lanes)));
    return out;
}

// The live chains' soloed bands into the render chains (installed project only).
void copy_live_solos(EngineService& service, Prepared& prepared) {
    offline::HandlesByTrack live;
    {
        // The inner block ends the lock before the solo state is copied into the render chains;
        // only the gathering of the live handles needs it.
        auto st = service::lock_service(service);
        for (const auto& [track, h] : st->insert_registry) {
            offline::ChainHandles c;
            for (const auto& d : h.descriptions) c.ids.push_back(d.id);
            c.solo_bands = h.solo_bands;
            c.histories = h.histories;
            live.emplace_back(track, std::move(c));
        }
    }
    offline::copy_band_solo_state(prepared.render.chains, prepared.handles, live);
}

// A project without a master gain is rendered at 0 dB, that is, unchanged.
float master_db(const control::ProjectRequest& project) { return project.master_gain_db.value_or(0.0f); }

// Looks the value up through the kept handles, so it works after the render has been moved away.
// The result is empty when no track was asked for or nothing matches; a missing insert id is
// passed on as missing, leaving the choice of insert to the lookup.
std::optional<float> gain_reduction(const Prepared& prepared, std::optional<std::uint32_t> track,
                                    const std::optional<std::string>& insert_id) {
    if (!track) return std::nullopt;
    const auto [found, value] = offline::insert_gain_reduction_db(
        prepared.handles, *track, insert_id ? std::optional<std::string_view>(*insert_id) : std::nullopt);
    if (!found) return std::nullopt;
    return value;
}

// Consumes the project, so anything the caller still needs from it, such as the master gain, must
// be read first. The stream_takes flag is set on a local context and goes no further than this
// assembly.
ServiceResult<Prepared> prepare(EngineService& service, control::ProjectRequest project) {
    auto context = runtime::service_context(service);
    context.stream_takes = true;
    auto assembled = runtime::assemble_project(std::move(project), context);
    if (!assembled) return std::unexpected(assembled.error());
    return take_apart(std::move(*assembled));
}

// A folder of ours: made 0700 when missing, else ours, a real folder and
// closed to others.
ServiceResult<fs::path> own_folder(const fs::path& dir) {
    // An existing entry is no error here; whether it is acceptable is decided by the checks below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(ServiceError::internal(batches::fmt("create render folder: {}: {}", dir.string(),
                                                                  std::strerror(errno))));
    struct stat st {};
    // Uses lstat and not stat so that a symbolic link is seen as itself and fails the folder test,
    // instead of being followed to its target.
    if (::lstat(dir.c_str(), &st) != 0)
        return std::unexpected(ServiceError::internal(batches::fmt("create render folder: {}: {}", dir.string(),
                                                                  std::strerror(errno))));
    // The mask 077 covers all group and other bits: mode 0700 leaves 0 and passes, while 0750
    // leaves 050 and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::unexpected(ServiceError::internal(
            batches::fmt("create render folder: {}: not a private folder of this user", dir.string())));
    return dir;
}

}  // namespace

// Picks the place for a render whose request names no file. The file name is fixed, so as long as
// the same folder is chosen, each such render gets the same path.
ServiceResult<fs::path> render_file_path() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg && fs::path(xdg).is_absolute()) {
        auto dir = own_folder(xdg);
        // An unsuitable runtime folder is not reported; control falls through to the temporary
        // folder, and only a failure there reaches the caller.
        if (dir) return *dir / kRenderFile;
    }
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    // The effective user id in the name keeps users of a shared temporary folder apart: user 1000
    // gets a folder ending in -1000.
    auto dir = own_folder(tmp / batches::fmt("corvane-{}", static_cast<unsigned long>(::geteuid())));
    if (!dir) return std::unexpected(dir.error());
    return *dir / kRenderFile;
}

// Accepts a non-empty range up to and including the limit. One hour at 48000 is 3600 * 48000 =
// 172800000 frames, and the limit is kMaxRangeHours times that. A rate of 0 counts as 1, which
// keeps the limit above zero.
ServiceResult<void> check_range(std::int64_t from, std::int64_t to, std::uint32_t rate) {
    if (from >= to) return std::unexpected(ServiceError::invalid_request("render range must be non-empty"));
    std::int64_t length = 0;
    const std::int64_t limit = kMaxRangeHours * 3600 * static_cast<std::int64_t>(rate == 0 ? 1 : rate);
    // A very negative start with a very large end can exceed 64 bits, so the subtraction is
    // checked and an overflow counts as too long.
    if (__builtin_sub_overflow(to, from, &length) || length > limit)
        return std::unexpected(ServiceError::invalid_request("render range is too long"));
    return {};
}

// Streams the mix to the file while rendering, so the whole range is never collected here. Callers
// who name no file learn the chosen path from the response.
ServiceResult<control::RenderResponse> render_range(EngineService& service, const control::RenderRequest& request) {
    if (request.from >= request.to)
        return std::unexpected(ServiceError::invalid_request("render range must be non-empty"));
    auto project = project_of(service, request.project);
    if (!project) return std::unexpected(project.error());
    if (auto ok = check_range(request.from, request.to, project->sample_rate); !ok) return std::unexpected(ok.error());
    // Must come before prepare, which moves the project away.
    const float gain = master_db(*project);
    auto prepared = prepare(service, std::move(*project));
    if (!prepared) return std::unexpected(prepared.error());
    if (!request.project) copy_live_solos(service, *prepared);
    fs::path file;
    if (request.file) {
        file = *request.file;
    } else {
        auto path = render_file_path();
        if (!path) return std::unexpected(path.error());
        file = *path;
    }
    const std::uint32_t rate = prepared->sample_rate;
    // The mix goes to the file block by block as it is rendered.
    bool render_failed = false;
    auto written = offline::write_render_file(file, rate, [&](const offline::SampleSink& sink) {
        bool sink_failed = false;
        auto done = offline::render_range_into(std::move(prepared->render), request.from, request.to,
                                               click::ClickMode::Off, offline::kBlockFrames, gain,
                                               [&](std::span<const float> piece) {
                                                   auto w = sink(piece);
                                                   sink_failed = !w.has_value();
                                                   return w;
                                               });
        // Tells the two kinds of failure apart. If a write fails, sink_failed is set,
        // render_failed stays false and the caller gets an internal error; if rendering fails by
        // itself, it becomes a project error. A file that fails before rendering starts also ends
        // up as internal.
        render_failed = !done && !sink_failed;
        return done;
    });
    if (!written)
        return std::unexpected(render_failed ? ServiceError::project(written.error())
                                             : ServiceError::internal(written.error()));
    // The range check above makes the difference positive, so the cast is exact: 48000 to 96000
    // gives 48000 frames.
    return control::RenderResponse{file.string(), static_cast<std::uint64_t>(request.to - request.from), rate,
                          gain_reduction(*prepared, request.track, request.insert_id)};
}

// The time is counted from the start of the batch, not from the previous step, so a step's own
// cost is the difference between two log entries. The steady clock keeps it free of wall clock
// changes.
void log_batch_step(std::chrono::steady_clock::time_point start, std::string_view label) {
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    engine_files::append_device_log(batches::fmt("render_batch: {} ({:.1f} s)", label, s));
}

// Renders once for all outputs and holds their buffers in memory until the pass is done; only then
// are files written. A failed write ends the request at once, and files written before it are not
// removed here.
ServiceResult<control::RenderBatchResponse> render_batch(EngineService& service, const control::RenderBatchRequest& request) {
    if (request.from >= request.to)
        return std::unexpected(ServiceError::invalid_request("render range must be non-empty"));
    if (request.outputs.empty())
        return std::unexpected(ServiceError::invalid_request("a batch needs at least one output"));
    auto project = project_of(service, request.project);
    if (!project) return std::unexpected(project.error());
    if (auto ok = check_range(request.from, request.to, project->sample_rate); !ok) return std::unexpected(ok.error());
    const auto start = std::chrono::steady_clock::now();
    // Used as a divisor for the log, hence the 1 in place of 0. The division drops fractions:
    // 72000 frames at 48000 are logged as 1 s.
    const std::int64_t rate = project->sample_rate == 0 ? 1 : project->sample_rate;
    log_batch_step(start, batches::fmt("start, {} s of audio, inline project: {}", (request.to - request.from) / rate,
                                      request.project.has_value()));
    const float gain = master_db(*project);
    auto prepared = prepare(service, std::move(*project));
    if (!prepared) return std::unexpected(prepared.error());
    log_batch_step(start, batches::fmt("project built, {} instruments", prepared->instruments));
    for (std::size_t i = 0; i < prepared->render.project->instruments.size(); ++i) {
        // Instruments are waited for one after another, each with its own ten seconds, so three
        // slow ones may take up to thirty. One that does not become ready fails the batch before
        // any audio is rendered.
        auto ready = instrument::wait_until_ready(prepared->render.project->instruments[i].slot,
                                                  std::chrono::seconds(10));
        if (!ready) return std::unexpected(ServiceError::internal(ready.error()));
        log_batch_step(start, batches::fmt("instrument {} ready", i));
    }
    log_batch_step(start, "inserts, pitch and routing prepared");
    if (!request.project) copy_live_solos(service, *prepared);
    std::vector<offline::RenderOutput> targets;
    // The order matters: buffers are matched to the requested files by index further down.
    for (const auto& o : request.outputs) targets.push_back({o.stem_track, o.centre_pan});
    const std::uint32_t sample_rate = prepared->sample_rate;
    auto buffers = offline::render_batch(std::move(prepared->render), request.from, request.to, offline::kBlockFrames,
                                         targets, gain, [] { pump_window_messages(); });
    if (!buffers) return std::unexpected(ServiceError::project(buffers.error()));
    log_batch_step(start, "audio rendered");
    control::RenderBatchResponse answer;
    for (std::size_t i = 0; i < request.outputs.size() && i < buffers->size(); ++i) {
        const fs::path file = request.outputs[i].file;
        if (auto written = offline::write_render_file(file, (*buffers)[i], sample_rate); !written)
            return std::unexpected(ServiceError::internal(written.error()));
        answer.files.push_back(file.string());
    }
    log_batch_step(start, "files written");
    // Two samples make one frame, so a buffer of 96000 samples counts as 48000 frames. The first
    // output stands for the whole batch.
    answer.frames = buffers->empty() ? 0 : buffers->front().size() / 2;
    answer.sample_rate = sample_rate;
    answer.gain_reduction_db = gain_reduction(*prepared, request.track, request.insert_id);
    return answer;
}

// Creates the registry on first use under the lock, so concurrent first calls end up with the same
// one. The shared pointer lets the caller use it after the lock is released.
std::shared_ptr<render_job::RenderJobs> job_registry(EngineService& service) {
    auto st = service::lock_service(service);
    if (!st->render_jobs) st->render_jobs = std::make_shared<render_job::RenderJobs>();
    return st->render_jobs;
}

// Splits the project in two: a reduced track list with the mix settings a job may change, and a
// prepare function that lays such a list over a full copy and assembles it. Errors found before
// the job is spawned are returned directly.
ServiceResult<render_job::RenderJobStatus> start_render_job(EngineService& service,
                                                            const control::RenderTrackRequest& request) {
    auto project = project_of(service, request.project);
    if (!project) return std::unexpected(project.error());
    if (auto ok = check_range(request.from, request.to, project->sample_rate); !ok) return std::unexpected(ok.error());
    render_job::JobProject job;
    for (const auto& t : project->tracks) {
        render_job::JobTrack jt{t.id, t.gain_db, t.pan, t.mute, t.solo, t.output, {}};
        for (const auto& s : t.sends) jt.sends.push_back({s.target, s.level_db, s.pre_fader});
        job.tracks.push_back(std::move(jt));
    }
    // The job's tracks (one track alone, maybe centred) over a copy of the project.
    auto context = runtime::service_context(service);
    context.stream_takes = true;
    auto cache = service.shared_audio_cache();
    auto instruments = service.instrument_cache();
    // The base project is captured by value, so later changes to the installed project do not
    // reach the job.
    job.prepare = [base = *project, context, cache, instruments](const render_job::JobProject& jp,
                                                                 const std::atomic<bool>&)
        -> std::expected<offline::PreparedRender, std::string> {
        // Works on a fresh copy, leaving base untouched so that each call starts from the same
        // settings.
        control::ProjectRequest p = base;
        for (auto& t : p.tracks) {
            const auto it = std::find_if(jp.tracks.begin(), jp.tracks.end(), [&](const auto& j) { return j.id == t.id; });
            // A track missing from the job's list keeps its settings from the base project.
            if (it == jp.tracks.end()) continue;
            t.gain_db = it->gain_db;
            t.pan = it->pan;
            t.mute = it->mute;
            t.solo = it->solo;
            t.output = it->output;
            // The job's sends replace the old ones; without the clear, a track with two sends
            // would end up with four.
            t.sends.clear();
            for (const auto& s : it->sends) t.sends.push_back({s.target, s.level_db, s.pre_fader});
        }
        auto assembled = runtime::assemble_project(std::move(p), context);
        if (!assembled) return std::unexpected(assembled.error().to_message());
        // Only the render is passed on and the handles are dropped, so a job prepared here offers
        // no gain reduction reading through them.
        return take_apart(std::move(*assembled)).render;
    };
    auto registry = job_registry(service);
    auto status = render_job::spawn_job(
        *registry, render_job::JobRequest{request.from, request.to, request.file, request.track, request.centre_pan},
        std::move(job));
    if (!status) return std::unexpected(ServiceError::invalid_request(status.error()));
    return *status;
}

}  // namespace render
