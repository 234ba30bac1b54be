#pragma once
// The real-time renderer: the control-side handle with its senders and the
// audio-side state with its block renderer, joined by fixed-size lock-free
// rings and shared atomic cells. The audio side never locks, allocates or
// frees: every buffer is made here, every replaced object goes back through
// the return ring.

#include <boost/lockfree/policies.hpp>
#include <boost/lockfree/spsc_queue.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/renderer/automation.hpp"
#include "domain/renderer/click.hpp"
#include "domain/renderer/commands.hpp"
#include "domain/renderer/inserts.hpp"
#include "domain/renderer/instrument.hpp"
#include "domain/renderer/metrics.hpp"
#include "domain/renderer/mix_meters.hpp"
#include "domain/renderer/project.hpp"
#include "domain/renderer/retired.hpp"
#include "domain/renderer/routing.hpp"
#include "domain/renderer/spsc_ring.hpp"

namespace renderer {

inline constexpr std::size_t kMaxTracks = 128;
inline constexpr std::size_t kMaxBlockFrames = 8192;
inline constexpr std::size_t kRingSlots = 256;
inline constexpr std::size_t kNoteRingSlots = 128;
inline constexpr std::size_t kCaptureRingSlots = 4096;
inline constexpr std::size_t kNoteSlots = 16;
inline constexpr std::size_t kDelayFrames = 2048;
inline constexpr std::size_t kPaths = 5;
inline constexpr std::int64_t kMaxDelay = 2047;

// Errors of the senders and of construction.
struct RendererQueueError {
    enum class Kind : std::uint8_t { RetiredProjectsPending = 0, CommandQueueFull = 1, TooManyTracks = 2, DuplicateTrackId = 3 };
    Kind kind = Kind::CommandQueueFull;
    std::uint64_t count = 0;
    std::uint64_t max = 0;
    std::uint32_t id = 0;
    std::string message() const;  // the display text
    std::string debug() const;
    friend bool operator==(const RendererQueueError&, const RendererQueueError&) = default;
};

// A live note for the audio thread, as one 64-bit word.
struct NoteEvent {
    std::uint32_t track = 0;
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    std::uint8_t on = 0;
    std::uint64_t pack() const {
        return track | (std::uint64_t{pitch} << 32) | (std::uint64_t{velocity} << 40) | (std::uint64_t{on} << 48);
    }
    static NoteEvent unpack(std::uint64_t w) {
        return {static_cast<std::uint32_t>(w), static_cast<std::uint8_t>(w >> 32), static_cast<std::uint8_t>(w >> 40),
                static_cast<std::uint8_t>(w >> 48)};
    }
};

// A fixed ring of N plain records, storage inside the object.
template <class T, std::size_t N>
using PlainRing = boost::lockfree::spsc_queue<T, boost::lockfree::capacity<N>>;

struct CommandRing {
    PlainRing<RenderCommand, kRingSlots> queue;
    ~CommandRing();  // frees the payloads of commands never applied
};
using ReturnRing = SpscRing<RetiredObject, kRingSlots>;
using NoteRing = PlainRing<std::uint64_t, kNoteRingSlots>;

struct NoteRingProducer {
    std::mutex mutex;
    std::shared_ptr<NoteRing> ring;
};

struct TransportCells {
    std::atomic<std::uint64_t> position{0};
    std::atomic<bool> playing{false};
    // Play commands applied so far: a passage shorter than a reader's polls can start and end
    // between two reads of `playing`.
    std::atomic<std::uint64_t> plays{0};
    std::atomic<std::uint64_t> audition_position{0};
    std::atomic<bool> audition_playing{false};
};

}  // namespace renderer

namespace midi_capture {

struct CaptureEvent {
    std::uint64_t position = 0;
    std::uint32_t track = 0;
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    bool on = false;
};

struct Shared {
    renderer::PlainRing<CaptureEvent, renderer::kCaptureRingSlots> ring;
    std::array<std::atomic<bool>, 128> capture{};  // by track id
    std::atomic<std::uint64_t> dropped{0};
};

struct Producer {
    std::shared_ptr<Shared> shared;
};
struct Receiver {
    std::shared_ptr<Shared> shared;
};

std::pair<Producer, Receiver> new_channel();
std::vector<CaptureEvent> drain_events(Receiver& receiver);

}  // namespace midi_capture

