#pragma once
// Tempo and signature changes of a song: "set_tempo", "remove_tempo",
// "set_signature", "remove_signature" and "clear", each followed by a check
// of the whole map; with audio_follows the retempo then carries the audio
// clips from the old map to the new one.

#include <cstdint>
#include <optional>
#include <string_view>

#include "application/plevik/core/context.hpp"
#include "application/plevik/requests/mix_edit.hpp"

namespace plevik::mix {

// The op "tempo" of the mix editor.
EditOutcome apply_tempo_op(const MixEdit::Tempo& edit, EditContext& ctx);

// The document part: one action, the rules, then the five tempo keys written
// back (bpm and time_signature only when they changed; the others by the
// set-or-remove rule).
EditOutcome apply_tempo_edit(EditContext& ctx, std::string_view action, std::optional<double> bar,
                             std::optional<double> bpm, bool ramp, std::optional<std::int64_t> numerator,
                             std::int64_t denominator);

}  // namespace plevik::mix
