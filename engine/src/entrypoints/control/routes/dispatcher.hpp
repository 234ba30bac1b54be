#pragma once
// The method and path dispatcher of the control routes: the GET and POST
// tables, the prefixes tried after them, and the dispatcher the front door
// calls.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "adapters/peak_cache.hpp"
#include "application/service/engine_service.hpp"
#include "entrypoints/control/api_error.hpp"
#include "entrypoints/control/front_door.hpp"

namespace routes {

// What the routes share across requests.
struct Services {
    std::shared_ptr<service::EngineService> engine;
    std::shared_ptr<peak_cache::PeakCache> peaks = std::make_shared<peak_cache::PeakCache>();
};

// What one route sees of its request.
struct RouteRequest {
    std::string_view path;
    std::string_view query;
    std::string_view body;
    const Services& services;
    const std::optional<std::filesystem::path>& studio_root;

    service::EngineService& engine() const { return *services.engine; }
};

using Route = control::RouteAnswer (*)(const RouteRequest&);

// The routes of the exact-path tables (none for other paths): found by
// length and bytes, allocating nothing.
Route find_exact_get(std::string_view path) noexcept;
Route find_exact_post(std::string_view path) noexcept;

// The method rule, then the GET or POST matching in its order. Never throws
// out: a route that fails unexpectedly answers 500 internal.
control::RouteAnswer dispatch(std::string_view method, std::string_view path, std::string_view query,
                              std::string_view body, const Services& services,
                              const std::optional<std::filesystem::path>& studio_root);

class RouteDispatcher : public Dispatcher {
public:
    RouteDispatcher(Services services, std::optional<std::filesystem::path> studio_root)
        : services_(std::move(services)), studio_root_(std::move(studio_root)) {}

    control::RouteAnswer dispatch(std::string_view method, std::string_view path, std::string_view query,
                                  std::string_view body) override;
    // The edit by song of the browser route "/api/session/edit".
    control::RouteAnswer api_song_edit(std::string_view body) override;

private:
    Services services_;
    std::optional<std::filesystem::path> studio_root_;
};

}  // namespace routes
