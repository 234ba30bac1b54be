#pragma once
// The studio menus' backend operations: a drum part generated onto a new
// instrument track, a MIDI file imported into an instrument track, audio
// transcribed into MIDI clips through the engine's pitch curve, and the
// diagnostic report (text, zip archive, sending).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bin/backend/backend.hpp"
#include "json/value.hpp"

namespace backend_standin {

// The answer when call is one of these operations, else none.
std::optional<Answer> menu_route(Standin& standin, const Call& call);

// One drum or melodic note: beats from the clip start.
struct BeatNote {
    double start_beat = 0;
    double duration_beats = 0;
    int pitch = 0;
    int velocity = 0;
    int channel = 0;
};

struct DrumRequest {
    std::string style;
    int bars = 8;
    double density = 1;
    int fill_period = 4;
    std::int64_t seed = 0;
    bool humanize = false;
    int beats_per_bar = 4;
};

// The styles known, in their order.
const std::vector<std::string_view>& drum_styles();

// The drum part of request: the same notes for the same request.
std::vector<BeatNote> drum_pattern(const DrumRequest& request);

// The notes of a standard MIDI file, in beats from its start (quarter
// notes), or why it cannot be read.
std::expected<std::vector<BeatNote>, std::string> midi_file_notes(std::string_view bytes);

// text with absolute paths and each of names replaced by a mark.
std::string mask_text(std::string_view text, const std::vector<std::string>& names);

}  // namespace backend_standin
