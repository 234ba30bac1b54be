#pragma once
// Project loading: a request answers its load id at once and a worker thread
// per request prepares the project without the service lock; only the
// newest request's result is installed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "application/service/engine_service.hpp"
#include "application/service/project/project_assembly.hpp"
#include "records/project.hpp"
#include "records/sync.hpp"

namespace project_load {

// What a worker hands to the install.
using PreparedResult = service::ServiceResult<runtime::AssembledProject>;

// Refused with `Recording` while a take runs. Starts one worker thread.
service::ServiceResult<std::uint64_t> request_project_load(const std::shared_ptr<service::EngineService>& service,
                                                           control::ProjectRequest project);

enum class InstallOutcome : std::uint8_t { Installed, Failed, Stale, Recording };

// How an install went and how long it held the service lock.
struct InstallReport {
    InstallOutcome outcome = InstallOutcome::Stale;
    std::chrono::nanoseconds lock_wait{0};
    std::chrono::nanoseconds hold{0};          // lock held, sends included
    std::chrono::nanoseconds sends{0};         // of which in renderer sends
};

// Installs (or discards) a worker's result; called by the worker, and by
// tests and benchmarks that prepare themselves.
InstallReport install_project(service::EngineService& service, std::uint64_t load_id, PreparedResult prepared,
                              std::chrono::milliseconds build, std::chrono::milliseconds prepare);

// Waits, draining the return ring, until the command ring has room for one
// more command and no retired object is pending; false after `limit`.
bool wait_for_ring_room(renderer::RendererHandle& handle, std::chrono::milliseconds limit);

// The held song's studio and project, if any (GET /project/held).
std::optional<control::HeldProjectResponse> held_project(service::EngineService& service);

// Polls every 10 ms, at most `limit`, until load `load_id` is settled: no
// longer the loading one (installed, failed, refused or overtaken). False
// on time-out.
bool wait_until_settled(service::EngineService& service, std::uint64_t load_id,
                        std::chrono::milliseconds limit = std::chrono::seconds(180));

// The renderer sends of an install wait this long for ring room.
inline constexpr std::chrono::milliseconds kRingRoomWait{500};

}  // namespace project_load
