#pragma once
// Sampler kits on the audio thread: zones of stereo frames at the engine
// rate, 16 one-shot voices, note starts of a block collected (at most 64)
// and triggered at their frames. Loading lives with the files.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "domain/synth.hpp"

namespace sampler {

struct KitZone {
    std::uint8_t note = 0;
    std::vector<float> frames;  // interleaved stereo
};

struct SamplerVoice {
    std::uint64_t zone = 0;
    std::uint64_t position = 0;
    float gain = 0.0f;
    bool active = false;
};

struct SamplerKit {
    std::vector<KitZone> zones;  // ascending notes
    std::string name;
    std::optional<std::string> load_error;
    std::array<SamplerVoice, 16> voices{};
    std::uint8_t counter = 0;
    bool unavailable = false;
};

inline constexpr std::size_t kMaxStarts = 64;

SamplerKit unavailable_kit(std::string name, std::string error);
void note_on(SamplerKit& kit, std::uint8_t pitch, std::uint8_t velocity) noexcept;
void render_block(SamplerKit& kit, std::span<float> block, std::int64_t start,
                  std::span<const synth::InstrumentClip> clips) noexcept;
void stop_all(SamplerKit& kit) noexcept;

}  // namespace sampler
