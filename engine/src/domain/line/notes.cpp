/*
 * Turns rough note candidates into a time-ordered melody by checking them against a frame-wise
 * pitch curve and a level envelope. level_envelope_db produces the kind of envelope that
 * has_reattack reads around a note start, and transcribe_notes asks has_reattack whether two equal
 * neighbours are really separate notes. The stages build on each other: pitches are corrected
 * before equal neighbours are joined, and voiced stretches are filled only after joining. Times
 * are in seconds, and frame k of a curve or envelope stands for the time k * hop_s.
 */
#include "domain/line/notes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "domain/line/numeric.hpp"

namespace line {

// Window v is centred on sample v * H; at 48000 Hz W is 480 and H is 120. The divisor stays W
// where a window hangs over either end, so levels at the edges read lower. The 1e-6 keeps the
// logarithm finite and puts silence at -120 dB. Empty input still gives one value.
LevelEnvelope level_envelope_db(std::span<const float> samples, std::uint32_t sample_rate) {
    const double rate = sample_rate;
    const std::size_t W = std::max<std::uint64_t>(num::to_u64(num::round_half(0.01 * rate)), 1);
    const std::size_t H = std::max<std::uint64_t>(num::to_u64(num::round_half(0.0025 * rate)), 1);
    const std::size_t frames = samples.size() / H + 1;
    LevelEnvelope env;
    // Taken from the rounded H so that frame times do not drift: at 44100 Hz H is 110 and the hop
    // is 110 / 44100, slightly under 2.5 ms. A zero rate gives 0, which has_reattack treats as
    // having no envelope.
    env.hop_s = sample_rate == 0 ? 0.0 : static_cast<double>(H) / rate;
    env.values_db.resize(frames);
    const std::ptrdiff_t len = static_cast<std::ptrdiff_t>(samples.size());
    for (std::size_t v = 0; v < frames; ++v) {
        const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(v * H) - static_cast<std::ptrdiff_t>(W / 2);
        const std::ptrdiff_t lo = std::max<std::ptrdiff_t>(first, 0);
        const std::ptrdiff_t hi = std::min<std::ptrdiff_t>(first + static_cast<std::ptrdiff_t>(W), len);
        double sum = 0.0;
        for (std::ptrdiff_t q = lo; q < hi; ++q) sum += static_cast<double>(samples[q]) * samples[q];
        env.values_db[v] = static_cast<float>(20.0 * std::log10(std::sqrt(sum / static_cast<double>(W)) + 1e-6));
    }
    return env;
}

}  // namespace line

