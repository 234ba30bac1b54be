#pragma once
// The threads of renders: the window-message hook every render thread calls
// once per block, and the body of a render job's thread.

#include <cstdint>
#include <memory>

namespace render_job {
struct RenderJob;
struct JobRequest;
struct JobProject;
}

namespace threads {

// Dispatches the calling thread's pending window messages. Linux has no
// window message queue: it only counts its calls.
void pump_messages();
std::uint64_t pumped_messages();

// Runs the job and sets its final state: "done", or on an error "cancelled"
// when the cancel flag is set at that moment, else "failed".
void render_job_thread(std::shared_ptr<render_job::RenderJob> job, std::shared_ptr<const render_job::JobRequest> request,
                       std::shared_ptr<const render_job::JobProject> project);

}  // namespace threads
