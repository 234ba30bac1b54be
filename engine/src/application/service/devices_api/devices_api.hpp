#pragma once
// Device control requests: choosing the sound device or the input device,
// listing what is available, and the guard after a device loss.

#include <optional>
#include <string>
#include <vector>

#include "application/service/engine_service.hpp"
#include "application/service/transport/operations.hpp"
#include "records/requests.hpp"
#include "records/status.hpp"

namespace devices_api {

using service::EngineService;
using service::ServiceResult;

// Refuses after a device loss and while a calibration runs.
using transport::check_device_usable;

// "<host>/<output> (input <input or same>)".
std::string choice_label(const control::DeviceRequest& request);

// Swaps onto the request (host "null": the NullBackend, not remembered),
// logs the outcome and remembers a named device in device.json.
ServiceResult<void> choose_device(EngineService& service, const control::DeviceRequest& request);

ServiceResult<void> select_device(EngineService& service, const control::DeviceRequest& request);

// "[engine:]<host>[/<input>]": an empty host keeps the current one, no
// input name asks for the output device's own input. Answers the text.
ServiceResult<std::optional<std::string>> set_input_device(EngineService& service,
                                                           const std::optional<std::string>& text);

// Whether a listed name is a sound server's monitor of an output.
bool is_monitor_name(std::string_view name);

// The NullBackend first, then every listable host's devices; the devices
// the engine holds are not reported busy.
std::vector<control::DeviceResponse> list_devices(EngineService& service);

}  // namespace devices_api
