// The block renderer: commands, transport, sources, fader, mix, master,
// click, audition, clamp, meters and timings, in that order.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "domain/renderer/renderer.hpp"

namespace renderer {

namespace mix {
// render_sources, and with `faders` (a direct mix's record, or null) each
// track's post-fader samples in its scratch when the tracks ran side by side;
// true then.
bool render_sources_with_faders(Renderer& r, std::size_t n, std::int64_t position, std::int64_t master_latency,
                                const MixRecord* faders);
}  // namespace mix

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Truncates, so 1,999 ns counts as 1 microsecond.
std::uint64_t micros(std::uint64_t ns) { return ns / 1000; }

// The value 255 means that no stage is open, so closing twice adds nothing. Outside a timed block
// the call does nothing at all.
void close_stage(Renderer& r) {
    if (!r.timing || r.open_stage == 255) return;
    const std::uint64_t now = r.clock.now();
    const std::uint64_t us = micros(now - r.stage_start[r.open_stage]);
    r.metrics->stage_sums[r.open_stage].fetch_add(us, kRelaxed);
    r.open_stage = 255;
}

// Closes the stage before it, which lets the serial renderer step from stage 0 to 1 to 2 without
// closing each one itself. The stage indexes the sums unchecked and must stay below kStages.
void open_stage(Renderer& r, std::uint8_t stage) {
    if (!r.timing) return;
    close_stage(r);
    r.open_stage = stage;
    r.stage_start[stage] = r.clock.now();
}

// Lanes without points don't count, the same rule gain_envelope applies when it picks its lanes.
// The two must agree: muted_in_mix and the side-by-side renderer use this test to tell whether the
// plain fader ramp is valid for a track.
bool has_level_lanes(const Renderer& r, std::size_t i) {
    const auto* lanes = r.lanes[i].get();
    if (lanes == nullptr) return false;
    for (const auto& l : *lanes)
        if (!l.points.empty() && (l.target == automation::LaneTarget::volume || l.target == automation::LaneTarget::pan ||
                                  l.target == automation::LaneTarget::mute))
            return true;
    return false;
}

// A balance control: the centre leaves both sides at g, and turning away from it lowers the
// opposite side alone. With g at 1 and pan at 0.5 the pair is 0.5 and 1. The clamp keeps both
// gains from going negative, which the sum test in muted_in_mix needs.
std::pair<float, float> pan_gains(float g, float pan) {
    const float p = std::clamp(pan, -1.0f, 1.0f);
    return {g * std::min(1.0f, 1.0f - p), g * std::min(1.0f, 1.0f + p)};
}

// Band solo ends with the transport, in the equaliser itself and in the solo_band value stored
// beside it, on the track chains and the master chain. The position is left where it is.
void stop_transport(Renderer& r) {
    auto clear = [](inserts::ProcessorChain* ch) {
        if (!ch) return;
        for (auto& ins : ch->inserts) {
            if (auto* eq = std::get_if<dsp::Eq>(&ins.effect)) (void)eq->solo_band(false, 0);
            ins.solo_band->store(-1, kRelaxed);
        }
    };
    for (auto& ch : r.chains) clear(ch.get());
    clear(r.master_chain.get());
    r.playing = false;
}

// Positions are clamped at zero before the unsigned cast, since a negative one would turn into a
// huge number. render_block calls this after the commands and again after rendering, so readers
// see both the new state and the position reached.
void publish_transport(Renderer& r) {
    r.transport->position.store(static_cast<std::uint64_t>(std::max<std::int64_t>(r.position, 0)), kRelaxed);
    r.transport->playing.store(r.playing, kRelaxed);
    r.transport->plays.store(r.plays, kRelaxed);
    r.transport->audition_position.store(static_cast<std::uint64_t>(std::max<std::int64_t>(r.audition_position, 0)),
                                         kRelaxed);
    r.transport->audition_playing.store(r.audition_playing, kRelaxed);
}

// Empty spare places count as room in apply_commands, on top of the free places in the returns
// queue.
std::size_t free_spare_slots(const Renderer& r) {
    std::size_t n = 0;
    for (const auto& s : r.spare) n += s.empty() ? 1 : 0;
    return n;
}

// Clearing the shifters can retire one object for each installed shifter, so the room it needs has
// to be counted when the command comes up.
std::size_t installed_shifters(const Renderer& r) {
    std::size_t n = 0;
    for (const auto& s : r.shifters) n += s ? 1 : 0;
    return n;
}

// Applies commands while what the next one may retire still fits.
void apply_commands(Renderer& r) {
    auto& q = r.commands->queue;
    while (q.read_available() > 0) {
        const RenderCommand& next = q.front();
        // The room is worked out while the command is still at the front of the queue, because
        // once popped it would have to be applied.
        const std::size_t need =
            next.kind == CommandKind::ClearPitchShifters ? installed_shifters(r) : most_retired(next);
        // Stopping here leaves the command, and those behind it, in the queue for a later block,
        // so their order is kept. A command that retires nothing passes even when there is no
        // room.
        if (need > 0 && need > r.returns->free_slots() + free_spare_slots(r)) break;
        RenderCommand c;
        if (!q.pop(c)) break;
        apply_command(r, c);
    }
}

// The gain of a track's fader ramp at frame k of a segment: the arithmetic of
// automated::gain_envelope for tracks without level lanes.
inline float ramp_gain(float from, float to, std::size_t offset, std::size_t k, float inv) {
    // The offset counts from the start of the block, not of the segment, so a block cut in two
    // still has one straight ramp. In a block of 512, the first frame of a segment starting at 256
    // is halfway between the two gains.
    const float u = static_cast<float>(offset + k) * inv;
    return from + (to - from) * u;
}

// Without level lanes a track is skipped only when all four gains are zero; gains are never
// negative here, so a zero sum proves it. A track just muted still has its old gains and is mixed
// for one more block while it fades. With lanes the ramp isn't used, so the audible flag decides.
bool muted_in_mix(const Renderer& r, std::size_t i, const MixRecord& mix) {
    const auto& o = (*mix.old_gains)[i];
    const auto& w = (*mix.new_gains)[i];
    return has_level_lanes(r, i) ? (*mix.audible)[i] == 0.0f : (o.first + o.second + w.first + w.second == 0.0f);
}

// One track's post-fader samples, in place of its sources, and its meter:
// the products and the meter's order of the direct mix.
void post_fader(Renderer& r, std::size_t i, std::size_t n, const MixRecord& mix) {
    // A skipped track keeps its pre-fader samples in scratch. add_post_fader must therefore skip
    // by the same test, or it would add them at full level.
    if (muted_in_mix(r, i, mix)) return;
    const auto [ol, orr] = (*mix.old_gains)[i];
    const auto [nl, nr] = (*mix.new_gains)[i];
    const float inv = 1.0f / static_cast<float>(mix.block_frames);
    float* s = r.scratch(i);
    for (std::size_t k = 0; k < n; ++k) {
        s[2 * k] *= ramp_gain(ol, nl, mix.segment_offset, k, inv);
        s[2 * k + 1] *= ramp_gain(orr, nr, mix.segment_offset, k, inv);
    }
    if (!mix.meters) return;
    // The entry belongs to this track alone, so tracks rendered side by side don't write to each
    // other's meters.
    auto& acc = r.meters.entries[i];
    mix_meters::AccumulatorEntry e = acc;
    for (std::size_t k = 0; k < n; ++k) mix_meters::accumulate_pair(e, s[2 * k], s[2 * k + 1]);
    acc = e;
}

// The direct mix of post-fader samples left in the tracks' scratch by
// render_sources: the sum in track order.
void add_post_fader(Renderer& r, float* out, std::size_t n, const MixRecord& mix) {
    // Adding in track order, after the tracks have finished, keeps the floating-point sum the same
    // whatever order they finished in.
    for (std::size_t i = 0; i < r.track_count; ++i) {
        if (muted_in_mix(r, i, mix)) continue;
        const float* s = r.scratch(i);
        for (std::size_t k = 0; k < 2 * n; ++k) out[k] += s[k];
    }
}

void direct_mix(Renderer& r, float* out, std::size_t n, const MixRecord& mix) {
    for (std::size_t i = 0; i < r.track_count; ++i) {
        if (muted_in_mix(r, i, mix)) continue;
        // Fills r.envelope with a left and right gain for each frame. The buffer is shared by the
        // tracks, so it has to be used up before the next track's turn.
        automated::gain_envelope(r, i, mix, mix.lane_position, n);
        const float* s = r.scratch(i);
        const float* env = r.envelope.data();
        if (!mix.meters) {
            for (std::size_t k = 0; k < 2 * n; ++k) out[k] += s[k] * env[k];
            continue;
        }
        // The meter in a local copy (the output could alias it), same order.
        auto& acc = r.meters.entries[i];
        mix_meters::AccumulatorEntry e = acc;
        for (std::size_t k = 0; k < n; ++k) {
            const float l = s[2 * k] * env[2 * k];
            const float rr = s[2 * k + 1] * env[2 * k + 1];
            mix_meters::accumulate_pair(e, l, rr);
            out[2 * k] += l;
            out[2 * k + 1] += rr;
        }
        acc = e;
    }
}

// Without the transport, the instruments that render are those with a held live note or an
// unfinished release tail. Clips, insert chains and the master gain take no part.
void stopped_path(Renderer& r, float* out, std::size_t frames) {
    bool rendered = false;
    const std::size_t count = std::min(r.track_count, kMaxTracks);
    for (std::size_t i = 0; i < count; ++i) {
        bool held = false;
        for (const auto& s : r.notes) held = held || (s.active && s.track == i);
        if (!held && r.tails[i] < 1) continue;
        if (!r.project || i >= r.project->instruments.size() || instrument::is_empty(r.project->instruments[i].slot))
            continue;
        // The tail runs down only once no note is held, so a release gets its full length however
        // long another note on the track lasts.
        if (!held) r.tails[i] -= static_cast<std::int64_t>(frames);
        float* s = r.scratch(i);
        std::memset(s, 0, 2 * frames * sizeof(float));
        instrument::render_voices(r.project->instruments[i].slot, std::span<float>(s, 2 * frames), r.idle_clock);
        // The gains reached by the last block, without a ramp; render_block stores the new ones
        // after this.
        const float gl = r.tracks[i].left, gr = r.tracks[i].right;
        for (std::size_t k = 0; k < frames; ++k) {
            out[2 * k] += s[2 * k] * gl;
            out[2 * k + 1] += s[2 * k + 1] * gr;
        }
        rendered = true;
    }
    // Advanced once for the block, after the loop, so that all the tracks render from the same
    // idle time. It stands still while nothing sounds.
    if (rendered) r.idle_clock += static_cast<std::int64_t>(frames);
    live::expire_slots(r, static_cast<std::int64_t>(frames));
}

// Plays the block; false when the transport stopped inside it.
bool playing_path(Renderer& r, float* out, std::size_t frames, float target_master, bool bus) {
    // A stop point already reached ends playback before any sample is made, and render_block then
    // runs stopped_path for this block.
    if (r.stop_at && r.position >= *r.stop_at) {
        stop_transport(r);
        return false;
    }
    if (r.loop_enabled && r.position >= r.loop_end) r.position = r.loop_start;
    // The division needs a block of at least one frame, which render_block checks first.
    const float step = (target_master - r.master_reached) / static_cast<float>(frames);
    std::size_t done = 0;
    // Splits the block at the loop end and the stop point. Both tests need the point to lie after
    // the position, so each segment has at least one frame and the loop moves on.
    while (done < frames) {
        std::int64_t end = r.position + static_cast<std::int64_t>(frames - done);
        bool wrap = false;
        if (r.loop_enabled && r.position < r.loop_end && r.loop_end <= end) {
            end = r.loop_end;
            wrap = true;
        }
        // Tested after the loop end and against the shortened segment, so the earlier point wins,
        // and on a tie the stop does. With both at 1,200 and the position at 1,000, the segment is
        // 200 frames and wrap is cleared.
        if (r.stop_at && r.position < *r.stop_at && *r.stop_at <= end) {
            end = *r.stop_at;
            wrap = false;
        }
        const auto n = static_cast<std::size_t>(end - r.position);
        // The master chain's delay is made up for by reading the sources that much earlier: with
        // 960 frames of latency they are read at position + 960. A chain too small for this
        // segment is bypassed below, so its latency must count as zero here or the sound would
        // come early.
        const std::int64_t m =
            r.master_chain && r.master_chain->block_capacity >= std::max<std::size_t>(n, 1)
                ? inserts::chain_latency(*r.master_chain)
                : 0;
        const MixRecord mixrec{&r.old_gains, &r.new_gains, &r.audible, done, frames, r.position + m, true};
        // The record is passed in the direct mix alone; with buses the faders are left to
        // mix_routed. The result tells whether scratch already holds post-fader samples, which
        // must not get the gains a second time.
        const bool faded = mix::render_sources_with_faders(r, n, r.position, m, bus ? nullptr : &mixrec);
        float* seg = out + 2 * done;
        if (bus) routed::mix_routed(r, seg, n, mixrec);
        else if (faded) add_post_fader(r, seg, n, mixrec);
        else direct_mix(r, seg, n, mixrec);

        open_stage(r, 3);
        for (std::size_t k = 0; k < n; ++k) {
            // Counting from k + 1 puts the target on the block's last frame: over 4 frames from 0
            // to 1 the gains are 0.25, 0.5, 0.75 and 1. The ramp spans the block, whatever the
            // segments.
            const float g = r.master_reached + step * static_cast<float>(done + k + 1);
            seg[2 * k] *= g;
            seg[2 * k + 1] *= g;
        }
        if (r.master_chain && r.master_chain->block_capacity >= n)
            inserts::process_chain(*r.master_chain, std::span<float>(seg, 2 * n));
        close_stage(r);

        // Muted after the master chain, so the chain still receives the signal and is filled when
        // the silence ends, and before the click, which stays audible. From position 1,000 with
        // silence until 1,100, the first 100 frames are cleared.
        if (r.silent_until && r.position < *r.silent_until) {
            const auto z = static_cast<std::size_t>(std::min<std::int64_t>(*r.silent_until - r.position,
                                                                           static_cast<std::int64_t>(n)));
            std::memset(seg, 0, 2 * z * sizeof(float));
        }
        click::render_click(r.click, std::span<float>(seg, 2 * n), r.position, r.click_mode, r.count_in_end,
                            r.project->tempo);
        done += n;
        if (wrap) {
            // Voices from the loop's end are stopped before the jump. Then master::seek feeds the
            // delays from the loop start, so the next segment's read-ahead carries on where that
            // feed stopped.
            stop_voices(r);
            r.position = r.loop_start;
            // Stage timing is off during the seek, so the extra rendering is not added to the
            // stage sums. It still counts in the block's total time.
            const bool t = r.timing;
            r.timing = false;
            master::seek(r, r.loop_start);
            r.timing = t;
        } else {
            r.position = end;
            if (r.stop_at && end == *r.stop_at) {
                stop_transport(r);
                return false;
            }
        }
    }
    // Not reached when the transport stops inside the block; stopped_path then ages the slots
    // instead, so they are aged once per block either way.
    live::expire_slots(r, static_cast<std::int64_t>(frames));
    return true;
}

void end_block(Renderer& r, std::uint64_t t0, std::size_t frames) {
    auto& m = *r.metrics;
    if (r.timed_block) {
        // Timing is forced on so that close_stage can record a stage that was left open, and then
        // put back. With none open the call adds nothing.
        const bool t = r.timing;
        r.timing = true;
        close_stage(r);
        r.timing = t;
        m.stage_count.fetch_add(1, kRelaxed);
    }
    r.open_stage = 255;
    const std::uint64_t elapsed = r.clock.now() - t0;
    m.last_block_ns.store(elapsed, kRelaxed);
    // The count before the increment picks the cell, so the window is a ring: with 512 cells,
    // block 513 overwrites the first.
    const std::uint64_t before = m.block_count.fetch_add(1, kRelaxed);
    m.block_us[before % kMetricsWindow].store(static_cast<std::uint32_t>(std::min<std::uint64_t>(micros(elapsed), 4294967295u)),
                                              kRelaxed);
    if (frames > 0) {
        // The time the block lasts when played: 512 frames at 48 kHz give 10,666,666 ns. Taking
        // longer than that to render counts as an overrun. The floor of 1 on the sample rate
        // avoids a division by zero.
        const std::uint64_t duration = static_cast<std::uint64_t>(frames) * 1'000'000'000ull /
                                       std::max<std::uint64_t>(r.sample_rate(), 1);
        if (elapsed > duration) m.overruns.fetch_add(1, kRelaxed);
    }
}

}  // namespace

