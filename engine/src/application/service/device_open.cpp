/*
 * Chooses and opens the audio device at startup and puts it in place of the NullBackend. The
 * remembered device comes first; if it cannot be used, the reason is logged and the default output
 * opens with the remembered one marked as awaited. install_opened_device then builds a runtime
 * without holding the service lock, catches up with project changes, and installs it only if the
 * service is still waiting for a device.
 */
#include "application/service/device_open.hpp"

#include "adapters/engine_files.hpp"
#include "application/service/device_swap.hpp"

namespace service {

namespace {

OpenedDevice opened_on(std::string host, devices::DeviceRecord output, std::optional<devices::DeviceRecord> input) {
    // An input with the output's name is the same device, so it is not listed a second time.
    if (input && input->name == output.name) input.reset();
    OpenedDevice d;
    d.label = output.name;
    d.host = std::move(host);
    d.output = std::move(output);
    d.input = std::move(input);
    return d;
}

// Returns the reason for a failure; no reason means that opened has been filled.
std::optional<std::string> open_listed(const devices::LastDevice& last, ServiceResult<OpenedDevice>& opened) {
    if (devices::equals_ignoring_case(last.host, "asio")) {
        // Three outcomes: the lookup itself failed, the driver is absent, or it is there and can
        // be opened.
        auto installed = devices::match_device_name(last.output);
        if (!installed) return installed.error();
        if (!*installed) return std::string("its ASIO driver is no longer installed");
        auto out = devices::find_device("ASIO", last.output);
        if (!out) return devices::format_device_error(out.error());
        opened = opened_on("ASIO", std::move(*out), std::nullopt);
        return std::nullopt;
    }
    auto out = devices::find_device(last.host, last.output);
    if (!out) return devices::format_device_error(out.error());
    std::optional<devices::DeviceRecord> in;
    // A missing input is no failure: the default input takes its place, and if there is none the
    // output opens alone.
    if (last.input && *last.input != last.output) {
        auto found = devices::find_device(last.host, *last.input);
        in = found ? std::optional(std::move(*found)) : devices::default_input_device();
    }
    opened = opened_on(last.host, std::move(*out), std::move(in));
    return std::nullopt;
}

}  // namespace

ServiceResult<OpenedDevice> open_default_output() {
    const std::string host = devices::default_host_name();
    auto out = devices::default_output_device();
    if (!out) {
        auto all = devices::list_all_devices(host);
        if (!all) return std::unexpected(ServiceError::from_device_error(all.error()));
        // Points into the list above, so it may be used only while that list lives.
        const devices::DeviceListing* pick = nullptr;
        for (const auto& d : *all) {
            if (d.output_channels >= 2 && d.sample_rate != 0) {
                pick = &d;
                break;
            }
        }
        if (pick == nullptr) return std::unexpected(ServiceError::device("no output device found"));
        auto found = devices::find_device(host, pick->name);
        if (!found) return std::unexpected(ServiceError::from_device_error(found.error()));
        out = std::move(*found);
    }
    return opened_on(host, std::move(*out), devices::default_input_device());
}

ServiceResult<OpenedDevice> open_remembered_device(bool skip) {
    auto last = devices::load_last_device();
    if (!last) return open_default_output();
    std::optional<std::string> reason;
    // A placeholder that is returned on no path: without a reason open_listed has replaced it, and
    // with one the fallback is returned.
    ServiceResult<OpenedDevice> opened = std::unexpected(ServiceError::internal("no device"));
    if (skip) {
        reason = "it stopped responding twice in a row; waiting until it is plugged in again";
    } else if (!devices::remembered_device_listed(*last)) {
        reason = "not listed by Windows (unplugged or switched off)";
    } else {
        reason = open_listed(*last, opened);
    }
    if (!reason) return opened;
    engine_files::append_device_log(last->label + ": " + *reason + "; using the system default output");
    auto fallback = open_default_output();
    // If the default output fails too, its error is returned and nothing is awaited.
    if (fallback) fallback->awaited = AwaitedDevice{*last, *reason};
    return fallback;
}

ServiceResult<OpenedDevice> open_real_device(bool skip) { return open_remembered_device(skip); }

}  // namespace service

namespace swap {

service::ServiceResult<bool> install_opened_device(service::EngineService& s, service::OpenedDevice opened) {
    SeedCopy copy;
    {
        auto st = service::lock_service(s);
        // The flag is cleared by whatever installs a runtime first, so a device the user chose in
        // the meantime wins over this one.
        if (!st->opening) return false;
        // The copy is taken under the lock and the slow build below runs without it, which keeps
        // the service usable while the driver opens.
        copy = current_project(*st);
    }
    std::optional<std::string> input_name;
    if (opened.input) input_name = opened.input->name;
    service::OpenedBackend backend{opened.host, opened.output, opened.input, opened.output.name, input_name};
    auto seed = seed_of(copy, service::NamedChoice{opened.host, opened.output.name, input_name});
    auto built = service::build_device_runtime(std::move(seed), std::move(backend), s.retired_sender());
    if (!built) return std::unexpected(built.error());
    if (opened.awaited) built->fallback_reason = opened.awaited->record.label + ": " + opened.awaited->reason;
    auto bundle = with_project(s, copy, std::move(*built));
    if (!bundle) return std::unexpected(bundle.error());
    auto held = catch_up(s, *bundle, copy.live_changes, [](service::ServiceState& st) { return st.opening; });
    if (!held) return std::unexpected(held.error());
    auto& st = *held;
    // Has to be asked again, because the lock was free during the build and the catch-up.
    if (!st->opening) return false;
    // Replacing the runtime would take the capture threads away from the running take. The opener
    // gives up for good here: it clears the flag and leaves the reason for the user.
    if (st->take_running) {
        st->opening = false;
        st->fallback_reason = "the audio device became ready while recording; the NullBackend stays active";
        return false;
    }
    if (opened.awaited) {
        st->awaited = opened.awaited->record;
    } else {
        // A device that opened without a fallback leaves nothing to wait for.
        st->awaited.reset();
    }
    auto replaced = install_runtime(*st, std::move(*bundle));
    if (!replaced) return std::unexpected(replaced.error());
    return true;  // the NullBackend's runtime goes under the lock
}

}  // namespace swap
