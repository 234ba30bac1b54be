#pragma once
// The remembered device choice, device.json beside the discovery file, and
// the checks that a remembered card is still plugged in.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/status.hpp"

namespace devices {

using LastDevice = control::LastDevice;

inline constexpr std::uintmax_t kLastDeviceMaxBytes = 65536;

// Sets, once per process, the path to "device.json" in the discovery file's
// folder; a path without a folder sets nothing.
void init_last_device_path(const std::filesystem::path& discovery_path);
std::optional<std::filesystem::path> last_device_path();

// None when no path is set or the file is missing, not a regular file, larger
// than 64 KiB or not a valid record. Nothing is logged.
std::optional<LastDevice> load_last_device();
std::optional<LastDevice> load_last_device_from(const std::filesystem::path& path);

// Keys host, output, input, label, presence; two-space indent; null for
// absent values; no final line feed.
std::string last_device_bytes(const LastDevice& record);

// Replaces the file whole (temporary sibling, then rename); a failure goes to
// the device log and the old file stays.
void save_last_device(const LastDevice& record);
void save_last_device_to(const std::filesystem::path& path, const LastDevice& record);

// The first run of non-white-space characters when it is at least 3 bytes.
std::optional<std::string> presence_word(std::string_view label);

// (identifier, display name) of each describable WASAPI endpoint; empty when
// the host or its enumeration fails.
std::vector<std::pair<std::string, std::string>> wasapi_endpoints();

// True when some WASAPI endpoint's display name contains the word.
bool is_device_listed(std::string_view word);

// The record of a choice; an ASIO choice gets its presence word when some
// endpoint's display name contains it.
LastDevice resolve_remembered_device(std::string_view host, std::string_view output,
                                     std::optional<std::string> input, std::string_view label);

bool remembered_device_listed(const LastDevice& record);

}  // namespace devices
