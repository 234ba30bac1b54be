#pragma once
// The shared service state of the engine: the caches, the one poisonable
// service lock and the state behind it, and the engine's start.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "adapters/device/devices.hpp"
#include "adapters/device/last_device.hpp"
#include "adapters/vst3/hosted_plugin.hpp"
#include "adapters/wav.hpp"
#include "application/service/engine_runtime.hpp"
#include "application/service/instrument_cache.hpp"
#include "application/service/poisonable_lock.hpp"
#include "application/service/retired_dropper.hpp"
#include "application/service/service_error.hpp"
#include "application/service/transport/pass_state.hpp"
#include "domain/renderer/assembly.hpp"
#include "domain/tempo.hpp"
#include "records/insert_views.hpp"
#include "records/project.hpp"
#include "records/recording.hpp"
#include "records/status.hpp"

namespace ostrel_client {
struct EditorTables;
}

namespace render_job {
struct RenderJobs;
}

namespace service {

inline constexpr std::string_view kRecoveryLine =
    "a request panicked while holding the service state; recovering it";
inline constexpr std::string_view kReadyLine =
    "NullBackend ready; opening the real audio device in the background";
// While `calibrating` is set, play, record start and device choices refuse
// with this `Device` text.
inline constexpr std::string_view kCalibratingText = "a latency calibration is running";

// The song whose session the installed project mirrors.
struct HeldProject {
    std::string studio;  // the studio path as the sync request gave it
    std::string fingerprint;
    json::Value project;
    std::uint64_t load_id = 0;
};

// An EQ spectrum answered by the insert control, and when it was read.
struct CachedSpectrum {
    control::SpectrumResponse spectrum;
    std::chrono::steady_clock::time_point at;
};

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
    // Transport: the pass records, temporary mutes, the running take's
    // inputs, and a latency calibration in progress.
    transport::PassView pass_view;
    std::optional<transport::ArmedPass> armed_pass;
    std::optional<transport::FinishedPass> finished_pass;
    std::map<std::string, bool> mute_overrides;
    capture::InputChannels take_channels = capture::InputChannels::stereo(0, 1);
    bool calibrating = false;
    // The installed project's registries, and the song it mirrors.
    std::optional<HeldProject> held;
    renderer::HandlesMap insert_registry;
    renderer::StatusMap instrument_status;
    std::set<std::uint32_t> pitch_tracks;
    // Insert control: the last spectrum answered per track and insert id.
    std::map<std::pair<std::uint32_t, std::string>, CachedSpectrum> spectrum_cache;
    // A take that a device loss finished; the next record stop answers it.
    std::optional<control::RecordResponse> recovered_take;
    // Background render jobs (their own lock), made by the first job.
    std::shared_ptr<render_job::RenderJobs> render_jobs;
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

    explicit EngineService(renderer::RetiredSender retired,
                           std::shared_ptr<instrument_cache::InstrumentCache> instruments =
                               std::make_shared<instrument_cache::InstrumentCache>())
        : retired_(std::move(retired)), instrument_cache_(std::move(instruments)) {}

    renderer::RetiredSender retired_sender() const { return retired_; }
    wav::DecodedWavCache& audio_cache() { return *audio_cache_; }
    const std::shared_ptr<wav::DecodedWavCache>& shared_audio_cache() const { return audio_cache_; }
    const std::shared_ptr<instrument_cache::InstrumentCache>& instrument_cache() const { return instrument_cache_; }
    // The modules the last plug-in scan found loadable (empty until one ran).
    const std::shared_ptr<vst3::ScanGate>& scan_gate() const { return scan_gate_; }
    TraceState& trace() { return trace_; }
    PoisonableLock<ServiceState>& state_lock() { return state_; }
    // The plug-in editor tables (locks of their own), made by the editor
    // client on first use; released first with the service, which closes
    // every editor.
    template <class Make>
    ostrel_client::EditorTables& editor_tables(Make make) {
        std::call_once(editors_once_, [&] { editors_ = make(); });
        return *editors_;
    }

private:
    // The dropper thread runs detached and ends when the last sender goes.
    renderer::RetiredSender retired_;
    std::shared_ptr<wav::DecodedWavCache> audio_cache_ = std::make_shared<wav::DecodedWavCache>();
    std::shared_ptr<instrument_cache::InstrumentCache> instrument_cache_;
    std::shared_ptr<vst3::ScanGate> scan_gate_ = std::make_shared<vst3::ScanGate>();
    PoisonableLock<ServiceState> state_;
    TraceState trace_;
    std::once_flag editors_once_;
    std::shared_ptr<ostrel_client::EditorTables> editors_;  // last, so released first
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
