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

#include "application/plevik/song_records.hpp"
#include "json/value.hpp"

namespace plevik::sync_plan {

// Track ids are the described tracks' ids; 0 is the master bus in insert changes.
struct TrackChange {
    std::uint32_t id = 0;
    std::optional<float> gain_db;
    std::optional<float> pan;
    std::optional<bool> mute;
    std::optional<bool> solo;
};
struct SendChange {
    std::uint32_t id = 0;
    std::uint64_t send = 0;  // index in the track's sends
    float level_db = 0;
};
struct MasterGainChange {
    float gain_db = 0;
};
struct InsertsChange {
    std::uint32_t track = 0;
    json::Value inserts;  // the whole new list
};
struct ParamChange {
    std::uint32_t track = 0;
    std::string insert;
    std::string param;
    double value = 0;
};
struct BypassChange {
    std::uint32_t track = 0;
    std::string insert;
    bool bypass = false;
};
struct AutomationChange {
    std::uint32_t id = 0;
    json::Value lanes;
};
struct PitchChange {
    std::uint32_t id = 0;
    json::Value points;
};
struct MidiChange {
    std::uint32_t id = 0;
    json::Value clips;
};
struct InstrumentParamChange {
    std::uint32_t id = 0;
    std::string param;
    double value = 0;
};

using LiveChange = std::variant<TrackChange, SendChange, MasterGainChange, InsertsChange, ParamChange, BypassChange,
                                AutomationChange, PitchChange, MidiChange, InstrumentParamChange>;

// {"kind", then the kind's fields in order}; absent values as null, single
// precision values written in their shortest single-precision form.
json::Value live_change_json(const LiveChange& change);

struct SyncPlan {
    std::string fingerprint;  // 16 lowercase hex digits
    json::Value project;      // the described session
    bool reload = true;
    std::vector<LiveChange> changes;  // empty when reloading
};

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

// The JSON number that writes as the shortest text reading back as v.
json::Value f32_json(float v);

}  // namespace plevik::sync_plan

namespace plevik::mix {

// Copies of the insert's "id", "kind", "path", "key_track", "key_track_id",
// each null when absent.
std::vector<json::Value> insert_identity_fields(const json::Value& insert);

}  // namespace plevik::mix
