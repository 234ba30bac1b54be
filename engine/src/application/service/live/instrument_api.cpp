/*
 * Reads and changes the parameters of a track's instrument, for control requests and for moves
 * made in its editor. Under the service lock, both setters update the status entry that
 * instrument_status reports and the instrument request in the project, then send a command to the
 * renderer. A request is checked strictly and reports its errors, while an editor move is applied
 * as far as possible and returns nothing.
 */
#include "application/service/live/instrument_api.hpp"

#include <algorithm>
#include <cmath>

#include "application/service/live/inserts_api.hpp"
#include "application/service/live/live_common.hpp"

namespace inserts_api {

namespace {

using service::ServiceError;

// Sets the value of the instrument request's entry for `param`; appends one
// when asked to and there is none.
void set_request_param(control::TrackRequest& track, const std::string& param, double value, bool append) {
    // A track without an instrument is left alone, whatever `append` says.
    if (!track.instrument) return;
    auto& params = track.instrument->params;
    auto it = std::find_if(params.begin(), params.end(),
                           [&](const control::InsertParamValue& v) { return v.param == param; });
    if (it != params.end())
        it->value = value;
    else if (append)
        params.push_back({param, value});
}

}  // namespace

service::ServiceResult<control::InstrumentResponse> instrument_status(service::EngineService& service,
                                                                      std::uint32_t track) {
    auto state = service::lock_service(service);
    if (live::find_track(*state, track) == nullptr) return std::unexpected(live::unknown_track(track));
    control::InstrumentResponse out;
    out.track = track;
    auto entry = state->instrument_status.find(track);
    // No status entry means nothing is sounding on the track: the answer is "silent" with no
    // parameters. Only an unknown track is an error.
    if (entry == state->instrument_status.end()) {
        out.kind = "silent";
        return out;
    }
    out.kind = entry->second.kind;
    out.path = entry->second.path;
    out.parameters = parameter_infos(entry->second.parameters);
    return out;
}

service::ServiceResult<void> set_instrument_param(service::EngineService& service, std::uint32_t track,
                                                  const control::InstrumentParamRequest& request) {
    // Comes before the range test because NaN would pass it: neither comparison is true for NaN.
    if (!std::isfinite(request.value))
        return std::unexpected(ServiceError::invalid_request("parameter value must be finite"));
    auto state = service::lock_service(service);
    auto* entry = live::find_track(*state, track);
    if (entry == nullptr) return std::unexpected(live::unknown_track(track));
    auto status = state->instrument_status.find(track);
    if (status == state->instrument_status.end())
        return std::unexpected(ServiceError::invalid_request("track " + std::to_string(track) + " has no instrument"));
    if (status->second.kind != "vst3")
        return std::unexpected(ServiceError::invalid_request("track " + std::to_string(track) +
                                                             " hosts the built-in synth: it has no parameters"));
    if (request.value < 0.0 || request.value > 1.0)
        return std::unexpected(ServiceError::invalid_request("VST3 parameter values are normalised 0..1"));
    // Building the command can fail, so it is done before the status and the project are written.
    const auto cmd = renderer::command::instrument_param(track, request.param, request.value);
    if (!cmd) return std::unexpected(ServiceError::invalid_request(cmd.error()));
    for (auto& p : status->second.parameters)
        if (p.id == request.param) {
            p.value = request.value;
            p.display = live::three_decimals(request.value);
        }
    // Appends when the parameter has no entry yet, so the project keeps a value that was never set
    // before. This happens before the runtime is looked up, so the value is kept even when the
    // call then reports that there is none.
    set_request_param(*entry, request.param, request.value, true);
    if (!state->runtime) return std::unexpected(live::no_runtime());
    if (auto sent = live::push_blocking(*state->runtime, *cmd); !sent) return sent;
    // Reached only when the command was sent; an earlier return leaves the count as it was.
    state->live_changes += 1;
    return {};
}

// Takes the steps one by one, so a track without a status entry or a stopped runtime does not
// prevent the others.
void apply_editor_instrument_param(service::EngineService& service, std::uint32_t track, const std::string& param,
                                   double value) {
    if (!std::isfinite(value)) return;
    auto state = service::lock_service(service);
    if (auto status = state->instrument_status.find(track); status != state->instrument_status.end())
        for (auto& p : status->second.parameters)
            if (p.id == param) p.value = value;
    // Does not append: an editor move updates a parameter the project already lists and adds no
    // new entries.
    if (auto* entry = live::find_track(*state, track)) set_request_param(*entry, param, value, false);
    if (state->runtime)
        if (auto cmd = renderer::command::instrument_param(track, param, value))
            (void)live::push_blocking(*state->runtime, *cmd);
    state->live_changes += 1;
}

}  // namespace inserts_api
