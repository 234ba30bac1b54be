#pragma once
// The monotonic clock the live and offline renderers time their blocks
// with, and a sender waits by.

#include "domain/renderer/metrics.hpp"

namespace service {

renderer::BlockClock steady_block_clock();

}  // namespace service
