#pragma once
// The editor's line protocol: commands read from standard input on a thread
// of their own and handed over an unbounded channel; replies written whole,
// one line each, with every C0 control and DEL shown as \x and two hex
// digits so that no value can forge a line.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ostrel {

struct Param {
    std::uint32_t id;
    double value;
};
struct Capture {
    std::filesystem::path path;
};
struct Close {};
using OstrelCommand = std::variant<Param, Capture, Close>;

// First in, first out; sends never block, receives never wait.
class CommandChannel {
public:
    void send(OstrelCommand c);
    std::optional<OstrelCommand> try_receive();

private:
    std::mutex lock_;
    std::deque<OstrelCommand> queue_;
};

// The command of one valid UTF-8 line without its line end; none when the
// line is dropped.
std::optional<OstrelCommand> parse_command(std::string_view line);

// An unsigned 32-bit decimal: one optional '+', digits.
std::optional<std::uint32_t> parse_id(std::string_view word);
// A decimal floating-point number, or inf, infinity, nan in any case.
std::optional<double> parse_value(std::string_view word);
// The shortest text that reads back as v, never with an exponent.
std::string format_value(double v);

// Reads lines from fd until "close", end of input, a read error or a line
// that is not UTF-8; then sends Close once.
void read_commands(int fd, CommandChannel& channel);

// The line as written: C0 controls and DEL escaped.
std::string protocol_text(std::string_view line);
// Writes one reply line whole to standard output; a line that cannot be
// written ends the process with status 3.
void reply(std::string_view line);

}  // namespace ostrel
