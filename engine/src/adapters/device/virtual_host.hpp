#pragma once
// The virtual sound host: scripted endpoints and ASIO drivers with a real-time
// clock per device. A device's clock rests while none of its streams runs;
// the first start arms it and its first period comes one period later, so
// every stream started before then begins together. Deadlines are counted
// from the first period (no drift). Output frame t of channel k reaches input
// frame t + loopback_frames of channel k; without a loopback the input is
// silence. Loss times count from the first period: a stall stops the
// callbacks, an unplug also takes the device out of the listing (and reports
// "device not available" to its streams), a replug lists it again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "adapters/device/sound.hpp"
#include "json/record.hpp"

namespace virtual_sound {

struct DirectionScript {
    std::uint16_t channels = 2;
    std::uint32_t rate = 48000;
    std::string format = "f32";  // short name, such as "f32", "i16", "i24"
    std::uint32_t buffer = 512;  // 0: the buffer size is unknown
    std::optional<std::string> error;  // a kind word: reading this configuration fails
};

struct DeviceScript {
    std::optional<std::string> name;  // none: the device cannot be described
    std::optional<std::string> id;    // none: no identifier
    std::optional<std::string> driver;
    std::string direction = "both";  // "output", "input" or "both"
    std::optional<DirectionScript> output;  // none: "Device does not support output"
    std::optional<DirectionScript> input;
    std::optional<std::string> stream_error;  // a kind word: building a stream fails
    std::optional<std::uint64_t> loopback_frames;
    std::optional<std::uint64_t> stall_after_ms;
    std::optional<std::uint64_t> unplug_after_ms;
    std::optional<std::uint64_t> replug_after_ms;
};

struct Script {
    std::vector<DeviceScript> wasapi;        // endpoints in enumeration order
    std::vector<DeviceScript> asio_drivers;  // installed drivers in order
    std::optional<std::string> default_output;  // endpoint ids
    std::optional<std::string> default_input;
};

// Reads and checks a script; the error names what is wrong.
std::expected<Script, std::string> parse_script(std::string_view text);

class VirtualHost : public sound::Backend {
public:
    explicit VirtualHost(Script script);
    // A host whose every operation fails with "host not available" and `why`.
    static std::shared_ptr<VirtualHost> failing(std::string why);
    // The script in a file; a file that cannot be read or checked gives a
    // failing host whose message names the file.
    static std::shared_ptr<VirtualHost> from_script_file(const std::filesystem::path& path);
    ~VirtualHost() override;

    std::expected<void, sound::Error> host_available(sound::HostId host) override;
    std::expected<std::vector<sound::Device>, sound::Error> devices(sound::HostId host) override;
    std::optional<sound::Device> default_output(sound::HostId host) override;
    std::optional<sound::Device> default_input(sound::HostId host) override;
    std::expected<std::vector<std::string>, sound::Error> asio_driver_names() override;
    std::expected<void, std::string> load_asio_driver(std::string_view name) override;

    // Reports `error` to the error callback of every stream of the devices
    // whose script id (else name) is `device`; returns how many got it.
    std::size_t report_stream_error(std::string_view device, const sound::Error& error);
    // Drivers loaded so far, in order.
    std::vector<std::string> loaded_drivers() const;

    struct State;

private:
    VirtualHost() = default;
    std::shared_ptr<State> state_;
};

}  // namespace virtual_sound

template <>
struct json::Record<virtual_sound::DirectionScript> {
    using R = virtual_sound::DirectionScript;
    static constexpr std::string_view name = "struct DirectionScript";
    static constexpr auto fields = std::tuple{
        field("channels", &R::channels, defaulted), field("rate", &R::rate, defaulted),
        field("format", &R::format, defaulted),     field("buffer", &R::buffer, defaulted),
        field("error", &R::error, optional),
    };
};

template <>
struct json::Record<virtual_sound::DeviceScript> {
    using R = virtual_sound::DeviceScript;
    static constexpr std::string_view name = "struct DeviceScript";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, optional),
        field("id", &R::id, optional),
        field("driver", &R::driver, optional),
        field("direction", &R::direction, defaulted),
        field("output", &R::output, optional),
        field("input", &R::input, optional),
        field("stream_error", &R::stream_error, optional),
        field("loopback_frames", &R::loopback_frames, optional),
        field("stall_after_ms", &R::stall_after_ms, optional),
        field("unplug_after_ms", &R::unplug_after_ms, optional),
        field("replug_after_ms", &R::replug_after_ms, optional),
    };
};

template <>
struct json::Record<virtual_sound::Script> {
    using R = virtual_sound::Script;
    static constexpr std::string_view name = "struct Script";
    static constexpr auto fields = std::tuple{
        field("wasapi", &R::wasapi, defaulted),
        field("asio_drivers", &R::asio_drivers, defaulted),
        field("default_output", &R::default_output, optional),
        field("default_input", &R::default_input, optional),
    };
};