namespace automated {

// Writes n gain pairs to r.envelope. One level lane is enough to replace the block ramp with
// values worked out frame by frame; otherwise the result is the same ramp that post_fader applies.
void gain_envelope(Renderer& r, std::size_t i, const MixRecord& mix, std::int64_t lane_position, std::size_t n) {
    float* env = r.envelope.data();
    const automation::AutomationLane* vol = nullptr;
    const automation::AutomationLane* pan = nullptr;
    const automation::AutomationLane* mute = nullptr;
    if (const auto* lanes = r.lanes[i].get()) {
        for (const auto& l : *lanes) {
            if (l.points.empty()) continue;
            // The first lane with points wins for each target; later ones for the same target are
            // ignored.
            if (l.target == automation::LaneTarget::volume && !vol) vol = &l;
            if (l.target == automation::LaneTarget::pan && !pan) pan = &l;
            if (l.target == automation::LaneTarget::mute && !mute) mute = &l;
        }
    }
    const auto& t = r.tracks[i];
    if (vol || pan || mute) {
        float* gv = r.lane_gain.data();
        float* pv = r.lane_pan.data();
        float* mv = r.lane_mute.data();
        // A level without a lane keeps the track's own setting, so a track with just a pan lane
        // still follows its fader. The mute default of 0 means not muted.
        std::fill(gv, gv + n, t.gain_db);
        std::fill(pv, pv + n, t.pan);
        std::fill(mv, mv + n, 0.0f);
        if (vol) automation::lane_values(*vol, lane_position, std::span<float>(gv, n));
        if (pan) automation::lane_values(*pan, lane_position, std::span<float>(pv, n));
        if (mute) automation::lane_values(*mute, lane_position, std::span<float>(mv, n));
        // Mute and solo still count under automation: with a factor of 0 the track stays silent
        // whatever its lanes say.
        const float factor = (*mix.audible)[i];
        for (std::size_t k = 0; k < n; ++k) {
            // Volume lanes are in decibels, so they are converted after being read: -20 gives 0.1.
            // A mute lane silences from 0.5 upwards.
            const float g = static_cast<float>(std::pow(10.0, gv[k] / 20.0)) * (mv[k] >= 0.5f ? 0.0f : factor);
            const auto [l, rr] = pan_gains(g, pv[k]);
            env[2 * k] = l;
            env[2 * k + 1] = rr;
        }
        return;
    }
    const auto [ol, orr] = (*mix.old_gains)[i];
    const auto [nl, nr] = (*mix.new_gains)[i];
    const float inv = 1.0f / static_cast<float>(mix.block_frames);
    for (std::size_t k = 0; k < n; ++k) {
        env[2 * k] = ramp_gain(ol, nl, mix.segment_offset, k, inv);
        env[2 * k + 1] = ramp_gain(orr, nr, mix.segment_offset, k, inv);
    }
}

}  // namespace automated

