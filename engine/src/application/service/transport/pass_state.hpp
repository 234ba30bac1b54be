#pragma once
// The records of the current and the last pass that the service state keeps:
// the pass view the user interface shows, the armed pass a play leaves
// behind, and the finished pass its finish makes. Plain data, so that the
// service state can hold them without the transport library.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/take_cut/take_cut.hpp"
#include "records/pass.hpp"
#include "records/recording.hpp"
#include "json/value.hpp"

namespace transport {

// A pass's `session` made ready for the take writer.
struct PassSessionSpec {
    control::PassSessionRequest request;
    take_cut::Snapping snapping;
};

struct PassAudition {
    std::string song;
    std::string track;
    std::uint64_t take = 0;
    double duration_s = 0.0;
};

struct PassView {
    std::optional<double> from_bar;
    std::optional<double> to_bar;
    std::optional<double> count_in_bars;
    std::optional<std::uint64_t> takes_requested;
    std::optional<std::int64_t> listen_input;
    std::optional<double> position_bar;
    std::optional<double> position_seconds;
    std::optional<std::int64_t> start_frame;
    std::optional<std::int64_t> end_frame;
    std::vector<std::string> audible_tracks;
    std::vector<json::Value> written_takes;
    std::optional<std::string> song;
    std::optional<std::string> armed_track;
    std::optional<std::string> error;
    std::optional<std::string> snapping;
    std::optional<PassAudition> audition;
    bool click_during_take = false;
    std::optional<bool> metronome;
    std::optional<bool> loop;
    std::optional<bool> hear_previous;
};

struct ArmedPass {
    std::optional<PassSessionSpec> session;
    std::optional<std::string> capture_folder;
    bool capture_started = false;
    std::uint64_t pass_id = 0;
};

struct FinishedPass {
    std::vector<std::int64_t> punch_marks;
    std::optional<control::RecordResponse> take;
    std::optional<std::string> error;
    std::optional<std::vector<control::WrittenTakeResponse>> written_takes;
    std::uint64_t pass_id = 0;
    std::int64_t stop_position = 0;
};

}  // namespace transport
