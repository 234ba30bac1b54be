/*
 * Brings the engine up on the NullBackend, fills the state behind the service lock, then starts
 * the tick and the device opener on detached threads. Both threads get only a weak pointer, so
 * their captures do not keep the service alive. The service is usable as soon as it is returned,
 * while the real device may still be opening.
 */
#include "application/service/engine_service.hpp"

#include "application/service/engine_log.hpp"
#include "application/service/engine_threads.hpp"
#include "adapters/engine_files.hpp"

namespace service {

// The lock is held as long as the returned guard lives, so keep its scope short.
EngineService::Guard lock_service(EngineService& service) {
    auto guard = service.state_lock().lock();
    if (guard.recovered()) engine_log::line(kRecoveryLine);
    return guard;
}

control::ProjectRequest empty_project() {
    control::ProjectRequest p;
    p.sample_rate = 48000;
    p.bpm = 120;
    return p;
}

ServiceResult<std::shared_ptr<EngineService>> create_engine_service(const BackendChoice& choice) {
    const auto* null = std::get_if<NullChoice>(&choice);
    if (null == nullptr) return std::unexpected(ServiceError::device("the first runtime is built on the NullBackend"));
    auto instruments = std::make_shared<instrument_cache::InstrumentCache>();
    auto dropper = spawn_retired_dropper(instruments);
    RuntimeSeed seed;
    seed.choice = choice;
    auto built = build_null_runtime(std::move(seed), *null, dropper.sender());
    // A second sender, kept by the service so that the dropper outlives any single runtime. It
    // must be taken before the detach.
    auto retired = dropper.sender();
    dropper.detach();
    if (!built) return std::unexpected(built.error());  // the dropper ends with its queue
    auto service = std::make_shared<EngineService>(std::move(retired), std::move(instruments));
    {
        auto state = lock_service(*service);
        state->runtime = std::move(*built);
        state->choice = state->runtime->choice;
        state->fallback_reason = state->runtime->fallback_reason;
        state->project = empty_project();
        state->remembered = devices::load_last_device();
    }
    {
        std::lock_guard lock(service->trace().lock);
        service->trace().enabled = engine_files::trace_enabled();
        service->trace().file = engine_files::perf_log_path();
    }
    // Started last, so the first tick finds the runtime and trace settings in place.
    threads::spawn_detached("corvane-tick", [weak = std::weak_ptr(service)] { threads::service_tick(weak); });
    return service;
}

ServiceResult<std::shared_ptr<EngineService>> start_engine_service(DeviceOpening opening, DeviceInstall install) {
    auto created = create_engine_service(engine_null_choice());
    if (!created) return created;
    auto service = std::move(*created);
    // The temporary guard unlocks at the end of this statement. The flag must be set before the
    // opener starts, since installing depends on the service still being marked as opening.
    lock_service(*service)->opening = true;
    engine_log::line(kReadyLine);
    // `mutable` lets the thread move the move-only `opening` out of its capture.
    threads::spawn_detached("corvane-opener", [opening = std::move(opening), install = std::move(install),
                                               weak = std::weak_ptr(service)]() mutable {
        threads::open_real_device(std::move(opening), std::move(install), weak);
    });
    return service;
}

}  // namespace service