namespace line::notes {

namespace {

struct Range {
    std::size_t begin = 0, end = 0;
};

// The frames k < count whose time k * hop lies in [lo, hi] (or [lo, hi) when
// `open_end`), found by exact comparisons of k * hop.
Range frames_between(double lo, double hi, double hop, std::size_t count, bool open_end) {
    const auto inside = [&](std::size_t k) {
        const double x = static_cast<double>(k) * hop;
        return x >= lo && (open_end ? x < hi : x <= hi);
    };
    Range r;
    // The quotient lo / hop can round past the first matching frame, so it only supplies a
    // starting guess and the product k * hop decides. A negative lo saturates to frame 0; a lo
    // beyond the last frame gives an empty range.
    if (hop > 0.0 && std::isfinite(hop)) {
        // Start a frame early and step to the first time inside.
        std::uint64_t k = std::min<std::uint64_t>(num::to_u64(std::floor(lo / hop) - 1.0), count);
        while (k < count && static_cast<double>(k) * hop < lo) ++k;
        r = {k, k};
    } else {
        // No usable time scale: the first frame inside by a plain scan.
        while (r.begin < count && !inside(r.begin)) ++r.begin;
        r.end = r.begin;
    }
    while (r.end < count && inside(r.end)) ++r.end;
    return r;
}

// Sorts its own copy, so the caller's data keeps its order. The input must not be empty, which
// both callers check beforehand.
float median_of(std::vector<float> v) {
    std::sort(v.begin(), v.end(), [](float a, float b) { return num::total_less(a, b); });
    const std::size_t m = v.size();
    return m % 2 == 1 ? v[m / 2] : (v[m / 2 - 1] + v[m / 2]) / 2.0f;
}

// Stable, so notes with equal starts keep their incoming order. The total order keeps the
// comparison valid for the sort even when a start is NaN.
void sort_by_start(std::vector<Note>& notes) {
    std::stable_sort(notes.begin(), notes.end(),
                     [](const Note& a, const Note& b) { return num::total_less(a.start_s, b.start_s); });
}

}  // namespace

bool has_reattack(double t, const LevelEnvelope& envelope, const LineBeats& beats) {
    const std::size_t frames = envelope.values_db.size();
    const double hop = envelope.hop_s;
    if (frames == 0 || !(hop > 0.0)) return false;
    const auto window = [&](double half) {
        // Both ends are exclusive: floor(x + 1) is the first frame after x and ceil(y - 1) the
        // last one before y. Quotients of 384 and 416 therefore give frames 385 to 415.
        const std::int64_t lo = std::max<std::int64_t>(num::to_i64(std::floor((t - half) / hop + 1.0)), 0);
        const std::int64_t hi =
            std::min<std::int64_t>(num::to_i64(std::ceil((t + half) / hop - 1.0)), static_cast<std::int64_t>(frames) - 1);
        return std::pair<std::int64_t, std::int64_t>{lo, hi};
    };
    const auto [wlo, whi] = window(0.12);
    const auto [nlo, nhi] = window(0.04);
    if (wlo > whi || nlo > nhi) return false;

    float a = std::numeric_limits<float>::infinity();
    for (std::int64_t k = nlo; k <= nhi; ++k) {
        const float v = envelope.values_db[static_cast<std::size_t>(k)];
        if (v < a) a = v;
    }
    // The dip is how far the quietest moment within 40 ms of t falls below the typical level
    // within 120 ms. The median keeps the dip itself from pulling the reference down much.
    const float b = median_of({envelope.values_db.begin() + wlo, envelope.values_db.begin() + whi + 1});
    const float dip = b - a;
    if (dip >= 3.0f) return true;
    if (dip < 1.5f) return false;

    const std::vector<double>& times = beats.times_s;
    const std::size_t n = times.size();
    if (n < 2) return false;
    // Without a tempo, the average spacing of the listed beats stands in for the beat length.
    const double period =
        beats.bpm > 0.0 ? 60.0 / beats.bpm : (times.back() - times.front()) / static_cast<double>(n - 1);
    double position = 0.0;
    // Position counts in beats, as index plus fraction. Times outside the list clamp to the first
    // or last beat, which puts them exactly on a mark.
    if (t <= times.front()) {
        position = 0.0;
    } else if (t >= times.back()) {
        position = static_cast<double>(n - 1);
    } else {
        std::size_t lo = 0, hi = n - 1;  // times[lo] <= t < times[hi]
        while (hi - lo > 1) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (times[mid] <= t)
                lo = mid;
            else
                hi = mid;
        }
        const double span = times[lo + 1] - times[lo];
        position = static_cast<double>(lo) + (span > 0.0 ? (t - times[lo]) / span : 0.0);
    }
    double p = std::fmod(position, 1.0);
    if (p < 0.0) p += 1.0;
    double distance = std::numeric_limits<double>::infinity();
    // With beats at 1.0 and 1.5 s, t = 1.4 lies 0.8 of the way, 0.05 beat from the 0.75 mark;
    // times the 0.5 s period that is 0.025 s, inside the 0.06 s limit. The mark at 1.0 catches
    // times just before the next beat.
    for (double mark : {0.0, 0.5, 0.75, 1.0}) distance = std::min(distance, std::abs(p - mark));
    return period * distance < 0.06;
}

