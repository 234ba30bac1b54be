/*
 * Finds audio devices and ASIO drivers through sound::backend() and turns the answers into
 * records, listings and error texts. Host names go through host_by_name before devices are
 * enumerated, whereas an ASIO listing asks only for driver names. list_all_devices works in passes
 * whose order matters: it collects, fills in channel counts, drops empty entries and then makes
 * repeated names distinct. The state kept between calls is the name of the ASIO driver that
 * match_device_name loaded, which is never cleared here.
 */
#include "adapters/device/devices.hpp"

#include <cstdio>
#include <map>
#include <mutex>

#include "json/error.hpp"
#include "json/utf8.hpp"

namespace devices {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 letters, must
// match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct LoadedDriver {
    std::mutex mutex;
    std::optional<std::string> name;
};
// The local static is built on first use, and the language makes that safe between threads.
LoadedDriver& loaded_driver() {
    static LoadedDriver slot;
    return slot;
}

std::optional<DeviceRecord> default_record(bool output) {
    auto b = sound::backend();
    auto d = output ? b->default_output(sound::HostId::Wasapi) : b->default_input(sound::HostId::Wasapi);
    if (!d) return std::nullopt;
    auto desc = (*d)->describe();
    std::string name = desc ? desc->name : std::string();
    // Taken before name is moved into the record, since name is the fallback id. A device that
    // cannot be described still gives a record, with an empty name.
    std::string id = device_id(*d, name);
    return DeviceRecord{std::move(name), std::move(id), *d};
}

}  // namespace

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string format_device_error(const DeviceError& e) {
    switch (e.kind) {
        case DeviceError::Kind::Host: return "host: " + e.text;
        case DeviceError::Kind::NoDeviceMatching: return "no device matching " + json::debug_quoted(e.text);
        case DeviceError::Kind::UnsupportedSampleFormat:
            return "unsupported sample format " + std::string(sound::format_name(e.format));
        case DeviceError::Kind::Stream: return "stream: " + e.text;
        case DeviceError::Kind::Message: break;
    }
    return e.text;
}

std::vector<std::string> host_names() { return {"ASIO", "WASAPI"}; }

std::string default_host_name() { return "WASAPI"; }

std::expected<sound::HostId, DeviceError> host_by_name(std::string_view name) {
    std::optional<sound::HostId> id;
    if (equals_ignoring_case(name, "ASIO")) id = sound::HostId::Asio;
    if (equals_ignoring_case(name, "WASAPI")) id = sound::HostId::Wasapi;
    if (!id) return std::unexpected(DeviceError::host(json::debug_quoted(name) + " not in [Asio, Wasapi]"));
    // A known name can still fail here, when the backend reports the host as unavailable.
    if (auto ok = sound::backend()->host_available(*id); !ok)
        return std::unexpected(DeviceError::host(ok.error().display()));
    return *id;
}

std::string device_id(const sound::Device& device, std::string_view fallback) {
    auto id = device->id();
    if (!id) return std::string(fallback);
    const auto colon = id->find(':');
    // Only the part up to the first colon is dropped: "a:b:c" gives "b:c", and an id without a
    // colon is kept whole.
    return colon == std::string::npos ? *id : id->substr(colon + 1);
}

std::string describe_stream_error(const sound::Error& e) {
    std::string text = e.display();
    if (e.kind == sound::ErrorKind::DeviceBusy) text += kBusyHint;
    return text;
}

std::optional<DeviceRecord> default_output_device() { return default_record(true); }
std::optional<DeviceRecord> default_input_device() { return default_record(false); }

