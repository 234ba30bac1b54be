#pragma once
// Notes and pitch points as the control interface carries them. The tempo
// map's records have their tables beside the tempo map (domain/tempo_json.hpp).

#include <cstdint>
#include <string_view>
#include <tuple>

#include "domain/line/notes_types.hpp"
#include "domain/tempo_json.hpp"
#include "json/record.hpp"

namespace control {

// One point of a track's pitch-shift curve, as read; the engine clamps and
// sorts the points when it applies them.
struct PitchPoint {
    std::int64_t frame = 0;  // project frames
    float semitones = 0;
    friend bool operator==(const PitchPoint&, const PitchPoint&) = default;
};

using line::Note;

}  // namespace control

template <>
struct json::Record<line::Note> {
    using R = line::Note;
    static constexpr std::string_view name = "struct Note";
    static constexpr auto fields = std::tuple{
        field("start_s", &R::start_s, required),
        field("end_s", &R::end_s, required),
        field("pitch", &R::pitch, required),
        field("velocity", &R::velocity, required),
    };
};

template <>
struct json::Record<control::PitchPoint> {
    using R = control::PitchPoint;
    static constexpr std::string_view name = "struct PitchPoint";
    static constexpr auto fields = std::tuple{
        field("frame", &R::frame, required),
        field("semitones", &R::semitones, required),
    };
};
