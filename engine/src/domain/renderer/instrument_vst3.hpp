#pragma once
// A hosted plug-in played as an instrument: clip notes and controllers
// queued as events at their offsets, one process call per block in stereo
// mode or over the plug-in's output buses, parameters by id or title, and
// failures contained (recorded on the audio thread, described later).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/renderer/hosted.hpp"
#include "domain/synth.hpp"

namespace instrument {

using ParamValues = std::vector<std::pair<std::string, double>>;
using LogSink = std::function<void(std::string_view line)>;

// What the instrument cache compares to reuse a hosted instrument.
struct InstrumentState {
    std::string module_path;
    std::string preset_path;
    ParamValues values;
    std::uint32_t block_capacity = 0;
    std::optional<std::int64_t> preset_time;
    std::uint32_t sample_rate = 0;
};

inline constexpr std::size_t kMaxPendingEvents = 1024;

struct Vst3Instrument {
    std::unique_ptr<hosted::Plugin> plugin;
    bool bus_mode = false;
    std::vector<std::uint32_t> bus_channels;
    std::vector<std::vector<float>> channels;  // stereo: 2 outputs; bus mode: every bus's channels in order
    std::vector<float*> channel_pointers;
    std::vector<hosted::BusBuffers> buses;
    std::array<std::vector<float>, 2> inputs;
    std::uint32_t capacity = 0;
    std::vector<hosted::NoteEvent> pending;  // capacity kMaxPendingEvents
    std::vector<hosted::Param> params;
    std::string name;
    std::string path;
    std::shared_ptr<InstrumentState> state;
    std::optional<std::string> last_error;
    bool failed = false;
    std::shared_ptr<hosted::FailureRecord> failure = std::make_shared<hosted::FailureRecord>();
};

// Loads the module (not found, set-up, loading, preset and activation are
// the loader's); lists parameters, applies values unchanged, chooses the
// output mode. Lines go to log.
std::expected<Vst3Instrument, std::string> create_vst3(const std::string& path, std::uint32_t sample_rate,
                                                       std::uint32_t capacity, const ParamValues& values,
                                                       const std::string& preset_path,
                                                       std::optional<std::int64_t> preset_time,
                                                       const hosted::Loader& loader, const LogSink& log);

std::optional<std::uint32_t> find_param(const Vst3Instrument& inst, std::string_view text);
bool set_param(Vst3Instrument& inst, std::uint32_t id, double value) noexcept;
void apply_param_values(Vst3Instrument& inst, const ParamValues& values);
void render_vst3_block(Vst3Instrument& inst, std::span<float> block, std::int64_t start,
                       std::span<const synth::InstrumentClip> clips) noexcept;
void process_vst3(Vst3Instrument& inst, std::span<float> block) noexcept;
void queue(Vst3Instrument& inst, const hosted::NoteEvent& e) noexcept;
std::vector<hosted::Param> listed_params(const Vst3Instrument& inst);

// The recorded failure's message, once: also the "[engine] VST3 instrument
// bypassed: {}" line when it came from a parameter change.
std::optional<std::string> take_failure_line(Vst3Instrument& inst);

// The same for the control side, over the failure record it kept of an
// installed instrument (the instrument itself belongs to the audio thread).
std::optional<std::string> report_failure(hosted::FailureRecord& record);

}  // namespace instrument
