/*
 * Turns notes and controller events into stereo audio on 16 fixed voices and 16 channel states.
 * render_block first starts the notes that fall in the block, then walks the block in pieces cut
 * at controller frames, so each event takes effect on its exact frame. Between the cuts
 * render_voices mixes the voices, reading channel state but never changing it. A voice's end
 * decides its release, and the sustain pedal works by swapping that end for kHeld and later giving
 * it a real frame again.
 */
#include "domain/synth.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace synth {

namespace {

// A sum overflows only when both operands have the same sign, so the sign of b alone tells which
// limit was passed.
std::int64_t add_sat(std::int64_t a, std::int64_t b) {
    std::int64_t s = 0;
    if (__builtin_add_overflow(a, b, &s))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return s;
}

// Subtracting a negative b can only overflow upwards, which is why the test on b is the reverse of
// the one in add_sat.
std::int64_t sub_sat(std::int64_t a, std::int64_t b) {
    std::int64_t s = 0;
    if (__builtin_sub_overflow(a, b, &s))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return s;
}

void apply(BuiltinSynth& synth, const ControllerEvent& ev) {
    SynthChannel& ch = synth.channels[ev.channel % 16];
    switch (ev.kind) {
        case ControllerKind::control_change:
            if (ev.controller == 7) {
                ch.volume = ev.value / 127.0;
            } else if (ev.controller == 11) {
                ch.expression = ev.value / 127.0;
            } else if (ev.controller == 64) {
                // Only a release from a pressed pedal ends the held voices. Each gets at least one
                // frame after its start, and its release tail then runs from the event's frame.
                if (ev.value <= 63 && ch.sustain)
                    for (SynthVoice& v : synth.voices)
                        if (v.active && v.channel % 16 == ev.channel % 16 && v.end == kHeld)
                            v.end = std::max(add_sat(v.start, 1), ev.frame);
                ch.sustain = ev.value > 63;
            }
            break;
        case ControllerKind::pitch_bend:
            // The 14-bit value spans two semitones each way: 8192 gives a ratio of 1, and 0 gives
            // 2^(-1/6), about 0.891.
            ch.bend = std::exp2((static_cast<double>(ev.value) - 8192.0) / 8192.0 * 2.0 / 12.0);
            break;
        case ControllerKind::aftertouch:
            break;
    }
}

}  // namespace

BuiltinSynth make_synth(std::uint32_t sample_rate) {
    BuiltinSynth s;
    s.sample_rate = sample_rate;
    return s;
}

void note_on(BuiltinSynth& synth, std::int64_t start, std::int64_t duration, std::uint8_t pitch,
             std::uint8_t velocity, std::uint8_t channel) {
    std::size_t index = synth.voices.size();
    for (std::size_t i = 0; i < synth.voices.size(); ++i)
        if (!synth.voices[i].active) {
            index = i;
            break;
        }
    // Keeps the counter one past the voice just given out, so stealing begins with the voice after
    // it. With voice 15 taken, the counter wraps to 0.
    if (index < synth.voices.size()) {
        synth.next_voice = static_cast<std::uint8_t>((index + 1) % 16);
    } else {
        index = synth.next_voice;
        synth.next_voice = static_cast<std::uint8_t>((synth.next_voice + 1) % 16);
    }
    SynthVoice& v = synth.voices[index];
    v.start = start;
    // Saturating, so that a note starting near the end of time still ends after it starts.
    v.end = add_sat(start, std::max<std::int64_t>(duration, 1));
    v.phase = 0.0;
    v.pitch = pitch;
    v.velocity = velocity == 0 ? 1 : std::min<std::uint8_t>(velocity, 127);
    v.channel = channel;
    v.active = true;
}

void note_off(BuiltinSynth& synth, std::uint8_t pitch, std::uint8_t channel, std::int64_t frame) {
    // The end never moves before the start, which keeps the note length computed in render_voices
    // from going negative.
    for (SynthVoice& v : synth.voices)
        if (v.active && v.pitch == pitch && v.channel % 16 == channel % 16) v.end = std::max(v.start, frame);
}

