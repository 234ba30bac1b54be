#pragma once
// The runtime the engine services run on: a live renderer driven by the
// NullBackend clock (or, later, a device's callbacks), with its recorder.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "adapters/device/devices.hpp"
#include "adapters/device/streams.hpp"
#include "application/recorder/recorder.hpp"
#include "application/service/capture/handle.hpp"
#include "application/service/null_backend.hpp"
#include "application/service/service_error.hpp"
#include "domain/renderer/project.hpp"
#include "domain/renderer/renderer.hpp"

namespace service {

// Open the remembered device, else the default output.
struct RememberedChoice {
    friend bool operator==(const RememberedChoice&, const RememberedChoice&) = default;
};

struct NullChoice {
    std::uint64_t frames = 512;
    std::int64_t loopback_delay = 0;
    std::uint64_t channels = 2;
    std::uint32_t sample_rate = 48000;
    friend bool operator==(const NullChoice&, const NullChoice&) = default;
};

struct NamedChoice {
    std::string host;
    std::string output;
    std::optional<std::string> input;
    friend bool operator==(const NamedChoice&, const NamedChoice&) = default;
};

using BackendChoice = std::variant<RememberedChoice, NullChoice, NamedChoice>;

// The engine's NullBackend: 512 frames, delay 0, 2 channels, 48000 Hz.
inline NullChoice engine_null_choice() { return {}; }

inline constexpr std::size_t kRecorderRingChunks = 512;

// What a new runtime starts from.
struct RuntimeSeed {
    std::optional<std::pair<std::int64_t, std::int64_t>> loop_region;
    std::optional<std::int64_t> stop_at;
    click::ClickMode click = click::ClickMode::Off;
    std::int64_t count_in_end = 0;
    BackendChoice choice = engine_null_choice();
    // The project, already prepared for the renderer.
    std::unique_ptr<renderer::RenderProject> project = std::make_unique<renderer::RenderProject>();
    std::int64_t position = 0;
    bool playing = false;
};

struct EngineRuntime {
    renderer::RendererHandle renderer;
    recorder::Recorder recorder;
    std::string host = "null";
    std::string output_device = "null";
    std::string input_device = "null";
    std::string output_id = "null";
    std::string input_id = "null";
    std::uint32_t block_frames = 0;
    BackendChoice choice = engine_null_choice();
    std::optional<std::string> fallback_reason;
    // MIDI captured by the audio side, drained by the service tick.
    std::vector<midi_capture::CaptureEvent> midi_events;
    std::shared_ptr<std::atomic<std::uint64_t>> midi_dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    // The capture threads draining the recorder; shut down after the streams.
    std::shared_ptr<capture::CaptureHandle> capture;
    // Declared last: stopped first, before the handles above go. Exactly
    // one of the two is set.
    std::unique_ptr<streams::DeviceStreams> device_streams;
    std::unique_ptr<null_backend::NullBackendHandle> null_backend;

    bool on_null_backend() const { return null_backend != nullptr; }
};

inline constexpr std::size_t kMaxMidiEvents = 100000;

// Spawns the capture threads on a copy of the runtime's recorder; the
// handle shuts them down when its last owner goes.
std::shared_ptr<capture::CaptureHandle> spawn_runtime_capture(const EngineRuntime& runtime, std::uint32_t sample_rate,
                                                             std::shared_ptr<std::atomic<std::int64_t>> session_offset);

// Builds a runtime on the NullBackend with `params`: creates the renderer
// on the seed's project, restores the seed's transport (click, loop region,
// stop-at, locate, and play only when the seed plays), creates the recorder
// and starts the clock, which loops its output back into the recorder.
// `retired` becomes the renderer's retired-object queue.
ServiceResult<EngineRuntime> build_null_runtime(RuntimeSeed seed, const NullChoice& params,
                                                std::optional<renderer::RetiredSender> retired);

// An opened output device with its host and optional separate input, and
// the names the choice asked for.
struct OpenedBackend {
    std::string host;
    devices::DeviceRecord output;
    std::optional<devices::DeviceRecord> input;
    std::string output_name;
    std::optional<std::string> input_name;
};

// Builds a runtime on device streams at the seed project's rate; the input
// captures with input 1 listened to. Stream errors are `Device` errors.
ServiceResult<EngineRuntime> build_device_runtime(RuntimeSeed seed, OpenedBackend opened,
                                                  std::optional<renderer::RetiredSender> retired);

struct StartedStreams {
    streams::DeviceStreams streams;
    std::string output_name;
    std::string input_name;
    std::uint32_t block_frames = 0;
};

// Builds the streams and starts the input, then the output.
ServiceResult<StartedStreams> start_device_streams(const devices::DeviceRecord& output,
                                                   const std::optional<devices::DeviceRecord>& input,
                                                   std::unique_ptr<renderer::Renderer> renderer,
                                                   recorder::CaptureProducer producer, std::uint32_t sample_rate,
                                                   std::shared_ptr<renderer::RenderMetrics> metrics);

// Finds the named devices (loading the ASIO driver first for "asio") and
// builds on them; an input named like the output opens one device only.
ServiceResult<EngineRuntime> open_named_backend(RuntimeSeed seed, const NamedChoice& choice,
                                                std::optional<renderer::RetiredSender> retired);

// Service tick: moves the MIDI capture ring into the runtime's list,
// keeping at most 100000 events and counting the rest as dropped.
void drain_midi_capture(EngineRuntime& runtime);

}  // namespace service