NoteTranscription transcribe_notes(std::span<const Note> raw_notes, const PitchTrack& curve,
                                   const LevelEnvelope& envelope, const LineBeats& beats, float tuning_offset,
                                   bool use_curve, bool legato, bool merge_repeated) {
    NoteTranscription out;
    out.notes_in = raw_notes.size();
    const std::size_t count = curve.f0_hz.size();
    const double hop = curve.hop_s;

    // 1. Candidates sorted, each cut at the next one's start, short ones dropped.
    std::vector<Note> cand(raw_notes.begin(), raw_notes.end());
    if (cand.size() >= 2) {
        sort_by_start(cand);
        for (std::size_t i = 0; i + 1 < cand.size(); ++i) {
            // Of two candidates with the same start, the earlier in order shrinks to zero length
            // and is dropped below, so the line stays monophonic.
            const double next = cand[i + 1].start_s;
            if (!std::isnan(next) && next < cand[i].end_s) cand[i].end_s = next;
        }
    }
    // The negated comparison also drops notes whose length is NaN.
    std::erase_if(cand, [](const Note& n) { return !(n.end_s - n.start_s >= 0.05); });

    // 2. Re-pitching from the median of the curve inside each note.
    for (Note& note : cand) {
        const double d = note.end_s - note.start_s;
        // Skips the first fifth and last tenth, where the pitch may still be sliding: a note from
        // 1.0 to 2.0 s is judged on 1.2 to 1.9 s.
        const Range r = frames_between(note.start_s + 0.2 * d, note.end_s - 0.1 * d, hop, count, false);
        std::vector<float> midi;
        for (std::size_t k = r.begin; k < r.end; ++k)
            if (curve.f0_hz[k] > 0.0f) midi.push_back(num::midi_of_hz(curve.f0_hz[k]));
        if (midi.size() < 3) continue;
        // The offset is in semitones and comes off before rounding: a median of 60.4 with an
        // offset of 0.3 gives 60.
        const float target = std::clamp(std::round(median_of(std::move(midi)) - tuning_offset), 0.0f, 127.0f);
        const int np = static_cast<int>(target);
        const int diff = np - static_cast<int>(note.pitch);
        // When curve and candidate differ by exactly one octave, the candidate's pitch stands.
        if (diff != 0 && diff != 12 && diff != -12) {
            note.pitch = static_cast<std::uint8_t>(np);
            ++out.repitched;
        }
    }

    // 3. Repeated notes joined unless the line attacks again.
    std::vector<Note> notes;
    notes.reserve(cand.size());
    for (const Note& note : cand) {
        // Compares with the last kept note, whose end grows with each join, so a run of short
        // repeats can collapse into one note. merge_repeated skips the attack test.
        if (!notes.empty() && notes.back().pitch == note.pitch && note.start_s - notes.back().end_s < 0.04 &&
            (merge_repeated || !has_reattack(note.start_s, envelope, beats))) {
            notes.back().end_s = note.end_s;
            notes.back().velocity = std::max(notes.back().velocity, note.velocity);
            ++out.merged;
            continue;
        }
        notes.push_back(note);
    }

    // 4. Voiced stretches that no note covers become notes.
    if (use_curve && count > 0) {
        // Negative marks a frame that cannot start a note: an unvoiced one, or one whose pitch
        // rounds below MIDI note 0.
        std::vector<std::int32_t> number(count, -1);
        for (std::size_t k = 0; k < count; ++k)
            if (curve.f0_hz[k] > 0.0f)
                number[k] = num::to_i32(std::round(num::midi_of_hz(curve.f0_hz[k]) - tuning_offset));
        std::vector<std::uint8_t> covered(count, 0);
        for (const Note& note : notes) {
            // The end is exclusive here, so a frame exactly at a note's end is still free to start
            // a filled note.
            const Range r = frames_between(note.start_s, note.end_s, hop, count, true);
            std::fill(covered.begin() + static_cast<std::ptrdiff_t>(r.begin),
                      covered.begin() + static_cast<std::ptrdiff_t>(r.end), 1);
        }
        for (std::size_t k = 0; k < count;) {
            if (number[k] < 0 || covered[k]) {
                ++k;
                continue;
            }
            // A run is uncovered frames of one rounded pitch; a change of semitone ends it. At a
            // hop of 0.01 s, 8 frames are too short and 10 become a note.
            std::size_t last = k;
            while (last + 1 < count && number[last + 1] == number[k] && !covered[last + 1]) ++last;
            if (static_cast<double>(last - k + 1) * hop >= 0.09) {
                notes.push_back({static_cast<double>(k) * hop, static_cast<double>(last + 1) * hop,
                                 static_cast<std::uint8_t>(std::min(number[k], 127)), 80});
                ++out.filled;
            }
            // Moves past the run whether or not it was long enough, so no frame is examined as a
            // start twice.
            k = last + 1;
        }
    }

    // 5. Order, and legato over short voiced gaps.
    if (notes.size() >= 2) sort_by_start(notes);
    if (legato && hop > 0.0) {
        for (std::size_t i = 0; i + 1 < notes.size(); ++i) {
            const double next = notes[i + 1].start_s;
            const double gap = next - notes[i].end_s;
            if (!(gap > 0.0 && gap < 0.4)) continue;
            const std::int64_t k0 = std::max<std::int64_t>(num::to_i64(std::ceil(notes[i].end_s / hop)), 0);
            const std::int64_t k1 =
                std::min<std::int64_t>(num::to_i64(std::ceil(next / hop)), static_cast<std::int64_t>(count));
            if (k1 <= k0) continue;
            std::int64_t voiced = 0;
            for (std::int64_t k = k0; k < k1; ++k)
                if (curve.f0_hz[static_cast<std::size_t>(k)] > 0.0f) ++voiced;
            // Strictly more than half must be voiced: a gap of 20 frames needs 11. The pitch
            // inside the gap plays no part.
            if (static_cast<double>(voiced) > 0.5 * static_cast<double>(k1 - k0)) notes[i].end_s = next;
        }
    }

    // 6. Figures.
    out.notes_out = notes.size();
    std::size_t voiced = 0, uncovered = 0;
    std::vector<std::uint8_t> in_note(count, 0);
    for (const Note& note : notes) {
        // Runs after the legato step, so bridged gaps count as covered. The end is inclusive here,
        // unlike in the filling step.
        const Range r = frames_between(note.start_s, note.end_s, hop, count, false);
        std::fill(in_note.begin() + static_cast<std::ptrdiff_t>(r.begin),
                  in_note.begin() + static_cast<std::ptrdiff_t>(r.end), 1);
    }
    for (std::size_t k = 0; k < count; ++k)
        if (curve.f0_hz[k] > 0.0f) {
            ++voiced;
            if (!in_note[k]) ++uncovered;
        }
    out.voiced_without_note = voiced == 0 ? 0.0f : static_cast<float>(uncovered) / static_cast<float>(voiced);
    out.notes = std::move(notes);
    return out;
}

}  // namespace line::notes
