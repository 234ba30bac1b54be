#pragma once
// The engine's view of the sound hosts: hosts by name, device lookup and
// listing, the one loaded ASIO driver, default stream configurations and the
// device error with its texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/device/sound.hpp"

namespace devices {

inline constexpr std::string_view kBusyHint =
    " The card is held by another program: close it, or pick that sound server's own host instead of the raw driver.";

struct DeviceError {
    enum class Kind : std::uint8_t { Host, NoDeviceMatching, UnsupportedSampleFormat, Stream, Message };
    Kind kind = Kind::Message;
    std::string text;  // the host text, requested name, stream text or message
    sound::SampleFormat format = sound::SampleFormat::F32;

    static DeviceError host(std::string t) { return {Kind::Host, std::move(t), {}}; }
    static DeviceError no_device(std::string name) { return {Kind::NoDeviceMatching, std::move(name), {}}; }
    static DeviceError unsupported(sound::SampleFormat f) { return {Kind::UnsupportedSampleFormat, {}, f}; }
    static DeviceError stream(std::string t) { return {Kind::Stream, std::move(t), {}}; }
    static DeviceError message(std::string t) { return {Kind::Message, std::move(t), {}}; }
    friend bool operator==(const DeviceError&, const DeviceError&) = default;
};

// "host: {}", "no device matching \"{}\"", "unsupported sample format {}",
// "stream: {}" or the message itself.
std::string format_device_error(const DeviceError& e);

struct DeviceRecord {
    std::string name;  // empty when the device cannot be described
    std::string id;
    sound::Device device;
};

struct DeviceStreamConfig {
    std::optional<sound::BufferRange> buffer;  // always the host's default
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
    sound::SampleFormat format = sound::SampleFormat::F32;
};

struct DeviceListing {
    std::string id;
    std::string name;
    bool buffer_known = false;
    std::uint32_t buffer_frames = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t input_channels = 0;
    std::uint16_t output_channels = 0;
    bool can_input = false;
    bool can_output = false;
    bool busy = false;
    friend bool operator==(const DeviceListing&, const DeviceListing&) = default;
};

// "ASIO" then "WASAPI".
std::vector<std::string> host_names();
// "WASAPI".
std::string default_host_name();

// The host of a display name (ASCII case-insensitive), made.
std::expected<sound::HostId, DeviceError> host_by_name(std::string_view name);

// Text after the first colon of the library's identifier; the fallback name
// when there is none.
std::string device_id(const sound::Device& device, std::string_view fallback);

// The error's display, with the busy-card hint for a busy device.
std::string describe_stream_error(const sound::Error& e);

std::optional<DeviceRecord> default_output_device();
std::optional<DeviceRecord> default_input_device();

// Exact match on driver name, display name or identifier, else the first
// display name containing the name.
std::expected<DeviceRecord, DeviceError> find_device(std::string_view host, std::string_view name);

std::expected<std::vector<DeviceListing>, DeviceError> list_all_devices(std::string_view host);

// Installed (true) or not (false), or an error text. One driver per process.
std::expected<bool, std::string> match_device_name(std::string_view name);

std::expected<DeviceStreamConfig, DeviceError> default_stream_config(const sound::Device& device,
                                                                     std::uint32_t sample_rate,
                                                                     sound::Direction direction);

// The name without surrounding white space; none when nothing is left.
std::optional<std::string> trimmed_device_name(std::string_view name);

// "output_default" is "sink_default" on the host "pipewire"; every other name
// is given back as it is.
std::string alias_device_name(std::string_view host, std::string_view name);

// Equal texts when ASCII letters are compared without case.
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace devices
