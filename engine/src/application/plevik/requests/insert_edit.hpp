/*
 * Describes changes to effect chains and instruments as typed requests and maps them to JSON. The
 * "op" text selects an alternative of InsertEdit::value, whose Record table then names the keys to
 * read. An insert is addressed by two texts, the owner of the chain and the insert's id; Add and
 * Chain carry no id, and Instrument needs only the track. Optional members separate "leave alone"
 * from a real value, a difference the code that applies the edit has to keep.
 */
#pragma once
// Insert edits (family "inserts"): the effect inserts of a track or of the
// master bus ("@master"), their parameters, equaliser bands, A/B settings slots
// and a track's instrument. The reader checks shape only; kinds, band numbers,
// slot commands and positions are judged when the edit is applied.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace plevik {

// (parameter name, value) pairs, in order.
using ParamPairs = std::vector<std::pair<std::string, double>>;

// A change to one insert; each none leaves that property as it is.
struct Change {
    std::string name;  // owner of the chain: a track or "@master"
    std::string id;
    // A list of pairs keeps its order and can hold the same name twice, so the code that applies
    // it meets both entries. An empty list changes no parameter.
    ParamPairs params;
    // Three states: none keeps the present key input, empty text removes it, and any other text
    // names a track. Do not fold none and empty text into one.
    std::optional<std::string> key_track;  // empty text removes the key input
    std::optional<bool> bypass;
};

// Holds one edit. Change stays outside because it is both an alternative of its own and the
// element type of Batch.
struct InsertEdit {
    // Members have no initialisers on purpose, because this type is the first alternative of the
    // variant below.
    struct Add {
        std::string name;
        std::string kind;
        std::string path;                     // plug-in file or impulse response
        std::optional<std::int64_t> position;  // from 0; none puts it last
        ParamPairs params;
        std::optional<std::string> key_track;
        std::optional<bool> bypass;
    };
    struct Remove {
        std::string name;
        std::string id;
    };
    struct Move {
        std::string name;
        std::string id;
        // A plain number and not an optional as in Add, so "put it last" cannot be expressed by
        // leaving it out.
        std::int64_t to = 0;
    };
    // Each Change names its own chain and insert, so one batch can touch a track and "@master"
    // together.
    struct Batch {
        std::vector<Change> edits;
    };
    struct Impulse {
        std::string name;
        std::string id;
        std::string path;  // file, or "builtin:" room, plate or hall; empty is "builtin:room"
    };
    struct Slot {
        std::string name;
        std::string id;
        std::string slot;  // "a", "b" or "copy"
    };
    struct Chain {
        std::string name;
        // Kept as raw JSON: the table checks that there is a list, and the contents of each insert
        // object are left to the code that applies the edit.
        std::vector<json::Value> inserts;  // whole insert objects
        // Starts false, so adding to the chain has to be asked for.
        bool append = false;
    };
    // One equaliser band, from 0; each none is left as it is.
    struct Band {
        std::string name;
        std::string id;
        // Counts from 0, so the first band is 0. The signed type can hold -1, which leaves the
        // range to be checked later.
        std::int64_t band = 0;
        std::optional<std::string> band_type;
        // An optional bool has three states. Read it through has_value() first: testing the
        // optional alone tells whether a value was sent, not whether the band is on.
        std::optional<bool> enabled;
        std::optional<double> freq_hz;
        std::optional<double> gain_db;
        std::optional<double> q;
        std::optional<double> slope_db;
    };
    // Carries no settings for the new band; those are set with a Band edit.
    struct BandsAdd {
        std::string name;
        std::string id;
    };
    struct BandsRemove {
        std::string name;
        std::string id;
        std::int64_t band = 0;
    };
    // Has no insert id, as the track alone identifies its instrument.
    struct Instrument {
        std::string name;  // a track, never "@master"
        ParamPairs params;
        std::optional<std::string> preset;
    };

    // Order must match json::Union<InsertEdit>::names. Add is nested and comes first, so giving
    // one of its members an initialiser would stop InsertEdit from being default-constructible;
    // the later alternatives may have them.
    std::variant<Add, Remove, Move, Change, Batch, Impulse, Slot, Chain, Band, BandsAdd, BandsRemove, Instrument>
        value;
};

}  // namespace plevik

template <>
struct json::Record<plevik::Change> {
    using R = plevik::Change;
    // Describes the C++ type and is unrelated to the JSON key "name" below, which fills R::name
    // with the owner of the chain.
    static constexpr std::string_view name = "struct Change";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("id", &R::id, required),
        field("params", &R::params, defaulted),
        field("key_track", &R::key_track, optional_element),
        field("bypass", &R::bypass, optional_element),
    };
};

