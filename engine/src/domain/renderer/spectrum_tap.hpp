#pragma once
// The equaliser's spectrum tap: two 2048-sample mono rings (before and after
// the equaliser) filled by the audio thread while watched, published with a
// sequence counter so that readers on other threads copy without tearing.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "domain/spectrum.hpp"

namespace spectrum {

inline constexpr std::size_t kTapLength = 2048;

struct SpectrumTap {
    std::atomic<bool> watch{false};
    std::atomic<std::uint64_t> sequence{0};  // odd while writing
    std::array<std::atomic<float>, kTapLength> pre{};
    std::array<std::atomic<float>, kTapLength> post{};
    std::uint64_t write_index = 0;  // audio thread only
};
using SharedTap = std::shared_ptr<SpectrumTap>;

SharedTap new_tap();

// Writer halves around the equaliser's processing of one stereo block; the
// caller checks the watch flag first.
void begin_write(SpectrumTap& tap, std::span<const float> block);
void end_write(SpectrumTap& tap, std::span<const float> block);

struct TapSpectrum {
    std::vector<double> hz, pre_db, post_db;  // 60 values each
    std::uint32_t sample_rate = 0;
};

// None when unwatched or when four attempts met a writer.
std::optional<TapSpectrum> read_tap(const SpectrumTap& tap, std::uint32_t sample_rate);

// One attempt's copy of both rings in storage order; false when torn.
bool copy_rings(const SpectrumTap& tap, std::span<float, kTapLength> pre, std::span<float, kTapLength> post);

}  // namespace spectrum
