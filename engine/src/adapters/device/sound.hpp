#pragma once
// The engine's own sound layer: two hosts ("ASIO" and "WASAPI"), their
// devices with descriptions, identifiers and default configurations, and
// streams driven by data and error callbacks. A backend serves it: the
// virtual host (CORVANE_VIRTUAL_SOUND, or installed from C++) or PortAudio.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sound {

enum class HostId : std::uint8_t { Asio = 0, Wasapi = 1 };

// "Asio" or "Wasapi", the way the library prints its host identifiers.
std::string_view host_id_text(HostId host);

enum class SampleFormat : std::uint8_t {
    I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64, DsdU8, DsdU16, DsdU32
};

// Short names: "i8", "i16", "i24", ..., "f32", "f64", "dsdu8", ...
std::string_view format_name(SampleFormat format);
std::optional<SampleFormat> format_from_name(std::string_view name);

enum class ErrorKind : std::uint8_t {
    DeviceBusy, RouteChanged, DeviceNotAvailable, HostNotAvailable, InvalidArgument, PermissionDenied,
    RealtimeDenied, ResourceLimit, StreamInvalidated, UnsupportedConfig, UnsupportedOperation, Xrun,
    BackendError, Other
};
inline constexpr std::size_t kErrorKinds = 14;

// The kind's word ("device busy", "host not available", ...) and its text.
std::string_view kind_word(ErrorKind kind);
std::string_view kind_text(ErrorKind kind);
std::optional<ErrorKind> kind_from_word(std::string_view word);

// A failure of the library: an optional message and a kind.
struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::optional<std::string> message;
    // The message when there is one, else the kind's text.
    std::string display() const;
};

enum class Direction : std::uint8_t { Output, Input };
enum class DeviceDirection : std::uint8_t { Output, Input, Both };

struct Description {
    std::string name;
    std::optional<std::string> driver;
    std::optional<DeviceDirection> direction;  // none: unknown
};

struct BufferRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
};

// A device's default configuration for one direction.
struct Config {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    SampleFormat format = SampleFormat::F32;
    std::optional<BufferRange> buffer;  // none: unknown
};

// The configuration a stream is built with; the buffer is the host's default.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
};

// The device buffer handed to a data callback: `samples` values of `format`.
struct Buffer {
    void* data = nullptr;
    std::size_t samples = 0;
    SampleFormat format = SampleFormat::F32;
};

using DataCallback = std::function<void(const Buffer&)>;
using ErrorCallback = std::function<void(const Error&)>;

class Stream {
public:
    virtual ~Stream() = default;  // dropping stops the callbacks first
    virtual std::expected<void, Error> play() = 0;
    virtual std::expected<void, Error> pause() = 0;
    // The buffer size in frames; 0 when the host cannot say.
    virtual std::uint32_t buffer_frames() const = 0;
};

class DeviceImpl {
public:
    virtual ~DeviceImpl() = default;
    virtual HostId host() const = 0;
    virtual std::expected<Description, Error> describe() const = 0;
    // "<Host>:<host's own identifier>", or none.
    virtual std::optional<std::string> id() const = 0;
    virtual std::expected<Config, Error> default_config(Direction direction) const = 0;
    virtual std::expected<std::unique_ptr<Stream>, Error> build_stream(Direction direction, const StreamConfig& config,
                                                                       SampleFormat format, DataCallback data,
                                                                       ErrorCallback error) = 0;
};
using Device = std::shared_ptr<DeviceImpl>;

class Backend {
public:
    virtual ~Backend() = default;
    // Making the host; an error when it cannot be made.
    virtual std::expected<void, Error> host_available(HostId host) = 0;
    virtual std::expected<std::vector<Device>, Error> devices(HostId host) = 0;
    virtual std::optional<Device> default_output(HostId host) = 0;
    virtual std::optional<Device> default_input(HostId host) = 0;
    // The installed ASIO drivers, read without loading any.
    virtual std::expected<std::vector<std::string>, Error> asio_driver_names() = 0;
    // Loading a driver: an error text such as "LoadDriverFailed".
    virtual std::expected<void, std::string> load_asio_driver(std::string_view name) = 0;
};

// The process's backend: the installed one, else the virtual host when
// CORVANE_VIRTUAL_SOUND is set, else PortAudio. Made once.
std::shared_ptr<Backend> backend();
// Replaces the process's backend (tests); null goes back to the choice above.
void install_backend(std::shared_ptr<Backend> b);

}  // namespace sound
