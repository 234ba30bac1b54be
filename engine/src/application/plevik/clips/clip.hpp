#pragma once
// One audio clip of a track in session.json. Keys the record does not know
// are kept, in the order read, and written back after the declared keys, so a
// clip survives a read and a write with everything it carried.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "domain/clip.hpp"
#include "json/record.hpp"

namespace plevik {

using Clip = clip_stack::Clip;

// The clips under a track object's `clips` key; a track without one has none.
json::Result<std::vector<Clip>> read_clips(const json::Object& track);
// Stores the clips under `clips`, in the key's place, or last when it is new.
void write_clips(json::Object& track, const std::vector<Clip>& clips);

}  // namespace plevik

template <>
struct json::Record<plevik::Clip> {
    using R = plevik::Clip;
    static constexpr std::string_view name = "struct Clip";
    static constexpr auto fields = std::tuple{
        field("take", &R::take, required),
        field("position_s", &R::position_s, required),
        field("start_s", &R::start_s, defaulted),
        field("duration_s", &R::duration_s, optional),
        field("gain_db", &R::gain_db, defaulted),
        field("fade_in_s", &R::fade_in_s, defaulted),
        field("fade_out_s", &R::fade_out_s, defaulted),
        field("name", &R::name, defaulted),
        field("normalization_lufs", &R::normalization_lufs, optional),
        field("pitch", &R::pitch, optional, {}, WhenNone::omit),
    };
};

// A clip is read only from an object, and keeps its undeclared keys; these
// replace the table reader for every source.
namespace json {
template <>
Result<void> read(ValueSource& src, plevik::Clip& out);
template <>
Result<void> read(ContentSource& src, plevik::Clip& out);
template <>
Result<void> read(TextReader& src, plevik::Clip& out);
template <>
Value to_value(const plevik::Clip& clip);
}  // namespace json
