#pragma once
// Notes expressed in beats of a detected beat grid, their starts and ends
// rounded to a fraction of a beat, collisions on one grid step resolved, and
// moved toward the grid by a strength.

#include <cstdint>
#include <span>
#include <vector>

#include "domain/line/notes_types.hpp"

namespace line::grid {

struct GridNoteDto {
    double start_s = 0;
    double end_s = 0;
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    double start_beat = 0;  // fractional beat index, beat 0 at the first beat time
    double end_beat = 0;
};

// Seconds to a fractional beat index through the beat times (at least two),
// linear between beats and extrapolated beyond the first and last.
double seconds_to_beat(double x, std::span<const double> times);
// The inverse of seconds_to_beat, also beyond the first and last beat.
double beat_to_seconds(double b, std::span<const double> times);

std::vector<GridNoteDto> quantize_notes(std::span<const Note> notes, std::span<const double> times,
                                     std::uint32_t division, float strength);

}  // namespace line::grid

namespace line {
using grid::GridNoteDto;
}
