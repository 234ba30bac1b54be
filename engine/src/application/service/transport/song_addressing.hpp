#pragma once
// Helpers of the song-addressed services: a song's studio folder by its
// name, its session document, a track by its name, typed members of JSON
// objects, numbers for messages, the take cache folder, capture output
// labels, the write request of a pass, and WAV files as 32-bit floats. None
// of them touches the service state; failures are `InvalidRequest`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/plevik/core/edit.hpp"
#include "application/service/service_error.hpp"
#include "records/pass.hpp"
#include "json/value.hpp"

namespace by_song_transport {

using service::ServiceResult;

// The engine tag written into pass write requests.
inline constexpr std::string_view kEngineTag = "corvane";

ServiceResult<std::filesystem::path> resolve_song_studio(const std::filesystem::path& root, std::string_view song);
// The same for a song that must exist: 404 session.song_unknown {song}, no
// path, when its studio holds no session.json.
ServiceResult<std::filesystem::path> existing_song_studio(const std::filesystem::path& root, std::string_view song);
// 400 invalid_request {field, min, max} for a number outside min..max.
service::ServiceError range_error(std::string_view field, double min, double max);
ServiceResult<json::Value> load_session_json(const std::filesystem::path& studio);
// A reference into `session`.
ServiceResult<const json::Value*> find_track_json(const json::Value& session, std::string_view name);

std::optional<std::string> json_str_field(const json::Value& value, std::string_view key);
double json_f64_field(const json::Value& value, std::string_view key, double fallback);

// Whole values with one decimal ("3.0"), others in their shortest form.
std::string format_number(double value);

ServiceResult<std::filesystem::path> take_cache_dir(const std::filesystem::path& studio);
// "stereo" for 0, else the number.
std::string output_label(std::int64_t input);

control::PassSessionRequest new_pass_session_request(const std::filesystem::path& studio, std::string_view track,
                                                     std::string_view snapping, std::int64_t latency_frames);

// A refusal as one message: its key, a blank and its parameters in the
// debug notation: session.invalid_name Object {"what": String("song"), ...}.
std::string refusal_message(const plevik::RefusalDto& refusal);
// The debug notation of one JSON value.
std::string debug_value(const json::Value& value);

struct SampleBuffer {
    std::vector<float> samples;  // interleaved
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

// 24-bit integer PCM in the extensible layout (68-byte header).
std::expected<void, std::string> write_wav_24(const std::filesystem::path& path, std::span<const float> samples,
                                              std::uint16_t channels, std::uint32_t sample_rate);
// Integer samples over 2^(bits-1), 32-bit floats as they are, floats of
// another width as zeros. Never more samples than the data chunk and the
// file hold; samples that cannot be read are 0.
std::expected<SampleBuffer, std::string> read_wav_f32(const std::filesystem::path& path);

// Adds an audio track of that name through the session editor (which takes
// the song's lock): 2 channels for input 0 (the stereo pair), else 1.
ServiceResult<void> add_audio_track(const std::filesystem::path& studio, std::string_view name,
                                    std::optional<std::int64_t> input);

}  // namespace by_song_transport
