/*
 * Runs song edits through the in-process editor, mapping its failures and refusals to HTTP errors,
 * and keeps a loaded project in step with its session.json. sync_if_session_changed compares the
 * file's fingerprint with the one stored for the folder and, if they differ, hands run_syncs to a
 * detached thread. The two sides meet in sync_slots, one slot per folder, under sync_lock.
 */
#include "entrypoints/control/routes/session_requests.hpp"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "application/plevik/songs/registry.hpp"
#include "application/service/engine_threads.hpp"
#include "application/service/project/project_sync.hpp"
#include "application/service/transport/song_addressing.hpp"

namespace routes {

control::ControlApiError refusal_error(const plevik::RefusalDto& refusal) {
    const bool unknown_song = refusal.key == plevik::kUnknownSongKey;
    const bool has_params = refusal.params.is_object() && !refusal.params.as_object().empty();
    control::ControlApiError e = control::api_error(
        unknown_song ? 404 : 400, refusal.key,
        has_params ? by_song_transport::refusal_message(refusal) : refusal.key);
    if (has_params) e.params = refusal.params;
    return e;
}

std::expected<plevik::EditResponse, control::ControlApiError> run_session_request(
    const std::optional<std::filesystem::path>& studio_root, plevik::SongEditRequest request) {
    auto ran = plevik::run_edit_by_song(studio_root, std::move(request));
    if (!ran) {
        // The editor reports a failure as text, so a missing root is told from other failures by
        // comparing that text.
        if (ran.error() == plevik::kNoEngineRoot)
            return std::unexpected(control::api_error_with_message(503, "engine.root_missing", std::move(ran.error())));
        return std::unexpected(control::api_error_with_message(500, "internal", std::move(ran.error())));
    }
    // A refusal arrives inside a successful result, so it needs this check of its own before the
    // response is used.
    if (ran->refused) return std::unexpected(refusal_error(*ran->refused));
    return std::move(*ran);
}

std::optional<std::size_t> position_by_name(const json::Value& array, std::string_view name) {
    if (!array.is_array()) return std::nullopt;
    const auto& items = array.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const json::Value* n = items[i].get("name");
        if (n != nullptr && n->is_string() && n->as_string() == name) return i;
    }
    return std::nullopt;
}

std::optional<SessionFingerprint> session_fingerprint(const std::filesystem::path& studio) {
    struct stat st {};
    if (::stat((studio / "session.json").c_str(), &st) != 0) return std::nullopt;
    // The cast to 64 bits comes before the multiplication: 2 s and 5 ns give 2000000005.
    return SessionFingerprint{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                              static_cast<std::uintmax_t>(st.st_size)};
}

namespace {

struct SyncSlot {
    std::optional<SessionFingerprint> synced;  // as read before the last sync that succeeded
    bool running = false;
    // Set by a request that arrives while running is true; run_syncs then makes one more pass,
    // however many requests came.
    bool again = false;
};

std::mutex sync_lock;
std::map<std::string, SyncSlot> sync_slots;
std::atomic<std::uint64_t> started{0};

void run_syncs(const std::shared_ptr<service::EngineService>& service, const std::string& studio) {
    for (;;) {
        // Read before the sync, so a write during it leaves an older fingerprint in the slot and
        // the next request sees a difference.
        auto before = session_fingerprint(studio);
        started.fetch_add(1);
        bool synced = false;
        // An exception counts as a failed sync; the code below must still run, or running would
        // stay true and block later syncs of this folder.
        try {
            synced = project_sync::sync_project(service, control::ProjectSyncRequest{studio, false, true}).has_value();
        } catch (...) {
        }
        std::lock_guard guard(sync_lock);
        SyncSlot& slot = sync_slots[studio];
        if (synced && before) slot.synced = before;
        // again is tested and running cleared under one lock, so a request either is seen here or
        // finds running false and starts a new thread.
        if (slot.again) {
            slot.again = false;
            continue;
        }
        slot.running = false;
        return;
    }
}

}  // namespace

void sync_if_session_changed(const std::shared_ptr<service::EngineService>& service,
                             const std::filesystem::path& studio) {
    auto now = session_fingerprint(studio);
    std::string key = studio.string();
    {
        std::lock_guard guard(sync_lock);
        SyncSlot& slot = sync_slots[key];
        if (now && slot.synced == now) return;
        if (slot.running) {
            slot.again = true;
            return;
        }
        slot.running = true;
    }
    // The lambda copies service and key because the thread outlives this call; the lock is already
    // released.
    threads::spawn_detached("corvane-sync", [service, key] { run_syncs(service, key); });
}

std::uint64_t syncs_started() { return started.load(); }

}  // namespace routes
