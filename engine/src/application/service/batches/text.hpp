/*
 * Builds message strings from a pattern and a list of mixed arguments. Each argument becomes a
 * TextArg, which renders its text on construction, and fmt_args then walks the pattern once, using
 * up one argument per brace pair. A double also keeps its number, so that a precision spec can
 * render it afresh.
 */
#pragma once
// Message texts: "{}" replaced by the arguments in order (texts as they
// are, integers in decimal, bools as true/false, doubles in their shortest
// form), "{:.Nf}" by a double with N decimals.

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace batches {

struct TextArg {
    std::string text;
    double number = 0;
    bool is_double = false;

    TextArg(std::string_view s) : text(s) {}
    // Without this overload a literal would become a bool, since a pointer converts to bool ahead
    // of any class type.
    TextArg(const char* s) : text(s) {}
    TextArg(const std::string& s) : text(s) {}
    TextArg(bool b) : text(b ? "true" : "false") {}
    TextArg(double d) : number(d), is_double(true) {
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, d);
        text.assign(buf, r.ptr);
    }
    template <class T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    TextArg(T v) : text(std::to_string(v)) {}
};

inline std::string fmt_args(std::string_view pattern, const std::vector<TextArg>& args) {
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '{') {
            out += pattern[i];
            continue;
        }
        const std::size_t close = pattern.find('}', i);
        // An unclosed brace or a lack of arguments copies the rest unchanged: "a {} b {}" with
        // just "x" gives "a x b {}".
        if (close == std::string_view::npos || next >= args.size()) {
            out += pattern.substr(i);
            break;
        }
        const std::string_view spec = pattern.substr(i + 1, close - i - 1);
        const TextArg& a = args[next++];
        if (spec.size() >= 4 && spec.starts_with(":.") && spec.ends_with('f') && a.is_double) {
            char buf[64];
            // Drops ":." and the final "f": ":.2f" leaves "2", giving "%.2f".
            const std::string precision(spec.substr(2, spec.size() - 3));
            std::snprintf(buf, sizeof buf, ("%." + precision + "f").c_str(), a.number);
            out += buf;
        } else {
            out += a.text;
        }
        i = close;
    }
    return out;
}

template <class... A>
std::string fmt(std::string_view pattern, const A&... args) {
    return fmt_args(pattern, std::vector<TextArg>{TextArg(args)...});
}

}  // namespace batches
