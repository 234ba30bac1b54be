/*
 * Lets apply_clip_edit call the op for each kind of edit while the bodies live in separate
 * sources. An op reads its edit as const, works on the document through the context, and reports
 * success or refusal in the returned EditOutcome.
 */
#pragma once
// The clip editor's ops, one function each, called by apply_clip_edit.

#include "application/plevik/requests/clip_edit.hpp"
#include "application/plevik/core/context.hpp"

namespace plevik::clips {

EditOutcome apply_action(const ClipAction& edit, EditContext& ctx);
EditOutcome place(const ClipEdit::Place& edit, EditContext& ctx);
EditOutcome move(const ClipEdit::Move& edit, EditContext& ctx);
EditOutcome paste(const ClipEdit::Paste& edit, EditContext& ctx);
// Takes are given here as indexes from 0, whereas place expects take numbers from 1.
EditOutcome lay_takes(const ClipEdit::LayTakes& edit, EditContext& ctx);
EditOutcome choose_lap(const ClipEdit::ChooseLap& edit, EditContext& ctx);
EditOutcome keep_regions(const ClipEdit::KeepRegions& edit, EditContext& ctx);
EditOutcome join(const ClipEdit::Join& edit, EditContext& ctx);
EditOutcome adopt_take(const ClipEdit::AdoptTake& edit, EditContext& ctx);
EditOutcome comp(const ClipEdit::Comp& edit, EditContext& ctx);
EditOutcome zone(const ClipEdit::Zone& edit, EditContext& ctx);
EditOutcome normalize(const ClipEdit::Normalize& edit, EditContext& ctx);
EditOutcome pitch(const ClipEdit::Pitch& edit, EditContext& ctx);

}  // namespace plevik::clips
