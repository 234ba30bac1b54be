#pragma once
// What the renderer calls on a track's instrument slot: block rendering,
// sounding voices alone, live notes and stopping every note.

#include <cstdint>
#include <span>

#include "domain/renderer/project.hpp"

namespace instrument {

bool is_empty(const renderer::InstrumentSlot& slot);
// Renders the slot's clips for [start, start + frames) and adds into block.
void render_block(renderer::InstrumentSlot& slot, std::span<float> block, std::int64_t start,
                  std::span<const synth::InstrumentClip> clips);
// Only the sounding voices, no clip events (stopped transport).
void render_voices(renderer::InstrumentSlot& slot, std::span<float> block, std::int64_t start);
void note_event(renderer::InstrumentSlot& slot, bool on, std::uint8_t pitch, std::uint8_t velocity,
                std::uint8_t channel, std::int64_t frame, std::int64_t duration);
void stop_all_notes(renderer::InstrumentSlot& slot, std::span<const synth::InstrumentClip> clips);

}  // namespace instrument
