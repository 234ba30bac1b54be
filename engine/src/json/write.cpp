#include "json/write.hpp"

#include "json/scan.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace json {

namespace {
// Appends what fill writes at d (at most `most` bytes; it answers how many).
template <class Fill>
inline void put(std::string& out, std::size_t most, Fill fill) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + most, [&](char* d, std::size_t) { return at + fill(d + at); });
}

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// The digits of a double that is a decimal of at most 15 significant digits
// and 8 decimals (most values in documents): such a decimal is the only one
// of that length that reads back as d, so it is also the shortest. Fills
// digits (no trailing zeros) and the scientific exponent; false otherwise.
bool short_decimal(double d, char (&digits)[20], int& length, int& exp10) {
    // Most other values are no whole number even at eight decimals: skip them at once.
    const double t8 = d * kPow10[8];
    if (t8 < 1e15 ? t8 != std::floor(t8) : (d >= 1e15 || d != std::floor(d))) return false;
    for (int k = 0; k <= 8; ++k) {
        const double t = d * kPow10[k];
        if (!(t < 1e15)) return false;
        const double whole = static_cast<double>(static_cast<std::uint64_t>(t));
        if (whole != t || whole / kPow10[k] != d) continue;
        std::uint64_t m = static_cast<std::uint64_t>(t);
        char buf[20];
        auto r = std::to_chars(buf, buf + sizeof buf, m);
        int n = static_cast<int>(r.ptr - buf);
        exp10 = n - 1 - k;
        while (n > 1 && buf[n - 1] == '0') --n;
        std::memcpy(digits, buf, static_cast<std::size_t>(n));
        length = n;
        return true;
    }
    return false;
}
}  // namespace

void append_double(std::string& out, double d) {
    if (d == 0) {
        out += std::signbit(d) ? "-0.0" : "0.0";
        return;
    }
    if (d < 0) {
        out += '-';
        d = -d;
    }
    char digits[20];
    int length = 0;
    int exp10 = 0;
    if (!short_decimal(d, digits, length, exp10)) {
        // Shortest digits in scientific form: d[.ddd]e[+-]xx
        char buf[40];
        auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        const char* p = buf;
        const char* end = res.ptr;
        while (p < end && *p != 'e')
            if (*p++ != '.') digits[length++] = p[-1];
        ++p;  // 'e'
        const bool negative_exp = *p == '-';
        ++p;  // sign
        while (p < end) exp10 = exp10 * 10 + (*p++ - '0');
        if (negative_exp) exp10 = -exp10;
    }
    // The value is 0.d1d2...dn times ten to the power kk.
    const int kk = exp10 + 1;
    const int k = kk - length;
    const auto n = static_cast<std::size_t>(length);
    // At most 17 digits, 16 zeros, a point, "e-324" or a zero and a point.
    put(out, 48, [&](char* o) -> std::size_t {
        char* w = o;
        if (0 <= k && kk <= 16) {
            std::memcpy(w, digits, n);
            w += n;
            std::memset(w, '0', static_cast<std::size_t>(k));
            w += k;
            *w++ = '.';
            *w++ = '0';
        } else if (0 < kk && kk <= 16) {
            std::memcpy(w, digits, static_cast<std::size_t>(kk));
            w += kk;
            *w++ = '.';
            std::memcpy(w, digits + kk, static_cast<std::size_t>(length - kk));
            w += length - kk;
        } else if (-5 < kk && kk <= 0) {
            *w++ = '0';
            *w++ = '.';
            std::memset(w, '0', static_cast<std::size_t>(-kk));
            w += -kk;
            std::memcpy(w, digits, n);
            w += n;
        } else {
            *w++ = digits[0];
            if (length > 1) {
                *w++ = '.';
                std::memcpy(w, digits + 1, n - 1);
                w += n - 1;
            }
            *w++ = 'e';
            w = std::to_chars(w, o + 48, kk - 1).ptr;
        }
        return static_cast<std::size_t>(w - o);
    });
}

