#pragma once
// Reshaping of request data on its way into a route: decoded path segments
// and the friendly body lists of the per-song sub-routes turned into the
// positional tuples the session edits read. Values are copied as they are;
// the edit reader judges them.

#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace routes {

// path split at every "/" (empty pieces kept), then each piece
// percent-decoded, so an escaped slash stays inside its segment.
std::vector<std::string> decoded_path_segments(std::string_view path);

// The array under key, or an empty one when key is absent or no array.
const json::Array& array_or_empty(const json::Value& body, std::string_view key);
// The object under key, or an empty one when key is absent or no object.
const json::Object& object_or_empty(const json::Value& body, std::string_view key);

// Each element to [position_s, value]; arrays are not recognised and give
// [null, null] like any element without the members.
json::Value automation_points_as_pairs(const json::Array& points);
// Arrays kept; any other element to [beat, value].
json::Value controller_points_as_pairs(const json::Array& points);
// Arrays kept; any other element to [track, n].
json::Value midi_clip_refs_as_pairs(const json::Array& clips);
// Arrays kept; any other element to [from_bar, to_bar, side].
json::Value comp_blocks_as_triples(const json::Array& blocks);
// Each member to [name, value], in the object's key order.
json::Value params_as_pairs(const json::Object& params);

}  // namespace routes
