/*
 * Gives the path, file time and output parsing steps that callers repeat over a list, each step
 * carrying its state in its argument or result.
 */
#include "application/service/capture/session_helpers.hpp"

#include <sys/stat.h>

#include "adapters/session_store.hpp"

namespace capture {

std::optional<std::string> path_file_name(std::filesystem::path path) {
    std::optional<std::filesystem::path> last;
    for (const auto& part : path) {
        const auto& s = part.native();
        if (s.empty() || s == "/" || s == ".") continue;
        if (s == "..") {
            // A ".." cancels the name before it, so "a/../." gives none although its text does not
            // end in "..".
            last.reset();
            continue;
        }
        last = part;
    }
    if (!last || path.native().ends_with("..")) return std::nullopt;
    return session_store::path_text(*last);
}

}  // namespace capture

namespace files {

std::optional<std::int64_t> last_write_ticks(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    constexpr std::int64_t kEpochTicks = 116444736000000000;  // 1601 to 1970
    // One second and 250 ns after 1970 adds 10000002 ticks.
    return kEpochTicks + static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100;
}

Newest metadata_or_none(Newest best, std::filesystem::path candidate) {
    const auto t = last_write_ticks(candidate);
    if (!t) return best;
    // On equal times the later candidate wins, so the order of calls decides ties.
    if (*t >= best.last_write) return {*t, std::move(candidate)};
    return best;
}

}  // namespace files

namespace by_song_transport {

std::optional<capture::InputChannels> parse_input_channels_step(OutputList& state) {
    if (state.position >= state.texts.size()) return std::nullopt;
    const std::string& text = state.texts[state.position++];
    auto parsed = routes::parse_input_channels(text);
    if (parsed) return *parsed;
    if (state.error) *state.error = service::ServiceError::invalid_request(parsed.error());
    // Jumping to the end makes each later call on this state return none at the first check, so
    // nothing after a bad text is parsed.
    state.position = state.texts.size();
    return std::nullopt;
}

}  // namespace by_song_transport
