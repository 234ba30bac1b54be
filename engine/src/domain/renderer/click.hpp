#pragma once
// The metronome: a decaying sine burst on every beat of the tempo map,
// higher and louder on the first beat of a bar, computed from the frames of
// each segment alone.

#include <cstdint>
#include <span>

#include "domain/tempo.hpp"

namespace click {

enum class ClickMode : std::uint8_t { Off = 0, On = 1, CountIn = 2 };

struct ClickState {
    std::uint64_t length = 0;  // frames: rate x 0.025
    std::uint32_t sample_rate = 0;
};

// rate x 0.025 frames, converted with saturation.
ClickState click_state(std::uint32_t sample_rate);

// Adds the clicks of the stereo segment starting at frame `first`. Nothing at
// a sample rate of 0.
void render_click(const ClickState& state, std::span<float> segment, std::int64_t first, ClickMode mode,
                  std::int64_t count_in_end, const tempo::TempoMap& map);

}  // namespace click
