#pragma once
// The capture service: the capture thread of a runtime, the jobs that start
// and finish a pass, the capture files, and the input values it reports.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "application/recorder/recorder.hpp"
#include "application/service/capture/channel.hpp"
#include "application/service/capture/preview.hpp"
#include "application/service/capture/voice.hpp"

namespace capture {

inline constexpr auto kPollInterval = std::chrono::nanoseconds(2'000'000);
inline constexpr auto kAlignmentWait = std::chrono::milliseconds(250);

struct Alignment {
    bool wait = false;
    std::int64_t target = 0;      // session frame
    std::uint64_t tolerance = 0;  // frames
};

struct PassResult {
    std::vector<std::string> files;  // one per output, in output order
    std::uint64_t frames = 0;
    std::int64_t take_id = 0;
    std::uint64_t dropped_frames = 0;
    std::uint32_t sample_rate = 0;
    std::int64_t first_session_frame = 0;
};
using PassReply = std::expected<PassResult, std::string>;

struct StartJob {
    InputChannels input;
    std::uint32_t sample_rate = 0;
    std::int64_t fallback_session_frame = 0;
    std::uint64_t latency = 0;
    Alignment alignment;
    Sender<std::int64_t> reply;
};

struct FinishJob {
    std::filesystem::path folder;
    std::vector<InputChannels> outputs;
    std::vector<std::filesystem::path> kept;  // capture files a cleanup leaves
    std::uint32_t sample_rate = 0;
    std::int64_t take_start_session_frame = 0;
    std::int64_t take_id = 0;
    Sender<PassReply> reply;
};

using CaptureJob = std::variant<StartJob, FinishJob>;

struct SharedPreview {
    std::mutex lock;
    preview::CapturePreview preview;
};

struct CaptureHandle {
    Sender<CaptureJob> jobs;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint64_t>> capture_position;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<recorder::SharedMeter> meter;
    std::shared_ptr<SharedPreview> preview = std::make_shared<SharedPreview>();
    std::shared_ptr<voice::Voice> voice = std::make_shared<voice::Voice>();
    std::mutex join_lock;
    std::thread thread;
};

// The session frame of the input now arriving, without the output's cells:
// position - latency, signed and clamped at 0.
std::int64_t fallback_session_frame(std::uint64_t position, std::uint64_t latency);

// session_offset: session frame minus capture frame, published by the output
// callback; without it a pass starts at the job's fallback frame.
std::unique_ptr<CaptureHandle> spawn_capture_threads(recorder::Recorder recorder,
                                                     std::shared_ptr<std::atomic<std::int64_t>> session_offset,
                                                     std::uint32_t sample_rate, std::chrono::nanoseconds poll,
                                                     std::shared_ptr<renderer::NoteRingProducer> notes = nullptr);

std::int64_t start_capture_pass(CaptureHandle& handle, const InputChannels& input, std::uint32_t sample_rate,
                                std::int64_t fallback, std::uint64_t latency, const Alignment& alignment);
PassReply run_capture_pass(CaptureHandle& handle, const std::filesystem::path& folder,
                           const std::vector<InputChannels>& outputs, std::uint32_t sample_rate,
                           std::int64_t take_start_session_frame, std::int64_t take_id,
                           const std::vector<std::filesystem::path>& kept = {});
// One output; its file.
std::expected<std::string, std::string> finish_takes(CaptureHandle& handle, const std::filesystem::path& folder,
                                                     const InputChannels& input, std::uint32_t sample_rate,
                                                     std::int64_t take_start_session_frame, std::int64_t take_id);

std::uint64_t read_counter(CaptureHandle& handle);
void set_listen_input(CaptureHandle& handle, const InputChannels& input);
std::optional<float> input_level_dbfs(CaptureHandle& handle);
std::vector<std::optional<float>> status_snapshot(CaptureHandle& handle);
preview::PeaksWindow preview_since(CaptureHandle& handle, std::uint32_t since, std::optional<std::int64_t> from_frame);
void shutdown(CaptureHandle& handle);

// The listened channels of interleaved frames (channels 0 read as 1).
std::vector<float> extract_input_channels(std::span<const float> samples, std::size_t channels,
                                          const InputChannels& input);

// Writes one 32-bit float WAV per output, "take_<id>_<serial>.wav", into the
// folder; then, only in a studio's ".engine_cache/takes" folder, removes the
// other capture files but the kept ones.
std::expected<PassResult, std::string> write_outputs(const std::filesystem::path& folder,
                                                     const recorder::TakeBuffer& take,
                                                     const std::vector<InputChannels>& outputs,
                                                     std::uint32_t sample_rate, std::int64_t take_start_session_frame,
                                                     std::int64_t take_id,
                                                     const std::vector<std::filesystem::path>& kept);

// Whether a file name has the capture-file form "take_<id>_<serial>.wav".
bool is_capture_file_name(std::string_view name);

}  // namespace capture
