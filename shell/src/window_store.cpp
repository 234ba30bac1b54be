/*
 * Keeps window rectangles in a small JSON file between runs. Loading finds the path, checks the
 * size, reads the text and parses it, and a failure along the way ends in an empty set. Saving
 * goes through the same load, changes one entry, then serialises the whole set and hands it to the
 * atomic replace. No state is held in memory between calls, so the file is read afresh each time.
 */
#include "window_store.hpp"

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "adapters/atomic_file.hpp"
#include "adapters/known_folders.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/write.hpp"

namespace effect_windows {

namespace fs = std::filesystem;

namespace {

// A store larger than this is no store of ours.
constexpr std::uintmax_t kMaxStoreBytes = 4u << 20;

// An empty or relative XDG_CONFIG_HOME counts as unset and falls through to the profile folder:
// "conf" is passed over, "/home/u/conf" is taken.
std::optional<fs::path> config_folder() {
    if (const char* v = std::getenv("XDG_CONFIG_HOME"); v != nullptr && *v != '\0') {
        fs::path p(v);
        if (p.is_absolute()) return p;
    }
    if (auto home = known_folders::profile_folder()) return *home / ".config";
    return std::nullopt;
}

// Gives none for a missing value, a non-integer or one outside T, so nothing is wrapped by the
// casts. For int32_t, 2147483648 fails the upper test.
template <class T>
std::optional<T> integer(const json::Value* v) {
    if (v == nullptr || !v->is_integer()) return std::nullopt;
    const json::Number& n = v->number();
    if (n.kind == json::Number::Kind::u64) {
        if (n.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
        return static_cast<T>(n.u);
    }
    // Unsigned targets refuse every number not held as u64. Signed ones test only the minimum
    // here, which relies on n.i never exceeding T's maximum.
    if constexpr (std::is_unsigned_v<T>) {
        return std::nullopt;
    } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return std::nullopt;
        return static_cast<T>(n.i);
    }
}

}  // namespace

std::expected<fs::path, std::string> window_store_path() {
    auto base = config_folder();
    if (!base) return std::unexpected(std::string("no configuration folder: neither XDG_CONFIG_HOME nor HOME is set"));
    fs::path folder = *base / std::string(kIdentifier);
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The error code is tested, not the return value, which is also false when the folder already
    // exists.
    if (ec) return std::unexpected(ec.message());
    return folder / std::string(kStoreName);
}

std::optional<WindowStates> parse_window_states(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const json::Value* windows = doc->get("windows");
    if (windows == nullptr || !windows->is_object()) return std::nullopt;
    WindowStates out;
    for (const auto& [key, value] : windows->as_object()) {
        if (!value.is_object()) return std::nullopt;
        auto x = integer<std::int32_t>(value.get("x"));
        auto y = integer<std::int32_t>(value.get("y"));
        auto w = integer<std::uint32_t>(value.get("width"));
        auto h = integer<std::uint32_t>(value.get("height"));
        // One bad entry rejects the whole text: a width of -1 gives none here, and the good
        // rectangles go with it.
        if (!x || !y || !w || !h) return std::nullopt;
        out.windows[key] = WindowRect{*x, *y, *w, *h};
    }
    return out;
}

std::string serialise_window_states(const WindowStates& states) {
    json::Object windows;
    for (const auto& [key, r] : states.windows) {
        json::Object rect;
        rect.push_unique("x", json::Value(static_cast<long long>(r.x)));
        rect.push_unique("y", json::Value(static_cast<long long>(r.y)));
        rect.push_unique("width", json::Value(static_cast<unsigned long long>(r.width)));
        rect.push_unique("height", json::Value(static_cast<unsigned long long>(r.height)));
        windows.push_unique(key, json::Value(std::move(rect)));
    }
    json::Object root;
    root.push_unique("windows", json::Value(std::move(windows)));
    return json::to_pretty(json::Value(std::move(root)));
}

WindowStates load_window_states(const fs::path& store) {
    std::error_code ec;
    auto size = fs::file_size(store, ec);
    if (ec || size > kMaxStoreBytes || !fs::is_regular_file(store, ec)) return {};
    std::ifstream in(store, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    if (!in && !in.eof()) return {};
    return parse_window_states(text.str()).value_or(WindowStates{});
}

// Even a plain load creates the configuration folder, through window_store_path.
WindowStates load_window_states() {
    auto path = window_store_path();
    if (!path) return {};
    return load_window_states(*path);
}

void save_window_rect(const fs::path& store, std::string_view key, const WindowRect& rect) {
    // The file is replaced whole, so the other keys must be read first or they would be lost.
    WindowStates states = load_window_states(store);
    states.windows[std::string(key)] = rect;
    (void)atomic_file::replace(store, serialise_window_states(states));
}

void save_window_rect(std::string_view key, const WindowRect& rect) {
    auto path = window_store_path();
    if (!path) return;
    save_window_rect(*path, key, rect);
}

}  // namespace effect_windows
