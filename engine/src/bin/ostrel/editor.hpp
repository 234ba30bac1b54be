#pragma once
// The editor process: set-up, the main loop and its end.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "adapters/vst3/plugin.hpp"

namespace ostrel {

// One parameter poll: the "param <id> <value>" lines of values that moved by
// 1e-4 or more since the previous poll; read-only and "MIDI CC " parameters
// are passed over. A list that cannot be read gives no lines.
std::vector<std::string> poll_parameters(vst3::Plugin& plugin, std::unordered_map<std::uint32_t, double>& last_values);

// args without the program's name; the exit status.
int run(std::span<const std::string> args);

}  // namespace ostrel