// Gives each track its target gains and whether it is heard at all. The flag is kept apart from
// the gains because a volume lane replaces the gain but must still respect mute and solo.
void target_gains(const Renderer& r, bool bus, GainPairs& gains, std::array<float, kMaxTracks>& audible) {
    bool any_solo = false;
    for (std::size_t i = 0; i < r.track_count; ++i) any_solo = any_solo || r.tracks[i].solo;
    routing::TrackFlags marks{};
    // With buses, solo has to reach further than the soloed tracks, so the routing plan marks
    // which others stay audible.
    if (bus && any_solo) {
        routing::TrackFlags solo{};
        for (std::size_t i = 0; i < r.track_count; ++i) solo[i] = r.tracks[i].solo;
        marks = routing::audible_under_solo(*r.plan, solo);
    }
    for (std::size_t i = 0; i < r.track_count; ++i) {
        const auto& t = r.tracks[i];
        // With no solo, mute decides. With one, a soloed track plays even if muted, while a track
        // kept audible by the plan alone still obeys its own mute.
        const bool on = !any_solo ? !t.mute : (t.solo || (bus && marks[i] && !t.mute));
        if (on) {
            const auto g = static_cast<float>(std::pow(10.0, static_cast<double>(t.gain_db) / 20.0));
            gains[i] = pan_gains(g, t.pan);
            audible[i] = 1.0f;
        } else {
            gains[i] = {0.0f, 0.0f};
            audible[i] = 0.0f;
        }
    }
}