std::string format_double(double d) {
    std::string s;
    append_double(s, d);
    return s;
}

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::uint64_t seen = 0;
    std::size_t i = detail::scan_plain(s.data(), 0, s.size(), seen);
    if (i == s.size()) {  // nothing to escape: one copy
        put(out, s.size() + 2, [&](char* d) {
            d[0] = '"';
            std::memcpy(d + 1, s.data(), s.size());
            d[s.size() + 1] = '"';
            return s.size() + 2;
        });
        return;
    }
    out += '"';
    std::size_t start = 0;
    for (; i < s.size(); i = detail::scan_plain(s.data(), i + 1, s.size(), seen)) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        out.append(s, start, i - start);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
        }
        start = i + 1;
    }
    out.append(s, start, s.size() - start);
    out += '"';
}

namespace {

void append_number(std::string& out, const Number& n) {
    switch (n.kind) {
        case Number::Kind::u64:
            put(out, 20, [&](char* d) { return static_cast<std::size_t>(std::to_chars(d, d + 20, n.u).ptr - d); });
            return;
        case Number::Kind::i64:
            put(out, 20, [&](char* d) { return static_cast<std::size_t>(std::to_chars(d, d + 20, n.i).ptr - d); });
            return;
        case Number::Kind::f64:
            if (std::isfinite(n.d))
                append_double(out, n.d);
            else
                out += "null";
            return;
    }
}

void append_scalar(std::string& out, const Value& v) {
    switch (v.type()) {
        case Value::Type::null: out += "null"; break;
        case Value::Type::boolean: out += v.as_bool() ? "true" : "false"; break;
        case Value::Type::number: append_number(out, v.number()); break;
        case Value::Type::string: append_escaped(out, v.as_string()); break;
        default: break;
    }
}

// Iterative writer: deep values cannot overflow the stack.
struct Frame {
    const Value* container;
    std::size_t next;
};

// A comma, a line feed and the indentation of up to 63 levels, as one piece.
constexpr std::size_t kIndentLevels = 63;
const std::string& comma_line() {
    static const std::string s = ",\n" + std::string(kIndentLevels * 2, ' ');
    return s;
}

// The separator before a member or element at depth (or before a closing
// bracket, without the comma).
inline void separate(std::string& out, bool comma, std::size_t depth, bool pretty) {
    if (!pretty) {
        if (comma) out += ',';
        return;
    }
    if (depth <= kIndentLevels) {
        const std::size_t n = depth * 2 + (comma ? 2 : 1);
        const char* from = comma_line().data() + (comma ? 0 : 1);
        put(out, n, [&](char* d) {
            std::memcpy(d, from, n);
            return n;
        });
        return;
    }
    if (comma) out += ',';
    out += '\n';
    out.append(depth * 2, ' ');
}

// A key and its colon (and space when pretty).
inline void put_key(std::string& out, const std::string& key, bool pretty) {
    std::uint64_t seen = 0;
    if (detail::scan_plain(key.data(), 0, key.size(), seen) == key.size()) {
        // A plain key and its colon in one copy.
        put(out, key.size() + 4, [&](char* d) {
            d[0] = '"';
            std::memcpy(d + 1, key.data(), key.size());
            d[key.size() + 1] = '"';
            d[key.size() + 2] = ':';
            d[key.size() + 3] = ' ';
            return key.size() + (pretty ? 4 : 3);
        });
    } else {
        append_escaped(out, key);
        out.append(": ", pretty ? 2 : 1);
    }
}

// Writes root as if it stood at depth base (its members indented for that).
void write(std::string& out, const Value& root, bool pretty, std::size_t base = 0) {
    std::vector<Frame> stack;
    auto open = [&](const Value& v) -> bool {
        if (v.is_array()) {
            if (v.as_array().empty()) { out += "[]"; return false; }
            out += '[';
        } else if (v.is_object()) {
            if (v.as_object().empty()) { out += "{}"; return false; }
            out += '{';
        } else {
            append_scalar(out, v);
            return false;
        }
        stack.push_back({&v, 0});
        return true;
    };
    open(root);
    while (!stack.empty()) {
        Frame& f = stack.back();
        const Value& c = *f.container;
        const bool is_array = c.is_array();
        const std::size_t size = is_array ? c.as_array().size() : c.as_object().size();
        if (f.next == size) {
            stack.pop_back();
            if (pretty) separate(out, false, base + stack.size(), true);
            out += is_array ? ']' : '}';
            continue;
        }
        separate(out, f.next > 0, base + stack.size(), pretty);
        const Value* child;
        if (is_array) {
            child = &c.as_array()[f.next];
        } else {
            const auto& e = c.as_object().at(f.next);
            put_key(out, e.first, pretty);
            child = &e.second;
        }
        ++f.next;
        open(*child);  // may invalidate f
    }
}

bool filled_container(const Value& v) {
    return (v.is_array() && !v.as_array().empty()) || (v.is_object() && !v.as_object().empty());
}

// How many values the split of a large value looks at, at most.
constexpr std::size_t kLookLimit = 1 << 16;

// Filled containers exactly levels below v, counting at most up to enough;
// visited counts the values looked at (stopping past kLookLimit).
std::size_t containers_below(const Value& v, int levels, std::size_t enough, std::size_t& visited) {
    ++visited;
    if (!filled_container(v)) return 0;
    if (levels == 0) return 1;
    std::size_t n = 0;
    const auto child = [&](const Value& c) {
        if (n < enough && visited <= kLookLimit) n += containers_below(c, levels - 1, enough - n, visited);
    };
    if (v.is_array())
        for (const Value& c : v.as_array()) child(c);
    else
        for (const auto& e : v.as_object()) child(e.second);
    return n;
}

// One container written apart, at its depth, after the glue text before it.
struct Task {
    const Value* value;
    std::size_t depth;
    std::size_t glue_end;  // where the glue before it ends
    std::size_t worker = 0;
    std::size_t pretty_at = 0, pretty_size = 0;
    std::size_t compact_at = 0, compact_size = 0;
};

// Writes the top levels of v into glue and leaves the filled containers
// levels below it as tasks.
void plan(std::string& glue, std::vector<Task>& tasks, const Value& v, std::size_t depth, int levels) {
    if (!filled_container(v)) {
        write(glue, v, true, depth);
        return;
    }
    if (levels == 0) {
        tasks.push_back({&v, depth, glue.size()});
        return;
    }
    const bool is_array = v.is_array();
    glue += is_array ? '[' : '{';
    std::size_t i = 0;
    const auto member = [&](const std::string* key, const Value& c) {
        separate(glue, i++ > 0, depth + 1, true);
        if (key) put_key(glue, *key, true);
        plan(glue, tasks, c, depth + 1, levels - 1);
    };
    if (is_array)
        for (const Value& c : v.as_array()) member(nullptr, c);
    else
        for (const auto& e : v.as_object()) member(&e.first, e.second);
    separate(glue, false, depth, true);
    glue += is_array ? ']' : '}';
}

// Room for the workers' texts, kept from one call to the next.
struct Rooms {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> free;
};

Rooms& rooms() {
    static Rooms r;
    return r;
}

void give_back(std::vector<std::pair<std::string, std::string>>& room) noexcept {
    try {
        std::lock_guard lock(rooms().mutex);
        for (auto& r : room) rooms().free.push_back(std::move(r));
    } catch (...) {
        // Not kept: the next call starts with fresh room.
    }
}

// Runs work(0) .. work(n - 1), on up to `threads` threads (this one
// included) where they can be started, the rest on this thread.
template <class Work>
void on_threads(std::size_t n, std::size_t threads, Work&& work) {
    std::vector<std::jthread> helpers;
    std::size_t started = 1;
    try {
        helpers.reserve(std::min(n, threads) - 1);
        for (; started < std::min(n, threads); ++started) helpers.emplace_back(work, started);
    } catch (...) {
        // Fewer threads: this one does the rest.
    }
    work(0);
    for (std::size_t w = started; w < n; ++w) work(w);
}

}  // namespace

