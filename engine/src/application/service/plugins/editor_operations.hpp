#pragma once
// The editor operations of a track: open, close and status of a VST3
// insert's editor, and open, status and preset capture of a VST3
// instrument's editor. What the helper needs is copied under the service
// lock; the helper's waits run after the lock is released.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "application/service/service_error.hpp"
#include "records/insert_views.hpp"

namespace service {
class EngineService;
}

namespace inserts_api {

using service::ServiceResult;

// The file stem of a module path, or "Plugin" without one.
std::string editor_title(std::string_view module_path);

control::InstrumentEditorResponse insert_editor_status(service::EngineService& service, std::uint32_t track,
                                                       const std::string& insert_id);
ServiceResult<control::InstrumentEditorResponse> open_insert_editor(const std::shared_ptr<service::EngineService>& service,
                                                                    std::uint32_t track, const std::string& insert_id);
void close_insert_editor(service::EngineService& service, std::uint32_t track, const std::string& insert_id);

control::InstrumentEditorResponse instrument_editor_status(service::EngineService& service, std::uint32_t track);
ServiceResult<control::InstrumentEditorResponse> open_instrument_editor(
    const std::shared_ptr<service::EngineService>& service, std::uint32_t track, const std::string& preset);
ServiceResult<void> capture_instrument_preset(service::EngineService& service, std::uint32_t track,
                                              const std::string& path);

}  // namespace inserts_api
