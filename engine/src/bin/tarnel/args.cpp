/*
 * Walks the argument list as a span that shrinks from the front and fills a ScanToolArgs on the
 * way. parse_args takes an option name, then option_value takes the next argument off the same
 * span, so a value is never tested as an option. The first bad argument ends the walk, and its
 * message is returned instead of the partly filled result.
 */
#include "bin/tarnel/args.hpp"

#include "adapters/vst3/texts.hpp"

namespace tarnel {

std::expected<std::string, std::string> option_value(std::span<const std::string>& rest, std::string_view option) {
    if (rest.empty()) return std::unexpected(std::string(option) + " needs a value");
    std::string v = rest.front();
    rest = rest.subspan(1);
    return v;
}

std::optional<std::uint64_t> parse_timeout_ms(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication so that n * 10 + d cannot wrap. With n =
        // 1844674407370955161 a last digit 5 still fits, giving 2^64 - 1, while 6 is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::expected<ScanToolArgs, std::string> parse_args(std::span<const std::string> args) {
    ScanToolArgs out;
    std::span<const std::string> rest = args;
    while (!rest.empty()) {
        const std::string arg = vst3::lossy_utf8(rest.front());
        rest = rest.subspan(1);
        if (arg == "--scan") continue;
        if (arg == "--force") {
            out.force = true;
            continue;
        }
        if (arg == "--no-default") {
            out.no_default = true;
            continue;
        }
        // The name is checked before a value is taken, so an unknown option at the very end is
        // reported as unknown, not as lacking a value.
        if (arg != "--cache" && arg != "--probe" && arg != "--folder" && arg != "--probe-exe" && arg != "--timeout-ms")
            return std::unexpected("unknown option " + arg);
        auto value = option_value(rest, arg);
        if (!value) return std::unexpected(value.error());
        if (arg == "--cache") {
            out.cache = *value;
        } else if (arg == "--probe") {
            out.probe = *value;
        } else if (arg == "--folder") {
            // Folders add up in the order given; for the other valued options the last one wins.
            out.folders.emplace_back(*value);
        } else if (arg == "--probe-exe") {
            out.probe_exe = *value;
        } else {
            auto ms = parse_timeout_ms(vst3::lossy_utf8(*value));
            if (!ms) return std::unexpected(std::string("--timeout-ms: a number"));
            out.timeout_ms = *ms;
        }
    }
    return out;
}

}  // namespace tarnel
