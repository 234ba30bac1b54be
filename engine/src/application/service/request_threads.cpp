/*
 * Counts pump calls in one process-wide atomic; relaxed order suffices because it guards no other
 * data.
 */
#include "application/service/request_threads.hpp"

namespace {

std::atomic<std::uint64_t> g_pump_calls{0};

}  // namespace

void pump_window_messages() { g_pump_calls.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t pump_window_messages_calls() { return g_pump_calls.load(std::memory_order_relaxed); }
