#pragma once
// Replacing the engine's runtime while it keeps answering: the copy of the
// loaded project taken under the lock, the install of a new runtime, the
// swap onto another backend, and the device watch of the service tick.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <variant>

#include "application/service/engine_service.hpp"

namespace swap {

using service::ServiceError;
using service::ServiceResult;

// What a new runtime is built from, copied under the lock.
struct SeedCopy {
    control::ProjectRequest project;
    std::optional<std::pair<std::int64_t, std::int64_t>> loop_region;
    std::optional<std::int64_t> stop_at;
    click::ClickMode click = click::ClickMode::Off;
    std::int64_t count_in_end = 0;
    std::int64_t position = 0;
    bool playing = false;
    std::uint64_t live_changes = 0;
};

// Lock held by the caller.
SeedCopy current_project(const service::ServiceState& state);

// The seed of a runtime for `choice`: the copy's transport, and the empty
// project at the copy's rate (the preparer hands over the rest).
service::RuntimeSeed seed_of(const SeedCopy& copy, const service::BackendChoice& choice);

// A loaded project prepared for a new renderer, outside the lock.
struct PreparedProject {
    std::uint64_t live_changes = 0;  // the value it was prepared for
    // Sends the project, its routing, lanes, chains and shifters.
    std::function<ServiceResult<void>(renderer::RendererHandle&)> send;
    renderer::HandlesMap insert_registry;
    renderer::StatusMap instrument_status;
};

// Prepares a copy of the loaded project; registered once by the engine main.
// Without one a runtime carries the empty project at the project's rate.
using ProjectPreparer =
    std::function<ServiceResult<PreparedProject>(service::EngineService&, const control::ProjectRequest&)>;
void register_project_preparer(ProjectPreparer prepare);
ProjectPreparer project_preparer();

// A runtime built for a swap or the background install.
struct RuntimeBundle {
    service::EngineRuntime runtime;
    renderer::HandlesMap insert_registry;
    renderer::StatusMap instrument_status;
    std::optional<PreparedProject> latest;  // a catch-up preparation, unsent
};

// Hands a freshly built runtime the copy's project (when a preparer is set).
ServiceResult<RuntimeBundle> with_project(service::EngineService& service, const SeedCopy& copy,
                                          service::EngineRuntime runtime);

// Builds `choice` for the copy and hands it the copy's project.
ServiceResult<RuntimeBundle> build_for(service::EngineService& service, const SeedCopy& copy,
                                       const service::BackendChoice& choice);

// Catches up with live changes made while the bundle was built: at most four
// preparations while `live_changes` moved. Returns the held lock, or the
// preparation's error; `keep_going` is checked under the lock each round.
ServiceResult<service::EngineService::Guard> catch_up(service::EngineService& service, RuntimeBundle& bundle,
                                                      std::uint64_t prepared_for,
                                                      const std::function<bool(service::ServiceState&)>& keep_going);

inline constexpr int kCatchUpRounds = 4;

// Lock held: sends a current catch-up project, restores the transport,
// exchanges the runtimes and takes over the registries. Returns the replaced
// runtime; a refused send leaves the old one in place.
ServiceResult<service::EngineRuntime> install_runtime(service::ServiceState& state, RuntimeBundle bundle);

// Hosts equal ignoring ASCII case, outputs exactly, inputs after an input
// named like its own output counts as absent.
bool same_device(const service::NamedChoice& a, const service::NamedChoice& b);

struct Same {};
struct Swapped {
    service::EngineRuntime replaced;  // the caller releases or parks it
};
struct Failed {
    ServiceError error;
};
using SwapOutcome = std::variant<Same, Swapped, Failed>;

// Called without the lock. A take running, or a calibration, refuses.
SwapOutcome swap_backend(service::EngineService& service, const service::BackendChoice& choice);

}  // namespace swap

namespace service {

// The device watch's memory, owned by one tick thread.
struct WatchMemory {
    std::uint64_t callbacks_seen = 0;
    std::optional<std::chrono::steady_clock::time_point> callbacks_since;
    std::optional<std::chrono::steady_clock::time_point> lost_check_at;
    std::optional<std::chrono::steady_clock::time_point> waiting_check_at;
};

// A named device whose callbacks stood still this long is lost.
inline constexpr auto kLossAfter = std::chrono::milliseconds(1500);
inline constexpr auto kListCheckPeriod = std::chrono::seconds(2);

// Tick step: reports an awaited or lost device listed again, and declares a
// stalled device lost: a running take is finished first, then the engine
// swaps to the NullBackend and parks the dead runtime.
void device_watch(EngineService& service, WatchMemory& memory,
                  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Where a take finished by a loss goes without an armed capture folder:
// "recovered-takes" beside device.log.
std::filesystem::path recovered_takes_folder();

// Runtimes of lost devices, kept untouched for the rest of the process.
std::size_t parked_runtimes();

}  // namespace service
