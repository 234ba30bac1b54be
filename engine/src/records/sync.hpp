/*
 * Describes how a held project is brought up to date: a SyncPlan asks either for a reload or for a
 * list of LiveChange values, each a small struct for one kind of edit. change_text turns such a
 * change into a line for ProjectSyncResponse, while the plan itself carries the typed form. The
 * variant, its json::Union names and the branches of change_text have to be kept in step when a
 * kind is added. Larger contents such as chains, lanes and clips travel as json::Value, without a
 * typed record here.
 */
#pragma once
// Project synchronisation: the plan (a reload or a list of live changes), the
// answer of a synchronisation and the held project. Written only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace control {

// Track ids are the described tracks' ids; 0 is the master bus in insert changes.
struct TrackChange {
    // Several controls can change in one entry: a change with gain_db and mute set touches these
    // two and leaves pan and solo as they are.
    std::uint32_t id = 0;
    std::optional<float> gain_db;  // none: unchanged
    std::optional<float> pan;
    std::optional<bool> mute;
    std::optional<bool> solo;
};
// The send is found by its position, so the index only fits the list of sends it was computed
// from; a list in another order would direct the level to the wrong send.
struct SendChange {
    std::uint32_t id = 0;
    std::uint64_t send = 0;  // index in the track's sends
    float level_db = 0;
};
struct MasterGainChange {
    float gain_db = 0;
};
// Replaces the chain as a whole and not one insert. For the master bus the track is 0, which
// change_text words as "track 0 chain".
struct InsertsChange {
    std::uint32_t track = 0;
    json::Value inserts;  // the whole new chain
};
// Names the insert and its parameter by text, so both must match the chain in use when the change
// is applied.
struct ParamChange {
    std::uint32_t track = 0;
    std::string insert;
    std::string param;
    double value = 0;
};
// Carries the wanted state and not a toggle, so applying the same change twice ends in the same
// state.
struct BypassChange {
    std::uint32_t track = 0;
    std::string insert;
    bool bypass = false;
};
// The lanes are kept as raw JSON, so their shape is not checked by this type.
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
// Has no insert name, unlike ParamChange, since the track alone points to the instrument. Its text
// reads like "track 2 instrument.cutoff".
struct InstrumentParamChange {
    std::uint32_t id = 0;
    std::string param;
    double value = 0;
};

using LiveChange = std::variant<TrackChange, SendChange, MasterGainChange, InsertsChange, ParamChange, BypassChange,
                                AutomationChange, PitchChange, MidiChange, InstrumentParamChange>;

// A default plan asks for a reload with no changes. Code that wants live changes has to set reload
// to false as well as fill the list.
struct SyncPlan {
    std::string fingerprint;  // of the described project's track structure
    json::Value project;      // the described session
    bool reload = true;
    std::vector<LiveChange> changes;  // empty when reloading
};

struct ProjectSyncResponse {
    bool held = false;
    bool reloaded = false;
    // Empty and 0 are different answers, so test for presence before using the number.
    std::optional<std::uint64_t> load_id;
    // Plain text for reading, not the typed changes of the plan; a client cannot recover every
    // value from it, as "track 3 mix" does not say which control moved.
    std::vector<std::string> changes;  // change_text of each live change, in plan order
    json::Value project;
};

// Pairs the project with the studio it belongs to, so a client can tell which one is held.
struct HeldProjectResponse {
    std::string studio;
    json::Value project;
};

// "track 3 mix", "track 3 eq-1.gain", "master gain" ...
std::string change_text(const LiveChange& change);

}  // namespace control

template <>
struct json::Union<control::LiveChange> {
    static constexpr std::string_view name = "LiveChange";
    // None of the ten alternatives has a field called kind, and a new one should avoid it too, so
    // that the tag stays distinct.
    static constexpr std::string_view tag = "kind";
    // The names stand in the order of the variant's alternatives: ParamChange has index 4 and
    // names[4] is "param". Swapping two entries still compiles but mislabels both kinds.
    static constexpr std::array<std::string_view, 10> names = {
        "track", "send", "master_gain", "inserts", "param",
        "bypass", "automation", "pitch", "midi", "instrument_param"};
};

