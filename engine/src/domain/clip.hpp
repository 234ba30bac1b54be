#pragma once
// One audio clip of a track: a span of one of the track's takes placed on the
// song's timeline. Keys of the stored clip that the record does not declare
// ride along in `other`, in the order read.

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.hpp"

namespace clip_stack {

struct Clip {
    std::uint64_t take = 0;  // index from 0 into the track's `takes`
    double position_s = 0;   // start on the song's timeline
    double start_s = 0;      // offset into the take's audio
    std::optional<double> duration_s;  // none: to the end of the take
    double gain_db = 0;
    double fade_in_s = 0;
    double fade_out_s = 0;
    std::string name;
    std::optional<double> normalization_lufs;
    std::optional<json::Value> pitch;  // pitch-correction state, carried as is
    json::Object other;                // undeclared keys, in the order read

    // A plain clip: no gain, fades, name, loudness target, pitch or other keys.
    static Clip make(std::uint64_t take, double position_s, double start_s, double duration_s) {
        Clip c;
        c.take = take;
        c.position_s = position_s;
        c.start_s = start_s;
        c.duration_s = duration_s;
        return c;
    }

    // A missing duration counts as 0.
    double length() const { return duration_s.value_or(0.0); }
    double end() const { return position_s + length(); }
    // The song time at which the take's first sample would play.
    double origin() const { return position_s - start_s; }
};

}  // namespace clip_stack
