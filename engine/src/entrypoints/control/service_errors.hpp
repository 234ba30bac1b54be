#pragma once
// A failed service operation as the control answer: its status, the code
// clients switch on and the message they show.

#include "application/service/service_error.hpp"
#include "entrypoints/control/api_error.hpp"

namespace routes {

// 404 for not found, 409 for the three recording conflicts, 400 for every
// other kind (internal included); the error's own display text.
control::ControlApiError service_error_response(service::ServiceError error);

}  // namespace routes
