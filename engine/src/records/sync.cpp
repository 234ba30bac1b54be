/*
 * Turns a live change into a short readable line by visiting the variant and choosing the wording
 * for the held type at compile time.
 */
#include "records/sync.hpp"

#include <type_traits>

namespace control {

std::string change_text(const LiveChange& change) {
    auto track = [](std::uint32_t id) { return "track " + std::to_string(id); };
    return std::visit(
        [&](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            // The tests must be if constexpr, because the types differ in members, such as id or
            // track, and each branch has to compile only for its own type. The final else takes
            // InstrumentParamChange; a new alternative with id and param would also land there
            // silently.
            if constexpr (std::is_same_v<T, TrackChange>) return track(c.id) + " mix";
            else if constexpr (std::is_same_v<T, SendChange>) return track(c.id) + " send " + std::to_string(c.send);
            else if constexpr (std::is_same_v<T, MasterGainChange>) return "master gain";
            else if constexpr (std::is_same_v<T, InsertsChange>) return track(c.track) + " chain";
            else if constexpr (std::is_same_v<T, ParamChange>) return track(c.track) + " " + c.insert + "." + c.param;
            else if constexpr (std::is_same_v<T, BypassChange>) return track(c.track) + " " + c.insert + " bypass";
            else if constexpr (std::is_same_v<T, AutomationChange>) return track(c.id) + " automation";
            else if constexpr (std::is_same_v<T, PitchChange>) return track(c.id) + " pitch";
            else if constexpr (std::is_same_v<T, MidiChange>) return track(c.id) + " midi";
            else return track(c.id) + " instrument." + c.param;
        },
        change);
}

}  // namespace control
