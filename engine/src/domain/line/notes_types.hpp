#pragma once
// The note record shared by the transcription, the grid snapping, the
// isolation mask's fallback and the preview.

#include <cstdint>

namespace line {

struct Note {
    double start_s = 0;  // seconds from the start of the line signal
    double end_s = 0;
    std::uint8_t pitch = 0;     // MIDI note number
    std::uint8_t velocity = 0;  // MIDI velocity
    friend bool operator==(const Note&, const Note&) = default;
};

}  // namespace line