// An exact match on driver, name or id wins over a partial one, wherever it stands in the list.
// With "Mic Array" before "Mic", asking for "Mic" returns the second. An empty name is part of
// every name, so without an exact match it picks the first device that can be described.
std::expected<DeviceRecord, DeviceError> find_device(std::string_view host, std::string_view name) {
    auto id = host_by_name(host);
    if (!id) return std::unexpected(id.error());
    auto all = sound::backend()->devices(*id);
    if (!all) return std::unexpected(DeviceError::stream(describe_stream_error(all.error())));
    std::optional<DeviceRecord> fallback;
    for (const sound::Device& d : *all) {
        auto desc = d->describe();
        if (!desc) continue;
        const std::string did = device_id(d, desc->name);
        if ((desc->driver && *desc->driver == name) || desc->name == name || did == name)
            return DeviceRecord{desc->name, did, d};
        if (!fallback && desc->name.find(name) != std::string::npos) fallback = DeviceRecord{desc->name, did, d};
    }
    if (fallback) return std::move(*fallback);
    return std::unexpected(DeviceError::no_device(std::string(name)));
}

std::expected<std::vector<DeviceListing>, DeviceError> list_all_devices(std::string_view host) {
    std::vector<DeviceListing> out;
    if (equals_ignoring_case(host, "ASIO")) {
        auto names = sound::backend()->asio_driver_names();
        if (!names) return std::unexpected(DeviceError::host(names.error().display()));
        // Drivers are listed by name alone; no device configuration is queried, and zeros stand in
        // its place.
        for (const std::string& n : *names) out.push_back({n, n, false, 0, 0, 0, 0, true, true, false});
    } else {
        auto id = host_by_name(host);
        if (!id) return std::unexpected(id.error());
        auto all = sound::backend()->devices(*id);
        if (!all) return std::unexpected(DeviceError::stream(describe_stream_error(all.error())));
        for (const sound::Device& d : *all) {
            DeviceListing l;
            auto in = d->default_config(sound::Direction::Input);
            auto outc = d->default_config(sound::Direction::Output);
            // One busy direction is enough to mark the whole device as busy.
            l.busy = (!in && in.error().kind == sound::ErrorKind::DeviceBusy) ||
                     (!outc && outc.error().kind == sound::ErrorKind::DeviceBusy);
            l.input_channels = in ? in->channels : 0;
            l.output_channels = outc ? outc->channels : 0;
            // The output's rate and buffer are preferred, and the input's serve only when there is
            // no output configuration.
            const sound::Config* rate_from = outc ? &*outc : in ? &*in : nullptr;
            if (rate_from) {
                l.sample_rate = rate_from->rate;
                // The size counts as known only when the range has a single value: 480 to 480
                // gives 480, while 128 to 1024 leaves it unknown.
                if (rate_from->buffer && rate_from->buffer->min == rate_from->buffer->max) {
                    l.buffer_known = true;
                    l.buffer_frames = rate_from->buffer->min;
                }
            }
            auto desc = d->describe();
            // A missing description or direction differs from both values below, so the device is
            // then taken to do both.
            const auto dir = desc ? desc->direction : std::nullopt;
            l.can_input = dir != sound::DeviceDirection::Output;
            l.can_output = dir != sound::DeviceDirection::Input;
            l.name = desc ? desc->name : std::string();
            l.id = device_id(d, l.name);
            out.push_back(std::move(l));
        }
    }
    // A device whose configurations could not be read, for instance because it is busy, gets two
    // channels in each direction it allows. This must come before the removal below, which would
    // otherwise drop it.
    for (DeviceListing& l : out)
        if (l.input_channels == 0 && l.output_channels == 0) {
            if (l.can_input) l.input_channels = 2;
            if (l.can_output) l.output_channels = 2;
        }
    std::erase_if(out, [](const DeviceListing& l) { return l.input_channels == 0 && l.output_channels == 0; });
    for (DeviceListing& l : out) {
        // One known side stands in for the other: 8 inputs and no outputs become 8 and 8 if the
        // device can play.
        if (l.input_channels > 0 && l.output_channels == 0 && l.can_output) l.output_channels = l.input_channels;
        else if (l.output_channels > 0 && l.input_channels == 0 && l.can_input) l.input_channels = l.output_channels;
    }
    // Names are counted before any is changed, so every holder of a repeated name gets its id: two
    // "Speakers" become "Speakers [x]" and "Speakers [y]".
    std::map<std::string, std::size_t> counts;
    for (const DeviceListing& l : out) ++counts[l.name];
    for (DeviceListing& l : out)
        if (counts[l.name] > 1) l.name = l.name + " [" + l.id + "]";
    return out;
}

