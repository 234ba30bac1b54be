/*
 * Converts between seconds and fractional beats and uses both directions to quantise notes.
 * quantize_notes maps notes to beats, sorts them by start, rounds them to the grid while resolving
 * collisions, drops what still collides, trims the ends, and blends the result with the unrounded
 * beats before mapping back to seconds. The passes depend on that order: the ends are fitted
 * against the next kept start, which is final only after dropping.
 */
#include "domain/line/grid.hpp"

#include <algorithm>
#include <cmath>

#include "domain/line/numeric.hpp"

namespace line::grid {

namespace {

// The mean beat length of the grid, or one second when the grid has no
// length: the stand-in for an end interval of no positive length.
double mean_interval(std::span<const double> t) {
    // Needs at least two beat times; the callers have checked this before they extrapolate.
    const double mean = (t.back() - t.front()) / static_cast<double>(t.size() - 1);
    return mean > 0.0 ? mean : 1.0;
}

// The intervals that extrapolate before the first and after the last beat.
double first_interval(std::span<const double> t) {
    const double d = t[1] - t[0];
    return d > 0.0 ? d : mean_interval(t);
}
double last_interval(std::span<const double> t) {
    const double d = t[t.size() - 1] - t[t.size() - 2];
    return d > 0.0 ? d : mean_interval(t);
}

// One note during quantisation. s and e are rewritten by the collision and end passes, while m and
// o keep the original position for the collision test and the final blend. index leads back to the
// input note, since sorting changes the order.
struct Record {
    double s, e;  // snapped start and end, beats
    double m, o;  // unsnapped start and end, beats
    std::uint8_t pitch;
    std::size_t index;
};

}  // namespace

// For times 0, 0.5, 1.0, a position of 0.75 s is beat 1.5 and -0.25 s is beat -0.5.
double seconds_to_beat(double x, std::span<const double> t) {
    const std::size_t n = t.size();
    if (n < 2) return 0.0;
    if (x < t[0]) return (x - t[0]) / first_interval(t);
    if (x > t[n - 1]) return static_cast<double>(n - 1) + (x - t[n - 1]) / last_interval(t);
    if (x == t[n - 1]) {
        // The last time: the end of the last interval, or its start when it has no length.
        const double span = t[n - 1] - t[n - 2];
        return span > 0.0 ? static_cast<double>(n - 1) : static_cast<double>(n - 2);
    }
    // Bisection that keeps t[i] <= x < t[j]; among equal beat times it settles on the last, so the
    // interval has a length.
    std::size_t i = 0, j = n - 1;  // t[i] <= x < t[j]
    while (j - i > 1) {
        const std::size_t mid = i + (j - i) / 2;
        if (t[mid] <= x)
            i = mid;
        else
            j = mid;
    }
    const double span = t[j] - t[i];
    return span > 0.0 ? static_cast<double>(i) + (x - t[i]) / span : static_cast<double>(i);
}

double beat_to_seconds(double b, std::span<const double> t) {
    const std::size_t n = t.size();
    if (n == 0) return 0.0;
    if (n == 1) return t[0];
    const double last = static_cast<double>(n - 1);
    if (b < 0.0) return t[0] + b * first_interval(t);
    if (b > last) return t[n - 1] + (b - last) * last_interval(t);
    const double fi = std::floor(b);
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(fi), n - 1);
    // At exactly the last beat i and j coincide and the interpolation adds nothing.
    const std::size_t j = std::min(i + 1, n - 1);
    return t[i] + (b - static_cast<double>(i)) * (t[j] - t[i]);
}

std::vector<GridNoteDto> quantize_notes(std::span<const Note> notes, std::span<const double> times,
                                     std::uint32_t division, float strength) {
    std::vector<GridNoteDto> out;
    out.reserve(notes.size());
    // Without two beats there is no grid: the notes pass through in input order with beats of 0.
    if (times.size() < 2) {
        for (const Note& n : notes) out.push_back({n.start_s, n.end_s, n.pitch, n.velocity, 0.0, 0.0});
        return out;
    }
    // A division of 0 counts as 1, which keeps the step h finite.
    const double g = std::max<std::uint32_t>(division, 1);
    const double h = 1.0 / g;
    const double k = std::clamp(static_cast<double>(strength), 0.0, 1.0);

    std::vector<std::pair<double, std::size_t>> order;
    order.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) order.push_back({seconds_to_beat(notes[i].start_s, times), i});
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return num::total_less(a.first, b.first); });

    std::vector<Record> work;
    work.reserve(order.size());
    for (const auto& [m, index] : order) {
        const Note& note = notes[index];
        const double o = seconds_to_beat(note.end_s, times);
        double s = std::round(m * g) / g;
        const double e = std::round(o * g) / g;
        // Two starts met on one grid step, or an earlier shift went past this one. With division
        // 4, starts at 0.98 and 1.05 both round to 1.0. If the first lasts under 0.2 beats and has
        // another pitch, it becomes a lead-in from 0.875 to 1.0; otherwise the second moves to
        // 1.25.
        if (!work.empty() && work.back().s >= s) {
            Record& prev = work.back();
            if (prev.o - prev.m < 0.2 && prev.pitch != note.pitch) {
                prev.s = s - h / 2.0;
                prev.e = s;
            } else {
                s = prev.s + h;
            }
        }
        work.push_back({s, e, m, o, note.pitch, index});
    }

    std::vector<Record> kept;
    kept.reserve(work.size());
    // Shifts can still leave a record at or before an earlier one. Those are dropped, so starts
    // strictly increase and the output may hold fewer notes than the input.
    for (const Record& r : work)
        if (kept.empty() || r.s > kept.back().s) kept.push_back(r);

    for (std::size_t i = 0; i < kept.size(); ++i) {
        Record& r = kept[i];
        // A note lasts at least half a step but never runs into the next; the last one gets a full
        // step.
        if (i + 1 < kept.size())
            r.e = std::min(std::max(r.e, r.s + h / 2.0), kept[i + 1].s);
        else
            r.e = std::max(r.e, r.s + h);
    }

    for (const Record& r : kept) {
        // Strength 0 keeps the played position and 1 the grid: from 1.1 toward 1.0 at 0.5 gives
        // 1.05. Below 1, neighbours may still overlap.
        const double start_beat = r.m + (r.s - r.m) * k;
        double end_beat = r.o + (r.e - r.o) * k;
        // A note whose input end lies before its start can remain reversed after the blend; it
        // gets zero length.
        if (end_beat < start_beat) end_beat = start_beat;
        const Note& note = notes[r.index];
        out.push_back({beat_to_seconds(start_beat, times), beat_to_seconds(end_beat, times), note.pitch,
                       note.velocity, start_beat, end_beat});
    }
    return out;
}

}  // namespace line::grid
