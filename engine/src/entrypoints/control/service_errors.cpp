#include "entrypoints/control/service_errors.hpp"

namespace routes {

control::ControlApiError service_error_response(service::ServiceError error) {
    const auto status = static_cast<std::uint16_t>(error.http_status());
    const char* code = error.code();
    return control::api_error_with_message(status, code, std::move(error).into_message());
}

}  // namespace routes
