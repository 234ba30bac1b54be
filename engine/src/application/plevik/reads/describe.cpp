/*
 * Builds the label of an edit by visiting its variant: a family word such as "tracks" or "mix",
 * followed by the text that family's own describer returns. A batch calls back into the same
 * function for its members, so nested batches give nested brackets.
 */
#include "application/plevik/reads/describe.hpp"

#include "application/plevik/clips/clips.hpp"
#include "application/plevik/inserts/inserts.hpp"
#include "application/plevik/midi/midi.hpp"
#include "application/plevik/songs/project.hpp"
#include "application/plevik/songs/song.hpp"
#include "application/plevik/tracks/tracks.hpp"

namespace plevik {

namespace {

// The variant index picks the word, so the names table and the variant's alternatives must stay in
// the same order.
template <class U>
std::string op_word(const U& u) {
    return std::string(json::Union<U>::names[u.value.index()]);
}

std::string describe_mix(const MixEdit& mix) {
    return std::visit(
        [](const auto& op) -> std::string {
            using T = std::decay_t<decltype(op)>;
            // The last branch takes whatever is neither routing nor automation, so a further
            // alternative in MixEdit would be labelled "tempo" until it gets a branch.
            if constexpr (std::is_same_v<T, MixEdit::Routing>)
                return "routing " + op.action + " (" + op.name + ")";
            else if constexpr (std::is_same_v<T, MixEdit::Automation>)
                return "automation " + op.action + " (" + op.name + ")";
            else
                return "tempo " + op.action;
        },
        mix.value);
}

}  // namespace

std::string describe_edit(const Edit& edit) {
    return std::visit(
        [](const auto& body) -> std::string {
            using T = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<T, TrackEdit>) {
                return "tracks " + tracks::describe_track_edit(body);
            } else if constexpr (std::is_same_v<T, MixEdit>) {
                return "mix " + describe_mix(body);
            } else if constexpr (std::is_same_v<T, ProjectEdit>) {
                return "project " + describe_project_edit(body);
            } else if constexpr (std::is_same_v<T, SongEdit>) {
                return "song " + song::describe_song_edit(body);
            } else if constexpr (std::is_same_v<T, Edit::History>) {
                // A history edit has no family word; its direction is the whole label.
                return body.direction;
            } else if constexpr (std::is_same_v<T, Edit::Batch>) {
                // Two members read "batch [a, b]" and an empty batch reads "batch []".
                std::string out = "batch [";
                for (std::size_t i = 0; i < body.edits.size(); ++i) {
                    if (i) out += ", ";
                    out += describe_edit(body.edits[i]);
                }
                return out + "]";
            } else if constexpr (std::is_same_v<T, SongRead>) {
                return "read " + op_word(body);
            } else if constexpr (std::is_same_v<T, ClipEdit>) {
                return "clips " + clips::describe_edit(body);
            } else if constexpr (std::is_same_v<T, InsertEdit>) {
                return "inserts " + inserts::insert_edit_label(body);
            } else {
                // This branch calls the midi describer for the remaining type. A new Edit
                // alternative that describer does not accept fails to compile here instead of
                // getting a wrong label.
                return "midi " + midi::describe_edit(body);
            }
        },
        edit.value);
}

}  // namespace plevik
