#pragma once
// How a held copy of a project (the engine's playing copy, or a client's) is
// brought up to date with session.json: a full reload, or a short list of live
// changes (gains, pans, sends, insert parameters, automation lanes ...).
// The fingerprint covers everything that live changes cannot carry; when it
// differs from the held one, or the tracks were reordered, the project is
// reloaded.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "application/plevik/songs/song_records.hpp"
#include "records/sync.hpp"
#include "json/value.hpp"

namespace plevik::sync_plan {

// The plan's records and their tables are the control interface's.
using control::AutomationChange;
using control::BypassChange;
using control::InsertsChange;
using control::InstrumentParamChange;
using control::LiveChange;
using control::MasterGainChange;
using control::MidiChange;
using control::ParamChange;
using control::PitchChange;
using control::SendChange;
using control::SyncPlan;
using control::TrackChange;

// {"kind", then the kind's fields in order}; absent values as null.
json::Value live_change_json(const LiveChange& change);

json::Value sync_plan_value(const SyncPlan& plan);

// Describes the session first; an error text when it cannot be described.
std::expected<SyncPlan, std::string> plan_sync(const std::filesystem::path& studio, const json::Value& document,
                                               const std::optional<Held>& held);
// The plan for a session already described as described.
SyncPlan plan_described(const std::filesystem::path& studio, const json::Value& document,
                        const std::optional<Held>& held, json::Value described);

// {"studio", "song", "tracks", "presets"}: what the fingerprint hashes.
json::Value fingerprint_source(const std::filesystem::path& studio, const json::Value& document);
// SipHash-1-3 under the zero key of the compact source text and a 0xFF byte.
std::string track_fingerprint(const std::filesystem::path& studio, const json::Value& document);

std::vector<LiveChange> diff_projects(const json::Value& old_project, const json::Value& new_project);
// Either list may be absent (null pointer).
void diff_insert_params(std::uint32_t track, const json::Value* old_inserts, const json::Value* new_inserts,
                        std::vector<LiveChange>& out);
// a and b are objects: exactly one has key, or both with unequal values.
bool value_changed(const json::Value& a, const json::Value& b, std::string_view key);

}  // namespace plevik::sync_plan

namespace plevik::mix {

// Copies of the insert's "id", "kind", "path", "key_track", "key_track_id",
// each null when absent.
std::vector<json::Value> insert_identity_fields(const json::Value& insert);

}  // namespace plevik::mix
