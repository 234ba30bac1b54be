#pragma once
// The browser's info read of a song, answered from the text written for the
// same inputs when they have not changed: the session file's bytes, the
// history's undo and redo counts and the song's folder. An answer that read a
// take file's header is not kept, nor one read while its inputs changed.

#include <cstddef>
#include <filesystem>
#include <optional>

#include "application/plevik/core/edit.hpp"
#include "entrypoints/control/routes/dispatcher.hpp"

namespace routes {

// Whether the edit is a read of a song's info view.
bool is_info_read(const plevik::Edit& edit);

// apply_song_edit for an info read, its answer carrying its written text.
control::RouteAnswer info_read_answer(const Services& services, const std::optional<std::filesystem::path>& studio_root,
                                      plevik::SongEditRequest request);

// How many songs' answers are kept at most.
inline constexpr std::size_t kKeptInfoAnswers = 4;

// Answers given from a kept text since the process began (for tests).
std::size_t info_answers_reused();

}  // namespace routes
