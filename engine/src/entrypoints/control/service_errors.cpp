/*
 * Builds the control answer from a service error, reading status, code and params first, because
 * taking the message moves the error away.
 */
#include "entrypoints/control/service_errors.hpp"

namespace routes {

control::ControlApiError service_error_response(service::ServiceError error) {
    const auto status = static_cast<std::uint16_t>(error.http_status());
    std::string code = error.code();
    json::Value params = error.params();
    auto e = control::api_error_with_message(status, code, std::move(error).into_message());
    if (params.is_object()) e.params = std::move(params);
    return e;
}

}  // namespace routes
