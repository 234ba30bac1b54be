#pragma once
// The random values behind new insert ids: one generator for the whole
// process, seeded from the operating system, safe to call from any thread.

#include <cstdint>

namespace insert_ids {

std::uint32_t next_value();

}  // namespace insert_ids
