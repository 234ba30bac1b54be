/*
 * Converts between bars, beats, seconds and frames for a song with tempo changes, ramps and time
 * signatures. build_tempo_map validates the spec and precomputes two segment lists: signatures
 * link bars to beats, and tempos link beats to seconds. Each conversion finds its segment by
 * binary search and works from that segment's start, so bar to seconds always passes through
 * beats. Retiming and MIDI events build on these conversions, and positions before bar 1 extend
 * the first segment backwards.
 */
#include "domain/tempo.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tempo {
namespace {

constexpr double kMinBpm = 1.0;
constexpr double kMaxBpm = 1000.0;
constexpr std::int32_t kMaxNumerator = 32;
constexpr double kFirstBarTolerance = 1e-9;

// Shortest digits that read back to the same double, written out without an
// exponent and without a trailing ".0" ("2", "2.5", "1500", "0.001").
std::string format_number(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    if (d == 0) return std::signbit(d) ? "-0" : "0";
    // Without a precision argument to_chars writes the shortest form that reads back exactly, such
    // as 1.5e+03. The digits and exponent are then taken apart and laid out again.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos))
        if (c != '.') digits += c;
    int exp10 = 0;
    // from_chars does not accept a leading plus sign, so it is stepped over.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    // value = 0.d1d2..dn × 10^point
    const int point = exp10 + 1;
    const int n = static_cast<int>(digits.size());
    // Three layouts by where the point falls. 0.001 has digit 1 and point -2, so two zeros follow
    // "0."; 1500 has digits 15 and point 4, so two zeros are appended; 2.5 has point 1 and is
    // split after the 2.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

bool valid_denominator(std::int32_t d) {
    return d == 1 || d == 2 || d == 4 || d == 8 || d == 16 || d == 32;
}

// Last segment whose key is <= value; a value before the first key takes the
// first segment.
template <class Segment, class Key>
const Segment& find_segment(std::span<const Segment> segments, double value, Key key) {
    // The search starts at the second segment, so stepping back one is valid even when the value
    // lies before every key. The list must not be empty, which build_tempo_map ensures, and keys
    // must ascend.
    auto it = std::upper_bound(segments.begin() + 1, segments.end(), value,
                               [&](double v, const Segment& s) { return v < key(s); });
    return *(it - 1);
}

// With 4/4 from bar 1 and 3/4 from bar 3, the second segment starts at beat 8, so bar 4 is beat 8
// + 3 = 11.
double bar_to_beat_in(std::span<const SignatureSegment> segments, double bar) {
    const auto& s = find_segment(segments, bar, [](const SignatureSegment& x) { return x.bar; });
    return (bar - s.bar) * s.beats_per_bar + s.start_beat;
}

// Time is the integral of 60 / tempo over the beats, with tempo changing linearly by slope BPM per
// beat. Going from 60 to 120 BPM over 4 beats has slope 15 and lasts 4 * ln 2, about 2.77 s. A
// zero slope needs its own formula because the logarithm form divides by it.
double segment_seconds(double beats, double bpm, double slope) {
    if (slope != 0) return 60.0 / slope * std::log((beats * slope + bpm) / bpm);
    return beats * 60.0 / bpm;
}

// Saturating float-to-integer conversion; NaN gives 0.
std::int64_t saturate_i64(double x) {
    if (std::isnan(x)) return 0;
    constexpr double kTwo63 = 9223372036854775808.0;
    // 2^63 itself does not fit, so equality saturates, while -2^63 fits and is left to the cast.
    // Casting a value outside the range would be undefined.
    if (x >= kTwo63) return std::numeric_limits<std::int64_t>::max();
    if (x < -kTwo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// Clamps before the cast, so lo and hi must lie within 16 bits.
std::uint16_t round_to_u16(double x, double lo, double hi) {
    if (std::isnan(x)) return 0;
    return static_cast<std::uint16_t>(std::clamp(std::round(x), lo, hi));
}

}  // namespace

std::expected<TempoMap, std::string> build_tempo_map(const TempoMapSpec& spec) {
    const auto& tempos = spec.tempos;
    const auto& sigs = spec.signatures;
    if (tempos.empty() || sigs.empty()) return std::unexpected("a tempo map needs a tempo and a signature at bar 1");
    // Written as a negated comparison so that a NaN bar is refused; the order and BPM checks on
    // the tempos below do the same.
    if (!(std::fabs(tempos.front().bar - 1.0) <= kFirstBarTolerance) || sigs.front().bar != 1)
        return std::unexpected("the first tempo and the first signature must be at bar 1");
    for (std::size_t i = 1; i < tempos.size(); ++i)
        if (!(tempos[i].bar > tempos[i - 1].bar))
            return std::unexpected("tempo events must be in increasing bars (bar " + format_number(tempos[i].bar) +
                                   ")");
    for (std::size_t i = 1; i < sigs.size(); ++i)
        if (sigs[i].bar <= sigs[i - 1].bar)
            return std::unexpected("signature changes must be in increasing bars (bar " +
                                   std::to_string(sigs[i].bar) + ")");
    for (const auto& t : tempos)
        if (!(t.bpm >= kMinBpm && t.bpm <= kMaxBpm))
            return std::unexpected("tempo " + format_number(t.bpm) + " out of range (" + format_number(kMinBpm) +
                                   "-" + format_number(kMaxBpm) + " BPM)");
    for (const auto& s : sigs)
        if (s.numerator < 1 || s.numerator > kMaxNumerator || !valid_denominator(s.denominator))
            return std::unexpected("invalid signature " + std::to_string(s.numerator) + "/" +
                                   std::to_string(s.denominator));

    TempoMap map;
    map.spec_ = spec;
    map.signatures_.reserve(sigs.size());
    // Only the numerator enters the segment, so a beat is one unit of the signature's denominator:
    // 6/8 counts six beats to the bar.
    map.signatures_.push_back({1.0, 0.0, static_cast<double>(sigs.front().numerator)});
    for (std::size_t i = 1; i < sigs.size(); ++i) {
        const auto& prev = map.signatures_.back();
        const double bar = static_cast<double>(sigs[i].bar);
        map.signatures_.push_back(
            {bar, prev.start_beat + (bar - prev.bar) * prev.beats_per_bar, static_cast<double>(sigs[i].numerator)});
    }

    std::vector<double> beats(tempos.size());
    beats[0] = 0.0;  // the first tempo stands at beat 0 even when its bar is a hair off 1
    // Needs the finished signature list, because a tempo's beat depends on every signature before
    // its bar.
    for (std::size_t j = 1; j < tempos.size(); ++j) beats[j] = bar_to_beat_in(map.signatures_, tempos[j].bar);

    map.tempos_.reserve(tempos.size());
    double start_s = 0.0;
    for (std::size_t j = 0; j < tempos.size(); ++j) {
        const bool has_next = j + 1 < tempos.size();
        double slope = 0.0;
        // In BPM per beat. A ramp runs to the next tempo event, so the last tempo stays constant
        // even if it is marked as a ramp.
        if (has_next && tempos[j].ramp) slope = (tempos[j + 1].bpm - tempos[j].bpm) / (beats[j + 1] - beats[j]);
        map.tempos_.push_back({beats[j], start_s, tempos[j].bpm, slope});
        // Accumulates with the same formula that beat_to_seconds uses inside a segment, so time is
        // continuous where segments meet.
        if (has_next) start_s += segment_seconds(beats[j + 1] - beats[j], tempos[j].bpm, slope);
    }
    return map;
}

TempoMap constant_tempo_map(double bpm, std::int32_t beats_per_bar) {
    auto built = build_tempo_map({{{1.0, bpm, false}}, {{1, beats_per_bar, 4}}});
    if (built) return *std::move(built);
    // A tempo or beat count that fails validation, such as 0 BPM or 33 beats, falls back to 120
    // BPM in 4/4, so callers get a usable map without handling errors.
    return *build_tempo_map({{{1.0, 120.0, false}}, {{1, 4, 4}}});
}

double bar_to_beat(const TempoMap& map, double bar) { return bar_to_beat_in(map.signature_segments(), bar); }

double beat_to_bar(const TempoMap& map, double beat) {
    const auto& s = find_segment(map.signature_segments(), beat, [](const SignatureSegment& x) { return x.start_beat; });
    return (beat - s.start_beat) / s.beats_per_bar + s.bar;
}

double beat_to_seconds(const TempoMap& map, double beat) {
    const auto& s = find_segment(map.tempo_segments(), beat, [](const TempoSegment& x) { return x.start_beat; });
    const double d = beat - s.start_beat;
    // A negative d occurs only before the first segment. There the starting tempo is held, since
    // running a ramp backwards could take the tempo to zero or below.
    if (d >= 0 && s.slope != 0) return s.start_s + 60.0 / s.slope * std::log((d * s.slope + s.bpm) / s.bpm);
    return s.start_s + d * 60.0 / s.bpm;
}

double seconds_to_beat(const TempoMap& map, double seconds) {
    const auto& s = find_segment(map.tempo_segments(), seconds, [](const TempoSegment& x) { return x.start_s; });
    const double t = seconds - s.start_s;
    double beats = 0.0;
    // The inverse of the logarithm in beat_to_seconds: with 60 BPM, slope 15 and 2.77 s it gives
    // 60 * (2 - 1) / 15 = 4 beats. Both functions must treat times before the start alike, or
    // round trips would drift.
    if (t < 0 || s.slope == 0) beats = t * s.bpm / 60.0;
    else beats = s.bpm * (std::exp(s.slope * t / 60.0) - 1.0) / s.slope;
    return s.start_beat + beats;
}

double bar_to_seconds(const TempoMap& map, double bar) { return beat_to_seconds(map, bar_to_beat(map, bar)); }

double seconds_to_bar(const TempoMap& map, double seconds) { return beat_to_bar(map, seconds_to_beat(map, seconds)); }

// Keeps the musical position and lets the time move: 3 s at 120 BPM is beat 6, which falls at 6 s
// at 60 BPM.
double remap_seconds(const TempoMap& from, const TempoMap& to, double seconds) {
    return beat_to_seconds(to, seconds_to_beat(from, seconds));
}

// Moves a span to the new map by its two ends and records where each whole beat strictly inside it
// lands. Key points are pairs of old and new time, each relative to its own span start. From 120
// to 60 BPM, a 2 s span at 0.25 s moves to 0.5 s and lasts 4 s; its first key point, beat 1, is
// 0.25 s in before and 0.5 s in after.
RetimedSpan remap_span(const TempoMap& old_map, const TempoMap& new_map, std::uint64_t take, double source_start_s,
                       double start_s, double duration_s) {
    RetimedSpan out;
    out.take = take;
    out.source_start_s = source_start_s;
    out.start_s = start_s;
    out.duration_s = duration_s;
    const double end_s = start_s + duration_s;
    out.new_start_s = remap_seconds(old_map, new_map, start_s);
    out.new_duration_s = remap_seconds(old_map, new_map, end_s) - out.new_start_s;

    const std::int64_t first = saturate_i64(std::floor(seconds_to_beat(old_map, start_s)));
    const std::int64_t last = saturate_i64(std::ceil(seconds_to_beat(old_map, end_s)));
    // At these limits first + 1 or last - 1 would overflow, so the span is returned with its ends
    // moved but no key points.
    if (first == std::numeric_limits<std::int64_t>::max() || last == std::numeric_limits<std::int64_t>::min())
        return out;
    for (std::int64_t b = first + 1; b <= last - 1; ++b) {
        const double beat = static_cast<double>(b);
        const double source = beat_to_seconds(old_map, beat) - start_s;
        const double target = beat_to_seconds(new_map, beat) - out.new_start_s;
        // Rounding can put a beat on or just over an edge of the span, so the strict bounds are
        // tested again in seconds on both sides.
        if (source > 0 && target > 0 && source < duration_s && target < out.new_duration_s)
            out.key_points.emplace_back(source, target);
    }
    return out;
}

std::int64_t seconds_to_frame(double seconds, std::uint32_t rate) {
    return saturate_i64(std::round(seconds * static_cast<double>(rate)));
}

MidiNoteEvent note_event(const TempoMap& map, double clip_beat, double start, double duration, std::uint8_t pitch,
                         std::uint8_t velocity, std::uint8_t channel, std::uint32_t rate) {
    // Both ends are rounded as absolute positions and the length is their difference, so notes
    // that follow each other meet without gaps. At 120 BPM and 44100, sixteenths of a beat last
    // 1378, 1378, 1378 and then 1379 frames, where rounding each length alone would lose the extra
    // one.
    const std::int64_t from = seconds_to_frame(beat_to_seconds(map, clip_beat + start), rate);
    const std::int64_t to = seconds_to_frame(beat_to_seconds(map, clip_beat + start + duration), rate);
    MidiNoteEvent e;
    e.frame = from;
    e.length = std::max<std::int64_t>(saturating_sub(to, from), 1);
    e.pitch = std::min<std::uint8_t>(pitch, 127);
    // In MIDI a note-on with velocity 0 means note-off, so 0 is raised to 1.
    e.velocity = velocity == 0 ? std::uint8_t{1} : std::min<std::uint8_t>(velocity, 127);
    e.channel = static_cast<std::uint8_t>(channel & 15);
    return e;
}

std::optional<MidiControllerEvent> controller_point_event(const TempoMap& map, double clip_beat, double start,
                                                          std::string_view kind, std::uint8_t number, double value,
                                                          std::uint8_t channel, std::uint32_t rate) {
    MidiControllerEvent e;
    if (kind == "cc") {
        e.kind = static_cast<std::uint8_t>(ControllerKind::control_change);
        e.number = std::min<std::uint8_t>(number, 127);
        e.value = round_to_u16(value, 0, 127);
    } else if (kind == "pitch_bend") {
        e.kind = static_cast<std::uint8_t>(ControllerKind::pitch_bend);
        // Maps -1 to 0 and 1 to 16383. A value of 0 gives 8191.5, which rounds up to the centre,
        // 8192.
        e.value = std::isnan(value) ? 0 : round_to_u16((std::clamp(value, -1.0, 1.0) + 1.0) * 8191.5, 0, 16383);
    } else if (kind == "aftertouch") {
        e.kind = static_cast<std::uint8_t>(ControllerKind::aftertouch);
        e.value = round_to_u16(value, 0, 127);
    } else {
        // An unknown kind gives no event rather than one with a default kind.
        return std::nullopt;
    }
    e.frame = seconds_to_frame(beat_to_seconds(map, clip_beat + start), rate);
    e.channel = static_cast<std::uint8_t>(channel & 15);
    e.value = std::min<std::uint16_t>(e.value, 16383);
    return e;
}

void sort_controller_events(std::vector<MidiControllerEvent>& events) {
    // The stable sort keeps events on the same frame in their given order, so the later of two
    // values for one controller still comes last.
    std::stable_sort(events.begin(), events.end(),
                     [](const MidiControllerEvent& a, const MidiControllerEvent& b) { return a.frame < b.frame; });
}

}  // namespace tempo
