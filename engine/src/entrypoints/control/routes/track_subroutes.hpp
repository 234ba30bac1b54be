#pragma once
// POST /track/<id>[/<sub-route>]: live changes to one track of the loaded
// project, and POST /track/<id>/insert/<iid>/<action> to one of its inserts.

#include <string_view>

#include "entrypoints/control/routes/dispatcher.hpp"

namespace routes {

control::RouteAnswer track_subroute(const RouteRequest& request);

}  // namespace routes
