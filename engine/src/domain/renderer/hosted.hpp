#pragma once
// Hosted plug-ins as the renderer sees them: an interface the plug-in host
// (outside the domain) implements, with every call into plug-in code
// contained there, and the failure record the audio thread fills without
// building any text.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace hosted {

struct Param {
    std::uint32_t id = 0;
    std::string title;
    std::string units;
    double value = 0.0;
    double min = 0.0;
    double max = 1.0;
    double default_value = 0.0;
    bool hidden = false;  // left out of lists
};

enum class Outcome : std::uint8_t { ok, error, panicked };

// A call's outcome with the library's detail: its result code and, for a
// refused value, the value.
struct Status {
    Outcome outcome = Outcome::ok;
    std::int32_t code = 0;
    bool ok() const { return outcome == Outcome::ok; }
};

inline constexpr std::uint32_t kLatencyChanged = 8;  // restart flag

// One stereo process call's buffers: planar channels of `frames` frames.
struct StereoBuffers {
    const float* const* inputs;
    float* const* outputs;
    std::uint32_t frames;
};

// One output bus's planar channels.
struct BusBuffers {
    float* const* channels;
    std::uint32_t channel_count;
};

struct NoteEvent {
    enum class Kind : std::uint8_t { note_on, note_off, control, pitch_bend, pressure };
    Kind kind = Kind::note_on;
    std::uint32_t offset = 0;
    std::uint8_t channel = 0;
    std::uint8_t number = 0;  // pitch or controller
    std::uint16_t value = 0;  // velocity or controller value
};

// What a failure was; what the audio thread records (no text).
enum class FailedCall : std::uint8_t { none, set_param, process };

// The library's text for a failure's detail ("set parameter {}: <this>").
using FailureText = std::string (*)(FailedCall call, std::uint32_t param, double value, Status status);

struct FailureRecord {
    std::atomic<FailedCall> call{FailedCall::none};  // published last, release
    std::uint32_t param = 0;
    double value = 0.0;
    Status status;
    FailureText text = nullptr;         // set at creation
    std::atomic<bool> reported{false};  // control side only
};

class Plugin {
public:
    virtual ~Plugin() = default;  // deactivates; failures of that are swallowed
    virtual const std::string& name() const = 0;
    virtual std::expected<std::vector<Param>, std::string> parameters() = 0;
    virtual std::int32_t latency_samples() noexcept = 0;
    virtual Status set_param(std::uint32_t id, double value) noexcept = 0;
    virtual Status process(const StereoBuffers& buffers, std::span<const NoteEvent> events) noexcept = 0;
    // Output buses' channel counts; an error text when they cannot be queried.
    virtual std::expected<std::vector<std::uint32_t>, std::string> output_buses() { return std::vector<std::uint32_t>{}; }
    virtual Status process_buses(std::uint32_t frames, std::span<const BusBuffers> buses,
                                 std::span<const NoteEvent> events) noexcept {
        (void)frames, (void)buses, (void)events;
        return {Outcome::error, 3};
    }
    virtual std::uint32_t take_restart_flags() noexcept = 0;
    virtual std::string value_text(std::uint32_t id, double value) = 0;
    virtual FailureText failure_text() const = 0;
    // Host work between process calls (nothing for plug-ins in this process).
    virtual void idle() noexcept {}
};

// Creates a hosted plug-in from a module path at a rate and block capacity;
// the error is the creation text the caller reports.
using Loader = std::function<std::expected<std::unique_ptr<Plugin>, std::string>(
    const std::string& path, std::uint32_t sample_rate, std::uint32_t block_capacity)>;

}  // namespace hosted
