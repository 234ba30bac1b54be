#pragma once
// The webview command table: names, how each command runs, the shared state
// it needs, and the readers of its JSON arguments. Handlers see only parsed
// JSON and a context, so they run without a window system.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "platform.hpp"

namespace live {
struct LiveState;
}
namespace supervisor {
class Supervisor;
}
namespace windows {
// The window layer seen by the window commands; defined beside them.
class WindowHost;
}

namespace commands {

// A command's answer: a JSON value (null for none) or its error text.
using Outcome = std::expected<json::Value, std::string>;

// What the dispatcher hands every handler besides the page's arguments.
struct CommandContext {
    std::string command;  // the command's name
    std::string label;    // the calling window's label
    // Shared states; null until registered after a successful start.
    std::shared_ptr<live::LiveState> live;
    std::shared_ptr<supervisor::Supervisor> supervisor;
    // The window layer; null where there is none (some tests).
    windows::WindowHost* windows = nullptr;
    // The only origin commands are taken from and windows may show:
    // "http://127.0.0.1:<engine port>".
    std::string engine_origin;
    // Starts a new copy of the program and ends this one; returns only the
    // error text. Null: "relaunch is not available".
    std::function<std::string()> relaunch;
};

using Handler = std::function<Outcome(const json::Value& args, CommandContext& ctx)>;

enum class Runs : std::uint8_t { inline_call, task };

// Shared states a command needs; checked before its arguments are read.
enum Needs : std::uint8_t { kNone = 0, kLive = 1, kSupervisor = 2 };

struct Command {
    std::string name;
    Runs runs = Runs::task;
    std::uint8_t needs = kNone;
    Handler handler;
};

class CommandTable {
public:
    // Replaces an earlier command of that name.
    void add(std::string name, Runs runs, std::uint8_t needs, Handler handler);
    // Exact, case-sensitive.
    const Command* find(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::map<std::string, Command, std::less<>> commands_;
};

// The 22 commands with their handlers.
CommandTable build_command_table();

// Refusal texts; each names the command.
std::string unknown_command(std::string_view command);                  // "unknown command: <c>"
std::string not_allowed(std::string_view command);                      // "<c>: not allowed here"
std::string state_not_registered(std::string_view command);             // "<c>: state not registered"
std::string unreadable(std::string_view command, std::string_view key,  // "<c>: argument <k>: <why>"
                       std::string_view why);

// Argument readers. args is the page's payload (already known to be an
// object); a failure is the unreadable() text. Required readers refuse a
// missing key and a null; optional ones give none for both.
std::expected<std::string, std::string> read_text(const json::Value& args, std::string_view key,
                                                  std::string_view command);
std::expected<std::uint32_t, std::string> read_u32(const json::Value& args, std::string_view key,
                                                   std::string_view command);
std::expected<std::int64_t, std::string> read_i64(const json::Value& args, std::string_view key,
                                                  std::string_view command);
std::expected<float, std::string> read_f32(const json::Value& args, std::string_view key, std::string_view command);
std::expected<double, std::string> read_f64(const json::Value& args, std::string_view key, std::string_view command);
std::expected<bool, std::string> read_bool(const json::Value& args, std::string_view key, std::string_view command);
// Required key; null is a value here.
std::expected<json::Value, std::string> read_any(const json::Value& args, std::string_view key,
                                                 std::string_view command);

std::expected<std::optional<std::string>, std::string> read_opt_text(const json::Value& args, std::string_view key,
                                                                     std::string_view command);
std::expected<std::optional<std::int64_t>, std::string> read_opt_i64(const json::Value& args, std::string_view key,
                                                                     std::string_view command);
std::expected<std::optional<float>, std::string> read_opt_f32(const json::Value& args, std::string_view key,
                                                              std::string_view command);
std::expected<std::optional<bool>, std::string> read_opt_bool(const json::Value& args, std::string_view key,
                                                              std::string_view command);

}  // namespace commands