namespace mix {

// Fills the track's scratch with n stereo frames from start, clips first and then the instrument
// on top. Scratch is cleared before the early return, so a track missing from the project gives
// silence and not the last block's samples.
void render_track_sources(Renderer& r, std::size_t i, std::int64_t start, std::size_t n) {
    float* s = r.scratch(i);
    std::memset(s, 0, 2 * n * sizeof(float));
    if (!r.project || i >= r.project->tracks.size()) return;
    const std::int64_t end = start + static_cast<std::int64_t>(n);
    for (const auto& clip : r.project->tracks[i].clips) {
        if (!clip.buffer) continue;
        const auto& b = *clip.buffer;
        const std::size_t ch = b.channels == 0 ? 1 : b.channels;
        // The part of the clip inside the segment. For 512 frames from 1,000 and a clip of 200
        // frames at 1,200, it runs from 1,200 to 1,400 and lands 200 frames into scratch. A clip
        // outside the segment gives from >= to and is skipped.
        const std::int64_t from = std::max(start, clip.start);
        const std::int64_t to = std::min(end, clip.start + b.frames());
        if (from >= to) continue;
        const auto count = static_cast<std::size_t>(to - from);
        const float* src = b.source ? b.source->read(from - clip.start, count)
                                    : b.values().data() + static_cast<std::size_t>(from - clip.start) * ch;
        // A streamed source may have nothing to give, and the clip is then left out of this
        // segment.
        if (src == nullptr) continue;
        float* dst = s + 2 * static_cast<std::size_t>(from - start);
        if (ch == 1) {
            for (std::size_t k = 0; k < count; ++k) {
                dst[2 * k] += src[k];
                dst[2 * k + 1] += src[k];
            }
        } else {
            for (std::size_t k = 0; k < count; ++k) {
                // Clips with more than two channels play their first two.
                dst[2 * k] += src[k * ch];
                dst[2 * k + 1] += src[k * ch + 1];
            }
        }
    }
    if (i < r.project->instruments.size()) {
        auto& e = r.project->instruments[i];
        if (!instrument::is_empty(e.slot))
            instrument::render_block(e.slot, std::span<float>(s, 2 * n), start,
                                     e.clips ? std::span<const synth::InstrumentClip>(*e.clips)
                                             : std::span<const synth::InstrumentClip>{});
    }
}

namespace {

// Twelve semitones up give 2, twelve down 0.5. No value, or one within 0.001 of zero, gives
// exactly 1.
double shift_ratio(const LivePitchShifter& sh, std::int64_t frame) {
    const auto s = automation::value_at(std::span<const PitchPoint>(*sh.points), frame,
                                        [](const PitchPoint& p) { return static_cast<double>(p.semitones); })
                       .value_or(0.0f);
    return std::abs(s) < 0.001f ? 1.0 : std::exp2(static_cast<double>(s) / 12.0);
}

void shift(Renderer& r, std::size_t i, std::int64_t frame, std::size_t n) {
    auto& sh = *r.shifters[i];
    if (n == 0) return;
    float* s = r.scratch(i);
    // Works in place on scratch. The ratio is read once, at the first frame, and holds for the
    // whole piece.
    stretch_shim::process_live_shifter(sh.handle, s, s, static_cast<std::int32_t>(n), shift_ratio(sh, frame), 1);
}

// Instrument lanes reach hosted instruments by parameter name; the other
// kinds ignore them.
void apply_instrument_lanes(Renderer& r, std::size_t i, std::int64_t frame) {
    const auto* lanes = r.lanes[i].get();
    if (!lanes || !r.project || i >= r.project->instruments.size()) return;
    auto* v = std::get_if<instrument::Vst3Instrument>(&r.project->instruments[i].slot);
    if (!v) return;
    for (const auto& l : *lanes) {
        if (l.target != automation::LaneTarget::instrument) continue;
        // One value per segment, taken at its first frame. Without a value the parameter stays as
        // it was, and a name the plug-in doesn't list is passed over.
        const auto value = automation::lane_value_at(l, frame);
        if (!value) continue;
        if (const auto id = instrument::find_param(*v, l.param)) (void)instrument::set_param(*v, *id, *value);
    }
}

// Insert lanes set a parameter of the first insert with the lane's id.
void apply_insert_lanes(Renderer& r, std::size_t i, std::int64_t frame) {
    const auto* lanes = r.lanes[i].get();
    auto* chain = r.chains[i].get();
    if (!lanes || !chain || chain->inserts.empty()) return;
    for (const auto& l : *lanes) {
        if (l.target != automation::LaneTarget::insert) continue;
        const auto value = automation::lane_value_at(l, frame);
        if (!value) continue;
        if (auto* ins = inserts::find_insert(*chain, l.insert_id))
            inserts::set_param_by_name(*ins, l.param, static_cast<double>(*value));
    }
}

// Whether each track's sources and chain depend on that track alone and run
// only built-in code, so that tracks may be rendered side by side: no
// instruments, pitch shifters, side-chain keys or hosted inserts.
bool tracks_independent(const Renderer& r, std::size_t count) {
    if (!r.project) return false;
    for (std::size_t i = 0; i < count; ++i) {
        if (r.shifters[i]) return false;
        if (i < r.project->instruments.size() && !instrument::is_empty(r.project->instruments[i].slot)) return false;
        if (const auto* chain = r.chains[i].get())
            for (const auto& ins : chain->inserts)
                if (ins.key_track || std::holds_alternative<inserts::Vst3Insert>(ins.effect)) return false;
    }
    return true;
}

// What run hands to each track's call. It points at the caller's data and is only read, so the
// calls can share it.
struct TrackBlock {
    Renderer* r;
    std::size_t n;
    std::int64_t position;
    bool bus;
    const MixRecord* faders;
};

// One track's share of render_sources: the same steps in the same order.
void render_one_track(void* context, std::size_t i) {
    const auto& b = *static_cast<const TrackBlock*>(context);
    Renderer& r = *b.r;
    // The track's lanes and sources are read at the same advanced position, so automation stays in
    // line with the audio it acts on.
    const std::int64_t at = b.position + r.read_ahead[i];
    render_track_sources(r, i, at, b.n);
    apply_insert_lanes(r, i, at);
    auto* chain = r.chains[i].get();
    // A bus track's chain is not run here, and a chain too small for the segment is bypassed
    // rather than run in pieces.
    if (!(b.bus && r.plan->bus[i]) && chain && chain->block_capacity >= b.n)
        inserts::process_chain(*chain, std::span<float>(r.scratch(i), 2 * b.n));
    if (b.faders && i < r.track_count) post_fader(r, i, b.n, *b.faders);
}

}  // namespace

void render_sources(Renderer& r, std::size_t n, std::int64_t position, std::int64_t master_latency) {
    (void)render_sources_with_faders(r, n, position, master_latency, nullptr);
}

bool render_sources_with_faders(Renderer& r, std::size_t n, std::int64_t position, std::int64_t master_latency,
                                const MixRecord* faders) {
    // The read-ahead below uses r.latency, so it has to be filled, or zeroed without buses, before
    // that loop.
    const bool bus = routed::bus_mode(r);
    if (bus) routed::latency_to_master(r, r.latency);
    else r.latency.fill(0);
    const std::size_t count = std::min(r.track_count, kMaxTracks);
    // How far ahead of the position each track is read, so that it comes out of its delays on
    // time. A shifter of 1,000 frames, a chain of 200 and a master chain of 960 add up to 2,160,
    // plus what the routing asks for.
    for (std::size_t i = 0; i < count; ++i)
        r.read_ahead[i] = master_latency + (r.shifters[i] ? r.shifters[i]->latency : 0) + routed::chain_latency(r, i) +
                          r.latency[i];
    if (r.track_runner && count > 1 && tracks_independent(r, count)) {
        // Every track's result is what the serial order gives; the mix that
        // follows adds them in track order.
        if (faders)
            for (std::size_t i = 0; i < r.track_count && faders; ++i)
                if (has_level_lanes(r, i)) faders = nullptr;
        // The whole of this work is timed as stage 2; the stages for sources and pitch get nothing
        // from such a segment.
        open_stage(r, 2);
        // The block lives on this stack frame, so run must not return before the last track is
        // done.
        TrackBlock block{&r, n, position, bus, faders};
        r.track_runner->run(count, &render_one_track, &block);
        close_stage(r);
        return faders != nullptr;
    }
    // Set ahead of the sources, since rendering those is what plays the instruments. The serial
    // path finishes each step for all the tracks before the next one begins, so a side-chain key
    // finds its track's samples already in scratch.
    for (std::size_t i = 0; i < count; ++i) apply_instrument_lanes(r, i, position + r.read_ahead[i]);
    open_stage(r, 0);
    for (std::size_t i = 0; i < count; ++i) render_track_sources(r, i, position + r.read_ahead[i], n);
    open_stage(r, 1);
    for (std::size_t i = 0; i < count; ++i) {
        const bool is_bus = bus && r.plan->bus[i];
        if (!is_bus && r.shifters[i]) shift(r, i, position + r.read_ahead[i], n);
    }
    for (std::size_t i = 0; i < count; ++i) apply_insert_lanes(r, i, position + r.read_ahead[i]);
    open_stage(r, 2);
    for (std::size_t i = 0; i < count; ++i) {
        const bool is_bus = bus && r.plan->bus[i];
        auto* chain = r.chains[i].get();
        if (is_bus || !chain || chain->block_capacity < n) continue;
        std::span<const float> key;
        // The first insert with a key track decides the key for the whole chain. An unknown track,
        // or the track itself, leaves the key empty. A key track with a lower index has already
        // been through its own chain; one with a higher index has not.
        for (const auto& ins : chain->inserts) {
            if (!ins.key_track) continue;
            const auto k = find_track(r, *ins.key_track);
            if (k && *k != i) key = std::span<const float>(r.scratch(*k), 2 * n);
            break;
        }
        inserts::process_chain(*chain, std::span<float>(r.scratch(i), 2 * n), key);
    }
    close_stage(r);
    return false;
}

// Feeds each track's shifter and chain as many frames as they delay, from the target onwards, so
// the first block after the jump doesn't begin with their silence or old sound. What comes out
// stays in scratch and is overwritten by the next render. Tracks without latency need nothing.
void seek_tracks(Renderer& r, std::int64_t frame) {
    const std::size_t count = std::min(r.track_count, kMaxTracks);
    for (std::size_t i = 0; i < count; ++i) {
        const std::int64_t s = r.shifters[i] ? r.shifters[i]->latency : 0;
        auto* chain = r.chains[i].get();
        const std::int64_t c = chain ? inserts::chain_latency(*chain) : 0;
        if (s == 0 && c == 0) continue;
        std::int64_t f = frame;
        if (r.shifters[i]) {
            stretch_shim::swap_live_shifter(r.shifters[i]->handle);
            // The shifter is fed first, over its own latency, and f moves on with it. The chain
            // then gets shifted audio from where that left off, so neither skips nor repeats a
            // frame.
            for (std::int64_t left = s; left > 0;) {
                const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(left, kMaxBlockFrames));
                render_track_sources(r, i, f, piece);
                shift(r, i, f, piece);
                f += static_cast<std::int64_t>(piece);
                left -= static_cast<std::int64_t>(piece);
            }
        }
        if (c > 0 && chain) {
            const std::int64_t per_call = std::max<std::int64_t>(chain->block_capacity, 1);
            for (std::int64_t left = c; left > 0;) {
                // Pieces stay within what the chain and scratch can hold. A latency of 1,200 with
                // a capacity of 512 goes in as 512, 512 and 176, if kMaxBlockFrames allows 512.
                const auto piece = static_cast<std::size_t>(
                    std::min({left, per_call, static_cast<std::int64_t>(kMaxBlockFrames)}));
                render_track_sources(r, i, f, piece);
                if (r.shifters[i]) shift(r, i, f, piece);
                inserts::process_chain(*chain, std::span<float>(r.scratch(i), 2 * piece));
                f += static_cast<std::int64_t>(piece);
                left -= static_cast<std::int64_t>(piece);
            }
        }
    }
}

