#pragma once
// Who may call what: the commands of the granted permissions (tables made
// at build from the permission files), the window labels of the grant, and
// the one page origin, the engine's own on 127.0.0.1.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace permissions {

struct CommandGrant {
    std::string_view command;
    std::string_view permission;
};

// Generated; sorted by command.
extern const CommandGrant kGrantedCommands[];
extern const std::size_t kGrantedCommandCount;
extern const std::string_view kWindowPatterns[];
extern const std::size_t kWindowPatternCount;
extern const std::string_view kWindowRights[];  // "close", "set_title"
extern const std::size_t kWindowRightCount;

std::span<const CommandGrant> granted_commands();

// The permission that grants the command, none when no granted one does.
std::optional<std::string_view> permission_of(std::string_view command);

// A pattern ending in "*" matches every label with the part before it as a
// prefix; any other pattern matches itself only.
bool label_allowed(std::string_view label);

// "http://127.0.0.1:<port>"
std::string engine_origin(std::uint16_t port);

// "scheme://host[:port]" of an absolute URL (scheme and host lowercased,
// the default port of http/https left out); none when it does not parse.
std::optional<std::string> origin_of(std::string_view url);

// True when url parses and its origin is origin.
bool same_origin(std::string_view url, std::string_view origin);

enum class Verdict : std::uint8_t { allowed, label, origin, command };

// The check of one call from a window with label showing page_url.
Verdict check_command(std::string_view command, std::string_view label, std::string_view page_url,
                      std::string_view allowed_origin);
Verdict check_window_right(std::string_view right, std::string_view label, std::string_view page_url,
                           std::string_view allowed_origin);

}  // namespace permissions
