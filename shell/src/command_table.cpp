/*
 * Holds the commands by name and turns JSON arguments into C++ values. Each required reader looks
 * up its key, tests the type and range, and returns either the value or a refusal naming the
 * command and the key. The optional readers wrap the required ones through optional_of, so both
 * kinds apply the same tests to a value that is there.
 */
#include "command_table.hpp"

#include <cmath>
#include <limits>

namespace commands {

void CommandTable::add(std::string name, Runs runs, std::uint8_t needs, Handler handler) {
    // The command takes a copy of the name first, because the next line moves the name into the
    // map key.
    Command c{name, runs, needs, std::move(handler)};
    commands_.insert_or_assign(std::move(name), std::move(c));
}

// The pointer stays valid while the entry stays in the table, since map nodes do not move when
// others are added. Null means no such command.
const Command* CommandTable::find(std::string_view name) const {
    auto it = commands_.find(name);
    return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    // The map is ordered, so the names come out sorted.
    for (const auto& [name, c] : commands_) out.push_back(name);
    return out;
}

std::string unknown_command(std::string_view command) { return "unknown command: " + std::string(command); }
std::string not_allowed(std::string_view command) { return std::string(command) + ": not allowed here"; }
std::string state_not_registered(std::string_view command) { return std::string(command) + ": state not registered"; }
// For example, live_track without its track gives "live_track: argument track: missing".
std::string unreadable(std::string_view command, std::string_view key, std::string_view why) {
    return std::string(command) + ": argument " + std::string(key) + ": " + std::string(why);
}

namespace {

// The value under key: none when missing or null.
const json::Value* present(const json::Value& args, std::string_view key) {
    const json::Value* v = args.get(key);
    return v == nullptr || v->is_null() ? nullptr : v;
}

// Meant for use after present() gave null: the key is then either absent or holds null, and the
// text tells the two apart.
std::string missing_why(const json::Value& args, std::string_view key) {
    return args.get(key) == nullptr ? "missing" : "null";
}

// Tests for absence before calling the reader, so a missing key or a null gives none, while a
// value of the wrong type is still an error. With mute, null gives none but "yes" is refused.
template <class T, class F>
std::expected<std::optional<T>, std::string> optional_of(const json::Value& args, std::string_view key,
                                                         std::string_view command, F read) {
    if (present(args, key) == nullptr) return std::optional<T>();
    auto v = read(args, key, command);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
}

}  // namespace

std::expected<std::string, std::string> read_text(const json::Value& args, std::string_view key,
                                                  std::string_view command) {
    const json::Value* v = present(args, key);
    if (v == nullptr) return std::unexpected(unreadable(command, key, missing_why(args, key)));
    if (!v->is_string()) return std::unexpected(unreadable(command, key, "expected a text"));
    return v->as_string();
}

std::expected<std::uint32_t, std::string> read_u32(const json::Value& args, std::string_view key,
                                                   std::string_view command) {
    const json::Value* v = present(args, key);
    if (v == nullptr) return std::unexpected(unreadable(command, key, missing_why(args, key)));
    // The range is tested before the cast, which would otherwise wrap: 4294967296 would become 0.
    if (!v->is_u64() || v->number().u > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(unreadable(command, key, "expected an integer from 0 to 4294967295"));
    return static_cast<std::uint32_t>(v->number().u);
}

std::expected<std::int64_t, std::string> read_i64(const json::Value& args, std::string_view key,
                                                  std::string_view command) {
    const json::Value* v = present(args, key);
    if (v == nullptr) return std::unexpected(unreadable(command, key, missing_why(args, key)));
    // An integer may be held in signed or unsigned form, so both are tried. An unsigned one is
    // taken up to 9223372036854775807; one more is refused, as the cast would turn it negative.
    if (v->is_i64()) return v->number().i;
    if (v->is_u64() && v->number().u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->number().u);
    return std::unexpected(unreadable(command, key, "expected a signed 64-bit integer"));
}

namespace {

// Gives any JSON number as a double. Integers beyond 2^53 may be rounded: 9007199254740993 becomes
// 9007199254740992.
std::optional<double> number_value(const json::Value& v) {
    if (!v.is_number()) return std::nullopt;
    const json::Number& n = v.number();
    switch (n.kind) {
        case json::Number::Kind::u64: return static_cast<double>(n.u);
        case json::Number::Kind::i64: return static_cast<double>(n.i);
        case json::Number::Kind::f64: return n.d;
    }
    return std::nullopt;
}

}  // namespace

std::expected<double, std::string> read_f64(const json::Value& args, std::string_view key, std::string_view command) {
    const json::Value* v = present(args, key);
    if (v == nullptr) return std::unexpected(unreadable(command, key, missing_why(args, key)));
    // Integers are taken too, so a page may send -6 where -6.0 is meant.
    auto d = number_value(*v);
    if (!d) return std::unexpected(unreadable(command, key, "expected a number"));
    return *d;
}

// Reads through read_f64, so the refusals are the same, then narrows to the nearest float
// precision; 0.1 loses digits here.
std::expected<float, std::string> read_f32(const json::Value& args, std::string_view key, std::string_view command) {
    auto d = read_f64(args, key, command);
    if (!d) return std::unexpected(d.error());
    return static_cast<float>(*d);
}

std::expected<bool, std::string> read_bool(const json::Value& args, std::string_view key, std::string_view command) {
    const json::Value* v = present(args, key);
    if (v == nullptr) return std::unexpected(unreadable(command, key, missing_why(args, key)));
    if (!v->is_bool()) return std::unexpected(unreadable(command, key, "expected true or false"));
    return v->as_bool();
}

std::expected<json::Value, std::string> read_any(const json::Value& args, std::string_view key,
                                                 std::string_view command) {
    // Looks the key up directly instead of through present(), which would treat null as absent.
    // The value is returned unchecked, leaving its shape to the handler.
    const json::Value* v = args.get(key);
    if (v == nullptr) return std::unexpected(unreadable(command, key, "missing"));
    return *v;
}

std::expected<std::optional<std::string>, std::string> read_opt_text(const json::Value& args, std::string_view key,
                                                                     std::string_view command) {
    return optional_of<std::string>(args, key, command, read_text);
}
std::expected<std::optional<std::int64_t>, std::string> read_opt_i64(const json::Value& args, std::string_view key,
                                                                     std::string_view command) {
    return optional_of<std::int64_t>(args, key, command, read_i64);
}
std::expected<std::optional<float>, std::string> read_opt_f32(const json::Value& args, std::string_view key,
                                                              std::string_view command) {
    return optional_of<float>(args, key, command, read_f32);
}
std::expected<std::optional<bool>, std::string> read_opt_bool(const json::Value& args, std::string_view key,
                                                              std::string_view command) {
    return optional_of<bool>(args, key, command, read_bool);
}

}  // namespace commands
