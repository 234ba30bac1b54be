#pragma once
// Parameter tables of the insert kinds and the one way a parameter is written:
// the value is checked and brought into range, then stored in the list.
//
// A parameter list is a JSON array of {"param": name, "value": number}. Only
// the first entry of a name is read or replaced; a new name is appended.
// The tables are built once and live for the whole process.

#include <expected>
#include <span>
#include <string_view>

#include "domain/insert_rules/refusal.hpp"
#include "json/value.hpp"

namespace insert_rules {

struct ParamSpec {
    std::string_view name;
    double def, min, max;
};

// Whether an unknown name is refused with the list of known names.
enum class NameKnown : bool { no, yes };

// The kind's table in order; empty for "vst3" and unknown kinds.
std::span<const ParamSpec> param_specs(std::string_view kind);

// The row of that exact name, or null.
const ParamSpec* find_spec(std::string_view kind, std::string_view name);

// One entry per row with its default, in table order.
json::Array default_params(std::string_view kind);

// For "eq", the band name behind a legacy name; otherwise name itself.
std::string_view canonical_param_name(std::string_view kind, std::string_view name);

std::expected<double, Refusal> check_param_value(std::string_view kind, std::string_view name, double value,
                                                 NameKnown flag);

std::expected<void, Refusal> set_param(json::Array& list, std::string_view kind, std::string_view name, double value,
                                       NameKnown flag);

// The first entry whose "param" is the string name, or null.
const json::Value* first_entry(const json::Array& list, std::string_view name);
json::Value* first_entry(json::Array& list, std::string_view name);

json::Value param_entry(std::string_view name, double value);

}  // namespace insert_rules
