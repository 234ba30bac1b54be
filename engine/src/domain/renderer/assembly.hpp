#pragma once
// Turning a prepared project into what the renderer installs: the insert
// chains of every track and the master with their handles, live pitch
// shifters, shared clip buffers, watch flags carried over and the map of
// instrument statuses (keyed by track id).

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/renderer/automation.hpp"
#include "domain/renderer/insert_build.hpp"
#include "domain/renderer/project.hpp"
#include "domain/renderer/routing.hpp"

namespace renderer {

struct InstrumentRequest {
    std::string kind;  // "vst3", "sampler", anything else: the synth
    std::string path;
    instrument::ParamValues values;
    std::string preset;
};

struct PreparedTrack {
    std::uint32_t id = 0;
    std::vector<SharedClip> clips;
    std::vector<inserts::InsertSpec> inserts;
    MidiClipList midi;
    std::optional<InstrumentRequest> instrument;
    PitchPointList pitch_points;
    std::vector<automation::AutomationLaneRequest> lanes;
    routing::TrackRoutingSpec route;  // its id is the track's
};

struct PreparedProject {
    std::vector<PreparedTrack> tracks;
    std::vector<inserts::InsertSpec> master_inserts;
    std::uint32_t sample_rate = 48000;
};

using HandlesMap = std::map<std::uint32_t, inserts::ChainHandles>;

struct ChainSet {
    std::vector<std::pair<std::uint32_t, std::unique_ptr<inserts::ProcessorChain>>> chains;  // master last, id 0
    HandlesMap handles;
};

// The routing plan of the tracks' routes, boxed for `InstallRouting`.
std::expected<std::unique_ptr<routing::RoutingPlan>, std::string> build_routing_payload(const PreparedProject& project);

std::expected<ChainSet, std::string> build_insert_chains(const PreparedProject& project,
                                                         const inserts::InsertLoaders& loaders = {});
void copy_all_watch_flags(HandlesMap& fresh, const HandlesMap& old);

// Finite points only, frames at least 0, semitones in [-12, 12], by frame.
void sanitize_pitch_points(PitchPointList& points);

struct PitchShifterEntry {
    std::uint32_t track = 0;
    std::unique_ptr<LivePitchShifter> shifter;
};
std::expected<std::vector<PitchShifterEntry>, std::string> build_pitch_shifters(const PreparedProject& project);

struct ChannelAudio {
    std::vector<float> samples;
    std::uint32_t channels = 1;
    std::int64_t start = 0;
};
std::vector<SharedClip> share_channel_buffers(std::vector<ChannelAudio> items);

struct InstrumentStatus {
    std::string kind;  // "silent", "builtin", "vst3", "sampler"
    std::string path;
    std::vector<inserts::ParameterInfo> parameters;
    std::optional<std::string> message;
    bool fallback = false;
};
using StatusMap = std::map<std::uint32_t, InstrumentStatus>;

// One status per installed slot, under the id of the prepared track at the
// same position.
StatusMap instrument_status_map(const RenderProject& installed, const PreparedProject& project);

std::vector<inserts::ParameterInfo> describe_instrument_params(const instrument::Vst3Instrument& inst);

}  // namespace renderer

namespace automation {

// The compiled lanes of every prepared track that has lanes, in track order.
std::expected<std::vector<std::pair<std::uint32_t, LaneList>>, std::string> collect_track_lanes(
    const renderer::PreparedProject& project);

}  // namespace automation
