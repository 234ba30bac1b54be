#pragma once
// Takes of a song: the take session (studio lock, the document, one history
// step and one atomic write per request), finishing one take, and the entry
// operations of an armed pass and of written take files.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/session_store.hpp"
#include "domain/take_cut/take_cut.hpp"
#include "domain/take_cut/take_levels.hpp"
#include "domain/tempo.hpp"
#include "records/pass.hpp"
#include "records/recording.hpp"
#include "json/value.hpp"

namespace session_take {

// A pass's session part with its snapping text already read.
struct Pass {
    control::PassSessionRequest request;
    take_cut::Snapping snapping;
};

struct TakeSession {
    std::filesystem::path studio;
    json::Value document;
    json::Value untouched;
    double bpm = 120.0;
    double beats_per_bar = 4.0;
    std::uint32_t sample_rate = 0;
    bool calibrated = false;
    session_store::StudioLock lock;
    std::uint64_t midi_clips_added = 0;
};

struct TakeLoop {
    std::vector<take_cut::Lap> laps;  // never empty
    double from_bar = 0.0;
    double to_bar = 0.0;
    double loop_length_s = 0.0;
};

struct SkipReason {
    enum class Kind : std::uint8_t { too_short = 0, origin_lost = 1 };
    Kind kind = Kind::too_short;
    double seconds = 0.0;
};

struct FinishedTake {
    std::optional<std::uint64_t> take;
    std::optional<std::uint64_t> laps;
    std::optional<SkipReason> skip;
    std::optional<TakeLevels> levels;
    std::optional<std::filesystem::path> file;
};

using Error = std::string;

double beats_per_bar(const json::Value& document);
// "pistes/<track>/prise_<nn>.wav"
std::string take_file_path(std::string_view track, std::uint64_t number);
// yyyy-mm-ddThh:mm:ss of unix seconds (0 when earlier) plus the offset.
std::string take_date(std::int64_t unix_seconds, std::int64_t utc_offset_s);
// The clip's lap: the last of at least the loop length minus 0.01 s, else the last.
const take_cut::Lap& complete_laps(const TakeLoop& loop);

std::expected<TakeSession, Error> open_take_session(const std::filesystem::path& studio, std::uint32_t sample_rate,
                                                    bool calibrated);
std::expected<std::size_t, Error> find_track_index(const json::Value& document, std::string_view name);
std::expected<FinishedTake, Error> finish_take(TakeSession& session, const control::PassSessionRequest& pass,
                                               std::string_view track, std::span<const float> samples,
                                               std::size_t channels, std::int64_t position,
                                               const tempo::TempoMap& map, const std::optional<TakeLoop>& loop);
std::expected<void, Error> commit_take_session(TakeSession session, std::span<const FinishedTake> takes);

std::expected<std::vector<FinishedTake>, Error> finish_armed_pass(const Pass& pass,
                                                                  const std::filesystem::path& capture_file,
                                                                  std::int64_t first_session_frame,
                                                                  std::span<const std::int64_t> punch_marks,
                                                                  const tempo::TempoMap& map);

struct MidiPart {
    control::MidiPartRequest request;
    take_cut::Snapping snapping;
    std::vector<control::CapturedNoteDto> events;
};

struct SessionTakesResult {
    std::vector<FinishedTake> takes;
    std::vector<control::WrittenClipResponse> clips;
};

std::expected<SessionTakesResult, Error> write_session_takes(const Pass& pass,
                                                             std::span<const control::SessionTakeFile> files,
                                                             std::int64_t passage_start, std::int64_t passage_length,
                                                             const tempo::TempoMap& map,
                                                             const std::optional<MidiPart>& midi,
                                                             std::uint32_t engine_rate);

std::expected<std::vector<FinishedTake>, Error> import_take_file(const Pass& pass,
                                                                 std::span<const control::SessionTakeFile> files,
                                                                 std::span<const control::Lap> laps,
                                                                 const tempo::TempoMap& map);

// The answer of one finished take, with the pass's label for its level class.
control::WrittenTakeResponse written_take_response(const FinishedTake& take, const control::PassSessionRequest& pass);

}  // namespace session_take
