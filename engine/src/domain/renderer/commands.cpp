/*
 * Control code and the renderer talk through two rings: commands go one way and replaced objects
 * come back the other. Small changes are packed into the command itself, while larger objects
 * travel as an owned raw pointer whose type follows from the command's kind. The sender first
 * drains what has come back, and refuses new work that could retire objects while earlier ones are
 * still stuck on the renderer's side. Those wait in spare slots, announced by a shared flag.
 * create_renderer comes first, as it wires both ends to the same rings and flag.
 */
#include "domain/renderer/commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "domain/renderer/text.hpp"
#include <unordered_set>

#include "domain/renderer/renderer.hpp"

namespace renderer {

namespace command {

namespace {
RenderCommand of(CommandKind k) {
    RenderCommand c;
    c.kind = k;
    return c;
}

// Both texts lie back to back in one buffer without terminators, and the two lengths tell the
// reader where to split them. Id "eq1" with name "gain" fills bytes 0 to 2 and 3 to 6, with
// lengths 3 and 4. The size check comes before any copying, so a refused pair leaves the command
// as it was.
std::expected<void, std::string> put_texts(RenderCommand& c, std::string_view id, std::string_view name) {
    if (id.size() + name.size() > kCommandTextBytes)
        return std::unexpected(text::cat("texts of ", id.size() + name.size(), " bytes do not fit a render command (",
                                           kCommandTextBytes, " at most)"));
    std::memcpy(c.text.data(), id.data(), id.size());
    std::memcpy(c.text.data() + id.size(), name.data(), name.size());
    c.id_bytes = static_cast<std::uint16_t>(id.size());
    c.name_bytes = static_cast<std::uint16_t>(name.size());
    return {};
}
}  // namespace

RenderCommand track_gain(std::uint32_t track, float db) {
    auto c = of(CommandKind::TrackGain);
    c.track = track;
    c.value = db;
    return c;
}
RenderCommand track_pan(std::uint32_t track, float pan) {
    auto c = of(CommandKind::TrackPan);
    c.track = track;
    c.value = pan;
    return c;
}
RenderCommand master_gain(float db) {
    auto c = of(CommandKind::MasterGain);
    c.value = db;
    return c;
}
RenderCommand track_mute(std::uint32_t track, bool mute) {
    auto c = of(CommandKind::TrackMute);
    c.track = track;
    c.flag = mute ? 1 : 0;
    return c;
}
RenderCommand track_solo(std::uint32_t track, bool solo) {
    auto c = of(CommandKind::TrackSolo);
    c.track = track;
    c.flag = solo ? 1 : 0;
    return c;
}
// The end of the count-in is sent with every mode, though render_click reads it only for CountIn.
RenderCommand click(click::ClickMode mode, std::int64_t count_in_end) {
    auto c = of(CommandKind::Click);
    c.flag = static_cast<std::uint8_t>(mode);
    c.frame = count_in_end;
    return c;
}
// The flag tells "no frame" apart from frame 0, since both leave 0 in the frame field.
RenderCommand silent_until(std::optional<std::int64_t> frame) {
    auto c = of(CommandKind::SilentUntil);
    c.flag = frame ? 1 : 0;
    c.frame = frame.value_or(0);
    return c;
}
RenderCommand locate(std::int64_t frame) {
    auto c = of(CommandKind::Locate);
    c.frame = frame;
    return c;
}
RenderCommand play() { return of(CommandKind::Play); }
RenderCommand stop() { return of(CommandKind::Stop); }
RenderCommand loop_region(bool enabled, std::int64_t start, std::int64_t end) {
    auto c = of(CommandKind::LoopRegion);
    c.flag = enabled ? 1 : 0;
    c.frame = start;
    c.frame2 = end;
    return c;
}
RenderCommand stop_at(std::optional<std::int64_t> frame) {
    auto c = of(CommandKind::StopAt);
    c.flag = frame ? 1 : 0;
    c.frame = frame.value_or(0);
    return c;
}
RenderCommand send_level(std::uint64_t slot, std::uint32_t track, float db) {
    auto c = of(CommandKind::SendLevel);
    c.slot = slot;
    c.track = track;
    c.value = db;
    return c;
}
RenderCommand clear_pitch_shifters() { return of(CommandKind::ClearPitchShifters); }
RenderCommand audition_pause() { return of(CommandKind::AuditionPause); }
RenderCommand audition_resume() { return of(CommandKind::AuditionResume); }
RenderCommand audition_stop() { return of(CommandKind::AuditionStop); }
RenderCommand preview_note(std::uint32_t track, std::uint8_t pitch, std::uint8_t velocity, std::uint8_t channel,
                           std::int64_t duration) {
    auto c = of(CommandKind::PreviewNote);
    c.track = track;
    c.pitch = pitch;
    c.velocity = velocity;
    c.channel = channel;
    // The frame field holds a length here, not a position.
    c.frame = duration;
    return c;
}
// Events are packed into a fixed array so that the command needs no heap payload. Only the first
// kLiveNoteEvents are stored, while count gives the number passed in, capped at 255 to fit its
// byte.
RenderCommand live_notes(std::uint32_t track, std::span<const LiveNoteEvent> events, std::int64_t duration) {
    auto c = of(CommandKind::LiveNotes);
    c.track = track;
    c.frame = duration;
    c.count = static_cast<std::uint8_t>(std::min<std::size_t>(events.size(), 255));
    for (std::size_t i = 0; i < kLiveNoteEvents; ++i) {
        if (i < events.size()) {
            const auto& e = events[i];
            // Bit 0 is on or off, and pitch, velocity and channel take one byte each above it.
            // Note on with pitch 60, velocity 100 and channel 0 packs to 0x00643C01.
            c.events[i] = std::uint32_t{e.on ? 1u : 0u} | std::uint32_t{e.pitch} << 8 |
                          std::uint32_t{e.velocity} << 16 | std::uint32_t{e.channel} << 24;
        } else {
            // Unused places get an explicit marker, because 0 would read as a valid note off for
            // pitch 0.
            c.events[i] = kNoEvent;
        }
    }
    return c;
}

std::expected<RenderCommand, std::string> insert_param(std::uint32_t track, std::string_view insert_id,
                                                       std::string_view param, double value) {
    auto c = of(CommandKind::InsertParam);
    c.track = track;
    c.number = value;
    if (auto r = put_texts(c, insert_id, param); !r) return std::unexpected(r.error());
    return c;
}
std::expected<RenderCommand, std::string> instrument_param(std::uint32_t track, std::string_view param,
                                                           double value) {
    auto c = of(CommandKind::InstrumentParam);
    c.track = track;
    c.number = value;
    // With an empty id the parameter name starts at byte 0 of the text buffer.
    if (auto r = put_texts(c, {}, param); !r) return std::unexpected(r.error());
    return c;
}
std::expected<RenderCommand, std::string> insert_bypass(std::uint32_t track, std::string_view insert_id,
                                                        bool bypass) {
    auto c = of(CommandKind::InsertBypass);
    c.track = track;
    c.flag = bypass ? 1 : 0;
    if (auto r = put_texts(c, insert_id, {}); !r) return std::unexpected(r.error());
    return c;
}
std::expected<RenderCommand, std::string> eq_band_solo(std::uint32_t track, std::string_view insert_id,
                                                       std::uint8_t band, bool on) {
    auto c = of(CommandKind::EqBandSolo);
    c.track = track;
    // The band number travels in the channel field, so the code that applies this kind has to read
    // it from there.
    c.channel = band;
    c.flag = on ? 1 : 0;
    if (auto r = put_texts(c, insert_id, {}); !r) return std::unexpected(r.error());
    return c;
}

}  // namespace command

// Deletes what the command owns, with the kind as the only record of the pointer's real type. A
// new kind with a payload needs its own case here, or its object leaks through the default. The
// pointer is cleared first, so a second call on the same command does nothing; a copy of the
// command still holds the old pointer and must not be freed as well.
void free_payload(RenderCommand& c) noexcept {
    void* p = c.payload;
    c.payload = nullptr;
    if (p == nullptr) return;
    switch (c.kind) {
        case CommandKind::InstallProject: delete static_cast<RenderProject*>(p); break;
        case CommandKind::InstallRouting: delete static_cast<routing::RoutingPlan*>(p); break;
        case CommandKind::TrackAutomation: delete static_cast<automation::LaneList*>(p); break;
        case CommandKind::InsertChain: delete static_cast<inserts::ProcessorChain*>(p); break;
        case CommandKind::InstallPitchShifter: delete static_cast<LivePitchShifter*>(p); break;
        case CommandKind::PitchPoints: delete static_cast<PitchPointList*>(p); break;
        case CommandKind::MidiClips: delete static_cast<MidiClipList*>(p); break;
        case CommandKind::AuditionStart: delete static_cast<AuditionSource*>(p); break;
        default: break;
    }
}

// Upper bound on the objects that applying a command can hand to retire. It has to stay at or
// above what really happens, since retire aborts when neither the return ring nor a spare slot has
// room. Anyone who makes a command replace more objects must raise its number here.
std::size_t most_retired(const RenderCommand& c) noexcept {
    switch (c.kind) {
        case CommandKind::InstallProject: return 2;  // the project and the audition source
        // One shifter for each track in the worst case.
        case CommandKind::ClearPitchShifters: return kMaxTracks;
        case CommandKind::TrackAutomation: return 2;
        case CommandKind::InstallRouting:
        case CommandKind::InsertChain:
        case CommandKind::InstallPitchShifter:
        case CommandKind::PitchPoints:
        case CommandKind::MidiClips:
        case CommandKind::AuditionStart:
        case CommandKind::AuditionStop:
        case CommandKind::Play: return 1;
        default: return 0;
    }
}

CommandRing::~CommandRing() {
    // Commands that were never applied still own their payloads, and a command does not free them
    // by itself.
    queue.consume_all([](RenderCommand c) { free_payload(c); });
}

std::string RendererQueueError::message() const {
    switch (kind) {
        case Kind::RetiredProjectsPending: return "retired objects are still pending in the renderer";
        case Kind::CommandQueueFull: return "the command queue is full";
        case Kind::TooManyTracks: return text::cat(count, " tracks exceed the maximum of ", max);
        case Kind::DuplicateTrackId: return text::cat("duplicate track id ", id);
    }
    return {};
}

std::string RendererQueueError::debug() const {
    switch (kind) {
        case Kind::RetiredProjectsPending: return "RetiredProjectsPending";
        case Kind::CommandQueueFull: return "CommandQueueFull";
        case Kind::TooManyTracks: return text::cat("TooManyTracks { count: ", count, ", max: ", max, " }");
        case Kind::DuplicateTrackId: return text::cat("DuplicateTrackId { id: ", id, " }");
    }
    return {};
}

std::string oversized_block_text(std::size_t frames) {
    return text::cat("block of ", frames, " frames exceeds the renderer's prepared scratch capacity");
}

// Used before a project is accepted, both at creation and on each later install. The track count
// is tested first, so a project with too many tracks and a repeated id reports the count. Fields
// that an error kind does not use stay 0.
std::optional<RendererQueueError> check_project(const RenderProject& project) {
    using K = RendererQueueError::Kind;
    if (project.tracks.size() > kMaxTracks)
        return RendererQueueError{K::TooManyTracks, project.tracks.size(), kMaxTracks, 0};
    std::unordered_set<std::uint32_t> seen;
    // insert reports false for an id already in the set, so ids 1, 2, 1 fail on the third track
    // with id 1.
    for (const auto& t : project.tracks)
        if (!seen.insert(t.id).second) return RendererQueueError{K::DuplicateTrackId, 0, 0, t.id};
    return std::nullopt;
}

}  // namespace renderer

