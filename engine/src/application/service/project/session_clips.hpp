#pragma once
// Track sources read from a song's session.json: frozen tracks from their
// freeze file, the others rendered from their clips over the track's takes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/wav.hpp"
#include "domain/clip_render.hpp"
#include "domain/renderer/assembly.hpp"
#include "json/value.hpp"

namespace session_clips {

struct SessionContext {
    std::filesystem::path song_dir;
    std::uint32_t sample_rate = 48000;
    double fade_in_s = 0.010;
    double fade_out_s = 0.010;
};

// The fades come from `auto_fade_in_ms` / `auto_fade_out_ms` (10 ms when
// missing or not a number).
SessionContext session_context(const std::filesystem::path& song_dir, std::uint32_t sample_rate,
                               const json::Value& document);

std::expected<std::vector<renderer::SharedClip>, std::string> build_track_source(const SessionContext& context,
                                                                                 const json::Value& track,
                                                                                 wav::DecodedWavCache& cache);

// Through the cache at the project rate; a file at another rate is decoded
// and resampled (not cached). Errors: "<path>: <error>".
std::expected<std::shared_ptr<const wav::DecodedAudio>, std::string> load_freeze_audio(
    std::uint32_t sample_rate, const std::filesystem::path& path, wav::DecodedWavCache& cache);

// The take source of one track.
class TrackTakes final : public clip_render::TakeSource {
public:
    TrackTakes(const SessionContext& context, std::vector<std::string> files, std::int64_t channel,
               wav::DecodedWavCache& cache)
        : context_(context), files_(std::move(files)), channel_(channel), cache_(cache) {}

    std::expected<clip_render::TakeAudio, std::string> load_take(std::uint64_t take) override;
    std::optional<double> measure_loudness(std::uint64_t take, std::uint64_t first_frame,
                                           std::span<const float> samples, std::uint16_t channels) override;

private:
    std::expected<std::filesystem::path, std::string> take_path(std::uint64_t take) const;

    const SessionContext& context_;
    std::vector<std::string> files_;
    std::int64_t channel_ = 0;
    wav::DecodedWavCache& cache_;
    std::map<std::uint64_t, clip_render::TakeAudio> loaded_;
};

// The loudness cache holds at most this many entries; the next new key
// empties it first.
inline constexpr std::size_t kLoudnessCacheLimit = 2000;
std::size_t loudness_cache_size();
void clear_loudness_cache();

}  // namespace session_clips
