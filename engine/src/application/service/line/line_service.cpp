/*
 * Carries out the four line requests: analysing a recording, isolating a melodic line,
 * transcribing it into notes and rendering a preview. Each reads its WAV input as mono, passes the
 * samples through the signal routines and returns a result or a service error. The calls share no
 * state; isolation and preview hand over their audio through the output file named in the request.
 * Isolation and transcription both correct for the tuning estimated from a pitch track.
 */
#include "application/service/line/line_service.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "adapters/line_wav.hpp"
#include "adapters/wav.hpp"
#include "domain/line/beats.hpp"
#include "domain/line/f0.hpp"
#include "domain/line/grid.hpp"
#include "domain/line/input.hpp"
#include "domain/line/mask.hpp"
#include "domain/line/notes.hpp"
#include "domain/line/preview.hpp"
#include "domain/line/spectrogram.hpp"
#include "domain/line/suggest.hpp"

namespace line_service {

namespace {

using service::ServiceError;

// Only the internal kind stays internal; every other kind is reported as an invalid request.
ServiceError from_line(const line::ServiceError& e) {
    return e.kind == line::ServiceErrorKind::internal ? ServiceError::internal(e.message)
                                                      : ServiceError::invalid_request(e.message);
}

ServiceResult<line::MonoSignal> read_line(const std::string& path) {
    auto r = line::read_mono_wav(path);
    if (!r) return std::unexpected(from_line(r.error()));
    return std::move(*r);
}

struct Window {
    std::vector<float> samples;
    std::uint32_t rate = 0;
};

ServiceResult<Window> read_window(const std::string& path, double from_s, std::optional<double> duration_s) {
    auto signal = read_line(path);
    if (!signal) return std::unexpected(signal.error());
    auto cut = line::cut_window(signal->samples, signal->sample_rate, from_s, duration_s);
    if (!cut) return std::unexpected(from_line(cut.error()));
    // The samples keep the file's own rate; nothing is resampled, so later steps must use this
    // rate.
    return Window{std::move(*cut), signal->sample_rate};
}

ServiceResult<void> write_mono(const std::string& output, std::span<const float> samples, std::uint32_t rate) {
    auto w = wav::write_wav_24bit(output, samples, 1, rate);
    if (!w) return std::unexpected(ServiceError::internal("write " + output + ": " + w.error()));
    return {};
}

std::pair<float, float> mode_range(const control::LineMode& mode) {
    // Every alternative of the mode must offer low_hz and high_hz with matching types, otherwise
    // this does not compile.
    return std::visit([](const auto& m) { return std::pair{m.low_hz, m.high_hz}; }, mode);
}

}  // namespace

float tuning_offset(const line::PitchTrack& track) {
    double s = 0;
    double c = 0;
    bool any = false;
    for (float f : track.f0_hz) {
        // Skips unvoiced frames and NaN, which would spoil the logarithm or the sums.
        if (!(f > 0)) continue;
        // Fractional MIDI pitch, with 440 Hz at 69. A steady 442 Hz gives about 69.08, so the
        // result is about 0.08.
        const double p = 12.0 * std::log2(static_cast<double>(f) / 440.0) + 69.0;
        s += std::sin(2 * std::numbers::pi * p);
        c += std::cos(2 * std::numbers::pi * p);
        any = true;
    }
    if (!any) return 0.0f;
    return static_cast<float>(std::atan2(s, c) / (2 * std::numbers::pi));
}

ServiceResult<control::LineAnalysis> analyse(const control::LineAnalyseRequest& request) {
    auto window = read_window(request.file, request.from_s, request.duration_s);
    if (!window) return std::unexpected(window.error());
    // Out-of-range sizes are adjusted, not refused: 0 rows become 1 and 5000 become 1024, which
    // bounds the size of the picture.
    const std::size_t rows = std::clamp<std::uint64_t>(request.rows.value_or(96), 1, 1024);
    const std::size_t cols = std::clamp<std::uint64_t>(request.cols.value_or(600), 1, 4096);
    control::LineAnalysis out;
    out.spectrogram = line::spectrogram::render_spectrogram(window->samples, window->rate, 120, 4000, rows, cols);
    out.rows = rows;
    out.cols = cols;
    const auto track = line::f0::track_f0(window->samples, window->rate, 150, 2000, 0.01);
    out.suggestions = line::suggest::suggest_bands(track);
    // Measured on the samples actually cut, which need not match the requested duration.
    out.duration_s = static_cast<double>(window->samples.size()) / window->rate;
    out.sample_rate = window->rate;
    return out;
}

ServiceResult<control::LineIsolation> isolate(const control::LineIsolateRequest& request) {
    auto window = read_window(request.file, request.from_s, request.duration_s);
    if (!window) return std::unexpected(window.error());
    const auto [low, high] = mode_range(request.mode);
    const bool band = std::holds_alternative<line::mask::BandMode>(request.mode);
    // In band mode the tuning is estimated over a fixed 150 to 2000 Hz instead of the band's own
    // limits; other modes search only their own range.
    const auto first = band ? line::f0::track_f0(window->samples, window->rate, 150, 2000, 0.005)
                            : line::f0::track_f0(window->samples, window->rate, low, high, 0.005);
    const float tuning = tuning_offset(first);
    auto isolated = line::mask::isolate_line(window->samples, window->rate, request.mode, request.fallback, tuning);
    if (auto w = write_mono(request.output, isolated.samples, window->rate); !w) return std::unexpected(w.error());
    // The returned curve is tracked again on the isolated signal, not reused from the first pass.
    // The range is widened a little: limits of 200 and 1000 Hz become 132 and 1100.
    const auto curve = line::f0::track_f0(isolated.samples, window->rate, low * 0.66f, high * 1.1f, 0.01);
    control::LineIsolation out;
    out.output = request.output;
    out.report = isolated.report;
    out.tuning_semitones = tuning;
    out.curve.hop_s = curve.hop_s;
    out.curve.f0_hz = curve.f0_hz;
    return out;
}

ServiceResult<control::LineNotes> transcribe_notes(const control::LineNotesRequest& request) {
    const auto& o = request.options;
    // Checked before any file is read; the division is also a divisor further down.
    if (o.division < 2 || o.division > 4)
        return std::unexpected(ServiceError::invalid_request("options.division must be 2, 3 or 4"));
    auto voice = read_line(request.isolated);
    if (!voice) return std::unexpected(voice.error());
    auto mix = read_line(request.beats_source);
    if (!mix) return std::unexpected(mix.error());

    const auto beats = line::beats::track_beats(mix->samples, mix->sample_rate);
    const auto curve = line::f0::track_f0(voice->samples, voice->sample_rate, request.low_hz.value_or(150),
                                          request.high_hz.value_or(2000), 0.01);
    // With the A440 reference no correction is applied; otherwise the offset comes from the
    // isolated voice, not from the mix.
    const float tuning = o.tuning == control::TuningReference::a440 ? 0.0f : tuning_offset(curve);
    const auto envelope = line::level_envelope_db(voice->samples, voice->sample_rate);
    // A named vector, so that `raw` can refer to it or to the request's notes without copying. The
    // curve method thus ignores raw notes.
    const std::vector<line::Note> none;
    const auto& raw = o.method == control::TranscriptionMethod::curve ? none : request.raw_notes;
    auto t = line::notes::transcribe_notes(raw, curve, envelope, beats, tuning,
                                           o.method != control::TranscriptionMethod::basic_pitch, o.legato,
                                           o.repeated == control::RepeatedNoteHandling::merge);
    std::vector<line::Note> notes = std::move(t.notes);
    // Dropping notes under 0.08 s happens before quantising, so they appear in neither the notes
    // nor the grid.
    if (o.ornaments == control::OrnamentHandling::drop)
        std::erase_if(notes, [](const line::Note& n) { return n.end_s - n.start_s < 0.08; });
    auto grid = line::grid::quantize_notes(notes, beats.times_s, o.division, o.strength);

    control::LineNotes out;
    out.report.notes_in = t.notes_in;
    out.report.notes_out = t.notes_out;
    out.report.repitched = t.repitched;
    out.report.merged = t.merged;
    out.report.filled = t.filled;
    // Counts neighbours of equal pitch in the final list; starting at 1 also covers an empty list.
    for (std::size_t i = 1; i < notes.size(); ++i)
        if (notes[i].pitch == notes[i - 1].pitch) ++out.report.repeated_kept;
    // Half a grid step in beats: division 4 gives 0.125. The small addition lets a note of exactly
    // that length count despite rounding.
    const double short_beats = 0.5 / o.division + 1e-9;
    for (const auto& g : grid)
        if (g.end_beat - g.start_beat <= short_beats) ++out.report.ornaments;
    out.report.sounding_without_note = t.voiced_without_note;
    out.report.voiced_without_note = t.voiced_without_note;
    out.notes = std::move(notes);
    out.grid = std::move(grid);
    out.beats = beats;
    out.tuning_semitones = tuning;
    return out;
}

ServiceResult<control::LinePreview> preview(const control::LinePreviewRequest& request) {
    std::optional<line::MonoSignal> voice;
    std::uint32_t rate = 0;
    std::size_t length = 0;
    // A line file fixes both rate and length, so the requested sample rate is ignored and notes do
    // not extend the preview.
    if (request.line_file) {
        auto r = read_line(*request.line_file);
        if (!r) return std::unexpected(r.error());
        voice = std::move(*r);
        rate = voice->sample_rate;
        length = voice->samples.size();
    } else {
        rate = request.sample_rate.value_or(48000);
        if (rate == 0) return std::unexpected(ServiceError::invalid_request("sample_rate must be > 0"));
        // Without a file the length follows the latest finite note end plus half a second: notes
        // ending at 2 s at 48000 give 120000 frames. Without notes half a second remains.
        double latest = 0;
        for (const auto& n : request.notes)
            if (std::isfinite(n.end_s)) latest = std::max(latest, n.end_s);
        // Far beyond any song: refused rather than allocated.
        const double frames = std::round(rate * (0.5 + latest));
        if (frames > 24.0 * 3600.0 * rate)
            return std::unexpected(ServiceError::invalid_request("the preview is too long"));
        // The conversion comes after the limit check, since turning a double that does not fit
        // into an integer is undefined.
        length = static_cast<std::size_t>(frames);
    }
    std::optional<std::span<const float>> line_samples;
    // Only a view, so `voice` has to stay alive and unchanged until the rendering is done.
    if (voice) line_samples = std::span<const float>(voice->samples);
    const auto mixed = line::preview::render_preview(request.notes, rate, length, line_samples, request.line_gain,
                                                     request.midi_gain);
    if (auto w = write_mono(request.output, mixed, rate); !w) return std::unexpected(w.error());
    return control::LinePreview{request.output, static_cast<double>(length) / rate};
}

}  // namespace line_service
