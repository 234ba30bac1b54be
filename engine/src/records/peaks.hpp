/*
 * Plain value types for one exchange, each paired with a json::Record specialisation whose tuple
 * ties a JSON key to a member and marks it required, defaulted or optional. A request carries a
 * list of items and the answer a list of results. A result holds no file name, so its place in the
 * list is its only link back to an item.
 */
#pragma once
// The peaks request (POST /peaks) and its answer.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace control {

struct PeaksItemDto {
    // An item that gives just the file keeps from_s at 0.0 and duration_s empty, which selects the
    // whole file.
    std::string file;
    double from_s = 0.0;
    std::optional<double> duration_s;  // none: to the end of the file
};

struct PeaksRequestDto {
    double pps = 0.0;
    std::optional<std::string> store;  // folder of the peak files; none: not kept
    std::vector<PeaksItemDto> items;
};

struct PeaksItemResultDto {
    double duration_s = 0.0;
    std::vector<std::vector<float>> channels;
    // Held per item, so one item can report a failure while others carry peaks. The channels key
    // is required, so it stays in the answer even when the list is empty.
    std::optional<std::string> error;
};

struct PeaksResponseDto {
    double pps = 0.0;
    std::vector<PeaksItemResultDto> items;
};

}  // namespace control

template <>
struct json::Record<control::PeaksItemDto> {
    using R = control::PeaksItemDto;
    static constexpr std::string_view name = "struct PeaksItemDto";
    static constexpr auto fields = std::tuple{
        field("file", &R::file, required),
        field("from_s", &R::from_s, defaulted),
        field("duration_s", &R::duration_s, optional),
    };
};

template <>
struct json::Record<control::PeaksRequestDto> {
    using R = control::PeaksRequestDto;
    static constexpr std::string_view name = "struct PeaksRequestDto";
    static constexpr auto fields = std::tuple{
        field("pps", &R::pps, required),
        field("store", &R::store, optional),
        field("items", &R::items, required),
    };
};

template <>
struct json::Record<control::PeaksItemResultDto> {
    using R = control::PeaksItemResultDto;
    static constexpr std::string_view name = "PeaksItemResultDto";
    static constexpr auto fields = std::tuple{
        field("duration_s", &R::duration_s, required),
        field("channels", &R::channels, required),
        field("error", &R::error, optional),
    };
};

template <>
struct json::Record<control::PeaksResponseDto> {
    using R = control::PeaksResponseDto;
    static constexpr std::string_view name = "PeaksResponseDto";
    static constexpr auto fields = std::tuple{
        field("pps", &R::pps, required),
        field("items", &R::items, required),
    };
};