template <>
struct json::Union<plevik::InsertEdit> {
    static constexpr std::string_view name = "InsertEdit";
    static constexpr std::string_view tag = "op";
    // Index 3 is "configure", which selects Change; it is the one entry whose text does not
    // resemble its type name. Insert a new operation at the same index here and in the variant, or
    // the ones after it will select the wrong types.
    static constexpr std::array<std::string_view, 12> names{
        "add", "remove", "move", "configure", "batch", "impulse",
        "slot", "chain", "band", "bands_add", "bands_remove", "instrument"};
};

template <>
struct json::Record<plevik::InsertEdit::Add> {
    using R = plevik::InsertEdit::Add;
    static constexpr std::string_view name = "struct variant InsertEdit::Add";
    // The path is defaulted because only some kinds need a file; an empty path therefore reaches
    // the code that applies the edit, which must judge it by kind.
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("kind", &R::kind, required),
        field("path", &R::path, defaulted),
        field("position", &R::position, optional_element),
        field("params", &R::params, defaulted),
        field("key_track", &R::key_track, optional_element),
        field("bypass", &R::bypass, optional_element),
    };
};

template <>
struct json::Record<plevik::InsertEdit::Remove> {
    using R = plevik::InsertEdit::Remove;
    static constexpr std::string_view name = "struct variant InsertEdit::Remove";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("id", &R::id, required),
    };
};

template <>
struct json::Record<plevik::InsertEdit::Move> {
    using R = plevik::InsertEdit::Move;
    static constexpr std::string_view name = "struct variant InsertEdit::Move";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("id", &R::id, required),
        field("to", &R::to, required),
    };
};

template <>
struct json::Record<plevik::InsertEdit::Batch> {
    using R = plevik::InsertEdit::Batch;
    static constexpr std::string_view name = "struct variant InsertEdit::Batch";
    // With one entry, std::tuple{...} makes a one-element tuple only as long as field() does not
    // itself return a std::tuple, which would be copied instead of wrapped.
    static constexpr auto fields = std::tuple{
        field("edits", &R::edits, required),
    };
};

template <>
struct json::Record<plevik::InsertEdit::Impulse> {
    using R = plevik::InsertEdit::Impulse;
    static constexpr std::string_view name = "struct variant InsertEdit::Impulse";
    // The path is required although empty text is allowed: a sender that wants the built-in room
    // still has to send the key.
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("id", &R::id, required),
        field("path", &R::path, required),
    };
};

template <>
struct json::Record<plevik::InsertEdit::Slot> {
    using R = plevik::InsertEdit::Slot;
    static constexpr std::string_view name = "struct variant InsertEdit::Slot";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("id", &R::id, required),
        field("slot", &R::slot, required),
    };
};

template <>
struct json::Record<plevik::InsertEdit::Chain> {
    using R = plevik::InsertEdit::Chain;
    static constexpr std::string_view name = "struct variant InsertEdit::Chain";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("inserts", &R::inserts, required),
        field("append", &R::append, defaulted),
    };
};

template <>
struct json::Record<plevik::InsertEdit::Band> {
    using R = plevik::InsertEdit::Band;
    static constexpr std::string_view name = "struct variant InsertEdit::Band";
    // Only the address of the band is required. A request with just name, id and band is well
    // formed and changes nothing.
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("id", &R::id, required),
        field("band", &R::band, required),
        field("band_type", &R::band_type, optional_element),
        field("enabled", &R::enabled, optional_element),
        field("freq_hz", &R::freq_hz, optional_element),
        field("gain_db", &R::gain_db, optional_element),
        field("q", &R::q, optional_element),
        field("slope_db", &R::slope_db, optional_element),
    };
};

template <>
struct json::Record<plevik::InsertEdit::BandsAdd> {
    using R = plevik::InsertEdit::BandsAdd;
    static constexpr std::string_view name = "struct variant InsertEdit::BandsAdd";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("id", &R::id, required),
    };
};

template <>
struct json::Record<plevik::InsertEdit::BandsRemove> {
    using R = plevik::InsertEdit::BandsRemove;
    static constexpr std::string_view name = "struct variant InsertEdit::BandsRemove";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("id", &R::id, required),
        field("band", &R::band, required),
    };
};

template <>
struct json::Record<plevik::InsertEdit::Instrument> {
    using R = plevik::InsertEdit::Instrument;
    static constexpr std::string_view name = "struct variant InsertEdit::Instrument";
    static constexpr auto fields = std::tuple{
        field("name", &R::name, required),
        field("params", &R::params, defaulted),
        field("preset", &R::preset, optional_element),
    };
};
