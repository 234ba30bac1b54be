/*
 * Writes an ErrorBody through its json::Record, which fixes names and order.
 */
#include "entrypoints/control/error_body.hpp"

#include "json/write.hpp"

namespace control {

std::string error_body_text(const ErrorBody& body) { return json::to_compact(json::to_value(body)); }

}  // namespace control
