/*
 * Ties the JSON keys of a tempo map spec to struct members at compile time. The spec's two lists
 * hold event records, so the JSON of a whole spec draws on the tempo and signature tables as well.
 * No ranges are given here; broken event rules are answered by build_tempo_map.
 */
#pragma once
// JSON field tables of the tempo map records. Lists and the denominator have
// defaults; a key present with null is refused.

#include <string_view>
#include <tuple>

#include "domain/tempo.hpp"
#include "json/record.hpp"

template <>
struct json::Record<tempo::TempoMapSpec> {
    using R = tempo::TempoMapSpec;
    static constexpr std::string_view name = "struct TempoMapSpec";
    static constexpr auto fields = std::tuple{
        field("tempos", &R::tempos, defaulted),
        field("signatures", &R::signatures, defaulted),
    };
};

template <>
struct json::Record<tempo::TempoEvent> {
    using R = tempo::TempoEvent;
    static constexpr std::string_view name = "struct TempoEvent";
    // The ramp flag may be left out too, but bar and bpm may not, despite their initialisers in
    // the struct.
    static constexpr auto fields = std::tuple{
        field("bar", &R::bar, required),
        field("bpm", &R::bpm, required),
        field("ramp", &R::ramp, defaulted),
    };
};

template <>
struct json::Record<tempo::SignatureEvent> {
    using R = tempo::SignatureEvent;
    static constexpr std::string_view name = "struct SignatureEvent";
    static constexpr auto fields = std::tuple{
        field("bar", &R::bar, required),
        field("numerator", &R::numerator, required),
        field("denominator", &R::denominator, defaulted),
    };
};
