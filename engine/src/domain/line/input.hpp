#pragma once
// The line signal the analysis works on, the request errors of the line
// services, and the cut of a time window out of a signal.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace line {

// One value per audio frame (the mean of the frame's channels) at the file's rate.
struct MonoSignal {
    std::vector<float> samples;
    std::uint32_t sample_rate = 0;
};

enum class ServiceErrorKind : std::uint8_t { invalid_request, internal };

// An error of a line service; `message` reaches the client unchanged.
struct ServiceError {
    ServiceErrorKind kind = ServiceErrorKind::invalid_request;
    std::string message;
    friend bool operator==(const ServiceError&, const ServiceError&) = default;
};

inline ServiceError invalid_request(std::string message) {
    return {ServiceErrorKind::invalid_request, std::move(message)};
}

// The mono mean of interleaved frames: each group of `channels` values (0
// counts as 1) summed left to right in single precision and divided by the
// channel count; a short last group is still divided by the full count.
std::vector<float> mono_mix(std::span<const float> interleaved, std::uint16_t channels);

// Samples round(from_s * rate) up to round((from_s + duration_s) * rate), or
// to the end without a duration. Refusals, checked in this order:
// "from_s must be >= 0", "duration_s must be > 0", "empty window".
std::expected<std::vector<float>, ServiceError> cut_window(std::span<const float> samples,
                                                           std::uint32_t sample_rate, double from_s,
                                                           std::optional<double> duration_s);

}  // namespace line
