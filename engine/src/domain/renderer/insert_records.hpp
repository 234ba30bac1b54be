#pragma once
// Plain records of inserts as sessions and the control side describe them:
// the insert spec a chain is built from and the parameter descriptions
// answered for an insert or an instrument.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace inserts {

enum class InsertKind : std::uint8_t { eq, compressor, delay, reverb, limiter, convolver, vst3 };

// "eq", "compressor", ... as sessions write them.
std::string_view kind_text(InsertKind kind);
std::optional<InsertKind> kind_from_text(std::string_view text);

struct InsertParamValue {
    std::string param;
    double value = 0.0;
};

struct InsertSpec {
    std::string id;
    InsertKind kind = InsertKind::eq;
    std::optional<std::string> path;
    bool bypass = false;
    std::vector<InsertParamValue> params;
    std::optional<std::string> key_track;
    std::optional<std::uint32_t> key_track_id;
};

struct ParameterInfo {
    std::string id;
    std::string name;
    double min = 0.0;
    double max = 0.0;
    double default_value = 0.0;
    double value = 0.0;
    std::string unit;
    std::string display;
};

// The static part of an insert's description.
struct InsertDescription {
    std::string id;
    InsertKind kind = InsertKind::eq;
    std::optional<std::string> path;
    bool bypass = false;
    std::vector<ParameterInfo> parameters;
    bool failed = false;
    std::optional<std::string> error;
    std::optional<std::string> key_track;
};

}  // namespace inserts
