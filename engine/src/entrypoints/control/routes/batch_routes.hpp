#pragma once
// Recording batches, offline renders and render jobs.

#include "entrypoints/control/routes/dispatcher.hpp"

namespace routes {

control::RouteAnswer stop_batch(const RouteRequest& r);         // POST /record/stop_batch
control::RouteAnswer song_batch(const RouteRequest& r);         // POST /record/song_batch
control::RouteAnswer passage_batch(const RouteRequest& r);      // POST /record/passage_batch
control::RouteAnswer render_range(const RouteRequest& r);       // POST /render
control::RouteAnswer render_batch(const RouteRequest& r);       // POST /render_batch
control::RouteAnswer render_track(const RouteRequest& r);       // POST /render_track, 202
control::RouteAnswer render_job_status(const RouteRequest& r);  // GET /render/job/<id>
control::RouteAnswer cancel_render_job(const RouteRequest& r);  // POST /render/job/<id>/cancel

}  // namespace routes
