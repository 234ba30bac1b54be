#pragma once
// The project services' links to the rest of the engine, registered once at
// start: the preparer of new runtimes and the operations of live changes.

#include "application/service/engine_service.hpp"
#include "application/service/project/project_sync.hpp"

namespace engine_main {

// Each kind of live change through the operation that owns it.
project_sync::LiveChangeOps engine_live_change_ops();

// Registers the runtime preparer (device opener and swap) and the live
// change operations of project synchronisation.
void wire_project_services();

// Sends the "param" lines of plug-in editors to the insert and instrument
// operations of `service`.
void wire_editor_params(service::EngineService& service);

}  // namespace engine_main
