// Recording batches, offline renders and render jobs.

#include "application/render/render_job.hpp"
#include "application/recorder/input_channels.hpp"
#include "application/service/batches/record_batch.hpp"
#include "application/service/batches/render_requests.hpp"
#include "entrypoints/control/route_helpers.hpp"
#include "entrypoints/control/routes/batch_routes.hpp"
#include "entrypoints/control/routes/route_support.hpp"

namespace routes {
namespace {

RouteAnswer unknown_job() { return failed(control::api_error(404, "not_found", "unknown render job")); }

}  // namespace

// Ends a record batch into body.folder. The output texts are read before the engine is called, so
// one bad text answers its 400 and the batch is left untouched. The last argument takes its
// default.
RouteAnswer stop_batch(const RouteRequest& r) {
    return with_body<control::RecordBatchRequest>(r, [&](const auto& body) -> RouteAnswer {
        auto outputs = control::parse_capture_inputs(body.outputs);
        if (!outputs) return failed(std::move(outputs.error()));
        return record_or_error(record_batch::stop_record_batch(r.engine(), body.folder, *outputs, {}));
    });
}

RouteAnswer song_batch(const RouteRequest& r) {
    return with_body<control::SongBatchRequest>(r, [&](const auto& body) -> RouteAnswer {
        auto outputs = control::parse_capture_inputs(body.outputs);
        if (!outputs) return failed(std::move(outputs.error()));
        // Hands over the shared pointer to the engine, where the other batch routes pass a plain
        // reference, so this call can hold on to the engine itself.
        return record_or_error(record_batch::record_song_batch(r.services.engine, body, *outputs));
    });
}

RouteAnswer passage_batch(const RouteRequest& r) {
    return with_body<control::RecordPassageBatchRequest>(r, [&](const auto& body) -> RouteAnswer {
        auto outputs = control::parse_capture_inputs(body.outputs);
        if (!outputs) return failed(std::move(outputs.error()));
        // The click is worked out from the metronome choice and both start frames: start_frame,
        // where the passage starts, and record_start_frame, which is passed on separately below.
        const auto click = record_batch::click_for(body.metronome, body.start_frame, body.record_start_frame);
        // The arguments go by position and several are frame numbers, so a swapped pair could
        // still compile. The last PassageFlags member is fixed to false here; the request body has
        // no say in it.
        return record_or_error(record_batch::record_passage_batch(
            r.engine(), body.start_frame, body.end_frame, body.record_start_frame, body.folder, *outputs, body.takes,
            click, body.latency_frames, record_batch::PassageFlags{body.loop_laps, body.silent_count_in, false}));
    });
}

RouteAnswer render_range(const RouteRequest& r) {
    return with_body<control::RenderRequest>(
        r, [&](const auto& body) { return record_or_error(render::render_range(r.engine(), body)); });
}

RouteAnswer render_batch(const RouteRequest& r) {
    return with_body<control::RenderBatchRequest>(
        r, [&](const auto& body) { return record_or_error(render::render_batch(r.engine(), body)); });
}

RouteAnswer render_track(const RouteRequest& r) {
    return with_body<control::RenderTrackRequest>(r, [&](const auto& body) -> RouteAnswer {
        // Replies 202 with the started job rather than a finished render; the client then follows
        // the job through the two routes below. A refusal to start is sent with its own error.
        auto started = render::start_render_job(r.engine(), body);
        if (!started) return failed(std::move(started.error()));
        return value_reply(json::to_value(*started), 202);
    });
}

RouteAnswer render_job_status(const RouteRequest& r) {
    // Everything after the prefix is the id, slashes included: "/render/job/a/b" asks for job
    // "a/b", which answers 404 if the registry has no such job.
    const std::string id(r.path.substr(std::string_view("/render/job/").size()));
    auto status = render_job::job_status(*render::job_registry(r.engine()), id);
    if (!status) return unknown_job();
    return control::json_reply(std::move(*status));
}

RouteAnswer cancel_render_job(const RouteRequest& r) {
    constexpr std::string_view prefix = "/render/job/", suffix = "/cancel";
    // Keeps what lies between the prefix (12 bytes) and the suffix (7 bytes):
    // "/render/job/7/cancel" is 20 bytes, so one byte, "7", is the id. The lengths are subtracted
    // unsigned, so the caller must have matched both ends first.
    const std::string id(r.path.substr(prefix.size(), r.path.size() - prefix.size() - suffix.size()));
    auto status = render_job::cancel_job(*render::job_registry(r.engine()), id);
    if (!status) return unknown_job();
    return control::json_reply(std::move(*status));
}

}  // namespace routes
