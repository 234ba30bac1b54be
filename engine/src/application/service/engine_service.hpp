#pragma once
// The shared service state of the engine: the caches, the one poisonable
// service lock and the state behind it, and the engine's start.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "adapters/device/devices.hpp"
#include "adapters/device/last_device.hpp"
#include "adapters/wav.hpp"
#include "application/service/engine_runtime.hpp"
#include "application/service/poisonable_lock.hpp"
#include "application/service/retired_dropper.hpp"
#include "application/service/service_error.hpp"
#include "domain/tempo.hpp"
#include "entrypoints/control/records/project.hpp"
#include "entrypoints/control/records/status.hpp"

namespace service {

inline constexpr std::string_view kRecoveryLine =
    "a request panicked while holding the service state; recovering it";
inline constexpr std::string_view kReadyLine =
    "NullBackend ready; opening the real audio device in the background";

// Everything behind the service lock.
struct ServiceState {
    std::optional<std::pair<std::int64_t, std::int64_t>> loop_region;
    std::optional<std::int64_t> stop_at;
    std::optional<std::int64_t> latency_compensation;
    std::optional<std::uint64_t> device_open_ms;
    std::optional<std::int64_t> take_start;
    std::optional<std::uint64_t> audition_marker;
    click::ClickMode click = click::ClickMode::Off;
    std::int64_t count_in_end = 0;
    std::optional<control::ProjectProgress> load_progress;
    std::optional<EngineRuntime> runtime;
    tempo::TempoMap tempo_map = tempo::constant_tempo_map(120.0, 4);
    std::vector<std::int64_t> punch_marks;
    bool armed = false;
    bool listening = false;
    bool midi_capture = false;
    std::optional<control::ProjectRequest> project;
    std::optional<std::string> fallback_reason;
    std::optional<std::string> device_lost;
    std::optional<std::string> lost_device;
    std::optional<devices::LastDevice> remembered;
    std::optional<devices::LastDevice> awaited;
    std::optional<std::string> load_error;
    BackendChoice choice = engine_null_choice();
    std::int64_t stored_position = 0;
    std::int64_t take_origin = 0;
    std::uint64_t live_changes = 0;
    std::uint64_t load_id = 0;
    std::uint64_t pass_counter = 0;
    std::uint32_t sample_rate = 48000;
    bool playing = false;
    bool take_running = false;
    bool opening = false;
    bool device_back = false;
    bool waiting_listed = false;
    bool loading = false;
};

struct TraceState {
    std::mutex lock;
    bool enabled = false;
    std::optional<std::filesystem::path> file;
    std::optional<std::chrono::steady_clock::time_point> last_sample;
};

class EngineService {
public:
    using Guard = PoisonableLock<ServiceState>::Guard;

    explicit EngineService(renderer::RetiredSender retired) : retired_(std::move(retired)) {}

    renderer::RetiredSender retired_sender() const { return retired_; }
    wav::DecodedWavCache& audio_cache() { return *audio_cache_; }
    const std::shared_ptr<wav::DecodedWavCache>& shared_audio_cache() const { return audio_cache_; }
    TraceState& trace() { return trace_; }
    PoisonableLock<ServiceState>& state_lock() { return state_; }

private:
    // The dropper thread runs detached and ends when the last sender goes.
    renderer::RetiredSender retired_;
    std::shared_ptr<wav::DecodedWavCache> audio_cache_ = std::make_shared<wav::DecodedWavCache>();
    PoisonableLock<ServiceState> state_;
    TraceState trace_;
};

// The guard of the service lock; a poisoned lock is taken over with the
// recovery line on standard error.
EngineService::Guard lock_service(EngineService& service);

// The empty project of a fresh engine: 48000 Hz, 120 BPM, no tracks.
control::ProjectRequest empty_project();

// Creates the service on a first runtime of `choice` (only the null form is
// built here) and starts its service tick.
ServiceResult<std::shared_ptr<EngineService>> create_engine_service(const BackendChoice& choice);

// The remembered device that failed to open at start, and why.
struct AwaitedDevice {
    devices::LastDevice record;
    std::string reason;
};

// What the background opener gets from its action: the label is the output
// device's display name; no input means the output device's own input.
struct OpenedDevice {
    std::string label;
    std::string host;
    devices::DeviceRecord output;
    std::optional<devices::DeviceRecord> input;
    std::optional<AwaitedDevice> awaited;
};

// Called once on the device-opener thread.
using DeviceOpening = std::move_only_function<ServiceResult<OpenedDevice>()>;
// Installs an opened device; false when the service was no longer opening.
using DeviceInstall = std::function<ServiceResult<bool>(EngineService&, OpenedDevice)>;

// Creates the service on the NullBackend, marks it opening, prints the ready
// line and starts the device opener with `opening` and `install`.
ServiceResult<std::shared_ptr<EngineService>> start_engine_service(DeviceOpening opening, DeviceInstall install);

}  // namespace service
