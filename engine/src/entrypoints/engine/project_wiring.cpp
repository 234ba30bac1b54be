/*
 * Connects the project services to the engine operations that carry out their work. Project code
 * calls through a table of functions, and each entry repacks its plain arguments into the request
 * type of the operation it forwards to. Table and runtime preparer are registered without a
 * service, since each entry is handed one when called. The plug-in editor link is different: it is
 * bound to one running service and so is made after the start.
 */
#include "entrypoints/engine/project_wiring.hpp"

#include "application/service/device_swap.hpp"
#include "application/service/live/capture_api.hpp"
#include "application/service/live/inserts_api.hpp"
#include "application/service/live/instrument_api.hpp"
#include "application/service/live/pitch.hpp"
#include "application/service/plugins/ostrel_client.hpp"
#include "application/service/project/project_runtime.hpp"
#include "application/service/transport/operations.hpp"

namespace engine_main {

project_sync::LiveChangeOps engine_live_change_ops() {
    using service::EngineService;
    project_sync::LiveChangeOps ops;
    ops.update_track = [](EngineService& s, const control::TrackChange& c) {
        // The id chooses the track and the other fields form the update. They are filled by
        // position, so their order here must match the order of TrackUpdate's members.
        return operations::update_track(s, c.id, control::TrackUpdate{c.gain_db, c.pan, c.mute, c.solo});
    };
    ops.set_send_level = [](EngineService& s, std::uint32_t t, std::uint64_t send, float db) {
        return operations::set_send_level(s, t, send, db);
    };
    ops.set_master_gain = [](EngineService& s, float db) { return operations::set_master_gain(s, db); };
    ops.set_track_inserts = [](EngineService& s, std::uint32_t t, std::vector<control::InsertSpec> specs) {
        // The list arrives by value and is moved into the request, which avoids a second copy of
        // the specs; the pitch points below are moved likewise.
        return inserts_api::set_track_inserts(s, t, control::InsertsRequest{std::move(specs)});
    };
    ops.set_insert_param = [](EngineService& s, std::uint32_t t, const std::string& i, const std::string& p, double v) {
        return inserts_api::set_insert_param(s, t, i, control::InsertParamRequest{p, v});
    };
    ops.set_insert_bypass = [](EngineService& s, std::uint32_t t, const std::string& i, bool b) {
        return inserts_api::set_insert_bypass(s, t, i, control::InsertBypassRequest{b});
    };
    ops.set_track_automation = [](EngineService& s, std::uint32_t t, std::vector<control::AutomationLaneRequest> l) {
        return operations::set_track_automation(s, t, l);
    };
    ops.set_track_pitch = [](EngineService& s, std::uint32_t t, std::vector<control::PitchPoint> p) {
        return operations::set_track_pitch(s, t, std::move(p));
    };
    ops.set_midi_clips = [](EngineService& s, std::uint32_t t, std::vector<control::MidiClipRequest> c) {
        return operations::set_midi_clips(s, t, c);
    };
    ops.set_instrument_param = [](EngineService& s, std::uint32_t t, const std::string& p, double v) {
        // Instrument parameters go through inserts_api as well, with no insert id, since the track
        // alone identifies the instrument.
        return inserts_api::set_instrument_param(s, t, control::InstrumentParamRequest{p, v});
    };
    return ops;
}

void wire_project_services() {
    // run_engine calls this before it starts the service, so the preparer and the live operations
    // are in place when the first device is installed.
    swap::register_project_preparer(runtime::runtime_preparer());
    project_sync::register_live_change_ops(engine_live_change_ops());
}

void wire_editor_params(service::EngineService& service) {
    // Passes plain function pointers, so the entries carry no state of their own, and the service
    // must outlive the connection.
    ostrel_client::connect_param_entries(service, &inserts_api::apply_editor_insert_param,
                                         &inserts_api::apply_editor_instrument_param);
}

}  // namespace engine_main
