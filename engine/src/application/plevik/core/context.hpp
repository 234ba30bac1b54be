#pragma once
// What a family handler edits and what it answers.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "application/plevik/core/edit.hpp"
#include "domain/tempo.hpp"
#include "json/value.hpp"

namespace plevik {

struct EditContext {
    tempo::TempoMap tempo_map;
    json::Value document;  // the working copy; handlers change it in place
    json::Value detail;    // becomes the answer's detail
    std::filesystem::path studio;
};

// Applied, or refused with the reason. Handlers never fail with an error text.
struct EditOutcome {
    std::optional<RefusalDto> refusal;

    static EditOutcome applied() { return {}; }
    static EditOutcome refused(RefusalDto r) { return {std::move(r)}; }
    bool is_applied() const { return !refusal; }
};

// A refusal of the session rules with its params in the order given.
RefusalDto session_refusal(std::string key, json::Object params);

EditResponse refusal_response(const RefusalDto& refusal);

// The last bar an edit may place anything at.
inline constexpr double kLastBar = 10000.0;

// invalid_request for a value of field outside min..max, naming both.
RefusalDto range_refusal(std::string_view field, double min, double max);

}  // namespace plevik
