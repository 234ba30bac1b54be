/*
 * Ends a pass in three steps: it takes the armed pass out of the service state, stops the capture
 * and writes the takes, then publishes the outcome in the pass view and as the finished pass. The
 * service lock is held only for the first and last steps, because the operations called between
 * them take it themselves. An error from stopping or writing does not end the sequence; it is
 * carried along into the view, the trace log and the finished pass.
 */
#include "application/service/transport/armed_pass.hpp"

#include "adapters/engine_files.hpp"
#include "application/service/transport/operations.hpp"
#include "json/record.hpp"

namespace armed_pass {

std::vector<control::WrittenTakeResponse> written_take_responses(std::span<const session_take::FinishedTake> takes,
                                                                 const control::PassSessionRequest& pass) {
    std::vector<control::WrittenTakeResponse> out;
    out.reserve(takes.size());
    for (const auto& t : takes) out.push_back(session_take::written_take_response(t, pass));
    return out;
}

json::Value written_take_json(const control::WrittenTakeResponse& take) {
    json::Value v = json::to_value(take);
    // A value that is no object becomes an empty one, so readers of the view can rely on objects.
    if (!v.is_object()) return json::Value(json::Object{});
    if (auto* skipped = v.get("skipped"); skipped != nullptr && skipped->is_array()) {
        // For example ["too short", 12] becomes "too short" and [] becomes "". The new value is
        // complete before the assignment replaces the array that `pair` refers to.
        const auto& pair = skipped->as_array();
        *skipped = !pair.empty() && pair.front().is_string() ? json::Value(pair.front().as_string())
                                                               : json::Value(std::string());
    }
    return v;
}

void finish_armed_pass(service::EngineService& service) {
    transport::ArmedPass pass;
    std::int64_t stop_position = 0;
    std::vector<std::int64_t> marks;
    tempo::TempoMap map = tempo::constant_tempo_map(120.0, 4);
    {
        auto st = service::lock_service(service);
        // The check and the move share one lock, so of two callers only one gets the pass.
        if (!st->armed_pass || transport::runtime_playing(*st)) return;
        pass = std::move(*st->armed_pass);
        st->armed_pass.reset();
        stop_position = transport::live_position(*st);
        // Marks and tempo map are copied because a new playback may clear or change them once the
        // lock is released.
        marks = st->punch_marks;
        map = st->tempo_map;
    }
    (void)operations::clear_mute_overrides(service);
    std::optional<control::RecordResponse> take;
    std::optional<std::string> error;
    // The folder is absent when no capture was started or when disarming has already stopped it.
    if (pass.capture_folder) {
        auto stopped = operations::stop_record(service, *pass.capture_folder);
        if (stopped) {
            take = std::move(*stopped);
        } else {
            error = stopped.error().to_message();
        }
    }
    std::optional<std::vector<control::WrittenTakeResponse>> written;
    if (pass.session) {
        // A session pass without a take yields an empty list, which stays distinct from no list
        // for a pass without a session.
        written.emplace();
        if (take) {
            const transport::ElapsedTimer timer{"pass " + std::to_string(pass.pass_id) +
                                                " takes written into the session (" + pass.session->request.track +
                                                ")"};
            const session_take::Pass spec{pass.session->request, pass.session->snapping};
            auto takes = session_take::finish_armed_pass(spec, take->file, take->first_session_frame, marks, map);
            if (takes) {
                *written = written_take_responses(*takes, pass.session->request);
            } else {
                error = takes.error();
            }
            timer.write();
        }
    }
    {
        auto st = service::lock_service(service);
        if (written) {
            st->pass_view.written_takes.clear();
            for (const auto& t : *written) st->pass_view.written_takes.push_back(written_take_json(t));
        }
        if (error) st->pass_view.error = error;
    }
    engine_files::append_trace_log(
        "pass " + std::to_string(pass.pass_id) + " finished at " + std::to_string(stop_position) + ": take " +
        (take ? "origin " + std::to_string(take->first_session_frame) + " frames " + std::to_string(take->frames)
              : std::string("none")) +
        ", " + std::to_string(marks.size()) + " punch(es)" + (error ? ", error " + *error : std::string()));
    // The log line above must come first, since the marks, take and error are moved away here.
    auto st = service::lock_service(service);
    st->finished_pass = transport::FinishedPass{std::move(marks), std::move(take), std::move(error),
                                                std::move(written), pass.pass_id, stop_position};
}

}  // namespace armed_pass
