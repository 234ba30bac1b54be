/*
 * Renders a list of notes through the synth in fixed-size blocks and mixes the result with an
 * optional recorded line. to_synth_notes converts seconds to sample frames, render_preview plays
 * them as a single clip, and both sources pass through their own gain before the peak of the sum
 * decides whether to soft-clip.
 */
#include "domain/line/preview.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "domain/line/numeric.hpp"

namespace line::preview {

namespace {
constexpr std::size_t kBlock = 512;
}

std::vector<synth::SynthNote> to_synth_notes(std::span<const Note> notes, std::uint32_t sample_rate) {
    std::vector<synth::SynthNote> out;
    out.reserve(notes.size());
    const double rate = sample_rate;
    for (const Note& n : notes) {
        // Start and end are rounded separately, so notes that touch in seconds also touch in
        // frames, without a gap from rounding a length.
        const std::int64_t start = std::max<std::int64_t>(num::to_i64(num::round_half(n.start_s * rate)), 0);
        const std::int64_t end = std::max<std::int64_t>(num::to_i64(num::round_half(n.end_s * rate)), 0);
        synth::SynthNote s;
        s.start_frame = start;
        s.length_frames = std::max<std::int64_t>(end - start, 1);  // both >= 0: no overflow
        s.pitch = n.pitch;
        // MIDI reads a note-on with velocity 0 as a note-off, so 0 is raised to 1.
        s.velocity = n.velocity == 0 ? 1 : std::min<std::uint8_t>(n.velocity, 127);
        s.channel = 0;
        out.push_back(s);
    }
    return out;
}

std::vector<float> render_preview(std::span<const Note> notes, std::uint32_t sample_rate, std::size_t length,
                                  std::optional<std::span<const float>> line_samples, float line_gain,
                                  float midi_gain) {
    std::vector<float> out(length, 0.0f);
    synth::BuiltinSynth synth = synth::make_synth(sample_rate);
    const std::array<synth::InstrumentClip, 1> clips{synth::InstrumentClip{to_synth_notes(notes, sample_rate), {}}};
    std::array<float, 2 * kBlock> scratch{};
    for (std::size_t first = 0; first < length; first += kBlock) {
        const std::size_t n = std::min(kBlock, length - first);
        // Cleared per block so nothing from the previous block leaks in.
        std::fill(scratch.begin(), scratch.end(), 0.0f);
        synth::render_block(synth, std::span<float>(scratch.data(), 2 * n), static_cast<std::int64_t>(first), clips);
        // Frames are interleaved pairs; only the first channel goes into the mono mix.
        for (std::size_t i = 0; i < n; ++i) out[first + i] += scratch[2 * i] * midi_gain;
    }
    if (line_samples) {
        const std::size_t m = std::min(length, line_samples->size());
        for (std::size_t i = 0; i < m; ++i) out[i] += (*line_samples)[i] * line_gain;
    }
    float peak = 0.0f;
    for (float s : out)
        if (std::abs(s) > peak) peak = std::abs(s);
    // The curve bends the whole signal, not just the peaks: 1.2 becomes about 0.83 and 0.5 about
    // 0.46. A peak of exactly 1 leaves the mix untouched.
    if (peak > 1.0f)
        for (float& s : out) s = std::tanh(s);
    return out;
}

}  // namespace line::preview