namespace midi_capture {

// Both ends hold the same shared block, which therefore lives until the last of them is gone.
std::pair<Producer, Receiver> new_channel() {
    auto s = std::make_shared<Shared>();
    return {Producer{s}, Receiver{s}};
}

std::vector<CaptureEvent> drain_events(Receiver& receiver) {
    std::vector<CaptureEvent> out;
    // Draining removes the events from the ring, so each is delivered once. A receiver without a
    // channel gives an empty list.
    if (receiver.shared) receiver.shared->ring.consume_all([&](const CaptureEvent& e) { out.push_back(e); });
    return out;
}

}  // namespace midi_capture

namespace renderer {

// Builds the renderer and the handle that controls it, joined by shared pointers to the same
// rings, flag, transport cells, meters and metrics, so either side may be destroyed first. A
// missing project counts as an empty one, and a project that fails the check is refused before
// anything is allocated for it.
std::expected<std::pair<RendererHandle, std::unique_ptr<Renderer>>, RendererQueueError> create_renderer(
    std::unique_ptr<RenderProject> project, BlockClock clock) {
    if (!project) project = std::make_unique<RenderProject>();
    if (auto e = check_project(*project)) return std::unexpected(*e);

    auto command_ring = std::make_shared<CommandRing>();
    auto return_ring = std::make_shared<ReturnRing>();
    auto pending = std::make_shared<std::atomic<bool>>(false);
    auto transport = std::make_shared<TransportCells>();
    auto meters = mix_meters::new_meter_block();
    auto metrics = new_metrics();
    auto [capture_producer, capture_receiver] = midi_capture::new_channel();
    auto note_ring = std::make_shared<NoteRing>();
    auto note_producer = std::make_shared<NoteRingProducer>();
    note_producer->ring = note_ring;

    auto r = std::make_unique<Renderer>();
    // The scratch buffers get their full size here, for blocks of up to kMaxBlockFrames frames.
    // The factor 2 makes room for two channels, while the lane buffers hold one value per frame.
    r->preroll.assign(2 * kMaxBlockFrames, 0.0f);
    r->postfader.assign(2 * kMaxBlockFrames, 0.0f);
    r->envelope.assign(2 * kMaxBlockFrames, 0.0f);
    r->lane_gain.assign(kMaxBlockFrames, 0.0f);
    r->lane_pan.assign(kMaxBlockFrames, 0.0f);
    r->lane_mute.assign(kMaxBlockFrames, 0.0f);
    r->delay_lines.assign(kMaxTracks * kPaths * 2 * kDelayFrames, 0.0f);
    r->track_scratch.assign(kMaxTracks * 2 * kMaxBlockFrames, 0.0f);
    r->commands = command_ring;
    r->note_ring = note_ring;
    r->returns = return_ring;
    r->retired_pending = pending;
    r->transport = transport;
    r->metrics = metrics;
    r->meter_block = meters;
    // The meters and the click both read the project's sample rate, so they must be set up before
    // the project is moved into the renderer.
    r->meters = mix_meters::new_accumulator(project->sample_rate);
    r->capture = capture_producer;
    r->click = click::click_state(project->sample_rate);
    r->project = std::move(project);
    r->clock = clock;
    // Has to follow the move above, as the table is built from the renderer and needs its project
    // in place.
    build_track_table(*r);

    RendererHandle h;
    h.midi = capture_receiver;
    h.commands = command_ring;
    h.returns = return_ring;
    h.retired_pending = pending;
    h.transport = transport;
    h.meters = meters;
    h.metrics = metrics;
    h.notes = note_producer;
    h.clock = clock;
    return std::pair{std::move(h), std::move(r)};
}

namespace commands {

namespace {

using K = RendererQueueError::Kind;

// Common path for commands that carry an object or make the renderer give some up. It takes over
// the payload whatever the outcome: on success the ring owns it, on refusal it is freed here, so a
// caller that wants to retry has to build the object again.
std::expected<void, RendererQueueError> send_owned(RendererHandle& h, RenderCommand cmd) {
    // Emptying the return ring first gives the renderer room to hand back parked objects, which
    // lets a later attempt through even if this one is refused.
    drain_returned(h);
    std::optional<RendererQueueError> refusal;
    // The flag means that spare slots are still occupied. Draining does not clear it; only the
    // renderer's next flush does. The acquire pairs with the release stores in flush_spare_slots
    // and retire.
    if (h.retired_pending->load(std::memory_order_acquire) || h.returns->size() >= kRingSlots)
        refusal = RendererQueueError{K::RetiredProjectsPending};
    else if (h.commands->queue.write_available() == 0)
        refusal = RendererQueueError{K::CommandQueueFull};
    else if (!h.commands->queue.push(cmd))
        refusal = RendererQueueError{K::CommandQueueFull};
    if (refusal) {
        free_payload(cmd);
        return std::unexpected(*refusal);
    }
    return {};
}

// Moves ownership from the unique_ptr into the command's raw pointer. T must be the type that
// free_payload deletes for this kind, as nothing else checks the match.
template <class T>
RenderCommand owned(CommandKind kind, std::uint32_t track, std::unique_ptr<T> p) {
    RenderCommand c;
    c.kind = kind;
    c.track = track;
    c.payload = p.release();
    return c;
}

}  // namespace

// A null project is sent as an empty one. When the check fails, the project is still held by its
// unique_ptr and is freed on return, without touching the queue.
std::expected<void, RendererQueueError> send_project(RendererHandle& h, std::unique_ptr<RenderProject> project) {
    if (!project) project = std::make_unique<RenderProject>();
    if (auto e = check_project(*project)) return std::unexpected(*e);
    return send_owned(h, owned(CommandKind::InstallProject, 0, std::move(project)));
}
// As in the other senders below, null is replaced by an empty object, so the command's payload is
// never null.
std::expected<void, RendererQueueError> send_routing(RendererHandle& h, std::unique_ptr<routing::RoutingPlan> plan) {
    if (!plan) plan = std::make_unique<routing::RoutingPlan>();
    return send_owned(h, owned(CommandKind::InstallRouting, 0, std::move(plan)));
}
std::expected<void, RendererQueueError> send_automation(RendererHandle& h, std::uint32_t track,
                                                        std::unique_ptr<automation::LaneList> lanes) {
    if (!lanes) lanes = std::make_unique<automation::LaneList>();
    return send_owned(h, owned(CommandKind::TrackAutomation, track, std::move(lanes)));
}
std::expected<void, RendererQueueError> send_insert_chain(RendererHandle& h, std::uint32_t track,
                                                          std::unique_ptr<inserts::ProcessorChain> chain) {
    if (!chain) chain = std::make_unique<inserts::ProcessorChain>();
    return send_owned(h, owned(CommandKind::InsertChain, track, std::move(chain)));
}
std::expected<void, RendererQueueError> send_pitch_shifter(RendererHandle& h, std::uint32_t track,
                                                           std::unique_ptr<LivePitchShifter> shifter) {
    if (!shifter) shifter = std::make_unique<LivePitchShifter>();
    return send_owned(h, owned(CommandKind::InstallPitchShifter, track, std::move(shifter)));
}
std::expected<void, RendererQueueError> send_pitch_points(RendererHandle& h, std::uint32_t track,
                                                          std::unique_ptr<PitchPointList> points) {
    if (!points) points = std::make_unique<PitchPointList>();
    return send_owned(h, owned(CommandKind::PitchPoints, track, std::move(points)));
}
// Carries no payload, but takes the owned path because it can retire up to kMaxTracks shifters at
// once and so needs the same check for stuck objects.
std::expected<void, RendererQueueError> send_clear_pitch_shifters(RendererHandle& h) {
    return send_owned(h, command::clear_pitch_shifters());
}
std::expected<void, RendererQueueError> send_midi_clips(RendererHandle& h, std::uint32_t track,
                                                        std::unique_ptr<MidiClipList> clips) {
    if (!clips) clips = std::make_unique<MidiClipList>();
    return send_owned(h, owned(CommandKind::MidiClips, track, std::move(clips)));
}
std::expected<void, RendererQueueError> send_audition(RendererHandle& h, SharedBuffer buffer, bool loop) {
    // Only the small source object is allocated here; the shared buffer is moved into it.
    auto c = owned(CommandKind::AuditionStart, 0, std::make_unique<AuditionSource>(AuditionSource{std::move(buffer)}));
    c.flag = loop ? 1 : 0;
    return send_owned(h, c);
}

// For commands that are worth waiting for: it retries until the queue has room or
// kBlockingPushLimitNs has passed on the handle's clock. The calling thread is held up meanwhile,
// so this is not for the renderer's own thread. Unlike send_owned, it neither drains returned
// objects nor looks at the pending flag. On timeout the payload is freed.
std::expected<void, RendererQueueError> push_command_blocking(RendererHandle& h, RenderCommand cmd) {
    if (h.commands->queue.push(cmd)) return {};
    const std::uint64_t start = h.clock.now();
    for (;;) {
        h.clock.yield();
        if (h.commands->queue.push(cmd)) return {};
        // The limit is tested after the push, so at least one retry follows a yield however long
        // that yield took.
        if (h.clock.now() - start >= kBlockingPushLimitNs) break;
    }
    free_payload(cmd);
    return std::unexpected(RendererQueueError{K::CommandQueueFull});
}

// Takes back everything the renderer has retired and returns how many objects there were. With a
// dropper they are passed on to be destroyed elsewhere; without one each is destroyed here, on the
// calling thread, at the end of its loop turn.
std::size_t drain_returned(RendererHandle& h) {
    std::size_t n = 0;
    while (auto obj = h.returns->try_pop()) {
        ++n;
        if (h.dropper) {
            auto back = h.dropper->send(std::move(*obj));
            // Receiver gone: `back` frees the object here.
        }
    }
    return n;
}

// Moves parked objects to the return ring as far as it has room, then publishes whether any are
// left. This is the only place that clears the flag, so it must keep being called for refused
// senders to get through again.
void flush_spare_slots(Renderer& r) {
    bool any = false;
    for (auto& slot : r.spare) {
        if (slot.empty()) continue;
        // A failed push leaves the object in its slot, to be tried again on the next flush.
        if (!r.returns->try_push(slot)) any = true;
    }
    r.retired_pending->store(any, std::memory_order_release);
}

// Gives a replaced object back to the handle's side instead of destroying it in the renderer.
// Parked objects are offered to the ring first, so older ones get room before this one.
void retire(Renderer& r, RetiredObject obj) {
    if (obj.empty()) return;
    flush_spare_slots(r);
    if (r.returns->try_push(obj)) return;
    // The ring is full, so the object waits in the first free slot, and the flag makes send_owned
    // refuse further replacements until it has left.
    for (auto& slot : r.spare) {
        if (!slot.empty()) continue;
        slot = std::move(obj);
        r.retired_pending->store(true, std::memory_order_release);
        return;
    }
    // Unreachable: commands are only applied while the ring and the spare
    // slots can take all they may retire.
    std::fputs("one spare slot per in-flight replacement\n", stderr);
    std::abort();
}

}  // namespace commands

namespace live {
// Handles share one producer, so the lock makes their threads push one at a time. The result is
// discarded, and the caller does not learn whether the ring took the event.
void push_note_event(RendererHandle& h, NoteEvent e) {
    std::lock_guard lock(h.notes->mutex);
    (void)h.notes->ring->push(e.pack());
}
}  // namespace live

}  // namespace renderer
