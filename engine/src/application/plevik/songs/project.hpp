#pragma once
// The project family: a song's tempo, time signature, key, sample rate and
// automatic fade lengths ("settings"), its markers ("marker"), periods
// ("period", see periods.hpp) and blocks of bars ("block").

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "application/plevik/core/context.hpp"
#include "application/plevik/requests/project_edit.hpp"

namespace plevik::project {

// An error text only for an edit this build lacks.
std::expected<EditOutcome, std::string> apply_project_edit(EditContext& ctx, const ProjectEdit& edit);

// A new bpm and signature (each optional; absent means the stored one, both
// checked): audio clip times follow the new bar length.
EditOutcome apply_tempo_settings(EditContext& ctx, std::optional<double> bpm,
                                 const std::optional<std::string>& time_signature);

// "session.time_signature_invalid" with {"signature": text}.
RefusalDto check_time_signature(std::string_view signature);

// (numerator, denominator) when text is N/D with N 1..16 and D 2, 4, 8 or 16.
std::optional<std::pair<std::int64_t, std::int64_t>> parse_strict_signature(std::string_view text);

}  // namespace plevik::project

namespace plevik {

// "settings", "marker add (Chorus)", "period resize (Verse)", "block move (3 → 5 at 9)".
std::string describe_project_edit(const ProjectEdit& edit);

}  // namespace plevik
