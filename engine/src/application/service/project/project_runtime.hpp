#pragma once
// The project of a new runtime (device opener, device swap): the whole
// assembly, sent to the running renderer in rounds the command ring can
// take, so that a project of any size comes up complete.

#include "application/service/device_swap.hpp"
#include "application/service/project/project_assembly.hpp"

namespace runtime {

// Sends the project, its routing plan, lanes, insert chains, pitch shifters
// and master gain, each waiting (bounded) for ring room while the renderer
// drains it. A send still refused is a `Project` error with its text.
service::ServiceResult<void> send_assembled(renderer::RendererHandle& handle, AssembledProject& project);

// The preparer the engine registers with swap::register_project_preparer.
swap::ProjectPreparer runtime_preparer();

}  // namespace runtime
