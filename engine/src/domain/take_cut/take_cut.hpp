#pragma once
// Which parts of a recorded pass become takes: punch segments, loop laps,
// recording-batch laps, and span extraction with silence where nothing was
// recorded. Frames are signed session frames at the pass's rate.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "domain/tempo.hpp"

namespace take_cut {

struct Segment {
    std::int64_t start = 0;
    std::int64_t end = 0;
    friend bool operator==(const Segment&, const Segment&) = default;
};

struct Lap {
    std::uint64_t lap = 0;
    double position_s = 0.0;
    double start_s = 0.0;
    double duration_s = 0.0;
    friend bool operator==(const Lap&, const Lap&) = default;
};

struct Snapping {
    enum class Kind : std::uint8_t { free, bar, grid };
    Kind kind = Kind::free;
    double step_beats = 0.0;  // grid only
    static Snapping none() { return {}; }
    static Snapping bar() { return {Kind::bar, 0.0}; }
    static Snapping grid(double step) { return {Kind::grid, step}; }
};

struct LoopLaps {
    std::vector<Lap> laps;   // never empty
    std::int64_t first = 0;  // start of the first pair, relative to the origin
    std::int64_t last = 0;   // end of the last pair
};

struct OriginLost {
    double offset_s = 0.0;
};
using Span = std::variant<std::vector<float>, OriginLost>;

// Rounds to `decimals` decimals, halves to even.
double round_even(double value, int decimals);
// Rounds to `decimals` decimals, halves away from zero.
double round_away(double value, int decimals);
// A rounded value as a frame: NaN gives 0, out-of-range values saturate.
std::int64_t saturate_frame(double value);

std::vector<Segment> lap_boundaries(std::span<const std::int64_t> marks, std::int64_t end_limit,
                                    const tempo::TempoMap& map, std::uint32_t rate, const Snapping& snapping);

std::vector<Segment> pair_lap_points(std::span<const std::int64_t> marks, std::int64_t origin,
                                     std::int64_t closing_mark);

// pairs non-empty, loop_length > 0.
std::optional<LoopLaps> laps_from_pairs(std::span<const Segment> pairs, std::int64_t origin,
                                        std::int64_t loop_length, std::uint32_t rate, double minimum_s);

Span extract_span(std::span<const float> samples, std::size_t channels, std::int64_t first_frame,
                  std::int64_t start, std::int64_t end, std::uint32_t rate);

std::vector<Lap> split_loop_laps(std::int64_t loop_start, std::int64_t loop_end, std::int64_t take_offset,
                                 std::int64_t take_length, std::uint32_t rate, std::int64_t minimum_frames);

}  // namespace take_cut
