/*
 * Runs a hosted plug-in as an instrument. Creation loads it, sets the starting parameters and
 * sizes the channel buffers; afterwards clip and live events collect in a pending list, which is
 * handed over with the next block and then cleared. The plug-in's output is added to the
 * interleaved stereo block. A failed parameter call or a panic while processing marks the
 * instrument as failed, after which it renders nothing and takes no more parameters. The first
 * failure is kept in a record, from which a log line can be made later, outside rendering.
 */
#include "domain/renderer/instrument_vst3.hpp"

#include <algorithm>

#include "domain/renderer/vst3_insert.hpp"

namespace instrument {

namespace {

// Keeps the first failure only; later ones just set the flag again.
void record(Vst3Instrument& inst, hosted::FailedCall call, std::uint32_t id, double value, hosted::Status s) {
    inst.failed = true;
    auto& r = *inst.failure;
    if (r.call.load(std::memory_order_relaxed) != hosted::FailedCall::none) return;
    r.param = id;
    r.value = value;
    r.status = s;
    // Stored last with release order, so a reader that sees the call through an acquiring load
    // also sees param, value and status.
    r.call.store(call, std::memory_order_release);
}

// Needs bus_mode, bus_channels and capacity to be set already. Without buses there are two
// channels, left and right.
void size_buffers(Vst3Instrument& inst) {
    inst.channels.clear();
    inst.buses.clear();
    inst.channel_pointers.clear();
    std::size_t total = 0;
    if (inst.bus_mode)
        for (auto c : inst.bus_channels) total += c;
    else
        total = 2;
    inst.channels.assign(total, std::vector<float>(inst.capacity, 0.0f));
    // Pointers are taken once channels has its final size; resizing it or a channel later could
    // leave them dangling.
    for (auto& c : inst.channels) inst.channel_pointers.push_back(c.data());
    std::size_t at = 0;
    if (inst.bus_mode)
        for (auto c : inst.bus_channels) {
            // Each bus refers to a slice of channel_pointers, so that list must be complete first.
            // Channel counts {2, 1, 2} give five channels and slices starting at 0, 2 and 3.
            inst.buses.push_back({inst.channel_pointers.data() + at, c});
            at += c;
        }
    for (auto& b : inst.inputs) b.assign(inst.capacity, 0.0f);
}

}  // namespace

std::expected<Vst3Instrument, std::string> create_vst3(const std::string& path, std::uint32_t sample_rate,
                                                       std::uint32_t capacity, const ParamValues& values,
                                                       const std::string& preset_path,
                                                       std::optional<std::int64_t> preset_time,
                                                       const hosted::Loader& loader, const LogSink& log) {
    if (!loader) return std::unexpected("loading " + path + ": VST3 hosting is not available");
    auto plugin = loader(path, sample_rate, capacity);
    if (!plugin) return std::unexpected(plugin.error());
    Vst3Instrument inst;
    inst.plugin = std::move(*plugin);
    inst.name = inst.plugin->name();
    inst.path = path;
    inst.capacity = capacity;
    inst.failure->text = inst.plugin->failure_text();
    inst.state = std::make_shared<InstrumentState>(
        InstrumentState{path, preset_path, values, capacity, preset_time, sample_rate});
    auto params = inst.plugin->parameters();
    if (!params) return std::unexpected("listing parameters: " + params.error());
    inst.params = std::move(*params);
    // Reserved up front so that queue does not allocate while rendering.
    inst.pending.reserve(kMaxPendingEvents);
    // Names that match no parameter are skipped.
    for (const auto& [name, value] : values)
        if (const auto id = find_param(inst, name)) (void)set_param(inst, *id, value);
    // A value the plug-in fails on does not abort creation: the line is logged and the instrument
    // is returned already marked as failed.
    if (auto line = take_failure_line(inst); line && log) log(*line);
    auto buses = inst.plugin->output_buses();
    // A failed query or an empty list leaves bus_mode unset, so the instrument runs with two plain
    // channels.
    if (!buses) {
        if (log) log("[engine] cannot query VST3 output buses: " + buses.error());
    } else if (buses->empty()) {
        if (log) log("[engine] VST3 instrument has no audio output bus");
    } else {
        inst.bus_mode = true;
        inst.bus_channels = *buses;
    }
    size_buffers(inst);
    // Read again so the list shows the plug-in's state after the values above were set. If this
    // read fails, the first list stays.
    if (auto again = inst.plugin->parameters()) inst.params = std::move(*again);
    return inst;
}

std::optional<std::uint32_t> find_param(const Vst3Instrument& inst, std::string_view text) {
    return inserts::vst3::find_param(inst.params, text);
}

// The listed value changes only once the plug-in has accepted it. One refused call disables the
// whole instrument, rendering included.
bool set_param(Vst3Instrument& inst, std::uint32_t id, double value) noexcept {
    if (inst.failed || !inst.plugin) return false;
    const auto s = inst.plugin->set_param(id, value);
    if (!s.ok()) {
        record(inst, hosted::FailedCall::set_param, id, value, s);
        return false;
    }
    for (auto& p : inst.params)
        if (p.id == id) p.value = value;
    return true;
}

void apply_param_values(Vst3Instrument& inst, const ParamValues& values) {
    for (const auto& [name, value] : values)
        if (const auto id = find_param(inst, name)) (void)set_param(inst, *id, value);
    // The whole set is remembered, including names that matched nothing.
    if (inst.state) inst.state->values = values;
}

// Events beyond kMaxPendingEvents are dropped, which keeps the list within its reserved storage.
void queue(Vst3Instrument& inst, const hosted::NoteEvent& e) noexcept {
    if (inst.pending.size() < kMaxPendingEvents) inst.pending.push_back(e);
}

void render_vst3_block(Vst3Instrument& inst, std::span<float> block, std::int64_t start,
                       std::span<const synth::InstrumentClip> clips) noexcept {
    if (inst.failed) return;
    const std::int64_t frames = static_cast<std::int64_t>(block.size() / 2);
    const std::int64_t end = start + frames;
    using K = hosted::NoteEvent::Kind;
    for (const auto& clip : clips) {
        const auto& cs = clip.controllers;
        // The binary search needs each clip's controllers sorted by frame.
        auto it = std::lower_bound(cs.begin(), cs.end(), start,
                                   [](const synth::ControllerEvent& e, std::int64_t f) { return e.frame < f; });
        for (; it != cs.end() && it->frame < end; ++it) {
            // Offsets count from the block start: with start 1000, an event at frame 1010 gets 10.
            const auto off = static_cast<std::uint32_t>(it->frame - start);
            switch (it->kind) {
                case synth::ControllerKind::control_change:
                    queue(inst, {K::control, off, it->channel, it->controller, std::min<std::uint16_t>(it->value, 127)});
                    break;
                case synth::ControllerKind::pitch_bend:
                    queue(inst, {K::pitch_bend, off, it->channel, 0, std::min<std::uint16_t>(it->value, 16383)});
                    break;
                // Every other controller kind is sent as pressure.
                default:
                    queue(inst, {K::pressure, off, it->channel, 0, std::min<std::uint16_t>(it->value, 127)});
                    break;
            }
        }
    }
    for (const auto& clip : clips)
        for (const auto& n : clip.notes) {
            const std::int64_t on = n.start_frame - start;
            if (on >= 0 && on < frames) {
                // Raised to at least 1, because MIDI reads a note-on with velocity 0 as a
                // note-off.
                const auto vel = static_cast<std::uint16_t>(std::max<int>(1, std::min<int>(n.velocity, 127)));
                queue(inst, {K::note_on, static_cast<std::uint32_t>(on), n.channel,
                             static_cast<std::uint8_t>(std::min<int>(n.pitch, 127)), vel});
            }
            // Tested apart from the start, so a note begun in an earlier block still ends. With
            // start 1000 and 512 frames, a note at 900 of length 200 has on = -100, which is
            // skipped, and off = 100, which is queued. An end exactly on the block's end belongs
            // to the next block.
            const std::int64_t off = n.start_frame + n.length_frames - start;
            if (off >= 0 && off < frames)
                queue(inst, {K::note_off, static_cast<std::uint32_t>(off), n.channel,
                             static_cast<std::uint8_t>(std::min<int>(n.pitch, 127)), 0});
        }
    // Runs even with no new events, so notes already held go on sounding.
    process_vst3(inst, block);
}

void process_vst3(Vst3Instrument& inst, std::span<float> block) noexcept {
    if (inst.failed || !inst.plugin) return;
    const std::size_t frames = block.size() / 2;
    // The buffers hold capacity frames, so a longer block is not rendered. Its events are
    // discarded, as their offsets would be wrong in a later block.
    if (frames == 0 || frames > inst.capacity) {
        inst.pending.clear();
        return;
    }
    for (auto& c : inst.channels) std::fill_n(c.begin(), frames, 0.0f);
    for (auto& c : inst.inputs) std::fill_n(c.begin(), frames, 0.0f);
    hosted::Status s;
    const auto n = static_cast<std::uint32_t>(frames);
    if (inst.bus_mode) {
        s = inst.plugin->process_buses(n, inst.buses, inst.pending);
    } else {
        const float* in[2] = {inst.inputs[0].data(), inst.inputs[1].data()};
        s = inst.plugin->process({in, inst.channel_pointers.data(), n}, inst.pending);
    }
    // Cleared before the outcome is checked, so no event is sent twice.
    inst.pending.clear();
    // Only a panic disables the instrument here; after other outcomes the buffers are still mixed.
    if (s.outcome == hosted::Outcome::panicked) {
        record(inst, hosted::FailedCall::process, 0, 0.0, s);
        return;
    }
    std::size_t at = 0;
    auto add = [&](const float* ch, std::size_t side) {
        for (std::size_t i = 0; i < frames; ++i) block[2 * i + side] += ch[i];
    };
    if (!inst.bus_mode) {
        add(inst.channels[0].data(), 0);
        add(inst.channels[1].data(), 1);
        return;
    }
    for (const auto count : inst.bus_channels) {
        // A mono bus goes to both sides at full level.
        if (count == 1) {
            add(inst.channels[at].data(), 0);
            add(inst.channels[at].data(), 1);
        } else {
            // Even channels go left and odd ones right: a bus of four adds 0 and 2 to the left, 1
            // and 3 to the right.
            for (std::uint32_t c = 0; c < count; ++c) add(inst.channels[at + c].data(), c % 2);
        }
        at += count;
    }
}

std::vector<hosted::Param> listed_params(const Vst3Instrument& inst) {
    std::vector<hosted::Param> out;
    for (const auto& p : inst.params)
        if (!p.hidden) out.push_back(p);
    return out;
}

// Works from the record alone and yields a line at most once. While there is no message the flag
// stays clear, so a later call can still report. A processing failure is marked as reported but
// gives no line.
std::optional<std::string> report_failure(hosted::FailureRecord& r) {
    if (r.reported.load()) return std::nullopt;
    auto message = inserts::vst3::failure_message(r);
    if (!message) return std::nullopt;
    r.reported.store(true);
    if (r.call.load() != hosted::FailedCall::set_param) return std::nullopt;
    return "[engine] VST3 instrument bypassed: " + *message;
}

// Shares the reported flag with report_failure, so whichever runs first uses up the report. This
// one also fills last_error, even when no line is returned.
std::optional<std::string> take_failure_line(Vst3Instrument& inst) {
    auto& r = *inst.failure;
    if (r.reported.load()) return std::nullopt;
    auto message = inserts::vst3::failure_message(r);
    if (!message) return std::nullopt;
    r.reported.store(true);
    inst.last_error = *message;
    // A crash while processing is silent: no line.
    if (r.call.load() != hosted::FailedCall::set_param) return std::nullopt;
    return "[engine] VST3 instrument bypassed: " + *message;
}

}  // namespace instrument
