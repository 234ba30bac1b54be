/*
 * Passes each call on an instrument slot to the engine the slot holds: the built-in synth, a
 * hosted plug-in or a sampler kit. An empty slot matches none of the tests, so calls on it do
 * nothing. The synth and the sampler are called directly, while notes for a plug-in are queued and
 * reach it when its next block is processed.
 */
#include "domain/renderer/instrument.hpp"

namespace instrument {

bool is_empty(const renderer::InstrumentSlot& slot) { return std::holds_alternative<std::monostate>(slot); }

void render_block(renderer::InstrumentSlot& slot, std::span<float> block, std::int64_t start,
                  std::span<const synth::InstrumentClip> clips) {
    if (auto* s = std::get_if<synth::BuiltinSynth>(&slot)) synth::render_block(*s, block, start, clips);
    else if (auto* v = std::get_if<instrument::Vst3Instrument>(&slot)) render_vst3_block(*v, block, start, clips);
    else if (auto* k = std::get_if<sampler::SamplerKit>(&slot)) sampler::render_block(*k, block, start, clips);
}

// The sampler gets an empty clip list, so no clip can start a note; the plug-in still receives
// events queued by note_event or stop_all_notes.
void render_voices(renderer::InstrumentSlot& slot, std::span<float> block, std::int64_t start) {
    if (auto* s = std::get_if<synth::BuiltinSynth>(&slot)) synth::render_voices(*s, block, start);
    else if (auto* v = std::get_if<instrument::Vst3Instrument>(&slot)) process_vst3(*v, block);
    else if (auto* k = std::get_if<sampler::SamplerKit>(&slot)) sampler::render_block(*k, block, start, {});
}

void note_event(renderer::InstrumentSlot& slot, bool on, std::uint8_t pitch, std::uint8_t velocity,
                std::uint8_t channel, std::int64_t frame, std::int64_t duration) {
    if (auto* v = std::get_if<instrument::Vst3Instrument>(&slot)) {
        using K = hosted::NoteEvent::Kind;
        // Offset 0 puts the note at the start of the next processed block; frame and duration are
        // not used for a plug-in.
        queue(*v, {on ? K::note_on : K::note_off, 0, channel, pitch, on ? velocity : std::uint8_t{0}});
        return;
    }
    if (auto* k = std::get_if<sampler::SamplerKit>(&slot)) {
        // Note-offs do not reach the sampler.
        if (on) sampler::note_on(*k, pitch, velocity);
        return;
    }
    auto* s = std::get_if<synth::BuiltinSynth>(&slot);
    if (s == nullptr) return;
    if (on) synth::note_on(*s, frame, duration, pitch, velocity, channel);
    else synth::note_off(*s, pitch, channel, frame);
}

void stop_all_notes(renderer::InstrumentSlot& slot, std::span<const synth::InstrumentClip> clips) {
    if (auto* s = std::get_if<synth::BuiltinSynth>(&slot)) synth::stop_all(*s);
    else if (auto* k = std::get_if<sampler::SamplerKit>(&slot)) sampler::stop_all(*k);
    else if (auto* v = std::get_if<instrument::Vst3Instrument>(&slot)) {
        using K = hosted::NoteEvent::Kind;
        // Queues a note-off for every note in the clips, sounding or not, then centres the pitch
        // bend (8192 in 0 to 16383) and releases the sustain pedal, controller 64, which could
        // otherwise hold notes.
        for (const auto& clip : clips) {
            for (const auto& n : clip.notes) queue(*v, {K::note_off, 0, n.channel, n.pitch, 0});
            for (const auto& e : clip.controllers) {
                if (e.kind == synth::ControllerKind::pitch_bend) queue(*v, {K::pitch_bend, 0, e.channel, 0, 8192});
                else if (e.kind == synth::ControllerKind::control_change && e.controller == 64)
                    queue(*v, {K::control, 0, e.channel, 64, 0});
            }
        }
    }
}

}  // namespace instrument
