#pragma once
// The hardware page's reads: buffer, recording inputs and devices.

#include <vector>

#include "records/status.hpp"
#include "entrypoints/control/routes/dispatcher.hpp"
#include "json/value.hpp"

namespace routes {

json::Value buffer_entry(const control::StatusResponse& status);
// Devices with at least one input, in list order.
json::Value input_entries(const std::vector<control::DeviceResponse>& devices);
json::Value device_entries(const std::vector<control::DeviceResponse>& devices);

control::RouteAnswer hardware_buffer(const RouteRequest& r);   // GET /hardware/buffer
control::RouteAnswer hardware_inputs(const RouteRequest& r);   // GET /hardware/inputs
control::RouteAnswer hardware_devices(const RouteRequest& r);  // GET /hardware/devices

}  // namespace routes