namespace renderer {

struct RendererHandle {
    std::optional<RetiredSender> dropper;
    midi_capture::Receiver midi;
    std::shared_ptr<CommandRing> commands;
    std::shared_ptr<ReturnRing> returns;
    std::shared_ptr<std::atomic<bool>> retired_pending;
    std::shared_ptr<TransportCells> transport;
    std::shared_ptr<mix_meters::MeterBlock> meters;
    std::shared_ptr<RenderMetrics> metrics;
    std::shared_ptr<NoteRingProducer> notes;
    BlockClock clock;
};

struct NoteSlot {
    std::uint64_t track = 0;  // table index
    std::int64_t remaining = 0;
    std::uint8_t pitch = 0;
    std::uint8_t channel = 0;
    bool active = false;
};

struct TrackMixState {
    float left = 0.0f;
    float right = 0.0f;
    std::uint32_t id = 0;
    float gain_db = 0.0f;
    float pan = 0.0f;
    bool mute = false;
    bool solo = false;
};

using GainPairs = std::array<std::pair<float, float>, kMaxTracks>;
using SendTable = std::array<std::array<float, routing::kSendSlots>, kMaxTracks>;

// What the fader stage reads for one segment.
struct MixRecord {
    const GainPairs* old_gains = nullptr;
    const GainPairs* new_gains = nullptr;
    const std::array<float, kMaxTracks>* audible = nullptr;
    std::size_t segment_offset = 0;
    std::size_t block_frames = 1;
    std::int64_t lane_position = 0;
    bool meters = true;
};

// Runs task(context, i) for every i in [0, count), possibly on other threads,
// and returns once all have run. Offline renders may lend one to their
// private renderer; the live renderer has none and goes through its tracks
// in order.
struct TrackRunner {
    virtual void run(std::size_t count, void (*task)(void*, std::size_t), void* context) noexcept = 0;

protected:
    ~TrackRunner() = default;
};

struct Renderer {
    // Not owned; null: one track after another on the calling thread.
    TrackRunner* track_runner = nullptr;
    std::optional<std::int64_t> pending_seek;
    std::optional<std::int64_t> silent_until;
    bool loop_enabled = false;
    std::int64_t loop_start = 0;
    std::int64_t loop_end = 0;
    std::optional<std::int64_t> stop_at;
    click::ClickMode click_mode = click::ClickMode::Off;
    std::int64_t count_in_end = 0;
    std::array<RetiredObject, kRingSlots> spare;

    // Scratch, allocated once.
    std::vector<float> preroll;       // 16384
    std::vector<float> postfader;     // 16384
    std::vector<float> envelope;      // 8192 pairs
    std::vector<float> lane_gain, lane_pan, lane_mute;  // 8192 each
    std::vector<float> delay_lines;   // 640 x 4096
    std::array<std::uint16_t, kMaxTracks * kPaths> delay_write{};
    std::vector<float> track_scratch;  // 128 x 16384

    // Stage timing.
    std::array<std::uint64_t, kStages> stage_start{};
    std::uint64_t block_counter = 0;
    bool timed_block = false;
    bool timing = false;
    std::uint8_t open_stage = 255;

    std::array<NoteSlot, kNoteSlots> notes{};
    std::unique_ptr<RenderProject> project;
    std::array<TrackMixState, kMaxTracks> tracks{};
    std::size_t track_count = 0;

    std::shared_ptr<CommandRing> commands;
    std::shared_ptr<NoteRing> note_ring;
    std::shared_ptr<ReturnRing> returns;

    SendTable send_db{};
    SendTable send_linear{};  // 10^(send_db / 20), kept with send_db
    SendTable send_gain{};

    std::shared_ptr<std::atomic<bool>> retired_pending;
    std::shared_ptr<TransportCells> transport;
    std::shared_ptr<RenderMetrics> metrics;
    std::shared_ptr<mix_meters::MeterBlock> meter_block;
    mix_meters::MeterAccumulator meters;
    midi_capture::Producer capture;

    std::array<std::unique_ptr<inserts::ProcessorChain>, kMaxTracks> chains;
    std::unique_ptr<inserts::ProcessorChain> master_chain;
    std::unique_ptr<routing::RoutingPlan> plan;
    std::array<std::unique_ptr<automation::LaneList>, kMaxTracks> lanes;
    std::array<std::unique_ptr<LivePitchShifter>, kMaxTracks> shifters;

    click::ClickState click;
    std::int64_t position = 0;
    std::unique_ptr<AuditionSource> audition;
    std::int64_t audition_position = 0;
    std::int64_t idle_clock = 0;
    std::array<std::int64_t, kMaxTracks> tails{};
    float master_db = 0.0f;
    float master_reached = 1.0f;
    bool playing = false;
    std::uint64_t plays = 0;
    bool audition_playing = false;
    bool audition_loop = false;

    BlockClock clock;

    // Per-block working tables.
    GainPairs old_gains{};
    GainPairs new_gains{};
    std::array<float, kMaxTracks> audible{};
    GainPairs seek_gains{};
    std::array<float, kMaxTracks> seek_audible{};
    SendTable path_gain_new{};
    std::array<std::int64_t, kMaxTracks> latency{};
    std::array<std::int64_t, kMaxTracks> read_ahead{};

