#pragma once
// Tempo and beat times of a mix: an onset envelope from the rise of a mel
// spectrum, one tempo by autocorrelation of that envelope, and beats placed
// by dynamic programming over the smoothed onset strength.

#include <cstdint>
#include <span>
#include <vector>

namespace line::beats {

struct OnsetEnvelope {
    std::vector<float> values;  // one per spectrum frame, 0 for the first
    double frame_s = 0;         // seconds per frame
};

struct LineBeats {
    double bpm = 0;               // from the first and last beat; 0 with fewer than two
    std::vector<double> times_s;  // ascending
};

// The Slaney mel scale and its inverse.
double mel_of_hz(double f);
double hz_of_mel(double mel);

OnsetEnvelope onset_envelope(std::span<const float> samples, std::uint32_t sample_rate);

// The autocorrelation tempo of an envelope in BPM (0 for an envelope without
// onsets), before any beat is placed.
double estimate_tempo(const OnsetEnvelope& envelope);

LineBeats track_beats(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace line::beats

namespace line {
using beats::LineBeats;
}
