#pragma once
// One-line labels of edits for the engine's trace of edit requests.

#include <string>

#include "application/plevik/core/edit.hpp"

namespace plevik {

std::string describe_edit(const Edit& edit);

}  // namespace plevik
