/*
 * Turns device requests into a backend swap and keeps the remembered device in step with it.
 * Selecting a device and changing the input both pass the usability check and then reach
 * choose_device, which swaps before it takes the service lock, logs the outcome and only then
 * updates the shared state under the lock. An input change is first completed into a full request,
 * with the output and any omitted host read from the engine status. Listing swaps nothing: it
 * holds the lock just to read the null backend's channel count, and queries the hosts after
 * releasing it.
 */
#include "application/service/devices_api/devices_api.hpp"

#include <algorithm>

#include "adapters/device/last_device.hpp"
#include "adapters/engine_files.hpp"
#include "application/service/device_swap.hpp"
#include "application/service/engine_status.hpp"

namespace devices_api {

namespace {

// Folds only A to Z, so the other bytes of a UTF-8 name pass unchanged whatever the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return out;
}

}  // namespace

std::string choice_label(const control::DeviceRequest& r) {
    return r.host + "/" + r.name + " (input " + (r.input ? *r.input : std::string("same")) + ")";
}

ServiceResult<void> choose_device(EngineService& s, const control::DeviceRequest& request) {
    const std::string label = choice_label(request);
    const bool null = request.host == "null";
    service::BackendChoice choice = service::engine_null_choice();
    if (!null) choice = service::NamedChoice{request.host, request.name, request.input};
    // A failed swap returns before the state below is touched, so the awaited device, the
    // remembered one and device.json stay as they were.
    auto outcome = swap::swap_backend(s, choice);
    if (auto* failed = std::get_if<swap::Failed>(&outcome)) {
        engine_files::append_device_log("device choice " + label + " refused: " + failed->error.to_message());
        return std::unexpected(failed->error);
    }
    engine_files::append_device_log("device chosen: " + label);
    {
        // Reached when the device was already running too, so choosing it again still ends the
        // waiting and rewrites the record.
        auto st = service::lock_service(s);
        st->awaited.reset();
        st->waiting_listed = false;
        if (!null && st->runtime) {
            const auto& rt = *st->runtime;
            std::optional<std::string> input;
            // Equal ids mean the output device supplies its own input, and the record then carries
            // none.
            if (rt.input_id != rt.output_id) input = rt.input_id;
            auto record = devices::resolve_remembered_device(rt.host, rt.output_id, input, rt.output_device);
            devices::save_last_device(record);
            st->remembered = std::move(record);
        }
    }
    // The replaced runtime goes after the lock: its streams stop now.
    if (auto* swapped = std::get_if<swap::Swapped>(&outcome)) {
        auto replaced = std::move(swapped->replaced);
    }
    return {};
}

ServiceResult<void> select_device(EngineService& s, const control::DeviceRequest& request) {
    if (auto usable = check_device_usable(s); !usable) return usable;
    return choose_device(s, request);
}

ServiceResult<std::optional<std::string>> set_input_device(EngineService& s, const std::optional<std::string>& text) {
    const auto snapshot = status::engine_status(s);
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    if (rest.size() >= 7 && rest.starts_with("engine:")) rest.remove_prefix(7);
    std::string host(rest);
    std::optional<std::string> input;
    // Splits at the first slash, so later ones stay in the input name. "WASAPI/Mic" gives both
    // parts, "/Desk" leaves the host empty for the status to fill, and "WASAPI/" leaves the input
    // unset.
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        host = std::string(rest.substr(0, slash));
        if (slash + 1 < rest.size()) input = std::string(rest.substr(slash + 1));
    }
    if (host.empty()) host = snapshot.host;
    const std::string output = snapshot.device_id.empty() ? snapshot.device : snapshot.device_id;
    if (auto usable = check_device_usable(s); !usable) return std::unexpected(usable.error());
    if (auto chosen = choose_device(s, control::DeviceRequest{host, output, input}); !chosen) {
        return std::unexpected(chosen.error());
    }
    return text;
}

bool is_monitor_name(std::string_view name) {
    const std::string l = lower(name);
    return l.ends_with(".monitor") || l.starts_with("monitor of ");
}

std::vector<control::DeviceResponse> list_devices(EngineService& s) {
    std::uint16_t null_inputs = 2;
    {
        auto st = service::lock_service(s);
        if (const auto* null = std::get_if<service::NullChoice>(&st->choice)) {
            // Capped before narrowing to 16 bits: 65536 channels would otherwise wrap to 0.
            null_inputs = static_cast<std::uint16_t>(std::min<std::uint64_t>(null->channels, 65535));
        }
    }
    std::vector<control::DeviceResponse> out;
    out.push_back({"null", "null", "null", null_inputs, 2, 48000, 512, false});
    for (const auto& host : devices::host_names()) {
        auto listed = devices::list_all_devices(host);
        // A host that fails to list is skipped, and the others still appear.
        if (!listed) continue;
        for (const auto& d : *listed) {
            if (is_monitor_name(d.name)) continue;
            out.push_back({host, d.id, d.name, d.input_channels, d.output_channels, d.sample_rate,
                           d.buffer_known ? d.buffer_frames : 0, d.busy});
        }
    }
    const auto snapshot = status::engine_status(s);
    for (auto& d : out) {
        // The host has to match as well, so an equal id under another host keeps its busy flag.
        if (d.host == snapshot.host && (d.id == snapshot.device_id || d.id == snapshot.input_device_id)) d.busy = false;
    }
    return out;
}

}  // namespace devices_api
