/*
 * Opens, closes and reports on the plugin editor windows of a track's inserts and instrument. The
 * open operations check the track under the service lock, copy what the helper process needs into
 * an OpenRequest, and call ostrel_client only after the lock is released, since starting or
 * looking up an editor can wait for seconds. An editor that is already open is reported as such
 * and not started again.
 */
#include "application/service/plugins/editor_operations.hpp"

#include <filesystem>
#include <system_error>

#include "adapters/vst3/texts.hpp"
#include "application/service/engine_service.hpp"
#include "application/service/plugins/ostrel_client.hpp"

namespace fs = std::filesystem;

namespace inserts_api {

using ostrel_client::EditorTarget;
using service::ServiceError;

// "/plugins/Synth.vst3" gives "Synth"; a path that ends in a slash has no stem and gives "Plugin".
// File names need not be UTF-8, so the stem is converted before it is used as text.
std::string editor_title(std::string_view module_path) {
    const fs::path stem = fs::path(module_path).stem();
    if (stem.empty()) return "Plugin";
    return vst3::lossy_utf8(stem.native());
}

// An unknown track or insert is no error here, unlike in open_insert_editor: it comes back with
// has_editor false.
control::InstrumentEditorResponse insert_editor_status(service::EngineService& service, std::uint32_t track,
                                                       const std::string& insert_id) {
    bool has_editor = false;
    {
        auto g = service::lock_service(service);
        if (auto it = g->insert_registry.find(track); it != g->insert_registry.end())
            for (const auto& d : it->second.descriptions)
                if (d.id == insert_id) {
                    // An insert that failed to load has no plugin to show, so it reports no editor
                    // even though it is a VST3 one.
                    has_editor = d.kind == inserts::InsertKind::vst3 && !d.failed;
                    break;
                }
    }
    // Asked outside the lock scope: find_editor can wait up to two seconds for the last output of
    // a helper that has ended.
    const bool open = ostrel_client::find_editor(service, EditorTarget::for_insert(track, insert_id));
    return {track, open, has_editor, "", false};
}

ServiceResult<control::InstrumentEditorResponse> open_insert_editor(const std::shared_ptr<service::EngineService>& service,
                                                                    std::uint32_t track, const std::string& insert_id) {
    ostrel_client::OpenRequest request;
    request.target = EditorTarget::for_insert(track, insert_id);
    bool failed = false;
    {
        auto g = service::lock_service(*service);
        auto it = g->insert_registry.find(track);
        if (it == g->insert_registry.end())
            return std::unexpected(ServiceError::not_found("track " + std::to_string(track) + " has no insert chain"));
        // Points into the registry and is valid only while the lock is held, so the path, the
        // failed flag and the parameters are copied before the scope ends.
        const inserts::InsertDescription* found = nullptr;
        for (const auto& d : it->second.descriptions)
            if (d.id == insert_id) {
                found = &d;
                break;
            }
        if (found == nullptr) return std::unexpected(ServiceError::not_found("unknown insert " + insert_id));
        if (found->kind != inserts::InsertKind::vst3)
            return std::unexpected(ServiceError::invalid_request("insert " + insert_id + " is not a VST3 plugin"));
        if (!found->path || found->path->empty())
            return std::unexpected(ServiceError::invalid_request("insert " + insert_id + " has no plugin path"));
        request.plugin_path = *found->path;
        // Kept for later instead of refused here: an editor that is already open must be reported
        // as open even when the insert is marked failed.
        failed = found->failed;
        // These are sent to the helper once its window is ready, so that the editor starts from
        // the insert's current values. open_editor skips ids that are not plain numbers.
        for (const auto& p : found->parameters) request.initial.emplace_back(p.id, p.value);
    }
    const control::InstrumentEditorResponse open{track, true, true, "", false};
    if (ostrel_client::find_editor(*service, request.target)) return open;
    if (failed)
        return std::unexpected(
            ServiceError::invalid_request("insert " + insert_id + " failed to load: there is no window to open"));
    request.title = editor_title(request.plugin_path);
    auto started = ostrel_client::open_editor(service, request);
    if (!started) return std::unexpected(std::move(started.error()));
    // A successful call with the value false means that the helper ran but the plugin has no
    // window, which is the caller's mistake and not an internal failure.
    if (!*started)
        return std::unexpected(
            ServiceError::invalid_request("the plugin of insert " + insert_id + " has no editor window"));
    return open;
}

// Nothing happens when no such editor is open. Otherwise the call waits for the helper to end.
void close_insert_editor(service::EngineService& service, std::uint32_t track, const std::string& insert_id) {
    ostrel_client::close_editor(service, EditorTarget::for_insert(track, insert_id));
}

control::InstrumentEditorResponse instrument_editor_status(service::EngineService& service, std::uint32_t track) {
    control::InstrumentEditorResponse r{track, false, false, "", false};
    {
        auto g = service::lock_service(service);
        // The kind comes from instrument_status, while the preset below comes from the project. A
        // track missing from either leaves the defaults: no editor, an empty preset.
        if (auto it = g->instrument_status.find(track); it != g->instrument_status.end())
            r.has_editor = it->second.kind == "vst3";
    }
    {
        auto g = service::lock_service(service);
        if (g->project)
            for (const auto& t : g->project->tracks)
                if (t.id == track) {
                    if (t.instrument) r.preset = t.instrument->preset;
                    break;
                }
    }
    const auto target = EditorTarget::for_instrument(track);
    // This has to come before editor_saved: when the helper has just ended, find_editor waits for
    // its last lines, and one of them may be the "saved ok" that sets the mark.
    r.open = ostrel_client::find_editor(service, target);
    r.saved = !r.open && ostrel_client::editor_saved(service, target);
    return r;
}

ServiceResult<control::InstrumentEditorResponse> open_instrument_editor(
    const std::shared_ptr<service::EngineService>& service, std::uint32_t track, const std::string& preset) {
    ostrel_client::OpenRequest request;
    request.target = EditorTarget::for_instrument(track);
    {
        auto g = service::lock_service(*service);
        if (!g->project) return std::unexpected(ServiceError::internal("no project"));
        const control::TrackRequest* found = nullptr;
        for (const auto& t : g->project->tracks)
            if (t.id == track) {
                found = &t;
                break;
            }
        if (found == nullptr) return std::unexpected(ServiceError::not_found("unknown track " + std::to_string(track)));
        if (!found->instrument || found->instrument->kind != "vst3")
            return std::unexpected(
                ServiceError::invalid_request("track " + std::to_string(track) + " hosts the built-in synth"));
        const auto& inst = *found->instrument;
        std::error_code ec;
        request.save_on_close = preset.empty() ? inst.preset : preset;
        // A preset that does not exist yet is only a place to save. With the instrument on "a" and
        // a request for "b" that is no file, the editor loads "a" and saves to "b" on close; once
        // "b" exists it is loaded as well. The error code keeps the file check from throwing.
        request.preset_path = !preset.empty() && fs::is_regular_file(preset, ec) ? preset : inst.preset;
        for (const auto& p : inst.params) request.initial.emplace_back(p.param, p.value);
        request.plugin_path = inst.path;
    }
    const control::InstrumentEditorResponse open{track, true, true, request.save_on_close, false};
    if (ostrel_client::find_editor(*service, request.target)) return open;
    request.title = editor_title(request.plugin_path);
    auto started = ostrel_client::open_editor(service, request);
    if (!started) return std::unexpected(std::move(started.error()));
    if (!*started)
        return std::unexpected(ServiceError::invalid_request("the instrument of track " + std::to_string(track) +
                                                             " has no editor window"));
    return open;
}

ServiceResult<void> capture_instrument_preset(service::EngineService& service, std::uint32_t track,
                                              const std::string& path) {
    // An empty path would otherwise reach the helper as a capture command without a file name.
    if (path.empty()) return std::unexpected(ServiceError::invalid_request("a preset path is required"));
    return ostrel_client::capture_preset(service, EditorTarget::for_instrument(track), path);
}

}  // namespace inserts_api
