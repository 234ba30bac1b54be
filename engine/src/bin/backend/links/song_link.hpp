#pragma once
// What the stand-in's song routes share: the pieces of a path, the body as an
// object, a song's `info` read and edits through the engine, a track's
// engine position by its name, and the keyed refusals.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/backend/backend.hpp"
#include "json/value.hpp"

namespace backend_standin {

// The "/"-separated pieces of path after its first "/", each percent-decoded.
std::vector<std::string> path_pieces(std::string_view path);

// body parsed when it is a JSON object, else an empty object.
json::Value object_body(std::string_view body);

// The string member key of v, if there is one.
std::optional<std::string> string_member(const json::Value& v, std::string_view key);

// One song edit through the engine: its answer as ours.
Reply song_edit(std::string_view song, json::Object edit);

// The song's `info` read (the answer's detail), or the failed answer.
std::expected<json::Value, Reply> song_info(std::string_view song);

// The song's studio folder found as the engine finds it, without its info
// read: the folder projects.json names for the song, else <root>/<song>, then
// "studio". 400 with the refusal's key for a name that addresses no folder,
// 404 session.song_unknown (unknown_song) when no session.json is there. Without a root, the folder
// the song's info names.
std::expected<std::filesystem::path, Reply> song_studio(const Standin& standin, std::string_view song);

// The track named name in info's tracks, or none.
const json::Value* track_of(const json::Value& info, std::string_view name);

// The index (from 0) of the track named name among info's tracks; the
// engine numbers the tracks of a song from 1, so its track is index + 1
// (engine_track). 404 "not_found" when the song has no such track.
std::expected<std::uint32_t, Reply> track_position(const json::Value& info, std::string_view name);
// The same, reading the song's info first.
std::expected<std::uint32_t, Reply> track_position(std::string_view song, std::string_view name);

// The engine's number of the track named name: its index + 1.
std::expected<std::uint32_t, Reply> engine_track(std::string_view song, std::string_view name);

// 400 session.broken with params.detail naming what is not available here.
Reply keyed_broken(std::string_view what);

// 404 session.song_unknown naming the song, no path.
Reply unknown_song(std::string_view song);

// 501 line.engine_required for what needs an engine component.
Reply engine_required(std::string_view what);

// The time now in UTC as a take's date: "2026-12-19T10:00:00".
std::string utc_now_text();

}  // namespace backend_standin
