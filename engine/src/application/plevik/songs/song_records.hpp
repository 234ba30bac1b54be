#pragma once
// Records that ride with song-level requests: the registry entry asked for by
// "create" and "duplicate", and the project a caller holds for "sync".

#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace plevik {

struct Registration {
    std::string index;        // registry file to update (same form as projects.json)
    std::string project_dir;  // folder text recorded there under the song's name
};

struct Held {
    std::string fingerprint;  // fingerprint of the held project's description
    json::Value project;      // the held description, kept whole
};

}  // namespace plevik

template <>
struct json::Record<plevik::Registration> {
    static constexpr std::string_view name = "struct Registration";
    static constexpr auto fields = std::tuple{
        field("index", &plevik::Registration::index, required),
        field("project_dir", &plevik::Registration::project_dir, required),
    };
};

template <>
struct json::Record<plevik::Held> {
    static constexpr std::string_view name = "struct Held";
    static constexpr auto fields = std::tuple{
        field("fingerprint", &plevik::Held::fingerprint, required),
        field("project", &plevik::Held::project, required),
    };
};
