#pragma once
// A project request made ready for the renderer: prepared audio and
// instruments, then the objects installed beside it (routing plan, lanes,
// insert chains with their registry, pitch shifters, instrument statuses).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "adapters/vst3/hosted_plugin.hpp"
#include "adapters/wav.hpp"
#include "application/service/instrument_cache.hpp"
#include "application/service/service_error.hpp"
#include "domain/renderer/assembly.hpp"
#include "domain/renderer/automation.hpp"
#include "domain/renderer/routing.hpp"
#include "records/project.hpp"
#include "records/status.hpp"

namespace service {
class EngineService;
}

namespace runtime {

using ProgressCallback = std::function<void(const control::ProjectProgress&)>;

// The shared caches a preparation reads through; no instrument cache loads
// every instrument afresh.
struct PrepareContext {
    wav::DecodedWavCache* wav = nullptr;
    instrument_cache::InstrumentCache* instruments = nullptr;
    std::shared_ptr<const vst3::ScanGate> gate = std::make_shared<vst3::ScanGate>();
    // Offline renders: plain file clips read their files as the render goes
    // instead of being decoded whole into the cache.
    bool stream_takes = false;
};

// The service's caches and scan gate.
PrepareContext service_context(service::EngineService& service);

// The loaders an insert chain is built with: impulse files relative to the
// song folder, VST3 modules through the scan gate.
inserts::InsertLoaders insert_loaders(const std::optional<std::string>& song_dir,
                                      std::shared_ptr<const vst3::ScanGate> gate);

// Audio decoded at the project rate, track sources built, instruments
// hosted (through the cache when given), MIDI clips frame-stamped.
service::ServiceResult<std::unique_ptr<renderer::RenderProject>> prepare_project(
    const control::ProjectRequest& project, const PrepareContext& context, const ProgressCallback& progress = {});

// The routing plan of the tracks' sends, outputs and bus flags.
std::expected<routing::RoutingPlan, std::string> build_routing(const control::ProjectRequest& project);

// Each clip file through the WAV cache at the project rate (streamed from
// its file with `stream`); the first failure is a `Project` error with the
// WAV error's text.
service::ServiceResult<std::vector<renderer::SharedClip>> load_all_clip_audio(
    const std::vector<control::ClipRequest>& clips, wav::DecodedWavCache& cache,
    const control::ProjectRequest& project, bool stream = false);

// The request as the render assembly reads it (ids, inserts, MIDI,
// instrument requests, cleaned pitch points, lane requests, routes).
renderer::PreparedProject assembly_input(const control::ProjectRequest& project);

std::vector<inserts::InsertSpec> insert_specs(const std::vector<control::InsertSpec>& specs);
std::vector<automation::AutomationLaneRequest> lane_requests(const std::vector<control::AutomationLaneRequest>& lanes);
renderer::PitchPointList pitch_points(const std::vector<control::PitchPoint>& points);
renderer::MidiClipList midi_clip_list(const std::vector<control::MidiClipRequest>& clips, const tempo::TempoMap& map,
                                      std::uint32_t rate);
// The request's tempo map: its `tempo_map`, else a constant map at `bpm`
// clamped to 1..1000 with `beats_per_bar` (at least 1, 4 when absent).
std::expected<tempo::TempoMap, std::string> project_tempo_map(const control::ProjectRequest& project);

// Everything a project brings to the renderer.
struct AssembledProject {
    std::unique_ptr<renderer::RenderProject> render;
    control::ProjectRequest request;
    routing::RoutingPlan routing;
    std::vector<std::pair<std::uint32_t, automation::LaneList>> lanes;
    renderer::ChainSet chains;  // the chains and the insert registry
    std::vector<renderer::PitchShifterEntry> shifters;
    renderer::StatusMap instrument_status;
};

// Preparation, then routing, lanes (`InvalidRequest` with their text),
// insert chains and pitch shifters (`Project` with the builder's text) and
// the status map.
// `build_time`, when given, receives the time the preparation took.
service::ServiceResult<AssembledProject> assemble_project(control::ProjectRequest project,
                                                          const PrepareContext& context,
                                                          const ProgressCallback& progress = {},
                                                          std::chrono::milliseconds* build_time = nullptr);

// Counters of the work preparations did in this process.
struct PrepareCounters {
    std::uint64_t decodes = 0;         // WAV files decoded (cache misses included)
    std::uint64_t modules_loaded = 0;  // hosted instruments loaded from their module
    std::uint64_t spares_reused = 0;   // hosted instruments taken from the cache
};
PrepareCounters prepare_counters();

}  // namespace runtime
