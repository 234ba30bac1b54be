// GET /hardware/buffer, /hardware/inputs and /hardware/devices: the sound
// device, its inputs and its buffer as the hardware page reads them.

#include "application/service/devices_api/devices_api.hpp"
#include "application/service/engine_status.hpp"
#include "entrypoints/control/routes/hardware_routes.hpp"
#include "entrypoints/control/routes/route_support.hpp"
#include "entrypoints/control/transport_view.hpp"

namespace routes {

// Builds one object from the engine status. "min" and "max" are null in each reply, so a reader
// has to accept null there and cannot take them as a range.
json::Value buffer_entry(const control::StatusResponse& status) {
    json::Object o;
    o.push_unique("driver", json::Value(status.device));
    o.push_unique("api", json::Value(status.host));
    o.push_unique("sample_rate", json::Value(static_cast<double>(status.sample_rate)));
    o.push_unique("current", json::Value(static_cast<std::uint64_t>(status.buffer_frames)));
    o.push_unique("min", json::Value());
    o.push_unique("max", json::Value());
    // Zero frames give null here while "current" still says 0, so no preference can be told apart
    // from a real size.
    o.push_unique("preferred", status.buffer_frames == 0
                                   ? json::Value()
                                   : json::Value(static_cast<std::uint64_t>(status.buffer_frames)));
    // Length of one buffer in milliseconds, to two places: 512 frames at 48000 are 512 / 48000 *
    // 1000 = 10.67. A rate of 0 gives null and avoids the division.
    o.push_unique("ms", status.sample_rate == 0
                            ? json::Value()
                            : json::Value(round_to(static_cast<double>(status.buffer_frames) /
                                                       static_cast<double>(status.sample_rate) * 1000.0,
                                                   2)));
    o.push_unique("note", json::Value(status.fallback_reason.value_or("")));
    return json::Value(std::move(o));
}

json::Value input_entries(const std::vector<control::DeviceResponse>& devices) {
    json::Array out;
    for (const auto& d : devices) {
        if (d.input_channels == 0) continue;
        json::Object o;
        // The id falls back to the device name when the device has none: host "h" and name "Mic"
        // give "engine:h/Mic". The "name" member uses the name in both cases.
        o.push_unique("id", json::Value("engine:" + d.host + "/" + (d.id.empty() ? d.name : d.id)));
        o.push_unique("name", json::Value(d.host + "/" + d.name));
        o.push_unique("inputs", json::Value(static_cast<std::uint64_t>(d.input_channels)));
        o.push_unique("busy", json::Value(d.busy));
        out.push_back(json::Value(std::move(o)));
    }
    return json::Value(std::move(out));
}

// Lists every device, output-only ones too. The index is the position in this full list, so it
// does not match positions in input_entries, which leaves devices out.
json::Value device_entries(const std::vector<control::DeviceResponse>& devices) {
    json::Array out;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const auto& d = devices[i];
        json::Object o;
        o.push_unique("index", json::Value(static_cast<std::uint64_t>(i)));
        o.push_unique("name", json::Value(d.host + "/" + d.name));
        o.push_unique("inputs", json::Value(static_cast<std::uint64_t>(d.input_channels)));
        o.push_unique("outputs", json::Value(static_cast<std::uint64_t>(d.output_channels)));
        o.push_unique("default_sample_rate", json::Value(static_cast<std::uint64_t>(d.sample_rate)));
        o.push_unique("host", json::Value(d.host));
        // The bare id, which may be empty: it has neither the "engine:" prefix nor the fallback to
        // the name that input_entries applies.
        o.push_unique("id", json::Value(d.id));
        o.push_unique("busy", json::Value(d.busy));
        out.push_back(json::Value(std::move(o)));
    }
    return json::Value(std::move(out));
}

RouteAnswer hardware_buffer(const RouteRequest& r) { return value_reply(buffer_entry(status::engine_status(r.engine()))); }
// This route and hardware_devices each ask the engine for the list anew, so two replies may differ
// if the devices changed in between.
RouteAnswer hardware_inputs(const RouteRequest& r) {
    return value_reply(input_entries(devices_api::list_devices(r.engine())));
}
RouteAnswer hardware_devices(const RouteRequest& r) {
    return value_reply(device_entries(devices_api::list_devices(r.engine())));
}

}  // namespace routes