void stop_all(BuiltinSynth& synth) {
    for (SynthVoice& v : synth.voices) v.active = false;
    synth.channels.fill(SynthChannel{});
}

void render_voices(BuiltinSynth& synth, std::span<float> segment, std::int64_t first) {
    const std::size_t frames = segment.size() / 2;
    // A synth without a rate has no time scale and stays silent.
    if (synth.sample_rate == 0) return;
    const double rate = synth.sample_rate;
    // A tenth of a second, 4800 frames at 48000. The voice stays active this long past its end so
    // that the release can fade.
    const std::int64_t tail = synth.sample_rate / 10;
    constexpr double two_pi = 2.0 * std::numbers::pi;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::int64_t f = add_sat(first, static_cast<std::int64_t>(i));
        float sum = 0.0f;
        for (SynthVoice& v : synth.voices) {
            // render_block starts all notes of the block up front, so a voice may still be waiting
            // for its first frame here.
            if (!v.active || f < v.start) continue;
            const SynthChannel& ch = synth.channels[v.channel % 16];
            // The pedal catches a voice at the very frame it would end. With the end at kHeld the
            // release condition below stays false and the tone holds its level.
            if (ch.sustain && f == v.end) v.end = kHeld;
            if (f >= add_sat(v.end, tail)) {
                v.active = false;
                continue;
            }
            const double t = static_cast<double>(sub_sat(f, v.start)) / rate;
            double amp = 0.0, tone = 0.0;
            if (v.channel % 16 == 9) {
                amp = std::exp(-t / 0.018);
                // Drum pitch follows the note number linearly: pitch 36 sounds at 178 Hz.
                tone = std::sin(two_pi * (3.0 * v.pitch + 70.0) * t);
            } else {
                // Phase is accumulated rather than computed from t, so a bend changes the
                // frequency without a jump in the waveform.
                v.phase += ch.bend * 440.0 * std::exp2((v.pitch - 69.0) / 12.0) * two_pi / rate;
                const double d = static_cast<double>(sub_sat(v.end, v.start)) / rate;
                // Full level up to the note's end, then a decay that reaches exp(-3), about 5
                // percent, when the tail runs out.
                amp = t > d ? std::exp(-3.0 * (t - d) / 0.1) : 1.0;
                tone = std::cos(v.phase) * (0.7 + 0.3 * std::exp(-t / 0.12));
            }
            sum += static_cast<float>(v.velocity * tone * amp / 127.0 * 0.28 * ch.volume * ch.expression);
        }
        segment[2 * i] += sum;
        segment[2 * i + 1] += sum;
    }
}

void render_block(BuiltinSynth& synth, std::span<float> block, std::int64_t block_start,
                  std::span<const InstrumentClip> clips) {
    const std::int64_t frames = static_cast<std::int64_t>(block.size() / 2);
    const std::int64_t end = add_sat(block_start, frames);
    for (const InstrumentClip& clip : clips)
        for (const SynthNote& n : clip.notes)
            if (block_start <= n.start_frame && n.start_frame < end)
                note_on(synth, n.start_frame, n.length_frames, n.pitch, n.velocity, n.channel);

    const auto by_frame = [](const ControllerEvent& ev, std::int64_t f) { return ev.frame < f; };
    std::int64_t u = block_start;
    while (u < end) {
        std::int64_t next = end;
        for (const InstrumentClip& clip : clips) {
            auto it = std::lower_bound(clip.controllers.begin(), clip.controllers.end(), u, by_frame);
            for (; it != clip.controllers.end() && it->frame == u; ++it) apply(synth, *it);
            // Takes the nearest later event over all clips. It is greater than u, so the loop
            // always advances. A 512-frame block from 1000 with one event at 1200 renders as 200
            // and then 312 frames.
            if (it != clip.controllers.end() && it->frame < next) next = it->frame;
        }
        const std::size_t offset = static_cast<std::size_t>(u - block_start);
        const std::size_t count = static_cast<std::size_t>(next - u);
        render_voices(synth, block.subspan(2 * offset, 2 * count), u);
        u = next;
    }
}

}  // namespace synth