void append_compact_of_pretty(std::string& out, std::string_view pretty) {
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + pretty.size(), [&](char* o, std::size_t) {
        const char* p = pretty.data();
        const char* const e = p + pretty.size();
        char* w = o + at;
        while (p < e) {
            while (e - p >= 8 && std::memcmp(p, "        ", 8) == 0) p += 8;
            while (p < e && *p == ' ') ++p;
            if (p < e && *p == '"') {
                // The string that opens the line, up to its closing quote (one not escaped).
                const char* q = p + 1;
                for (;;) {
                    q = static_cast<const char*>(std::memchr(q, '"', static_cast<std::size_t>(e - q)));
                    if (!q) {
                        q = e;
                        break;
                    }
                    const char* b = q;
                    while (b > p + 1 && b[-1] == '\\') --b;
                    ++q;
                    if ((q - 1 - b) % 2 == 0) break;
                }
                if (e - q >= 2 && q[0] == ':' && q[1] == ' ') {
                    std::memcpy(w, p, static_cast<std::size_t>(q + 1 - p));
                    w += q + 1 - p;
                    p = q + 2;
                }
            }
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)));
            const char* line_end = nl ? nl : e;
            std::memcpy(w, p, static_cast<std::size_t>(line_end - p));
            w += line_end - p;
            p = nl ? nl + 1 : e;
        }
        return static_cast<std::size_t>(w - o);
    });
}

