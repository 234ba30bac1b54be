#pragma once
// Insert kinds, new inserts and the check of a whole chain: the one place
// that says what an insert chain may hold.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/insert_rules/refusal.hpp"
#include "json/value.hpp"

namespace insert_rules {

inline constexpr std::array<std::string_view, 7> kKinds{"eq",     "compressor", "limiter", "delay",
                                                        "reverb", "convolver",  "vst3"};
inline constexpr std::size_t kMaxInserts = 8;

bool is_insert_kind(std::string_view kind);

// Hands out the random 32-bit values of new insert ids.
using IdSource = std::function<std::uint32_t()>;

// The kind text, a hyphen and the value as 8 lowercase hexadecimal digits.
std::string insert_id(std::string_view kind, std::uint32_t value);

// {id, kind, path, bypass, params, key_track, key_track_id, slot_b,
// active_slot} with the kind's default parameters.
std::expected<json::Value, Refusal> new_insert(std::string_view kind, std::string_view path, const IdSource& ids);

// Count, unique ids, then known kinds and VST3 paths; the first failure wins.
std::expected<void, Refusal> check_chain(std::span<const json::Value> inserts);

// Each insert's "id", the empty text when it is missing or not a string.
std::vector<std::string> insert_ids(std::span<const json::Value> inserts);

// An insert that arrives whole: parameter values of a built-in kind's rows
// are brought into range, VST3 values must lie in 0..1, and a convolver's
// impulse file is checked like any other. Everything else stays as given.
std::expected<void, Refusal> check_given_insert(json::Value& insert);

}  // namespace insert_rules
