#pragma once
// Offline render requests: a range of a project into one stereo file, one
// range into several outputs at once (the mix and stems), and a background
// render job of one track. Renders run on the calling thread outside the
// service lock, each on its own prepared copy of the project.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "application/render/render_job.hpp"
#include "application/service/engine_service.hpp"
#include "records/render_metrics.hpp"
#include "records/requests.hpp"

namespace render {

using service::EngineService;
using service::ServiceResult;

// Ranges longer than this many hours at the project rate are refused.
inline constexpr std::int64_t kMaxRangeHours = 24;

// "corvane_render.wav" in a folder of this user only: XDG_RUNTIME_DIR, else
// a 0700 folder of our own in the temporary folder (made when missing, and
// refused when it is someone else's or open to others).
ServiceResult<std::filesystem::path> render_file_path();

// Refuses `from >= to` ("render range must be non-empty") and ranges above
// 24 hours at `rate` ("render range is too long").
ServiceResult<void> check_range(std::int64_t from, std::int64_t to, std::uint32_t rate);

ServiceResult<control::RenderResponse> render_range(EngineService& service, const control::RenderRequest& request);
ServiceResult<control::RenderBatchResponse> render_batch(EngineService& service, const control::RenderBatchRequest& request);
void log_batch_step(std::chrono::steady_clock::time_point start, std::string_view label);
ServiceResult<render_job::RenderJobStatus> start_render_job(EngineService& service,
                                                            const control::RenderTrackRequest& request);
// The service's job registry, made on first use.
std::shared_ptr<render_job::RenderJobs> job_registry(EngineService& service);

}  // namespace render
