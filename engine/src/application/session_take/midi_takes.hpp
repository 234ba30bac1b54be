#pragma once
// MIDI takes of a pass: the captured events into MIDI clips of the song.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "application/session_take/session_take.hpp"
#include "domain/midi_take/midi_take.hpp"

namespace midi_take {

using Take = std::vector<std::pair<std::string, MidiTakeClip>>;

// One list per take of (track name, clip), in the order of the part's tracks.
std::vector<Take> split_recorded_notes(const session_take::MidiPart& part, const tempo::TempoMap& map,
                                       std::uint32_t rate, double beats_per_bar);

}  // namespace midi_take

namespace session_take {

std::expected<std::vector<midi_take::Take>, Error> build_midi_take_clips(const std::filesystem::path& studio,
                                                                         std::uint32_t rate, const MidiPart& part,
                                                                         const tempo::TempoMap& map);
// The same inside an open take session, with its beats per bar.
std::vector<midi_take::Take> build_midi_take_clips(const TakeSession& session, std::uint32_t rate,
                                                   const MidiPart& part, const tempo::TempoMap& map);

// The new length of the track's midi_clips.
std::expected<std::uint64_t, Error> add_midi_clip(TakeSession& session, std::string_view track,
                                                  const midi_take::MidiTakeClip& clip);

// One history step per take.
std::expected<std::vector<std::vector<control::WrittenClipResponse>>, Error> write_midi_takes(
    const std::filesystem::path& studio, std::uint32_t rate, const MidiPart& part, const tempo::TempoMap& map);

}  // namespace session_take
