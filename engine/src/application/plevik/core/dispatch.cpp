/*
 * Routes an edit by its family to the one handler that knows it, and names edits for messages. A
 * batch calls the dispatcher again for each item with the same context, so later items see what
 * earlier ones changed. A refusal travels inside the outcome, while the error text is kept for a
 * family that has no handler.
 */
#include "application/plevik/core/dispatch.hpp"

#include "application/plevik/clips/clips.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/inserts/inserts.hpp"
#include "application/plevik/midi/midi.hpp"
#include "application/plevik/mix/mix.hpp"
#include "application/plevik/songs/project.hpp"
#include "application/plevik/tracks/tracks.hpp"

namespace plevik {

namespace {

// The names table is indexed by the variant's active alternative, so both must list the ops in the
// same order.
template <class U>
std::string_view op_name(const U& u) {
    return json::Union<U>::names[u.value.index()];
}

// Families whose editors are not part of this build answer here, naming
// the edit, and change nothing.
std::unexpected<std::string> unavailable(const Edit& edit) {
    return std::unexpected("the " + edit_name(edit) + " edit is not available in this build");
}

}  // namespace

std::string edit_name(const Edit& edit) {
    std::string family(json::Union<Edit>::names[edit.value.index()]);
    return std::visit(
        [&](const auto& body) -> std::string {
            using T = std::decay_t<decltype(body)>;
            // Must be decided at compile time: a family without ops of its own has no names table
            // for op_name to use.
            if constexpr (json::IsUnion<T>)
                return family + " " + std::string(op_name(body));
            else
                return family;
        },
        edit.value);
}

std::expected<EditOutcome, std::string> dispatch_edit(const Edit& edit, EditContext& ctx) {
    switch (edit.family()) {
        case Edit::Family::batch: {
            for (const Edit& item : std::get<Edit::Batch>(edit.value).edits) {
                auto outcome = dispatch_edit(item, ctx);
                // Stops at the first item that fails or is refused. Changes by earlier items stay
                // in the context's document, so the caller must not keep that document unless the
                // outcome is applied.
                if (!outcome || !outcome->is_applied()) return outcome;
            }
            return EditOutcome::applied();
        }
        case Edit::Family::history:
        case Edit::Family::song:
        case Edit::Family::read:
            // Refuses these inside a batch and equally when one is passed in directly, since both
            // arrive through this switch.
            return EditOutcome::refused(broken_session_refusal("undo, redo and a new song cannot be part of a batch"));
        case Edit::Family::tracks:
            return plevik::tracks::apply_track_edit(std::get<TrackEdit>(edit.value), ctx);
        case Edit::Family::mix:
            return plevik::mix::apply_mix_edit(std::get<MixEdit>(edit.value), ctx);
        case Edit::Family::inserts:
            return plevik::inserts::apply_insert_edit(std::get<InsertEdit>(edit.value), ctx);
        case Edit::Family::clips:
            return plevik::clips::apply_clip_edit(std::get<ClipEdit>(edit.value), ctx);
        case Edit::Family::midi:
            return plevik::midi::apply_midi_edit(std::get<MidiEdit>(edit.value), ctx);
        case Edit::Family::project:
            return project::apply_project_edit(ctx, std::get<ProjectEdit>(edit.value));
    }
    // Reached only by a family without a case above.
    return unavailable(edit);
}

}  // namespace plevik
