#pragma once
// The session edit envelope. An edit is one flat JSON object: `family` picks
// the family, `op` (or `what` for reads) the operation, and the operation's
// fields stand beside the tags. It is read once from the text into buffered
// content; the inner tag and the body are read from that buffer.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "application/plevik/requests/clip_edit.hpp"
#include "application/plevik/requests/insert_edit.hpp"
#include "application/plevik/requests/midi_edit.hpp"
#include "application/plevik/requests/mix_edit.hpp"
#include "application/plevik/requests/project_edit.hpp"
#include "application/plevik/requests/song_edit.hpp"
#include "application/plevik/requests/song_read.hpp"
#include "application/plevik/requests/track_edit.hpp"
#include "json/record.hpp"

namespace plevik {

struct Edit {
    struct History {
        std::string direction;  // "undo" or "redo", checked by the runner
    };
    struct Batch {
        std::vector<Edit> edits;
    };

    enum class Family : std::uint8_t { clips, tracks, mix, inserts, midi, project, history, song, batch, read };

    std::variant<ClipEdit, TrackEdit, MixEdit, InsertEdit, MidiEdit, ProjectEdit, History, SongEdit, Batch, SongRead>
        value;

    Family family() const { return static_cast<Family>(value.index()); }
};

// The request that carries an edit to one song's studio folder.
struct EditRequest {
    std::string studio;
    bool caller_holds_lock = false;
    Edit edit;
};

// The same, naming the song as the studio root's project list does.
struct SongEditRequest {
    std::optional<std::string> song;
    bool caller_holds_lock = false;
    Edit edit;
};

struct RefusalDto {
    std::string kind;
    std::string key;
    json::Value params = json::Value(json::Object{});
};

struct EditResponse {
    bool changed = false;
    std::optional<RefusalDto> refused;
    json::Value detail;
};

// Readers: from request text (messages end with the position), from a value
// the engine built itself, and from one buffered batch element.
json::Result<EditRequest> read_edit_request(std::string_view text);
json::Result<SongEditRequest> read_song_edit_request(std::string_view text);
json::Result<Edit> edit_from_value(json::Value v);
json::Result<Edit> edit_from_content(json::Content c);

json::Value response_to_value(const EditResponse& r);
std::string response_to_text(const EditResponse& r);

}  // namespace plevik

template <>
struct json::Union<plevik::Edit> {
    static constexpr std::string_view name = "Edit";
    static constexpr std::string_view tag = "family";
    static constexpr std::array<std::string_view, 10> names{
        "clips", "tracks", "mix", "inserts", "midi", "project", "history", "song", "batch", "read"};
};

template <>
struct json::Record<plevik::Edit::History> {
    static constexpr std::string_view name = "struct variant Edit::History";
    static constexpr auto fields = std::tuple{
        field("direction", &plevik::Edit::History::direction, required),
    };
};

template <>
struct json::Record<plevik::Edit::Batch> {
    static constexpr std::string_view name = "struct variant Edit::Batch";
    static constexpr auto fields = std::tuple{
        field("edits", &plevik::Edit::Batch::edits, required),
    };
};

template <>
struct json::Record<plevik::EditRequest> {
    using R = plevik::EditRequest;
    static constexpr std::string_view name = "struct EditRequest";
    static constexpr auto fields = std::tuple{
        field("studio", &R::studio, required),
        field("caller_holds_lock", &R::caller_holds_lock, defaulted),
        field("edit", &R::edit, required),
    };
};

template <>
struct json::Record<plevik::SongEditRequest> {
    using R = plevik::SongEditRequest;
    static constexpr std::string_view name = "struct SongEditRequest";
    static constexpr auto fields = std::tuple{
        field("song", &R::song, optional),
        field("caller_holds_lock", &R::caller_holds_lock, defaulted),
        field("edit", &R::edit, required),
    };
};

template <>
struct json::Record<plevik::RefusalDto> {
    using R = plevik::RefusalDto;
    static constexpr std::string_view name = "struct RefusalDto";
    static constexpr auto fields = std::tuple{
        field("kind", &R::kind, required),
        field("key", &R::key, required),
        field("params", &R::params, required),
    };
};

template <>
struct json::Record<plevik::EditResponse> {
    using R = plevik::EditResponse;
    static constexpr std::string_view name = "struct EditResponse";
    static constexpr auto fields = std::tuple{
        field("changed", &R::changed, required),
        field("refused", &R::refused, optional),
        field("detail", &R::detail, required),
    };
};