template <>
struct json::Record<control::TrackChange> {
    using R = control::TrackChange;
    static constexpr std::string_view name = "struct variant LiveChange::Track";
    // The four controls are optional, matching members in which no value means unchanged; only the
    // track id is always present.
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("gain_db", &R::gain_db, optional),
        field("pan", &R::pan, optional),
        field("mute", &R::mute, optional),
        field("solo", &R::solo, optional),
    };
};

template <>
struct json::Record<control::SendChange> {
    using R = control::SendChange;
    static constexpr std::string_view name = "struct variant LiveChange::Send";
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("send", &R::send, required),
        field("level_db", &R::level_db, required),
    };
};

template <>
struct json::Record<control::MasterGainChange> {
    using R = control::MasterGainChange;
    static constexpr std::string_view name = "struct variant LiveChange::MasterGain";
    static constexpr auto fields = std::tuple{
        field("gain_db", &R::gain_db, required),
    };
};

template <>
struct json::Record<control::InsertsChange> {
    using R = control::InsertsChange;
    static constexpr std::string_view name = "struct variant LiveChange::Inserts";
    // The three insert-related changes use the key track, while the other changes of a single
    // track use id. A reader has to look at the kind before looking for the number.
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("inserts", &R::inserts, required),
    };
};

template <>
struct json::Record<control::ParamChange> {
    using R = control::ParamChange;
    static constexpr std::string_view name = "struct variant LiveChange::Param";
    // The value is a double, whereas the gains and levels of the mix changes are floats.
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("insert", &R::insert, required),
        field("param", &R::param, required),
        field("value", &R::value, required),
    };
};

template <>
struct json::Record<control::BypassChange> {
    using R = control::BypassChange;
    static constexpr std::string_view name = "struct variant LiveChange::Bypass";
    static constexpr auto fields = std::tuple{
        field("track", &R::track, required),
        field("insert", &R::insert, required),
        field("bypass", &R::bypass, required),
    };
};

template <>
struct json::Record<control::AutomationChange> {
    using R = control::AutomationChange;
    static constexpr std::string_view name = "struct variant LiveChange::Automation";
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("lanes", &R::lanes, required),
    };
};

template <>
struct json::Record<control::PitchChange> {
    using R = control::PitchChange;
    static constexpr std::string_view name = "struct variant LiveChange::Pitch";
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("points", &R::points, required),
    };
};

template <>
struct json::Record<control::MidiChange> {
    using R = control::MidiChange;
    static constexpr std::string_view name = "struct variant LiveChange::Midi";
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("clips", &R::clips, required),
    };
};

template <>
struct json::Record<control::InstrumentParamChange> {
    using R = control::InstrumentParamChange;
    static constexpr std::string_view name = "struct variant LiveChange::InstrumentParam";
    // Same keys as a parameter change except for id in place of track and no insert.
    static constexpr auto fields = std::tuple{
        field("id", &R::id, required),
        field("param", &R::param, required),
        field("value", &R::value, required),
    };
};

template <>
struct json::Record<control::SyncPlan> {
    using R = control::SyncPlan;
    static constexpr std::string_view name = "SyncPlan";
    // The elements of changes are LiveChange variants, so this table relies on the union names
    // above and on the record of each alternative.
    static constexpr auto fields = std::tuple{
        field("fingerprint", &R::fingerprint, required),
        field("project", &R::project, required),
        field("reload", &R::reload, required),
        field("changes", &R::changes, required),
    };
};

template <>
struct json::Record<control::ProjectSyncResponse> {
    using R = control::ProjectSyncResponse;
    static constexpr std::string_view name = "ProjectSyncResponse";
    // Only load_id is optional. The changes are required, so having none is expressed by an empty
    // list and not by a missing key.
    static constexpr auto fields = std::tuple{
        field("held", &R::held, required),
        field("reloaded", &R::reloaded, required),
        field("load_id", &R::load_id, optional),
        field("changes", &R::changes, required),
        field("project", &R::project, required),
    };
};

template <>
struct json::Record<control::HeldProjectResponse> {
    using R = control::HeldProjectResponse;
    static constexpr std::string_view name = "HeldProjectResponse";
    static constexpr auto fields = std::tuple{
        field("studio", &R::studio, required),
        field("project", &R::project, required),
    };
};