void write_pretty_and_compact(std::string& pretty, std::string& compact, const Value& v, unsigned threads) {
    std::string glue;
    std::vector<Task> tasks;
    if (threads > 1) {
        // The shallowest level with a few containers per thread, looking at
        // no more than a small part of a large document.
        const std::size_t enough = 2 * static_cast<std::size_t>(threads);
        std::size_t visited = 0;
        int levels = 0;
        for (int l = 1; l <= 4; ++l) {
            const std::size_t n = containers_below(v, l, enough, visited);
            if (visited > kLookLimit) break;
            levels = l;
            if (n >= enough) break;
        }
        if (levels > 0) plan(glue, tasks, v, 0, levels);
        if (tasks.size() < 2) {
            glue.clear();
            tasks.clear();
        }
    }
    if (tasks.empty()) {
        const std::size_t at = pretty.size();
        write(pretty, v, true);
        append_compact_of_pretty(compact, std::string_view(pretty).substr(at));
        return;
    }
    const std::size_t workers = std::min<std::size_t>(threads, tasks.size());
    std::vector<std::pair<std::string, std::string>> room(workers);
    {
        std::lock_guard lock(rooms().mutex);
        auto& free = rooms().free;
        for (std::size_t w = 0; w < workers && !free.empty(); ++w) {
            room[w] = std::move(free.back());
            free.pop_back();
        }
    }
    for (auto& [p, c] : room) {
        p.clear();
        c.clear();
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::exception_ptr> failed(workers);
    const auto work = [&](std::size_t w) noexcept {
        auto& [p, c] = room[w];
        try {
            for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < tasks.size();) {
                Task& t = tasks[i];
                t.worker = w;
                t.pretty_at = p.size();
                write(p, *t.value, true, t.depth);
                t.pretty_size = p.size() - t.pretty_at;
                t.compact_at = c.size();
                append_compact_of_pretty(c, std::string_view(p).substr(t.pretty_at));
                t.compact_size = c.size() - t.compact_at;
            }
        } catch (...) {
            failed[w] = std::current_exception();
            next.store(tasks.size(), std::memory_order_relaxed);
        }
    };
    on_threads(workers, workers, work);
    for (const std::exception_ptr& e : failed) {
        if (e) {
            give_back(room);
            std::rethrow_exception(e);
        }
    }
    // The compact glue, and where each piece goes: glue, a task, glue, ... glue.
    std::string compact_glue;
    std::vector<std::size_t> compact_glue_end(tasks.size());
    std::size_t from = 0;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        append_compact_of_pretty(compact_glue, std::string_view(glue).substr(from, tasks[i].glue_end - from));
        from = tasks[i].glue_end;
        compact_glue_end[i] = compact_glue.size();
    }
    append_compact_of_pretty(compact_glue, std::string_view(glue).substr(from));
    const std::size_t pretty_from = pretty.size(), compact_from = compact.size();
    std::vector<std::size_t> pretty_to(tasks.size()), compact_to(tasks.size());
    std::size_t pretty_total = pretty_from, compact_total = compact_from;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        pretty_to[i] = pretty_total + tasks[i].glue_end - (i ? tasks[i - 1].glue_end : 0);
        pretty_total = pretty_to[i] + tasks[i].pretty_size;
        compact_to[i] = compact_total + compact_glue_end[i] - (i ? compact_glue_end[i - 1] : 0);
        compact_total = compact_to[i] + tasks[i].compact_size;
    }
    pretty_total += glue.size() - (tasks.empty() ? 0 : tasks.back().glue_end);
    compact_total += compact_glue.size() - (tasks.empty() ? 0 : compact_glue_end.back());
    // Each worker copies its own pieces, the first also the glue; a text of
    // a few megabytes is copied faster than threads start.
    constexpr std::size_t kCopyApartFrom = 4 << 20;
    const std::size_t copiers = pretty_total - pretty_from >= kCopyApartFrom ? workers : 1;
    pretty.resize_and_overwrite(pretty_total, [&](char* po, std::size_t) {
        compact.resize_and_overwrite(compact_total, [&](char* co, std::size_t) {
            on_threads(workers, copiers, [&](std::size_t w) noexcept {
                for (std::size_t i = 0; i < tasks.size(); ++i) {
                    const Task& t = tasks[i];
                    if (w == 0) {
                        const std::size_t g = i ? tasks[i - 1].glue_end : 0;
                        std::memcpy(po + pretty_to[i] - (t.glue_end - g), glue.data() + g, t.glue_end - g);
                        const std::size_t cg = i ? compact_glue_end[i - 1] : 0;
                        std::memcpy(co + compact_to[i] - (compact_glue_end[i] - cg), compact_glue.data() + cg,
                                    compact_glue_end[i] - cg);
                    }
                    if (t.worker != w) continue;
                    std::memcpy(po + pretty_to[i], room[w].first.data() + t.pretty_at, t.pretty_size);
                    std::memcpy(co + compact_to[i], room[w].second.data() + t.compact_at, t.compact_size);
                }
                if (w == 0) {
                    const std::size_t g = tasks.back().glue_end, cg = compact_glue_end.back();
                    std::memcpy(po + pretty_total - (glue.size() - g), glue.data() + g, glue.size() - g);
                    std::memcpy(co + compact_total - (compact_glue.size() - cg), compact_glue.data() + cg,
                                compact_glue.size() - cg);
                }
            });
            return compact_total;
        });
        return pretty_total;
    });
    give_back(room);
}

void write_compact(std::string& out, const Value& v) { write(out, v, false); }
void write_pretty(std::string& out, const Value& v) { write(out, v, true); }

std::string to_compact(const Value& v) {
    std::string s;
    s.reserve(128);
    write_compact(s, v);
    return s;
}

std::string to_pretty(const Value& v) {
    std::string s;
    s.reserve(128);
    write_pretty(s, v);
    return s;
}

}  // namespace json
