#pragma once
// The takes of a track measured against the beat grid, and the clip edits
// built on that or on the takes' audio: the laps report of a looped take,
// assisted comping over a zone or a clip (best take per phrase, laid on top
// when applied), joining two clips into a mixed take, normalising clips to a
// loudness target and cutting the silences out of a track's clips. Reads come
// from the song's folder; every change is one session edit through the
// engine, so that it is undone in one step.

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bin/backend/backend.hpp"

namespace backend_standin {

// POST /session/{m}/track/{n}/{comping,cut,normalize},
// POST /session/{m}/track/{n}/clip/{i}/{comping,join} and
// GET /session/{m}/track/{n}/take/{k}/laps; none for other calls.
std::optional<Answer> takes_route(Standin& standin, const Call& call);

// The phrases of a zone: from `from` in steps of `length` bars, the last one
// ending at `to`; a last piece shorter than a hundredth of a bar joins the one
// before. Empty when the zone is empty or length is not positive.
std::vector<std::pair<double, double>> phrase_spans(double from, double to, double length);

// The mean of the absolute deviations that lie within 0.4 of a grid step (ms),
// or none when no deviation does.
std::optional<double> grid_score(std::span<const double> deviations_ms, double step_ms);

// The loud parts of one channel-mixed signal, in seconds from its start: runs
// of 10 ms windows whose peak reaches threshold_db, silences shorter than
// min_silence_s kept inside them.
std::vector<std::pair<double, double>> loud_regions(std::span<const float> mono, double rate, double threshold_db,
                                                    double min_silence_s);

}  // namespace backend_standin
