#pragma once
// Periods: named stretches of bars kept in the document's "markers" beside
// plain markers; a period is a marker with an "end" (the first bar after it).
// Every applied period edit stores the implied end of every plain marker, so
// from then on each entry is a period.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/plevik/core/context.hpp"
#include "json/value.hpp"

namespace plevik::periods {

inline constexpr std::size_t kMaxNameLength = 40;  // characters

struct Span {
    std::optional<double> end;  // explicit end, else the next greater bar, else none
    bool explicit_end = false;
};

// One span per entry of the list, in order.
std::vector<Span> period_spans(const json::Array& markers);

// ceil(max(2, bar of the latest audio clip end, last MIDI clip bar + 1)).
double song_end_bar(const EditContext& ctx);

std::expected<std::string, RefusalDto> check_period_name(std::string_view name);
std::expected<void, RefusalDto> check_period_range(double start, std::optional<double> end);
std::expected<void, RefusalDto> check_overlap(const json::Array& markers, std::optional<std::size_t> skip,
                                              double start, std::optional<double> end);
std::expected<std::size_t, RefusalDto> find_period(const json::Array& markers, std::string_view name);

EditOutcome apply_period_edit(EditContext& ctx, std::string_view action, std::string_view name,
                              const std::optional<std::string>& new_name, std::optional<double> start,
                              std::optional<double> end);

// Shared with the marker edit.
std::string trim_unicode(std::string_view text);
std::size_t char_count(std::string_view text);
// Stable sort by "bar" (0 when not a number).
void sort_by_bar(json::Array& markers);
// The document's "markers", or an empty list when it is not an array.
json::Array markers_of(const json::Value& document);

}  // namespace plevik::periods
