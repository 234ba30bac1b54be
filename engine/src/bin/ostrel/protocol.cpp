/*
 * Turns bytes from a descriptor into commands, and reply lines into bytes on standard output.
 * read_commands cuts the input into lines, checks each as UTF-8 and gives it to parse_command,
 * which splits it into words and drops what it cannot read. Commands go into the channel, whose
 * mutex guards the queue between sender and receiver. Replies pass through protocol_text before
 * they are written.
 */
#include "bin/ostrel/protocol.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "json/utf8.hpp"

namespace ostrel {

namespace {

// The words of a line as byte ranges, split at Unicode white space.
struct Word {
    std::size_t begin, end;
};

// Byte length of the code point that starts at s[i] (s is valid UTF-8).
std::size_t cp_length(unsigned char c) { return c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4; }

char32_t cp_at(std::string_view s, std::size_t i, std::size_t n) {
    const auto cps = utf8::decode(s.substr(i, n));
    return cps.empty() ? 0 : cps[0];
}

// Ranges are half open byte offsets: "param 5 0.25" gives {0,5}, {6,7} and {8,12}. The walk steps
// by code point because a space outside ASCII takes several bytes.
std::vector<Word> words(std::string_view s) {
    std::vector<Word> out;
    constexpr std::size_t none = std::string_view::npos;
    std::size_t start = none;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = cp_length(static_cast<unsigned char>(s[i]));
        const bool space = utf8::is_space(cp_at(s, i, n));
        if (space && start != none) {
            out.push_back({start, i});
            start = none;
        } else if (!space && start == none) {
            start = i;
        }
        i += n;
    }
    if (start != none) out.push_back({start, s.size()});
    return out;
}

// Folds only a, so b must be given in lower case.
bool ascii_lower_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

}  // namespace

void CommandChannel::send(OstrelCommand c) {
    std::lock_guard g(lock_);
    queue_.push_back(std::move(c));
}

std::optional<OstrelCommand> CommandChannel::try_receive() {
    std::lock_guard g(lock_);
    if (queue_.empty()) return std::nullopt;
    OstrelCommand c = std::move(queue_.front());
    queue_.pop_front();
    return c;
}

std::optional<std::uint32_t> parse_id(std::string_view w) {
    if (!w.empty() && w.front() == '+') w.remove_prefix(1);
    if (w.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : w) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so v is at most 4294967295 before the next step and the
        // 64-bit product cannot wrap; 4294967296 is refused at its last digit.
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::optional<double> parse_value(std::string_view w) {
    bool negative = false;
    // The sign is taken off here and put back at the end because from_chars accepts no leading
    // '+'. A second sign, as in "+-5", then fails for want of digits.
    if (!w.empty() && (w.front() == '+' || w.front() == '-')) {
        negative = w.front() == '-';
        w.remove_prefix(1);
    }
    if (w.empty()) return std::nullopt;
    if (ascii_lower_equal(w, "inf") || ascii_lower_equal(w, "infinity"))
        return negative ? -HUGE_VAL : HUGE_VAL;
    if (ascii_lower_equal(w, "nan")) return negative ? -std::numeric_limits<double>::quiet_NaN()
                                                     : std::numeric_limits<double>::quiet_NaN();
    // Digits, an optional point and fraction (one digit at least), an optional exponent.
    std::size_t i = 0, digits = 0;
    while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i, ++digits;
    if (i < w.size() && w[i] == '.') {
        ++i;
        while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i, ++digits;
    }
    // ".5" and "5." have a digit and pass; "." and "e5" do not.
    if (digits == 0) return std::nullopt;
    if (i < w.size() && (w[i] == 'e' || w[i] == 'E')) {
        ++i;
        if (i < w.size() && (w[i] == '+' || w[i] == '-')) ++i;
        const std::size_t exp_start = i;
        while (i < w.size() && w[i] >= '0' && w[i] <= '9') ++i;
        if (i == exp_start) return std::nullopt;
    }
    if (i != w.size()) return std::nullopt;
    double v = 0;
    const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the range: infinity; below it: zero.
        const std::string text(w);
        v = std::strtod(text.c_str(), nullptr);
    } else if (ec != std::errc() || end != w.data() + w.size()) {
        return std::nullopt;
    }
    return negative ? -v : v;
}

std::string format_value(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation can be long: the largest double has 309 digits before the point, and 5e-324
    // takes 326 characters without a sign.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

std::optional<OstrelCommand> parse_command(std::string_view line) {
    const auto ws = words(line);
    if (ws.empty()) return std::nullopt;
    auto text = [&](const Word& w) { return line.substr(w.begin, w.end - w.begin); };
    const std::string_view first = text(ws[0]);
    if (first == "close") return Close{};
    if (first == "param") {
        // Words after the value are ignored, as are words after "close".
        if (ws.size() < 3) return std::nullopt;
        auto id = parse_id(text(ws[1]));
        auto value = parse_value(text(ws[2]));
        if (!id || !value) return std::nullopt;
        return Param{*id, *value};
    }
    if (first == "capture") {
        if (ws.size() < 2) return std::nullopt;
        // The path runs from the start of the second word to the end of the last, so blanks inside
        // it are kept and blanks around it are dropped.
        return Capture{std::filesystem::path(std::string(line.substr(ws[1].begin, ws.back().end - ws[1].begin)))};
    }
    return std::nullopt;
}

void read_commands(int fd, CommandChannel& channel) {
    std::vector<char> buffer(8192);
    std::string line;
    bool more = true;
    while (more) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // The inner loop still runs once after the end of input or a read error, with got at 0, to
        // handle a last line that had no LF.
        if (n <= 0) more = false;
        std::size_t from = 0;
        const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
        for (;;) {
            const void* lf = got > from ? std::memchr(buffer.data() + from, '\n', got - from) : nullptr;
            const bool whole = lf != nullptr;
            const std::size_t to = whole ? static_cast<std::size_t>(static_cast<const char*>(lf) - buffer.data()) : got;
            line.append(buffer.data() + from, to - from);
            if (!whole && more) break;  // the line goes on in the next read
            if (!whole && line.empty()) break;
            // A whole line, or the last one at the end of input.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Ends the reading for good: lines already in the buffer behind this one are not
            // parsed.
            if (!utf8::valid(line)) {
                more = false;
                break;
            }
            auto command = parse_command(line);
            line.clear();
            if (command && std::holds_alternative<Close>(*command)) {
                more = false;
                break;
            }
            if (command) channel.send(std::move(*command));
            if (!whole) break;
            from = to + 1;
        }
    }
    // A close line only ends the loop, so this is the one Close sent, and it queues behind the
    // commands before it.
    channel.send(Close{});
}

std::string protocol_text(std::string_view line) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(line.size() + 1);
    for (char ch : line) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // The comparison needs the unsigned byte: where char is signed, UTF-8 bytes from 0x80 up
        // would be negative and escaped too. 0x1B becomes the four characters \x1b.
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

void reply(std::string_view line) {
    const std::string out = protocol_text(line) + "\n";
    std::string_view rest = out;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        // _Exit leaves at once, without running destructors or exit handlers.
        if (n <= 0) std::_Exit(3);
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace ostrel
