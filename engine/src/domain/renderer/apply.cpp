// Applying render commands to the audio-side state, between blocks.

#include <cmath>

#include "domain/renderer/renderer.hpp"

namespace renderer {

namespace {

// Gives the object to commands::retire instead of letting the pointer going out of scope destroy
// it. Null is skipped, so callers can pass whatever a swap left behind.
template <class T>
void retire_owned(Renderer& r, std::unique_ptr<T> p) {
    if (p) commands::retire(r, RetiredObject(std::move(p)));
}

// Takes ownership of the raw payload and clears the command's pointer, so that the object has one
// owner. The cast is unchecked: T must be the type that was stored for this command kind.
template <class T>
std::unique_ptr<T> take_payload(RenderCommand& c) {
    std::unique_ptr<T> p(static_cast<T*>(c.payload));
    c.payload = nullptr;
    return p;
}

// Track 0 means the master chain. The result is null for an unknown track and for one without a
// chain; the renderer keeps ownership.
inserts::ProcessorChain* pick_chain(Renderer& r, std::uint32_t track) {
    if (track == 0) return r.master_chain.get();
    const auto i = find_track(r, track);
    return i ? r.chains[*i].get() : nullptr;
}

// A solo is held twice, in the equaliser and in the atomic solo_band, where -1 means none; both
// are reset together. Inserts of other kinds just get the -1.
void clear_band_solo(inserts::InsertProcessor& ins) {
    if (auto* eq = std::get_if<dsp::Eq>(&ins.effect)) (void)eq->solo_band(false, 0);
    ins.solo_band->store(-1, std::memory_order_relaxed);
}

void end_audition(Renderer& r) {
    r.audition_playing = false;
    r.audition_loop = false;
    // Moving into the by-value parameter leaves r.audition null, which is what makes a later
    // AuditionResume do nothing.
    retire_owned(r, std::move(r.audition));
    r.audition_position = 0;
}

void release_all_slots(Renderer& r) {
    for (std::size_t s = 0; s < kNoteSlots; ++s) live::release_slot(r, s);
}

}  // namespace

// The index found here also selects the track's entry in chains, lanes, shifters and the project's
// instruments. With duplicate ids the first one wins.
std::optional<std::size_t> find_track(const Renderer& r, std::uint32_t id) {
    for (std::size_t i = 0; i < r.track_count; ++i)
        if (r.tracks[i].id == id) return i;
    return std::nullopt;
}

// Copies the project's mixer settings into the table and derives the left and right gains from
// them. Tracks beyond kMaxTracks are left out, and a solo on one of them does not count.
void build_track_table(Renderer& r) {
    const auto& tracks = r.project->tracks;
    r.track_count = std::min(tracks.size(), kMaxTracks);
    bool any_solo = false;
    for (std::size_t i = 0; i < r.track_count; ++i) any_solo = any_solo || tracks[i].solo;
    for (std::size_t i = 0; i < r.track_count; ++i) {
        const auto& t = tracks[i];
        auto& e = r.tracks[i];
        e.id = t.id;
        e.gain_db = t.gain_db;
        e.pan = t.pan;
        e.mute = t.mute;
        e.solo = t.solo;
        // Once any track is soloed, mute no longer matters: a track that is both muted and soloed
        // is heard.
        const bool audible = any_solo ? t.solo : !t.mute;
        if (audible) {
            const float g = static_cast<float>(std::pow(10.0, t.gain_db / 20.0));
            // clamp passes NaN through, so a NaN pan is taken as centre first.
            const float p = std::clamp(std::isnan(t.pan) ? 0.0f : t.pan, -1.0f, 1.0f);
            // Panning only lowers the opposite side: pan 0.5 gives left 0.5 g and right g, and the
            // centre leaves both at g.
            e.left = g * std::min(1.0f, 1.0f - p);
            e.right = g * std::min(1.0f, 1.0f + p);
        } else {
            e.left = e.right = 0.0f;
        }
    }
}

// Live note slots are released even without a project; only the instruments need one. An
// instrument without clips gets an empty span.
void stop_voices(Renderer& r) {
    release_all_slots(r);
    if (!r.project) return;
    auto& inst = r.project->instruments;
    for (std::size_t i = 0; i < inst.size(); ++i)
        instrument::stop_all_notes(inst[i].slot, inst[i].clips ? std::span<const synth::InstrumentClip>(*inst[i].clips)
                                                                : std::span<const synth::InstrumentClip>{});
}

// Carries out one command. Kinds with a payload take it over, swap it into the state and retire
// what the swap left in the local pointer, so the replaced object and a refused payload leave by
// the same route. A command for an unknown track changes no track state, but its payload must
// still be retired.
void apply_command(Renderer& r, RenderCommand& c) {
    using CK = CommandKind;
    switch (c.kind) {
        case CK::TrackGain:
        case CK::TrackPan:
        case CK::TrackSolo:
        case CK::TrackMute: {
            const auto i = find_track(r, c.track);
            if (!i) break;
            auto& t = r.tracks[*i];
            if (c.kind == CK::TrackGain) t.gain_db = c.value;
            else if (c.kind == CK::TrackPan) t.pan = c.value;
            else if (c.kind == CK::TrackSolo) t.solo = c.flag != 0;
            else {
                t.mute = (c.flag & 1) != 0;
                if (t.mute) {
                    // Muting releases the live slots of all tracks, then stops the notes of this
                    // track's own instrument. The index is checked because the instrument list may
                    // be shorter than the track table.
                    release_all_slots(r);
                    if (*i < r.project->instruments.size()) {
                        auto& e = r.project->instruments[*i];
                        instrument::stop_all_notes(e.slot, e.clips ? std::span<const synth::InstrumentClip>(*e.clips)
                                                                   : std::span<const synth::InstrumentClip>{});
                    }
                }
            }
            break;
        }
        case CK::MasterGain: r.master_db = c.value; break;
        case CK::Click:
            // A flag above 2 turns the click off instead of being cast to a mode.
            r.click_mode = c.flag <= 2 ? static_cast<click::ClickMode>(c.flag) : click::ClickMode::Off;
            r.count_in_end = c.frame;
            break;
        case CK::SilentUntil: r.silent_until = c.flag ? std::optional(c.frame) : std::nullopt; break;
        case CK::Locate:
            // Voices started at the old position are stopped before the position moves.
            stop_voices(r);
            r.position = c.frame;
            r.pending_seek = c.frame;
            break;
        case CK::Play:
            end_audition(r);
            r.playing = true;
            ++r.plays;
            r.pending_seek = r.position;
            // Notes the running totals as play starts, so that a difference against them counts
            // only what came later: 7 now and 9 afterwards means 2.
            r.metrics->overruns_at_window.store(r.metrics->overruns.load(std::memory_order_relaxed),
                                                std::memory_order_relaxed);
            r.metrics->xruns_at_window.store(r.metrics->xruns.load(std::memory_order_relaxed),
                                             std::memory_order_relaxed);
            break;
        case CK::Stop: {
            stop_voices(r);
            // Band solos are cleared in every chain, the master included; tracks without a chain
            // are skipped.
            auto clear = [](inserts::ProcessorChain* ch) {
                if (ch)
                    for (auto& ins : ch->inserts) clear_band_solo(ins);
            };
            for (auto& ch : r.chains) clear(ch.get());
            clear(r.master_chain.get());
            r.playing = false;
            break;
        }
        case CK::LoopRegion:
            // The start must lie before the end: a region from 480 to 480 leaves looping off,
            // though its bounds are stored.
            r.loop_enabled = c.flag != 0 && c.frame < c.frame2;
            r.loop_start = c.frame;
            r.loop_end = c.frame2;
            break;
        case CK::StopAt: r.stop_at = c.flag ? std::optional(c.frame) : std::nullopt; break;
        case CK::InstallProject: {
            auto project = take_payload<RenderProject>(c);
            if (!project) break;
            release_all_slots(r);
            r.tails.fill(0);
            end_audition(r);
            // Reads the sample rate before the swap; after it, this pointer holds the previous
            // project, which may be null.
            r.click = click::click_state(project->sample_rate);
            std::swap(r.project, project);
            retire_owned(r, std::move(project));
            // Must follow the swap, since the table is built from r.project.
            build_track_table(r);
            break;
        }
        case CK::InstallRouting: {
            auto plan = take_payload<routing::RoutingPlan>(c);
            if (!plan) break;
            const std::size_t n = std::min(plan->sends.size(), kMaxTracks);
            for (std::size_t t = 0; t < n; ++t)
                for (std::size_t k = 0; k < routing::kSendSlots; ++k) {
                    const auto& s = plan->sends[t][k];
                    // An empty send slot counts as -200 dB, a linear gain of 1e-10.
                    const float db = s ? s->level_db : -200.0f;
                    r.send_db[t][k] = db;
                    r.send_linear[t][k] = static_cast<float>(std::pow(10.0, static_cast<double>(db) / 20.0));
                    r.send_gain[t][k] = r.send_linear[t][k];
                }
            // The swap comes before the bus_mode test below, so that r already holds the new plan
            // there.
            std::swap(r.plan, plan);
            retire_owned(r, std::move(plan));
            // Pre-fader sends start from what mute and solo let through, so
            // that a muted track's send does not ramp down from full level.
            if (routed::bus_mode(r)) {
                target_gains(r, true, r.seek_gains, r.seek_audible);
                routed::send_gains(r, r.seek_audible, r.send_gain);
            }
            break;
        }
        case CK::TrackAutomation: {
            auto lanes = take_payload<automation::LaneList>(c);
            const auto i = find_track(r, c.track);
            // A missing or empty lane list removes the track's automation; for an unknown track
            // only the payload is retired.
            if (!i || !lanes || lanes->empty()) {
                retire_owned(r, std::move(lanes));
                if (i) retire_owned(r, std::move(r.lanes[*i]));
                break;
            }
            std::swap(r.lanes[*i], lanes);
            retire_owned(r, std::move(lanes));
            break;
        }
        case CK::SendLevel: {
            const auto i = find_track(r, c.track);
            if (i && c.slot < routing::kSendSlots) {
                r.send_db[*i][c.slot] = c.value;
                // send_gain stays as it is here, whereas InstallRouting sets it at once.
                r.send_linear[*i][c.slot] = static_cast<float>(std::pow(10.0, static_cast<double>(c.value) / 20.0));
            }
            break;
        }
        case CK::InsertChain: {
            auto chain = take_payload<inserts::ProcessorChain>(c);
            if (c.track == 0) {
                // A null payload is swapped in like any other and so removes the chain.
                std::swap(r.master_chain, chain);
            } else {
                const auto i = find_track(r, c.track);
                if (!i) {
                    retire_owned(r, std::move(chain));
                    break;
                }
                std::swap(r.chains[*i], chain);
            }
            retire_owned(r, std::move(chain));
            // Requests a seek to the position already held, as Play and InstallPitchShifter do. An
            // unknown track has left the case before this.
            r.pending_seek = r.position;
            break;
        }
        case CK::InstallPitchShifter: {
            auto shifter = take_payload<LivePitchShifter>(c);
            const auto i = find_track(r, c.track);
            if (!i) {
                retire_owned(r, std::move(shifter));
                break;
            }
            std::swap(r.shifters[*i], shifter);
            retire_owned(r, std::move(shifter));
            r.pending_seek = r.position;
            break;
        }
        case CK::PitchPoints: {
            auto points = take_payload<PitchPointList>(c);
            const auto i = find_track(r, c.track);
            // Without a shifter on the track there is no swap, and the line below retires the new
            // list instead of the old one.
            if (i && r.shifters[*i] && points) std::swap(r.shifters[*i]->points, points);
            retire_owned(r, std::move(points));
            break;
        }
        case CK::ClearPitchShifters:
            for (auto& s : r.shifters) retire_owned(r, std::move(s));
            break;
        case CK::InsertParam: {
            // An unknown insert or name has no effect.
            auto* chain = pick_chain(r, c.track);
            auto* ins = chain ? inserts::find_insert(*chain, c.insert_id()) : nullptr;
            if (ins) inserts::set_param_by_name(*ins, c.name(), c.number);
            break;
        }
        case CK::MidiClips: {
            auto clips = take_payload<MidiClipList>(c);
            const auto i = find_track(r, c.track);
            if (!i || *i >= r.project->instruments.size()) {
                retire_owned(r, std::move(clips));
                break;
            }
            auto& e = r.project->instruments[*i];
            // The notes are stopped against the old clips, so this must come before the swap.
            instrument::stop_all_notes(e.slot, e.clips ? std::span<const synth::InstrumentClip>(*e.clips)
                                                       : std::span<const synth::InstrumentClip>{});
            std::swap(e.clips, clips);
            retire_owned(r, std::move(clips));
            break;
        }
        case CK::InstrumentParam: {
            // Only hosted instruments take parameters.
            const auto i = find_track(r, c.track);
            if (!i || *i >= r.project->instruments.size()) break;
            auto* v = std::get_if<instrument::Vst3Instrument>(&r.project->instruments[*i].slot);
            if (!v) break;
            if (const auto id = instrument::find_param(*v, c.name())) (void)instrument::set_param(*v, *id, c.number);
            break;
        }
        case CK::InsertBypass: {
            auto* chain = pick_chain(r, c.track);
            auto* ins = chain ? inserts::find_insert(*chain, c.insert_id()) : nullptr;
            if (!ins) break;
            // An insert whose effect is Unavailable stays bypassed even when the flag asks for it
            // to be enabled.
            ins->bypassed = c.flag != 0 || std::holds_alternative<inserts::Unavailable>(ins->effect);
            if (c.flag != 0) clear_band_solo(*ins);
            break;
        }
        case CK::EqBandSolo: {
            auto* chain = pick_chain(r, c.track);
            auto* ins = chain ? inserts::find_insert(*chain, c.insert_id()) : nullptr;
            auto* eq = ins ? std::get_if<dsp::Eq>(&ins->effect) : nullptr;
            if (!eq) break;
            // channel carries the band here. If the equaliser refuses the band, solo counts as
            // off: it is switched off below and -1 is stored.
            const bool on = c.flag != 0 && eq->solo_band(true, c.channel).has_value();
            if (!on) (void)eq->solo_band(false, 0);
            ins->solo_band->store(on ? c.channel : -1, std::memory_order_relaxed);
            break;
        }
        case CK::AuditionStart: {
            auto source = take_payload<AuditionSource>(c);
            retire_owned(r, std::move(r.audition));
            // The old source was moved out for retiring just above, so this assignment destroys
            // nothing.
            r.audition = std::move(source);
            r.audition_position = 0;
            r.audition_loop = c.flag != 0;
            r.audition_playing = true;
            break;
        }
        case CK::AuditionPause: r.audition_playing = false; break;
        case CK::AuditionResume:
            if (r.audition) {
                const auto& b = r.audition->buffer;
                const std::int64_t frames = b ? b->frames() : 0;
                // A source that has played to its end starts over; one without a buffer counts as
                // 0 frames and also restarts at 0.
                if (r.audition_position >= frames) r.audition_position = 0;
                r.audition_playing = true;
            }
            break;
        case CK::AuditionStop: end_audition(r); break;
        case CK::PreviewNote: live::note_on(r, c.track, c.pitch, c.velocity, c.channel, c.frame); break;
        case CK::LiveNotes: {
            // Caps the count so that a larger one cannot lead past kLiveNoteEvents entries.
            const std::size_t n = std::min<std::size_t>(c.count, kLiveNoteEvents);
            for (std::size_t k = 0; k < n; ++k) {
                // Each event packs four bytes, lowest first: on/off, pitch, velocity, channel.
                // 0x00643C01 is a note on with pitch 60, velocity 100 and channel 0.
                const std::uint32_t e = c.events[k];
                const std::uint8_t on = e & 0xff;
                // kNoEvent ends the list early, even if count is larger.
                if (on == kNoEvent) break;
                const auto pitch = static_cast<std::uint8_t>(e >> 8);
                const auto velocity = static_cast<std::uint8_t>(e >> 16);
                const auto channel = static_cast<std::uint8_t>(e >> 24);
                if (on == 1) live::note_on(r, c.track, pitch, velocity, channel, c.frame);
                else live::note_off(r, c.track, pitch, channel);
            }
            break;
        }
    }
}

}  // namespace renderer
