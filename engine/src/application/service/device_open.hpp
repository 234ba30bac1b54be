#pragma once
// Which device the background opener opens, and how the opened device
// replaces the NullBackend runtime.

#include "application/service/engine_service.hpp"

namespace service {

// The default host's default output (else its first output with two
// channels and a rate), with the default input unless it is the output.
ServiceResult<OpenedDevice> open_default_output();

// The device of device.json; when it is skipped or unusable the log names
// why, and the default output comes with the remembered device awaited.
ServiceResult<OpenedDevice> open_remembered_device(bool skip);

// The device-opening action of the engine main.
ServiceResult<OpenedDevice> open_real_device(bool skip);

}  // namespace service

namespace swap {

// Installs a device opened in the background; false when a device choice
// or a take came first.
service::ServiceResult<bool> install_opened_device(service::EngineService& service, service::OpenedDevice opened);

}  // namespace swap
