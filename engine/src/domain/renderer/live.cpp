// Live notes in 16 slots, the MIDI capture of live notes and the audition.

#include "domain/renderer/renderer.hpp"

namespace renderer::live {

namespace {

// Notes are stamped on the transport's clock while it plays and on idle_clock otherwise, the same
// clock stopped_path hands to the instruments when it renders them.
std::int64_t clock_now(const Renderer& r) { return r.playing ? r.position : r.idle_clock; }

// Two seconds of frames, so 96,000 at 48 kHz.
std::int64_t tail_frames(const Renderer& r) { return static_cast<std::int64_t>(r.sample_rate()) * 2; }

// The pointer leads into the current project, so it must not be kept past a change of project.
// Null covers no project, an index past the end and an empty slot alike.
InstrumentSlot* instrument_at(Renderer& r, std::size_t index) {
    if (!r.project || index >= r.project->instruments.size()) return nullptr;
    auto& slot = r.project->instruments[index].slot;
    return instrument::is_empty(slot) ? nullptr : &slot;
}

// Takes the caller's track number, not the index from find_track, and refuses values above 127
// before using it as a subscript. A full ring loses the event and counts it rather than waiting.
void capture(Renderer& r, std::uint32_t track, std::uint8_t pitch, std::uint8_t velocity, bool on) {
    if (!r.playing || track > 127 || !r.capture.shared) return;
    auto& s = *r.capture.shared;
    if (!s.capture[track].load(std::memory_order_relaxed)) return;
    const midi_capture::CaptureEvent e{static_cast<std::uint64_t>(std::max<std::int64_t>(r.position, 0)), track, pitch,
                                       velocity, on};
    if (!s.ring.push(e)) s.dropped.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Starting the tail here lets stopped_path go on rendering the track after its last held note
// ends. An inactive or out-of-range slot is ignored.
void release_slot(Renderer& r, std::size_t slot) {
    if (slot >= kNoteSlots || !r.notes[slot].active) return;
    NoteSlot& s = r.notes[slot];
    s.active = false;
    if (s.track < kMaxTracks) r.tails[s.track] = tail_frames(r);
    if (auto* inst = instrument_at(r, s.track)) instrument::note_event(*inst, false, s.pitch, 0, s.channel, clock_now(r), 0);
}

// Ties go to the lowest index; the result is empty when no slot is active.
std::optional<std::size_t> shortest_slot(const Renderer& r) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < kNoteSlots; ++i)
        if (r.notes[i].active && (!best || r.notes[i].remaining < r.notes[*best].remaining)) best = i;
    return best;
}

void note_on(Renderer& r, std::uint32_t track, std::uint8_t pitch, std::uint8_t velocity, std::uint8_t channel,
             std::int64_t duration) {
    const auto index = find_track(r, track);
    if (!index) return;
    auto* inst = instrument_at(r, *index);
    if (inst == nullptr) return;
    const std::int64_t now = clock_now(r);
    std::optional<std::size_t> slot;
    // The same note again on the same track and channel reuses its slot, so at most one slot holds
    // a given combination and note_off can stop at its first match.
    for (std::size_t i = 0; i < kNoteSlots && !slot; ++i) {
        const auto& s = r.notes[i];
        if (s.active && s.track == *index && s.pitch == pitch && s.channel == channel) slot = i;
    }
    if (slot) {
        release_slot(r, *slot);
    } else {
        for (std::size_t i = 0; i < kNoteSlots && !slot; ++i)
            if (!r.notes[i].active) slot = i;
        // Here all the slots are active, so shortest_slot must return a value and the dereference
        // holds.
        if (!slot) {
            slot = shortest_slot(r);
            release_slot(r, *slot);
        }
    }
    capture(r, track, pitch, velocity, true);
    // At least one frame, so a zero or negative duration still makes a note that the next
    // expire_slots can end.
    const std::int64_t d = std::max<std::int64_t>(duration, 1);
    instrument::note_event(*inst, true, pitch, velocity, channel, now, d);
    r.notes[*slot] = NoteSlot{*index, d, pitch, channel, true};
}

void note_off(Renderer& r, std::uint32_t track, std::uint8_t pitch, std::uint8_t channel) {
    const auto index = find_track(r, track);
    if (!index) return;
    for (std::size_t i = 0; i < kNoteSlots; ++i) {
        const auto& s = r.notes[i];
        if (!(s.active && s.track == *index && s.pitch == pitch && s.channel == channel)) continue;
        capture(r, track, s.pitch, 0, false);
        release_slot(r, i);
        return;
    }
}

// Lengths are counted in whole blocks: with 300 frames left and a block of 512, remaining becomes
// -212 and the note is released now.
void expire_slots(Renderer& r, std::int64_t frames) {
    for (std::size_t i = 0; i < kNoteSlots; ++i) {
        auto& s = r.notes[i];
        if (!s.active) continue;
        s.remaining -= frames;
        if (s.remaining <= 0) release_slot(r, i);
    }
}

void mix_audition(Renderer& r, std::span<float> out) {
    if (!r.audition_playing) return;
    const AudioBuffer* src = r.audition && r.audition->buffer ? r.audition->buffer.get() : nullptr;
    const std::int64_t frames = src ? src->frames() : 0;
    if (frames == 0) {
        r.audition_playing = false;
        return;
    }
    // A position already at the end either restarts a loop or stops the audition before anything
    // is mixed.
    std::int64_t pos = std::max<std::int64_t>(r.audition_position, 0);
    if (pos >= frames) {
        if (!r.audition_loop) {
            r.audition_playing = false;
            return;
        }
        pos = 0;
    }
    const std::size_t ch = src->channels == 0 ? 1 : src->channels;
    const std::size_t block = out.size() / 2;
    std::size_t done = 0;
    while (done < block) {
        // Each pass copies up to the buffer's end or the block's. Looping 1,000 frames from 900
        // into a block of 256 copies 100, wraps to 0, copies 156 and leaves the position at 156.
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(frames - pos, static_cast<std::int64_t>(block - done)));
        const float* s = src->values().data() + static_cast<std::size_t>(pos) * ch;
        float* o = out.data() + 2 * done;
        for (std::size_t k = 0; k < n; ++k) {
            const float l = s[k * ch];
            // Mono feeds both sides; channels past the second are not heard.
            const float rr = ch >= 2 ? s[k * ch + 1] : l;
            o[2 * k] += l;
            o[2 * k + 1] += rr;
        }
        done += n;
        pos += static_cast<std::int64_t>(n);
        if (pos >= frames) {
            if (r.audition_loop) {
                pos = 0;
            } else {
                r.audition_playing = false;
                pos = frames;
                break;
            }
        }
    }
    r.audition_position = pos;
}

}  // namespace renderer::live
