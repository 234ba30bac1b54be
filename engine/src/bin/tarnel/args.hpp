#pragma once
// The command line of tarnel: eight options, each written whole; valued
// options take the next argument as it is, whatever it looks like.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel {

struct ScanToolArgs {
    std::vector<std::filesystem::path> folders;
    std::optional<std::filesystem::path> cache;
    std::optional<std::filesystem::path> probe;
    std::optional<std::filesystem::path> probe_exe;
    std::uint64_t timeout_ms = 5000;
    bool force = false;
    bool no_default = false;
};

// The next argument as the value of option (as typed), consumed from rest;
// "<option> needs a value" when none is left.
std::expected<std::string, std::string> option_value(std::span<const std::string>& rest, std::string_view option);

// Arguments after argument 0, as the bytes that arrived. The error is the
// message of the first bad argument ("unknown option <argument>", ...).
std::expected<ScanToolArgs, std::string> parse_args(std::span<const std::string> args);

// "+"? digits, at most 2^64 - 1; none for any other form.
std::optional<std::uint64_t> parse_timeout_ms(std::string_view text);

}  // namespace tarnel