// Mixes at steady gains: the same pairs serve as old and new, so the ramp is flat. Meters are left
// alone, and a track whose gains are both zero counts as inaudible even if it has level lanes.
void mix_direct(Renderer& r, float* out, std::size_t n, const GainPairs& gains, std::int64_t lane_position) {
    std::array<float, kMaxTracks> audible{};
    for (std::size_t i = 0; i < kMaxTracks; ++i)
        audible[i] = (gains[i].first != 0.0f || gains[i].second != 0.0f) ? 1.0f : 0.0f;
    const MixRecord rec{&gains, &gains, &audible, 0, std::max<std::size_t>(n, 1), lane_position, false};
    direct_mix(r, out, n, rec);
}

void render_block(Renderer& r, float* out, std::size_t samples) {
    const std::uint64_t t0 = r.clock.now();
    ++r.block_counter;
    const bool switch_on = r.metrics->stage_timing.load(kRelaxed);
    // With the switch on, one block in eight is timed, which keeps the cost of the extra clock
    // reads down.
    r.timed_block = switch_on && r.block_counter % 8 == 0;
    r.timing = r.timed_block;
    r.open_stage = 255;

    // Flushed first, since apply_commands counts empty spare places as room for what the commands
    // retire.
    commands::flush_spare_slots(r);
    apply_commands(r);
    std::uint64_t word = 0;
    while (r.note_ring->pop(word)) {
        const NoteEvent e = NoteEvent::unpack(word);
        // Live notes get a limit of 30 seconds, 1,440,000 frames at 48 kHz, so one whose note-off
        // never arrives still ends.
        if (e.on) live::note_on(r, e.track, e.pitch, e.velocity, 0, static_cast<std::int64_t>(r.sample_rate()) * 30);
        else live::note_off(r, e.track, e.pitch, 0);
    }
    // Taken and cleared even when stopped, so an old request can't fire at the next start. The
    // seek fills the delays but does not itself move r.position.
    const auto seek = r.pending_seek;
    r.pending_seek.reset();
    if (r.playing && seek) {
        r.timing = false;
        master::seek(r, *seek);
        r.timing = r.timed_block && switch_on;
    }
    publish_transport(r);

    const std::size_t frames = samples / 2;
    if (frames > 0) {
        // One frame more than kMaxBlockFrames ends the program, because the per-track buffers are
        // used below without further size checks.
        if (samples >= 2 * kMaxBlockFrames + 2) {
            std::fprintf(stderr, "%s\n", oversized_block_text(frames).c_str());
            std::abort();
        }
        const auto target_master = static_cast<float>(std::pow(10.0, static_cast<double>(r.master_db) / 20.0));
        const bool bus = routed::bus_mode(r);
        target_gains(r, bus, r.new_gains, r.audible);
        // The ramp starts from the gains the last block ended on, which the end of this function
        // stores.
        for (std::size_t i = 0; i < r.track_count; ++i) r.old_gains[i] = {r.tracks[i].left, r.tracks[i].right};
        std::memset(out, 0, samples * sizeof(float));
        bool run_stopped = !r.playing;
        if (r.playing && !playing_path(r, out, frames, target_master, bus)) run_stopped = true;
        // Also runs when the transport stopped inside this block, adding to what was already
        // played, so live notes carry on without a gap.
        if (run_stopped) stopped_path(r, out, frames);
        live::mix_audition(r, std::span<float>(out, 2 * frames));
        for (std::size_t k = 0; k < samples; ++k) {
            const float x = out[k];
            // NaN is tested on its own because clamp would let it through; infinities are brought
            // to -1 or 1.
            out[k] = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
        }
        // Set even when stopped, so playback later starts at the current master level and not with
        // a ramp from an old one.
        r.master_reached = target_master;
        mix_meters::accumulate_master(r.meters, std::span<const float>(out, 2 * frames));
        mix_meters::publish(r.meters, static_cast<std::uint32_t>(frames), *r.meter_block);
        for (std::size_t i = 0; i < r.track_count; ++i) {
            r.tracks[i].left = r.new_gains[i].first;
            r.tracks[i].right = r.new_gains[i].second;
        }
        if (bus) routed::send_gains(r, r.audible, r.send_gain);
        publish_transport(r);
    }
    end_block(r, t0, frames);
}

}  // namespace mix

