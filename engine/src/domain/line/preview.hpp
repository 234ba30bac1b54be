#pragma once
// A transcription heard against the recorded line: the notes rendered by the
// built-in synth, mixed with the line into one mono signal and soft-clipped
// when the mix goes above full scale.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "domain/line/notes_types.hpp"
#include "domain/synth.hpp"

namespace line::preview {

// One synth note per note, in order, on channel 0.
std::vector<synth::SynthNote> to_synth_notes(std::span<const Note> notes, std::uint32_t sample_rate);

// Exactly `length` mono samples.
std::vector<float> render_preview(std::span<const Note> notes, std::uint32_t sample_rate, std::size_t length,
                                  std::optional<std::span<const float>> line_samples, float line_gain,
                                  float midi_gain);

}  // namespace line::preview
