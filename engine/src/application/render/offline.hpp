#pragma once
// Offline renders: a private renderer built from a prepared project and
// driven block by block on the calling thread, faster than real time. The
// range render goes through the full block renderer; the single-track
// render and the batch drive its steps directly.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "application/render/render_file.hpp"
#include "domain/renderer/renderer.hpp"

namespace render_job {
struct RenderJob;
}

namespace offline {

inline constexpr std::size_t kBlockFrames = 512;

// What an offline render is built from, all owned by the render.
struct PreparedRender {
    std::unique_ptr<renderer::RenderProject> project;
    std::vector<std::pair<std::uint32_t, std::unique_ptr<inserts::ProcessorChain>>> chains;  // 0: master
    std::vector<std::pair<std::uint32_t, std::unique_ptr<renderer::LivePitchShifter>>> shifters;
    std::unique_ptr<routing::RoutingPlan> routing;
    std::vector<std::pair<std::uint32_t, std::unique_ptr<automation::LaneList>>> lanes;
};

// One (left, right) gain pair per track-table index; 0 for silent tracks.
using TrackGains = renderer::GainPairs;

// The pair of a playing track: pan clamped (0 with centre-pan), the level
// 10^(dB / 20) spread by the pan law.
std::pair<float, float> track_pair(float gain_db, float pan, bool centre_pan);

// The frames of [start, end) and their interleaved stereo sample count,
// or "render range is too long" when they cannot be counted.
std::expected<std::size_t, std::string> range_samples(std::int64_t start, std::int64_t end);

// A private renderer with the routing, lanes, chains and shifters installed
// in that order. Commands are applied by 0-frame blocks whenever the ring is
// full, so any setup the renderer accepts fits; the first refusal ends it.
std::expected<std::pair<renderer::RendererHandle, std::unique_ptr<renderer::Renderer>>, renderer::RendererQueueError>
create_offline_renderer(PreparedRender prepared);

// The mix of [start, end) through the full block renderer: the master gain
// set without a ramp, the click mode, a locate and play, then blocks back to
// back. Fails with a setup error's text or "render range is too long".
std::expected<std::vector<float>, std::string> render_range(PreparedRender prepared, std::int64_t start,
                                                            std::int64_t end, click::ClickMode click,
                                                            std::size_t block_frames, float master_db);
// The same render, each block handed to `sink` as it is made instead of
// kept; the sink's failure ends it.
std::expected<void, std::string> render_range_into(PreparedRender prepared, std::int64_t start, std::int64_t end,
                                                   click::ClickMode click, std::size_t block_frames, float master_db,
                                                   const SampleSink& sink);

// Where a single-track render reports its progress.
struct ProgressContext {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    std::shared_ptr<render_job::RenderJob> job;
};

// The estimate for progress p after `elapsed_ms`: (1 - p) x e / p while
// 0 < p < 1, saturating; nothing otherwise.
std::optional<std::uint64_t> estimate_ms(float p, double elapsed_ms);

// One output's requested stem (none: the master mix) and centre-pan flag.
struct RenderOutput {
    std::optional<std::uint32_t> stem;
    bool centre_pan = false;
};

TrackGains output_gains(const RenderOutput& output, const renderer::RenderProject& project);
std::vector<TrackGains> output_gain_tables(std::span<const RenderOutput> outputs,
                                           const renderer::RenderProject& project);

// One list per output, each exactly 2 x (end - start) samples, the stems
// delayed by their track's latency to the master so that they line up with
// the master mix. `hook` runs once per block.
std::expected<std::vector<std::vector<float>>, std::string> render_batch(PreparedRender prepared, std::int64_t start,
                                                                         std::int64_t end, std::size_t block_frames,
                                                                         std::span<const RenderOutput> outputs,
                                                                         float master_db,
                                                                         const std::function<void()>& hook);

// What the services keep of a chain: per insert in chain order its id, its
// soloed-band cell and its meter history (compressors).
struct ChainHandles {
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<std::atomic<std::int32_t>>> solo_bands;
    std::vector<std::shared_ptr<meter::MeterHistory>> histories;
};
ChainHandles chain_handles(const inserts::ProcessorChain& chain);
using HandlesByTrack = std::vector<std::pair<std::uint32_t, ChainHandles>>;

// Carries the live chains' soloed equaliser bands into the render chains.
void copy_band_solo_state(std::span<std::pair<std::uint32_t, std::unique_ptr<inserts::ProcessorChain>>> chains,
                          const HandlesByTrack& render, const HandlesByTrack& live);

// The largest gain reduction held in the meter histories of a track's
// inserts (one insert when an id is given): (found, value).
std::pair<bool, float> insert_gain_reduction_db(const HandlesByTrack& render, std::uint32_t track,
                                                std::optional<std::string_view> insert_id);

}  // namespace offline

namespace offline_track {

// One track alone through its own gain and pan (mute and solo ignored),
// reporting progress to the context's job after every block and stopping
// with "render cancelled" when the job is cancelled.
std::expected<std::vector<float>, std::string> render_track(offline::PreparedRender prepared, std::int64_t start,
                                                            std::int64_t end, std::uint32_t track_id,
                                                            bool centre_pan, std::size_t block_frames,
                                                            offline::ProgressContext& progress);

}  // namespace offline_track