// False means that name is no installed ASIO driver or that the drivers could not be listed. True
// means the driver is loaded, now or by an earlier call. An error means another driver holds the
// process or loading failed.
std::expected<bool, std::string> match_device_name(std::string_view name) {
    auto b = sound::backend();
    auto names = b->asio_driver_names();
    if (!names) return false;
    const std::string* installed = nullptr;
    for (const std::string& n : *names)
        if (equals_ignoring_case(n, name)) {
            installed = &n;
            break;
        }
    if (installed == nullptr) return false;
    LoadedDriver& slot = loaded_driver();
    // Held through the load as well, so two threads cannot both find the slot empty and load
    // different drivers.
    std::lock_guard lock(slot.mutex);
    if (slot.name) {
        if (equals_ignoring_case(*slot.name, name)) return true;
        return std::unexpected(std::string(name) + ": the ASIO driver " + *slot.name +
                               " is already loaded in this engine (one per process)");
    }
    if (auto ok = b->load_asio_driver(*installed); !ok) return std::unexpected(std::string(name) + ": " + ok.error());
    // Recorded only after a successful load, so a failed attempt leaves the slot open for another
    // driver.
    slot.name = *installed;
    return true;
}

// Takes the channel count and format from the device's default and the rate from the caller,
// without checking that the device supports that rate. A mono input is accepted, but a mono output
// is refused.
std::expected<DeviceStreamConfig, DeviceError> default_stream_config(const sound::Device& device,
                                                                     std::uint32_t sample_rate,
                                                                     sound::Direction direction) {
    auto c = device->default_config(direction);
    if (!c) return std::unexpected(DeviceError::stream(describe_stream_error(c.error())));
    if (direction == sound::Direction::Output && c->channels < 2)
        return std::unexpected(DeviceError::message("output device needs at least two channels"));
    return DeviceStreamConfig{std::nullopt, sample_rate, c->channels, c->format};
}

std::optional<std::string> trimmed_device_name(std::string_view name) {
    const std::u32string cps = utf8::decode(name);
    std::size_t a = 0, b = cps.size();
    while (a < b && utf8::is_space(cps[a])) ++a;
    while (b > a && utf8::is_space(cps[b - 1])) --b;
    if (a == b) return std::nullopt;
    if (utf8::valid(name)) {
        // Keep the original bytes between the trimmed ends.
        std::size_t lead = 0, trail = 0;
        // Each code point has one valid UTF-8 form, so encoding the trimmed ones again gives their
        // length in the original. "  Mic " has lead 2 and trail 1, leaving three bytes from offset
        // 2.
        for (std::size_t i = 0; i < a; ++i) lead += utf8::encode(std::u32string(1, cps[i])).size();
        for (std::size_t i = b; i < cps.size(); ++i) trail += utf8::encode(std::u32string(1, cps[i])).size();
        return std::string(name.substr(lead, name.size() - lead - trail));
    }
    // In ill-formed text the encoded lengths need not match the original bytes, so the decoded
    // text is encoded instead of cut.
    return utf8::encode(std::u32string_view(cps).substr(a, b - a));
}

std::string alias_device_name(std::string_view host, std::string_view name) {
    // Both comparisons are case-sensitive, and any other pair returns the name unchanged.
    if (host == "pipewire" && name == "output_default") return "sink_default";
    return std::string(name);
}

}  // namespace devices
