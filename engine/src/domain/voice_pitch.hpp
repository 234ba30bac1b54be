#pragma once
// Pitch of one window of a singer's input for live voice-to-MIDI: a
// difference function with cumulative-mean normalisation, the first dip
// below 0.15 (else the deepest value), refined by a parabola.

#include <span>

namespace voice::pitch {

struct Detected {
    bool voiced = false;
    float hz = 0.0f;  // meaningful only when voiced
};

// samples: the window, oldest first; rate in Hz; the frequency range to consider.
Detected detect_f0(std::span<const float> samples, float sample_rate, float lowest_hz, float highest_hz);

}  // namespace voice::pitch
