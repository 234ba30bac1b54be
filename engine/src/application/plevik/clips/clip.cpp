/*
 * Turns a clip into JSON and back without losing the keys its record does not declare. The read
 * specializations share one template, which loads the whole value, splits its keys in two and
 * passes the declared part to the table reader. The to_value specialization joins the two parts
 * again, and the track functions apply both directions to a whole list.
 */
#include "application/plevik/clips/clip.hpp"

#include <utility>

namespace plevik {
namespace {

template <class Src>
json::Result<void> read_clip(Src& src, Clip& out) {
    using Table = json::Record<Clip>;
    auto v = src.read_value();
    if (!v) return std::unexpected(v.error());
    if (!v->is_object()) return json::fail(json::invalid_type(json::describe(*v), Table::name));
    // Declared keys go to the table reader in their order; the rest are kept.
    json::Value known{json::Object{}};
    for (auto& [key, value] : v->as_object()) {
        // An index at or past the field count means that the record does not declare the key.
        if (json::detail::find_field<Clip>(key) < json::detail::field_count<Clip>())
            known.as_object().push_unique(key, std::move(value));
        else
            out.other.push_unique(key, std::move(value));
    }
    json::ValueSource fields(known);
    return json::read_record(fields, out);
}

}  // namespace

json::Result<std::vector<Clip>> read_clips(const json::Object& track) {
    const json::Value* clips = track.find("clips");
    if (!clips) return std::vector<Clip>{};
    return json::from_value<std::vector<Clip>>(*clips);
}

void write_clips(json::Object& track, const std::vector<Clip>& clips) {
    track.set("clips", json::to_value(clips));
}

}  // namespace plevik

namespace json {

template <>
Result<void> read(ValueSource& src, plevik::Clip& out) {
    return plevik::read_clip(src, out);
}
template <>
Result<void> read(ContentSource& src, plevik::Clip& out) {
    return plevik::read_clip(src, out);
}
template <>
Result<void> read(TextReader& src, plevik::Clip& out) {
    return plevik::read_clip(src, out);
}

template <>
Value to_value(const plevik::Clip& clip) {
    Value v = detail::record_to_value(clip);
    Object& o = v.as_object();
    // A key the record has already written wins over the same key in other, so it is not added a
    // second time.
    for (const auto& [key, value] : clip.other)
        if (!o.contains(key)) o.push_unique(key, value);
    return v;
}

}  // namespace json
