/*
 * Brings the engine in line with a song's session file, changing as little as possible. The
 * session is read and compared with the song the engine is known to hold; the plan is either a
 * list of live changes, applied one by one through registered operations, or a full load by a
 * worker. After either, the held record is rewritten with the song's fingerprint, project and load
 * id, and the next sync is planned against it. A record counts only while its load id is still the
 * service's current one.
 */
#include "application/service/project/project_sync.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "adapters/engine_files.hpp"
#include "adapters/session_store.hpp"
#include "application/plevik/songs/sync_plan.hpp"
#include "application/service/engine_threads.hpp"
#include "application/service/project/project_load.hpp"

namespace project_sync {

namespace {

using service::ServiceError;
using service::ServiceResult;
using Clock = std::chrono::steady_clock;

// Guards the registered set of operations while it is replaced or looked up.
std::mutex ops_lock;
// Built on first use, so registration works from any other static initialiser. Until something is
// registered the operations are empty, and a change that needs one is answered by missing().
LiveChangeOps& registered_ops() {
    static LiveChangeOps ops;
    return ops;
}

// Some changes carry their payload as raw JSON; one that does not fit the type is an invalid
// request with the reader's message.
template <class T>
ServiceResult<T> read_payload(const json::Value& value) {
    auto read = json::from_value<T>(value);
    if (!read) return std::unexpected(ServiceError::invalid_request(read.error().message));
    return std::move(*read);
}

ServiceError missing(const control::LiveChange& change) {
    return ServiceError::internal("no operation applies \"" + control::change_text(change) + "\" in this engine");
}

// Routes one change to its operation by type. Payloads are read before the operation is called, so
// a malformed one changes nothing.
ServiceResult<void> apply_change(service::EngineService& service, const control::LiveChange& change,
                                 const LiveChangeOps& ops) {
    return std::visit(
        [&](const auto& c) -> ServiceResult<void> {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, control::TrackChange>) {
                if (!ops.update_track) return std::unexpected(missing(change));
                return ops.update_track(service, c);
            } else if constexpr (std::is_same_v<C, control::SendChange>) {
                if (!ops.set_send_level) return std::unexpected(missing(change));
                return ops.set_send_level(service, c.id, c.send, c.level_db);
            } else if constexpr (std::is_same_v<C, control::MasterGainChange>) {
                if (!ops.set_master_gain) return std::unexpected(missing(change));
                return ops.set_master_gain(service, c.gain_db);
            } else if constexpr (std::is_same_v<C, control::InsertsChange>) {
                auto specs = read_payload<std::vector<control::InsertSpec>>(c.inserts);
                if (!specs) return std::unexpected(specs.error());
                if (!ops.set_track_inserts) return std::unexpected(missing(change));
                return ops.set_track_inserts(service, c.track, std::move(*specs));
            } else if constexpr (std::is_same_v<C, control::ParamChange>) {
                if (!ops.set_insert_param) return std::unexpected(missing(change));
                return ops.set_insert_param(service, c.track, c.insert, c.param, c.value);
            } else if constexpr (std::is_same_v<C, control::BypassChange>) {
                if (!ops.set_insert_bypass) return std::unexpected(missing(change));
                return ops.set_insert_bypass(service, c.track, c.insert, c.bypass);
            } else if constexpr (std::is_same_v<C, control::AutomationChange>) {
                auto lanes = read_payload<std::vector<control::AutomationLaneRequest>>(c.lanes);
                if (!lanes) return std::unexpected(lanes.error());
                if (!ops.set_track_automation) return std::unexpected(missing(change));
                return ops.set_track_automation(service, c.id, std::move(*lanes));
            } else if constexpr (std::is_same_v<C, control::PitchChange>) {
                auto points = read_payload<std::vector<control::PitchPoint>>(c.points);
                if (!points) return std::unexpected(points.error());
                if (!ops.set_track_pitch) return std::unexpected(missing(change));
                return ops.set_track_pitch(service, c.id, std::move(*points));
            } else if constexpr (std::is_same_v<C, control::MidiChange>) {
                auto clips = read_payload<std::vector<control::MidiClipRequest>>(c.clips);
                if (!clips) return std::unexpected(clips.error());
                if (!ops.set_midi_clips) return std::unexpected(missing(change));
                return ops.set_midi_clips(service, c.id, std::move(*clips));
            } else {
                // Takes whatever type is left over. A new kind of change needs its own branch
                // above, or it lands here and compiles only if it has id, param and value.
                if (!ops.set_instrument_param) return std::unexpected(missing(change));
                return ops.set_instrument_param(service, c.id, c.param, c.value);
            }
        },
        change);
}

// Sorted so that a mere change of track order does not look like a rename: Drums, Bass equals
// Bass, Drums, while Kit, Bass does not. A track without a name adds an empty string, so the
// number of tracks is compared too.
std::vector<std::string> sorted_names(const json::Value& project) {
    std::vector<std::string> names;
    if (const json::Value* tracks = project.get("tracks"); tracks != nullptr && tracks->is_array())
        for (const json::Value& t : tracks->as_array()) {
            const json::Value* name = t.get("name");
            names.push_back(name != nullptr && name->is_string() ? name->as_string() : std::string());
        }
    std::sort(names.begin(), names.end());
    return names;
}

// Songs are named in the log by their folder: "songs/demo/studio.json" gives "demo", and a bare
// "studio.json" has no folder and stands for itself.
std::string song_name(const std::string& studio) {
    const std::filesystem::path parent = std::filesystem::path(studio).parent_path();
    const std::string name = parent.filename().string();
    return name.empty() ? studio : name;
}

void record_held(service::EngineService& service, service::HeldProject held) {
    auto st = service::lock_service(service);
    st->held = std::move(held);
}

std::string whole_ms(Clock::time_point start) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

// Replaces the whole set, so operations missing from the new one are no longer available.
void register_live_change_ops(LiveChangeOps ops) {
    std::lock_guard guard(ops_lock);
    registered_ops() = std::move(ops);
}

const LiveChangeOps& live_change_ops() {
    std::lock_guard guard(ops_lock);
    return registered_ops();
}

ServiceResult<control::ProjectSyncResponse> sync_project(const std::shared_ptr<service::EngineService>& service,
                                                         const control::ProjectSyncRequest& request) {
    return sync_project(service, request, live_change_ops());
}

ServiceResult<control::ProjectSyncResponse> sync_project(const std::shared_ptr<service::EngineService>& service,
                                                         const control::ProjectSyncRequest& request,
                                                         const LiveChangeOps& ops) {
    const auto start = Clock::now();
    // Read before any lock is taken, so a slow disk does not hold up the service.
    auto document = session_store::read_session_json(request.studio);
    if (!document) return std::unexpected(ServiceError::invalid_request("session unreadable: " + document.error().text()));

    std::optional<plevik::Held> held;
    {
        auto st = service::lock_service(*service);
        // The held song is a base for live changes only if it is this studio's, belongs to the
        // latest load, and that load is running or ended without error. A record made for load 7
        // is ignored once load 8 has been asked for. Otherwise the plan is made with no held song.
        if (st->held && (st->loading || !st->load_error) && st->held->load_id == st->load_id && st->project &&
            st->held->studio == request.studio)
            held = plevik::Held{st->held->fingerprint, st->held->project};
    }
    auto plan = plevik::sync_plan::plan_sync(request.studio, *document, held);
    if (!plan) return std::unexpected(ServiceError::invalid_request(plan.error()));
    // A renamed track cannot be carried by live changes: the installed
    // project would keep its old name.
    if (!plan->reload && held && sorted_names(held->project) != sorted_names(plan->project)) {
        plan->reload = true;
        // The reload brings the whole project, so the single changes are no longer wanted.
        plan->changes.clear();
    }
    const std::string song = song_name(request.studio);

    control::ProjectSyncResponse answer;
    answer.project = plan->project;
    // Leaves before anything is applied or recorded; held says whether live changes alone would
    // do.
    if (request.dry_run) {
        answer.held = !plan->reload;
        return answer;
    }
    if (!plan->reload) {
        std::string texts;
        for (const auto& change : plan->changes) {
            // The first failure ends the sync. Changes before it stay applied, but the held record
            // is not advanced, so the next sync plans from the old one again.
            if (auto applied = apply_change(*service, change, ops); !applied) return std::unexpected(applied.error());
            if (!answer.changes.empty()) texts += ", ";
            answer.changes.push_back(control::change_text(change));
            texts += answer.changes.back();
        }
        std::uint64_t load_id = 0;
        {
            auto st = service::lock_service(*service);
            // Live changes start no load, so the record is tied to the load that is current now.
            load_id = st->load_id;
        }
        // Written even when the plan had no changes, since the fingerprint may be new; only the
        // log line is left out then.
        record_held(*service, {request.studio, plan->fingerprint, plan->project, load_id});
        if (!answer.changes.empty())
            engine_files::append_trace_log("project sync " + song + ": " + std::to_string(answer.changes.size()) +
                                           " live change(s) [" + texts + "] in " + whole_ms(start) + " ms");
        answer.held = true;
        return answer;
    }
    // The song needs a reload the caller did not ask for: it gets the project back and the engine
    // stays as it is.
    if (!request.reload) return answer;
    auto project = json::from_value<control::ProjectRequest>(plan->project);
    if (!project) return std::unexpected(ServiceError::invalid_request("project: " + project.error().message));
    auto id = project_load::request_project_load(service, std::move(*project));
    if (!id) return std::unexpected(id.error());
    // Must follow the request, which clears the held record and hands out the id stored here. If
    // the load fails later, its load_error keeps this record from being used.
    record_held(*service, {request.studio, plan->fingerprint, plan->project, *id});
    engine_files::append_trace_log("project sync " + song + ": reload (load " + std::to_string(*id) + "), planned in " +
                                   whole_ms(start) + " ms");
    answer.held = true;
    answer.reloaded = true;
    answer.load_id = *id;
    return answer;
}

// Returns at once. The thread shares ownership of the service until the sync is done, and the
// answer, errors included, is dropped.
void spawn_sync_thread(const std::shared_ptr<service::EngineService>& service, std::string studio) {
    threads::spawn_detached("corvane-sync", [service, studio = std::move(studio)] {
        control::ProjectSyncRequest request{studio, false, true};
        (void)sync_project(service, request);
    });
}

}  // namespace project_sync
