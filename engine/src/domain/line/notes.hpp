#pragma once
// Transcription of a melodic line into notes: candidate notes cleaned up and
// re-pitched from the pitch curve, repeated notes joined unless the level
// envelope shows a new attack, voiced stretches without a note filled in, and
// short gaps bridged where the line keeps sounding.

#include <cstdint>
#include <span>
#include <vector>

#include "domain/line/beats.hpp"
#include "domain/line/f0.hpp"
#include "domain/line/notes_types.hpp"

namespace line {

// RMS level of 10 ms windows every 2.5 ms, in dB.
struct LevelEnvelope {
    std::vector<float> values_db;
    double hop_s = 0;
};

LevelEnvelope level_envelope_db(std::span<const float> samples, std::uint32_t sample_rate);

}  // namespace line

namespace line::notes {

struct NoteTranscription {
    std::vector<Note> notes;  // sorted by start
    std::uint64_t notes_in = 0;
    std::uint64_t notes_out = 0;
    std::uint64_t repitched = 0;
    std::uint64_t merged = 0;
    std::uint64_t filled = 0;
    float voiced_without_note = 0;  // share of voiced curve frames in no note
};

NoteTranscription transcribe_notes(std::span<const Note> raw_notes, const PitchTrack& curve,
                                   const LevelEnvelope& envelope, const LineBeats& beats, float tuning_offset,
                                   bool use_curve, bool legato, bool merge_repeated);

// True when the level envelope shows a new attack at time t: a clear dip, or a
// slight one close to a beat, a half beat or a three-quarter beat.
bool has_reattack(double t, const LevelEnvelope& envelope, const LineBeats& beats);

}  // namespace line::notes
