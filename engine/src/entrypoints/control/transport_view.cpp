/*
 * Turns the engine status and the pass record into the one JSON object that describes the
 * transport. The status is taken first, the pass record is then copied under the service lock, and
 * the object is built from these two copies with no lock held. Absent values are written as null,
 * so the top-level keys are the same in every state.
 */
#include "entrypoints/control/transport_view.hpp"

#include <cmath>

#include "application/service/engine_status.hpp"
#include "json/record.hpp"

namespace routes {
namespace {

template <class T>
json::Value or_null(const std::optional<T>& v) {
    return v ? json::to_value(*v) : json::Value();
}

}  // namespace

// For example, round_to(0.125, 2) scales to exactly 12.5, goes to the even neighbour 12 and gives
// 0.12.
double round_to(double value, int places) {
    const double scale = places == 2 ? 100.0 : 1000.0;
    return std::nearbyint(value * scale) / scale;  // the default rounding mode: ties to even
}

json::Value transport_state_view(service::EngineService& service) {
    const control::StatusResponse status = status::engine_status(service);
    // A sample rate of 0 is replaced by 1, so the divisions below cannot give infinity or NaN. At
    // 48000, frame 72000 becomes 1.5 seconds.
    const double sr = status.sample_rate == 0 ? 1.0 : static_cast<double>(status.sample_rate);
    const control::TransportMode mode = status.mode;
    // The recording flag counts on its own, so the level is also shown when the mode is none of
    // these three.
    const bool level_shown = mode == control::TransportMode::armed || mode == control::TransportMode::recording ||
                             mode == control::TransportMode::listening || status.recording;
    transport::PassView pass;
    {
        // The lock ends with this block, right after the copy. The status was read before it, so
        // the two can describe slightly different moments.
        auto state = service::lock_service(service);
        pass = state->pass_view;
    }

    std::optional<double> position_bar;
    std::optional<double> position_s;
    // While playing, the live position wins. Otherwise the position kept in the pass is used, and
    // only when both its bar and its seconds are set, so the two fields are either both numbers or
    // both null.
    if (status.playing) {
        position_bar = round_to(status.position_bar, 2);
        position_s = round_to(static_cast<double>(status.position) / sr, 3);
    } else if (pass.position_bar && pass.position_seconds) {
        position_bar = round_to(*pass.position_bar, 2);
        position_s = round_to(*pass.position_seconds, 3);
    }

    json::Object o;
    o.push_unique("mode", json::to_value(mode));
    o.push_unique("busy", status.playing || status.recording || status.opening || status.project_loading);
    if (status.opening || status.project_loading) {
        json::Object loading;
        loading.push_unique("device", status.opening);
        loading.push_unique("device_name", status.device);
        loading.push_unique("device_ms", or_null(status.device_open_ms));
        loading.push_unique("project", status.project_loading);
        loading.push_unique("progress", or_null(status.project_progress));
        o.push_unique("loading", json::Value(std::move(loading)));
    } else {
        o.push_unique("loading", json::Value());
    }
    o.push_unique("song", or_null(pass.song));
    o.push_unique("track", or_null(pass.armed_track));
    o.push_unique("from_bar", or_null(pass.from_bar));
    o.push_unique("to_bar", or_null(pass.to_bar));
    o.push_unique("metronome", or_null(pass.metronome));
    o.push_unique("audible_tracks", json::to_value(pass.audible_tracks));
    o.push_unique("punch", or_null(status.punch));
    o.push_unique("loop", or_null(pass.loop));
    o.push_unique("takes_made", json::Value(json::Array(pass.written_takes)));
    o.push_unique("count_in_bars", or_null(pass.count_in_bars));
    o.push_unique("takes_requested", or_null(pass.takes_requested));
    o.push_unique("input", or_null(pass.listen_input));
    o.push_unique("pass", status.pass_id);
    o.push_unique("error", or_null(pass.error));
    json::Array marks;
    if (!status.punch_marks.empty())
        for (double bar : status.punch_mark_bars) marks.push_back(round_to(bar, 2));
    o.push_unique("measure_marks", json::Value(std::move(marks)));
    o.push_unique("position_bar", or_null(position_bar));
    o.push_unique("position_s", or_null(position_s));
    std::optional<double> level;
    // A level in decibels can be minus infinity for pure silence, which JSON numbers cannot
    // express, so a non-finite level is sent as null.
    if (level_shown && status.input_level_dbfs && std::isfinite(*status.input_level_dbfs))
        level = static_cast<double>(*status.input_level_dbfs);
    o.push_unique("input_level_dbfs", or_null(level));
    if (pass.audition) {
        json::Object a;
        a.push_unique("song", pass.audition->song);
        a.push_unique("track", pass.audition->track);
        a.push_unique("take", pass.audition->take);
        a.push_unique("playing", status.audition_playing);
        // The audition has its own frame position, converted with the same sample rate as the
        // transport's.
        a.push_unique("position_s", round_to(static_cast<double>(status.audition_position) / sr, 3));
        a.push_unique("duration_s", pass.audition->duration_s);
        o.push_unique("audition", json::Value(std::move(a)));
    } else {
        o.push_unique("audition", json::Value());
    }
    o.push_unique("playback_updated", json::Value());
    if (status.device_lost) {
        // Without a recorded name for the lost device, the current device name stands in, so a
        // loss is still visible in this field.
        o.push_unique("device_lost", status.lost_device.value_or(status.device));
        o.push_unique("device_back", status.device_back);
    } else {
        o.push_unique("device_lost", json::Value());
        o.push_unique("device_back", false);
    }
    return json::Value(std::move(o));
}

}  // namespace routes
