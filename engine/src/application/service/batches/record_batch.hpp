#pragma once
// Record batches: a running take stopped into several capture files, a
// passage played and recorded take after take, and the song batch that
// plans the passage from bars, arms several tracks, records and writes the
// takes into the session. The service lock is held only for short moments;
// every wait runs without it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "application/recorder/input_channels.hpp"
#include "application/service/engine_service.hpp"
#include "application/service/transport/song_pass.hpp"
#include "domain/renderer/click.hpp"
#include "records/pass.hpp"
#include "records/recording.hpp"

namespace record_batch {

using service::EngineService;
using service::ServiceResult;

inline constexpr auto kStartWait = std::chrono::seconds(5);
inline constexpr auto kStartPoll = std::chrono::milliseconds(10);
inline constexpr auto kEndPoll = std::chrono::milliseconds(20);

struct BatchClick {
    click::ClickMode mode = click::ClickMode::Off;
    std::int64_t until = 0;  // CountIn only
};
// On with the metronome; else a count-in click up to the record start when
// playback starts before it; else off.
BatchClick click_for(bool metronome, std::int64_t start, std::int64_t record_start);

ServiceResult<control::RecordBatchResponse> stop_record_batch(EngineService& service,
                                                              const std::filesystem::path& folder,
                                                              const std::vector<capture::InputChannels>& outputs,
                                                              const std::vector<std::filesystem::path>& kept);

struct PassageFlags {
    bool loop_laps = false;
    bool silent_count_in = false;
    bool until_stop = false;
};

ServiceResult<std::vector<control::RecordBatchResponse>> record_passage_batch(
    EngineService& service, std::int64_t start, std::int64_t end, std::int64_t record_start,
    const std::filesystem::path& folder, const std::vector<capture::InputChannels>& outputs, std::uint64_t takes,
    BatchClick click, std::optional<std::int64_t> latency_frames, PassageFlags flags);

ServiceResult<control::SongBatchResponse> record_song_batch(const std::shared_ptr<EngineService>& service,
                                                            const control::SongBatchRequest& request,
                                                            const std::vector<capture::InputChannels>& outputs);

ServiceResult<control::SessionTakesResponse> write_batch_takes(
    EngineService& service, const control::SongBatchRequest& request, control::PassSessionRequest write,
    const control::PassageResponse& plan, const std::vector<song_pass::ArmedTrack>& armed,
    const std::vector<control::RecordBatchResponse>& answers);

std::vector<json::Value> collect_written_takes(const control::SessionTakesResponse& written);

std::int64_t max_written_end(const std::vector<control::RecordBatchResponse>& answers, std::int64_t fallback);

}  // namespace record_batch
