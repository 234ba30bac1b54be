/*
 * Small helpers that turn track lookups and renderer answers into service results. The lookups
 * hand out pointers into the project held by the given state, so the caller keeps the service lock
 * for as long as it uses one. Queue errors keep the renderer's text and differ only in their kind.
 */
#include "application/service/live/live_common.hpp"

#include <cstdio>
#include <memory>

#include "application/service/project/project_assembly.hpp"

namespace live {

control::TrackRequest* find_track(service::ServiceState& state, std::uint32_t id) {
    if (!state.project) return nullptr;
    for (auto& t : state.project->tracks)
        if (t.id == id) return &t;
    return nullptr;
}

const control::TrackRequest* find_track(const service::ServiceState& state, std::uint32_t id) {
    // The cast adds no writes: the shared search only reads, and the result turns const again on
    // return.
    return find_track(const_cast<service::ServiceState&>(state), id);
}

service::ServiceError unknown_track(std::uint32_t id) {
    return service::ServiceError::not_found("unknown track " + std::to_string(id));
}

service::ServiceError no_runtime() { return service::ServiceError::internal("no runtime"); }

service::ServiceError refused(const renderer::RendererQueueError& e) {
    return service::ServiceError::internal(e.message());
}

service::ServiceError gave_up(const renderer::RendererQueueError& e) {
    return service::ServiceError::device(e.message());
}

service::ServiceResult<void> push_blocking(service::EngineRuntime& runtime, const renderer::RenderCommand& cmd) {
    if (auto sent = renderer::commands::push_command_blocking(runtime.renderer, cmd); !sent)
        return std::unexpected(gave_up(sent.error()));
    return {};
}

std::string three_decimals(double value) {
    char buf[64];
    // snprintf cuts a value too long for the buffer and still ends the string.
    std::snprintf(buf, sizeof buf, "%.3f", value);
    return buf;
}

inserts::InsertLoaders insert_loaders(service::EngineService& service, const std::optional<std::string>& song_dir) {
    return runtime::insert_loaders(song_dir, service.scan_gate());
}

}  // namespace live
