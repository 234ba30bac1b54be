/*
 * Replaces the engine's project without holding up the caller. A load takes a new id under the
 * service lock, then a detached worker assembles the project with the lock free and hands the
 * result to the install. The install takes the lock again, sends the objects through the
 * renderer's command ring and moves the service state along with what the renderer accepted. The
 * id ties the steps together: progress and results of a load that has been overtaken are dropped.
 * Leftover objects are freed, and instruments handed to their loader, only after the lock is
 * released.
 */
#include "application/service/project/project_load.hpp"

#include <set>
#include <string>
#include <thread>

#include "adapters/engine_files.hpp"
#include "application/service/engine_log.hpp"
#include "application/service/engine_threads.hpp"
#include "application/service/plugins/ostrel_client.hpp"
#include "application/service/project/instrument_loader.hpp"

namespace project_load {

namespace {

using Clock = std::chrono::steady_clock;
using service::ServiceError;
namespace rc = renderer::commands;
namespace cmd = renderer::command;

std::string ms_text(std::chrono::milliseconds d) { return std::to_string(d.count()); }

// The renderer's objects of a result, sent in order; stops at the first
// refusal. What went in is recorded for the state.
struct Sent {
    // True once the renderer took the project itself; from then on the service state has to follow
    // it, even if a later send is refused.
    bool project = false;
    // Tracks whose chain went in; the install drops the registry handles of the others.
    std::set<std::uint32_t> chains;
    std::set<std::uint32_t> shifters;
    // Text of the first refused send or command, which becomes load_error; empty while nothing was
    // refused.
    std::optional<std::string> refusal;
};

// Gives the ring up to kRingRoomWait (500 ms) before this one send, so the bound applies per
// object and not to the whole project. False tells the caller to stop sending.
template <class Send>
bool send_one(renderer::RendererHandle& h, Sent& sent, Send&& send) {
    // After the wait the send itself names why it still refuses.
    (void)wait_for_ring_room(h, kRingRoomWait);
    auto r = send();
    if (!r) sent.refusal = r.error().message();
    return r.has_value();
}

// Moves the objects out of p, so p.render is null afterwards and anything needed from it has to be
// read before the call. The insert handles and the request stay in p for the install. If the very
// first send is refused, sent.project stays false and the install leaves the service's project as
// it was.
Sent send_objects(renderer::RendererHandle& h, runtime::AssembledProject& p) {
    Sent sent;
    if (!send_one(h, sent, [&] { return rc::send_project(h, std::move(p.render)); })) return sent;
    sent.project = true;
    if (!send_one(h, sent, [&] { return rc::send_routing(h, std::make_unique<routing::RoutingPlan>(std::move(p.routing))); }))
        return sent;
    for (auto& [track, lanes] : p.lanes)
        if (!send_one(h, sent, [&] {
                return rc::send_automation(h, track, std::make_unique<automation::LaneList>(std::move(lanes)));
            }))
            return sent;
    // Comes before the new shifters, so that a track without one in this project does not keep the
    // one it had.
    if (!send_one(h, sent, [&] { return rc::send_clear_pitch_shifters(h); })) return sent;
    for (auto& [track, chain] : p.chains.chains) {
        if (!send_one(h, sent, [&] { return rc::send_insert_chain(h, track, std::move(chain)); })) return sent;
        sent.chains.insert(track);
    }
    for (auto& entry : p.shifters) {
        if (!send_one(h, sent, [&] { return rc::send_pitch_shifter(h, entry.track, std::move(entry.shifter)); }))
            return sent;
        sent.shifters.insert(entry.track);
    }
    return sent;
}

// Carries the user's mutes over to the new project; the caller holds the service lock. Overrides
// are kept by track name but sent by track id: with overrides for Bass and Keys and a project
// holding only Bass, Keys is forgotten and Bass is muted or unmuted under its new id. Without a
// runtime only the forgetting happens, and a refused mute command does not fail the install.
void reapply_mutes(service::ServiceState& st, const control::ProjectRequest& project) {
    std::erase_if(st.mute_overrides, [&](const auto& kv) {
        return std::ranges::none_of(project.tracks, [&](const auto& t) { return t.name == kv.first; });
    });
    if (!st.runtime) return;
    for (const auto& t : project.tracks)
        if (const auto it = st.mute_overrides.find(t.name); it != st.mute_overrides.end())
            (void)rc::push_command_blocking(st.runtime->renderer, cmd::track_mute(t.id, it->second));
}

// Runs on the worker during assembly and takes the service lock briefly for each report. The id
// check keeps an overtaken worker from overwriting the progress of the newer load.
void progress_callback(const std::weak_ptr<service::EngineService>& weak, std::uint64_t id,
                       const control::ProjectProgress& progress) {
    auto service = weak.lock();
    if (!service) return;
    auto st = service::lock_service(*service);
    if (st->load_id == id && st->loading) st->load_progress = progress;
}

}  // namespace

// The first check happens before the deadline is looked at, so a limit of 0 still succeeds when
// there is room already.
bool wait_for_ring_room(renderer::RendererHandle& h, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        rc::drain_returned(h);
        // Tested after the drain, since draining is what frees slots in the return ring. The send
        // that follows needs a free command slot, and the object it replaces needs a way back.
        if (h.commands->queue.write_available() > 0 && !h.retired_pending->load(std::memory_order_acquire) &&
            h.returns->size() < renderer::kRingSlots)
            return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

service::ServiceResult<std::uint64_t> request_project_load(const std::shared_ptr<service::EngineService>& service,
                                                           control::ProjectRequest project) {
    // The engine runs only at the rates a song can be created with.
    if (const auto sr = project.sample_rate; sr != 22050 && sr != 44100 && sr != 48000 && sr != 96000) {
        // The rate goes out both as a parameter and in the text, for example
        // "session.sample_rate_unsupported sample_rate=32000".
        json::Object params;
        params.push_unique("sample_rate", json::Value(static_cast<long long>(sr)));
        return std::unexpected(ServiceError::refused(ServiceError::Kind::InvalidRequest,
                                                     "session.sample_rate_unsupported", json::Value(std::move(params)),
                                                     "session.sample_rate_unsupported sample_rate=" + std::to_string(sr)));
    }
    std::uint64_t id = 0;
    {
        auto st = service::lock_service(*service);
        if (st->take_running) return std::unexpected(ServiceError::recording());
        // The new id overtakes any load still being prepared: once load 5 is asked for, the worker
        // of load 4 finds 5 here and its result is discarded.
        id = ++st->load_id;
        engine_files::append_trace_log("project load " + std::to_string(id) + " (" +
                                       std::to_string(project.tracks.size()) + " tracks)");
        // Set in the same locked section as the id, so that nobody sees the new id with the old
        // load's error, progress or held song.
        st->loading = true;
        st->load_progress.reset();
        st->load_error.reset();
        st->held.reset();
    }
    // The worker holds the service only weakly, so a long preparation does not keep the engine
    // alive. The context carries plain cache pointers, which is why the caches are captured beside
    // it although the body never reads them. The lambda is mutable because the request is moved
    // out of its capture.
    threads::spawn_detached("corvane-load", [weak = std::weak_ptr(service), project = std::move(project), id,
                                             context = runtime::service_context(*service),
                                             wav = service->shared_audio_cache(),
                                             instruments = service->instrument_cache()]() mutable {
        const auto start = Clock::now();
        std::chrono::milliseconds build{0};
        auto result = runtime::assemble_project(
            std::move(project), context, [&](const control::ProjectProgress& p) { progress_callback(weak, id, p); },
            &build);
        const auto prepare = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        // With the service gone there is nothing to install into, and the result is simply
        // dropped.
        auto owner = weak.lock();
        if (!owner) return;
        install_project(*owner, id, std::move(result), build, prepare);
    });
    return id;
}

// Settles one load under the service lock: stale, refused for a recording, failed or installed.
// Lock wait, hold and send times are measured for the report and the logs.
InstallReport install_project(service::EngineService& service, std::uint64_t id, PreparedResult prepared,
                              std::chrono::milliseconds build, std::chrono::milliseconds prepare) {
    InstallReport report;
    const auto asked = Clock::now();
    auto st = service::lock_service(service);
    const auto locked = Clock::now();
    report.lock_wait = locked - asked;
    const std::string head = "project load " + std::to_string(id);
    const std::string times = "built in " + ms_text(build) + " ms, prepared in " + ms_text(prepare) + " ms";

    // The loading flag and progress now belong to the newer load, so they are left alone here.
    if (id != st->load_id) {
        engine_files::append_trace_log(head + " discarded (stale) after " + ms_text(prepare) + " ms");
        engine_log::line(head + ": " + times + ", discarded (stale)");
        report.outcome = InstallOutcome::Stale;
        report.hold = Clock::now() - locked;
        return report;
    }
    // The request was refused during a take, but one may have begun while the project was being
    // prepared.
    if (st->take_running) {
        st->loading = false;
        st->load_progress.reset();
        st->load_error = "project not installed: a take is being recorded";
        engine_files::append_trace_log(head + " not installed (recording) after " + ms_text(prepare) + " ms");
        engine_log::line(head + ": " + times + ", not installed (recording)");
        report.outcome = InstallOutcome::Recording;
        report.hold = Clock::now() - locked;
        st.unlock();
        prepared = std::unexpected(ServiceError::internal({}));  // dropped off the lock
        return report;
    }

    bool installed = false;
    instrument_cache::LoaderEntries instruments;
    std::uint32_t rate = 0;
    if (!prepared) {
        st->load_error = prepared.error().to_message();
    } else if (!st->runtime) {
        st->load_error = "internal error: the engine has no runtime";
    } else {
        auto& p = *prepared;
        auto& h = st->runtime->renderer;
        const bool playing = st->playing;
        // Rate and tempo map are copied now because send_objects moves p.render away.
        const std::uint32_t new_rate = p.render->sample_rate;
        const tempo::TempoMap new_map = p.render->tempo;
        const auto sends_start = Clock::now();
        Sent sent = send_objects(h, p);
        if (sent.project && !sent.refusal) {
            // A request without a master gain plays at 0 dB, so the previous project's gain does
            // not linger.
            if (auto r = rc::push_command_blocking(h, cmd::master_gain(p.request.master_gain_db.value_or(0.0f))); !r)
                sent.refusal = r.error().message();
            // A stopped transport goes back to the start; one that is playing runs on into the new
            // project.
            if (!sent.refusal && !playing) {
                if (auto r = rc::push_command_blocking(h, cmd::stop()); !r) sent.refusal = r.error().message();
                else if (auto r2 = rc::push_command_blocking(h, cmd::locate(0)); !r2) sent.refusal = r2.error().message();
            }
        }
        report.sends = Clock::now() - sends_start;
        if (sent.project) {
            // The renderer holds the new project now: the state follows it.
            std::erase_if(p.chains.handles, [&](const auto& kv) { return !sent.chains.contains(kv.first); });
            // Has to run while the state still holds the previous registry, which the next line
            // replaces.
            renderer::copy_all_watch_flags(p.chains.handles, st->insert_registry);
            st->insert_registry = std::move(p.chains.handles);
            st->instrument_status = std::move(p.instrument_status);
            st->pitch_tracks = std::move(sent.shifters);
            // Copied, not moved: the mutes below and the instrument list further down still read
            // p.request.
            st->project = p.request;
            reapply_mutes(*st, p.request);
            st->live_changes += 1;
            st->sample_rate = new_rate;
            st->tempo_map = new_map;
            // Matches the stop and locate sent above, so that the stored position agrees with the
            // renderer's.
            if (!playing && !sent.refusal) {
                st->stored_position = 0;
                st->loop_region.reset();
                st->stop_at.reset();
            }
        }
        if (sent.refusal) {
            st->load_error = *sent.refusal;
            // The renderer now has only part of the project, so no later sync may plan live
            // changes against the held song.
            if (sent.project) st->held.reset();
        } else {
            installed = true;
            rate = new_rate;
            // Entries are numbered by position from 1: an instrument on the third track goes in as
            // 3, and tracks without one leave gaps.
            for (std::size_t i = 0; i < p.request.tracks.size(); ++i)
                if (p.request.tracks[i].instrument)
                    instruments.emplace_back(static_cast<std::uint32_t>(i + 1), *p.request.tracks[i].instrument);
        }
    }
    st->loading = false;
    st->load_progress.reset();
    // Taken just before the unlock, so it covers the sends and the state update but none of the
    // logging and freeing below.
    report.hold = Clock::now() - locked;
    report.outcome = installed ? InstallOutcome::Installed : InstallOutcome::Failed;
    st.unlock();

    const auto install = std::chrono::duration_cast<std::chrono::milliseconds>(report.hold);
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(report.lock_wait);
    engine_files::append_trace_log(head + " " + (installed ? "installed" : "failed") + ": build " + ms_text(build) +
                                   " ms, prepare " + ms_text(prepare) + " ms, lock wait " + ms_text(wait) +
                                   " ms, install " + ms_text(install) + " ms");
    // The list is filled only by a complete install, so a failed one starts no loader.
    if (!instruments.empty())
        instrument_cache::spawn_loader(service.instrument_cache(), rate, instruments, service.scan_gate());
    engine_log::line(head + ": " + times + ", status lock held " + ms_text(install) + " ms after " + ms_text(wait) +
                     " ms wait");
    prepared = std::unexpected(ServiceError::internal({}));  // what was not sent is freed off the lock
    if (installed) ostrel_client::close_insert_editors(service);
    return report;
}

// Answers a copy made under the lock. A sync records its song as soon as the reload is accepted,
// so the load may still be running.
std::optional<control::HeldProjectResponse> held_project(service::EngineService& service) {
    auto st = service::lock_service(service);
    if (!st->held) return std::nullopt;
    return control::HeldProjectResponse{st->held->studio, st->held->project};
}

// True means settled, not successful; whether the load failed is told by load_error. An id other
// than the current one counts as settled at once.
bool wait_until_settled(service::EngineService& service, std::uint64_t load_id, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        {
            // The lock is scoped to the check, because the install needs it while this thread
            // sleeps.
            auto st = service::lock_service(service);
            if (st->load_id != load_id || !st->loading) return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace project_load
