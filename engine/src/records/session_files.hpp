#pragma once
// Records of studio files: a lap of a loop recording, and the manifest
// kit.json of a sampler kit. (Session clips have their table beside the clip
// stack's Clip.)

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace control {

struct Lap {
    std::uint64_t lap = 0;  // from 1
    double position_s = 0;  // on the song timeline
    double start_s = 0;     // into the take's file
    double duration_s = 0;
    friend bool operator==(const Lap&, const Lap&) = default;
};

// kit.json: MIDI note number (a number in quotes, 0..255) to a sample file
// relative to the kit folder, held in note order.
struct KitFile {
    std::map<std::uint8_t, std::string> notes;
};

}  // namespace control

template <>
struct json::Record<control::Lap> {
    using R = control::Lap;
    static constexpr std::string_view name = "struct Lap";
    static constexpr auto fields = std::tuple{
        field("lap", &R::lap, required),
        field("position_s", &R::position_s, required),
        field("start_s", &R::start_s, required),
        field("duration_s", &R::duration_s, required),
    };
};

template <>
struct json::Record<control::KitFile> {
    using R = control::KitFile;
    static constexpr std::string_view name = "struct KitFile";
    static constexpr auto fields = std::tuple{
        field("notes", &R::notes, required),
    };
};
