#pragma once
// Hands an edit to its family handler; runs batches in order on one context.

#include <expected>
#include <string>

#include "application/plevik/core/context.hpp"
#include "application/plevik/core/edit.hpp"

namespace plevik {

// An error text only for a family whose editor this build does not have.
std::expected<EditOutcome, std::string> dispatch_edit(const Edit& edit, EditContext& ctx);

// "<family> <op>", e.g. "tracks add" or "read session".
std::string edit_name(const Edit& edit);

}  // namespace plevik
