#pragma once
// Frequency ranges in which the voiced pitch of a window lies: one band, or
// two when the voiced pitches form two clearly separate registers.

#include <cstddef>
#include <span>
#include <vector>

#include "domain/line/f0.hpp"

namespace line::suggest {

struct LineSuggestion {
    float low_hz = 0;
    float high_hz = 0;
    float median_hz = 0;
    float share = 0;  // the group's fraction of the voiced frames
};

// MIDI pitches of the voiced frames, in frame order.
std::vector<float> voiced_midi(const PitchTrack& track);

// Linear interpolation at q * (m - 1) in a sorted run, single precision; 0
// for an empty run.
float percentile(std::span<const float> sorted, float q);

// The band of a sorted run of pitches out of `total` voiced frames.
LineSuggestion band_of(std::span<const float> sorted, std::size_t total);

// 0, 1 or 2 bands, the higher register first.
std::vector<LineSuggestion> suggest_bands(const PitchTrack& track);

}  // namespace line::suggest
