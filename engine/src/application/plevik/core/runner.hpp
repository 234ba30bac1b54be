#pragma once
// The edit runner: the one way into the session editor. It locks the song,
// reads session.json, runs the edit, records the previous document in the
// history journal and writes the new one, and answers with an EditResponse
// or a one-line error text.

#include <expected>
#include <string>

#include "application/plevik/core/edit.hpp"

namespace plevik {

std::expected<EditResponse, std::string> run_edit(EditRequest request);

}  // namespace plevik
