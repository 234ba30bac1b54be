#pragma once
// A hosted plug-in run as a stereo insert: parameters by id or title, the
// process call over planar buffers kept at the block capacity, latency with
// its re-read on a latency restart, and failures contained: the audio thread
// only records a failure; the control side builds its message once.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/renderer/hosted.hpp"

namespace inserts {

struct Vst3Insert {
    std::unique_ptr<hosted::Plugin> plugin;
    std::array<std::vector<float>, 2> inputs, outputs;
    std::uint32_t capacity = 0;
    std::uint32_t sample_rate = 0;
    std::vector<hosted::Param> params;
    std::string path;
    std::int32_t latency = 0;  // as reported
    bool failed = false;
    std::shared_ptr<hosted::FailureRecord> failure = std::make_shared<hosted::FailureRecord>();
};

}  // namespace inserts

namespace inserts::vst3 {

std::expected<Vst3Insert, std::string> create(const std::string& path, std::uint32_t sample_rate,
                                              std::uint32_t capacity, const hosted::Loader& loader);

// By decimal id (one leading "+" allowed) when such a parameter exists, else
// by title ignoring ASCII case.
std::optional<std::uint32_t> find_param(std::span<const hosted::Param> params, std::string_view text);

// Audio thread: applies a normalised value; a failure marks the insert failed
// and is recorded for `failure_message`.
bool set_param(Vst3Insert& insert, std::uint32_t id, double value) noexcept;
void process(Vst3Insert& insert, std::span<float> block) noexcept;

// The latency the chain counts: clamped to [0, sample rate], 0 once failed.
std::uint32_t counted_latency(const Vst3Insert& insert);

// The message of a recorded failure ("process: plugin panicked", ...), or
// none while nothing failed.
std::optional<std::string> failure_message(const hosted::FailureRecord& record);

// Shared by instruments: the text of a set or process failure.
std::string describe_failure(hosted::FailedCall call, std::uint32_t param, double value, hosted::Status status,
                             hosted::FailureText text);

}  // namespace inserts::vst3
