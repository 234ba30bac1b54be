#pragma once
// Parameters of the built-in inserts: the tables of the five table kinds and
// the 49-value layout of the equaliser; set and read by name with clamps,
// display texts and parameter descriptions.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dsp/src/eq.hpp"
#include "domain/renderer/insert_records.hpp"

namespace inserts {

struct BuiltinParam {
    std::string_view name;
    std::string_view label;
    std::string_view unit;
    double min;
    double max;
    double default_value;
};

// The table of a table kind; empty for eq and vst3.
std::span<const BuiltinParam> param_table(InsertKind kind);

// The display text of a table kind's value.
std::string format_param_value(const BuiltinParam& row, double value);

}  // namespace inserts

namespace eq_params {

inline constexpr std::size_t kValues = 49;
using Values = std::array<double, kValues>;

Values defaults();
std::optional<std::size_t> index_of(std::string_view name);
// Sets a value (legacy names included) and applies the whole vector to eq.
// Unknown names change nothing.
void set_by_name(std::span<double> values, dsp::Eq& eq, std::string_view name, double value);
void apply(dsp::Eq& eq, std::span<const double> values);
std::vector<inserts::ParameterInfo> describe(std::span<const double> values);

}  // namespace eq_params

namespace inserts::builtin {

// Stores clamp(value) at the row named exactly `name`; nothing for others.
// For eq the equaliser is updated at once. No allocation.
struct ValueTarget {
    InsertKind kind;
    std::span<double> values;
    dsp::Eq* eq = nullptr;  // for eq
};
void set_param(const ValueTarget& target, std::string_view name, double value);
std::optional<double> param_value(InsertKind kind, std::span<const double> values, std::string_view name);
std::vector<ParameterInfo> describe_params(InsertKind kind, std::span<const double> values);
// The default value vector of a built-in kind.
std::vector<double> default_values(InsertKind kind);

}  // namespace inserts::builtin
