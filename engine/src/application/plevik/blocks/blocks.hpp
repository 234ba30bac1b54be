#pragma once
// Bar-range block edits: everything that sounds inside a range of bars,
// audio clips and MIDI clips cut at the range's edges, duplicated or moved to
// another bar on all tracks or on named ones.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/plevik/core/context.hpp"
#include "json/value.hpp"

namespace plevik::blocks {

// action "duplicate" or "move"; bars counted from 1, to_bar excluded.
EditOutcome apply_block_edit(EditContext& ctx, std::string_view action, double from_bar, double to_bar,
                             double destination_bar, const std::optional<std::vector<std::string>>& tracks);

// The MIDI clips after the block: the kept clips, then the pieces placed at
// the destination; nothing when no piece of 0.01 bar or more lies in [a, b).
// Bars counted from 0.
std::optional<json::Array> midi_block(const json::Array& clips, double a, double b, double destination,
                                      bool duplicate);

}  // namespace plevik::blocks
