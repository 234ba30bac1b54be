/*
 * Brings a project up in a runtime that is only now being made. The preparer assembles it with the
 * service lock free and returns the state that goes with it, plus a function that sends the
 * objects later, when there is a renderer to take them. Sending goes in order, waits for ring room
 * before each object and ends at the first refusal.
 */
#include "application/service/project/project_runtime.hpp"

#include <memory>

#include "application/service/project/project_load.hpp"

namespace runtime {

namespace {

namespace rc = renderer::commands;

// The result of the wait is ignored on purpose: if the ring is still full, the send itself refuses
// and supplies the error text.
template <class Send>
service::ServiceResult<void> sent(renderer::RendererHandle& h, Send&& send) {
    (void)project_load::wait_for_ring_room(h, project_load::kRingRoomWait);
    if (auto r = send(); !r) return std::unexpected(service::ServiceError::project(r.error().message()));
    return {};
}

}  // namespace

// Empties the project as it goes, so it can be sent once only; after a refusal the objects already
// sent stay with the renderer.
service::ServiceResult<void> send_assembled(renderer::RendererHandle& h, AssembledProject& p) {
    if (auto r = sent(h, [&] { return rc::send_project(h, std::move(p.render)); }); !r) return r;
    if (auto r = sent(h, [&] { return rc::send_routing(h, std::make_unique<routing::RoutingPlan>(std::move(p.routing))); });
        !r)
        return r;
    for (auto& [track, lanes] : p.lanes)
        if (auto r = sent(h, [&] {
                return rc::send_automation(h, track, std::make_unique<automation::LaneList>(std::move(lanes)));
            });
            !r)
            return r;
    for (auto& [track, chain] : p.chains.chains)
        if (auto r = sent(h, [&] { return rc::send_insert_chain(h, track, std::move(chain)); }); !r) return r;
    for (auto& entry : p.shifters)
        if (auto r = sent(h, [&] { return rc::send_pitch_shifter(h, entry.track, std::move(entry.shifter)); }); !r)
            return r;
    if (auto r = rc::push_command_blocking(h, renderer::command::master_gain(p.request.master_gain_db.value_or(0.0f)));
        !r)
        return std::unexpected(service::ServiceError::project(r.error().message()));
    return {};
}

swap::ProjectPreparer runtime_preparer() {
    return [](service::EngineService& service,
              const control::ProjectRequest& request) -> service::ServiceResult<swap::PreparedProject> {
        swap::PreparedProject out;
        // Read before the long assembly, and the lock is released within this statement. A change
        // counted meanwhile, such as an install, leaves the service's number higher than this one.
        out.live_changes = service::lock_service(service)->live_changes;
        auto assembled = assemble_project(request, service_context(service));
        if (!assembled) return std::unexpected(assembled.error());
        // Registry and statuses are copied out before the move below empties the assembled
        // project.
        out.insert_registry = assembled->chains.handles;
        out.instrument_status = assembled->instrument_status;
        // An assembled project owns unique pointers and cannot be copied; behind a shared pointer
        // the send function can be, and all copies refer to the same project.
        auto shared = std::make_shared<AssembledProject>(std::move(*assembled));
        out.send = [shared](renderer::RendererHandle& h) { return send_assembled(h, *shared); };
        return out;
    };
}

}  // namespace runtime