    std::uint32_t sample_rate() const { return click.sample_rate; }
    float* scratch(std::size_t track) { return track_scratch.data() + track * 2 * kMaxBlockFrames; }
};

// Builds both ends; refuses more than 128 tracks and repeated track ids
// (the project is freed then).
std::expected<std::pair<RendererHandle, std::unique_ptr<Renderer>>, RendererQueueError> create_renderer(
    std::unique_ptr<RenderProject> project, BlockClock clock);

// Project checks shared by construction and the project sender.
std::optional<RendererQueueError> check_project(const RenderProject& project);

void build_track_table(Renderer& r);

// Control side.
namespace commands {
std::expected<void, RendererQueueError> send_project(RendererHandle& h, std::unique_ptr<RenderProject> project);
std::expected<void, RendererQueueError> send_routing(RendererHandle& h, std::unique_ptr<routing::RoutingPlan> plan);
std::expected<void, RendererQueueError> send_automation(RendererHandle& h, std::uint32_t track,
                                                        std::unique_ptr<automation::LaneList> lanes);
std::expected<void, RendererQueueError> send_insert_chain(RendererHandle& h, std::uint32_t track,
                                                          std::unique_ptr<inserts::ProcessorChain> chain);
std::expected<void, RendererQueueError> send_pitch_shifter(RendererHandle& h, std::uint32_t track,
                                                           std::unique_ptr<LivePitchShifter> shifter);
std::expected<void, RendererQueueError> send_pitch_points(RendererHandle& h, std::uint32_t track,
                                                          std::unique_ptr<PitchPointList> points);
std::expected<void, RendererQueueError> send_clear_pitch_shifters(RendererHandle& h);
std::expected<void, RendererQueueError> send_midi_clips(RendererHandle& h, std::uint32_t track,
                                                        std::unique_ptr<MidiClipList> clips);
std::expected<void, RendererQueueError> send_audition(RendererHandle& h, SharedBuffer buffer, bool loop);

// Waits at most 500 ms for room, then fails with CommandQueueFull (the
// payload freed here).
std::expected<void, RendererQueueError> push_command_blocking(RendererHandle& h, RenderCommand cmd);
inline constexpr std::uint64_t kBlockingPushLimitNs = 500'000'000;

std::size_t drain_returned(RendererHandle& h);

// Audio side.
void flush_spare_slots(Renderer& r);
void retire(Renderer& r, RetiredObject obj);
}  // namespace commands

namespace live {
void push_note_event(RendererHandle& h, NoteEvent e);
void note_on(Renderer& r, std::uint32_t track, std::uint8_t pitch, std::uint8_t velocity, std::uint8_t channel,
             std::int64_t duration);
void note_off(Renderer& r, std::uint32_t track, std::uint8_t pitch, std::uint8_t channel);
void release_slot(Renderer& r, std::size_t slot);
std::optional<std::size_t> shortest_slot(const Renderer& r);
void expire_slots(Renderer& r, std::int64_t frames);
void mix_audition(Renderer& r, std::span<float> out);
}  // namespace live

// Each track's audible gain pair and factor under the current mute, solo
// and routing.
void target_gains(const Renderer& r, bool bus, GainPairs& gains, std::array<float, kMaxTracks>& audible);

// Applies one command (between blocks).
void apply_command(Renderer& r, RenderCommand& cmd);
void stop_voices(Renderer& r);
std::optional<std::size_t> find_track(const Renderer& r, std::uint32_t id);

namespace mix {
// `samples` floats of interleaved stereo; aborts above 8192 frames.
void render_block(Renderer& r, float* out, std::size_t samples);
void render_sources(Renderer& r, std::size_t n, std::int64_t position, std::int64_t master_latency);
void render_track_sources(Renderer& r, std::size_t track, std::int64_t start, std::size_t n);
void seek_tracks(Renderer& r, std::int64_t frame);
// Adds every track's rendered sources through fixed gain pairs (no buses,
// sends, master gain or master chain); lanes are read from `lane_position`.
void mix_direct(Renderer& r, float* out, std::size_t n, const GainPairs& gains, std::int64_t lane_position);
}  // namespace mix

namespace master {
void seek(Renderer& r, std::int64_t frame);
}

namespace automated {
void gain_envelope(Renderer& r, std::size_t track, const MixRecord& mix, std::int64_t lane_position, std::size_t n);
}

namespace routed {
bool bus_mode(const Renderer& r);
void send_gains(const Renderer& r, const std::array<float, kMaxTracks>& audible, SendTable& out);
void latency_to_master(const Renderer& r, std::array<std::int64_t, kMaxTracks>& out);
std::int64_t chain_latency(const Renderer& r, std::size_t track);
void mix_routed(Renderer& r, float* out, std::size_t n, const MixRecord& mix);
}  // namespace routed

// The fatal text for a block above the prepared capacity.
std::string oversized_block_text(std::size_t frames);

}  // namespace renderer