namespace master {

// Fills the tracks' delays first, then runs the master chain over as many frames as it delays.
// After a seek to 48,000 with a latency of 960, the chain has taken 48,000 up to 48,960, just
// where playing_path reads next with its position + 960.
void seek(Renderer& r, std::int64_t frame) {
    mix::seek_tracks(r, frame);
    auto* chain = r.master_chain.get();
    if (!chain || chain->block_capacity < 1) return;
    const std::int64_t latency = inserts::chain_latency(*chain);
    if (latency <= 0) return;
    const bool bus = routed::bus_mode(r);
    for (std::size_t i = 0; i < r.track_count; ++i) {
        // The gains reached so far, not the new targets, and without a ramp. The caller's old and
        // new gains stay untouched, which matters when a loop wraps in mid-block.
        r.seek_gains[i] = {r.tracks[i].left, r.tracks[i].right};
        r.seek_audible[i] = (r.tracks[i].left != 0.0f || r.tracks[i].right != 0.0f) ? 1.0f : 0.0f;
    }
    if (bus) routed::send_gains(r, r.seek_audible, r.send_gain);
    // The buffer is borrowed from r.preroll and given back at the end, and it is never resized
    // here, so it must already hold two floats for each frame of the largest piece.
    std::vector<float> scratch = std::move(r.preroll);
    const std::int64_t per_call = std::max<std::int64_t>(chain->block_capacity, 1);
    std::int64_t f = frame;
    for (std::int64_t left = latency; left > 0;) {
        const auto piece =
            static_cast<std::size_t>(std::min({left, per_call, static_cast<std::int64_t>(kMaxBlockFrames)}));
        std::memset(scratch.data(), 0, 2 * piece * sizeof(float));
        // The master latency is passed as 0 because f itself already runs ahead through those
        // frames.
        mix::render_sources(r, piece, f, 0);
        const MixRecord rec{&r.seek_gains, &r.seek_gains, &r.seek_audible, 0, piece, f, false};
        if (bus) routed::mix_routed(r, scratch.data(), piece, rec);
        else direct_mix(r, scratch.data(), piece, rec);
        // The chain gets the level it last ran at, so effects that react to loudness settle as
        // they would have in playback.
        for (std::size_t k = 0; k < 2 * piece; ++k) scratch[k] *= r.master_reached;
        inserts::process_chain(*chain, std::span<float>(scratch.data(), 2 * piece));
        f += static_cast<std::int64_t>(piece);
        left -= static_cast<std::int64_t>(piece);
    }
    r.preroll = std::move(scratch);
}

}  // namespace master

}  // namespace renderer
