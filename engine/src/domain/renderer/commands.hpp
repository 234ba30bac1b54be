#pragma once
// Render commands: one fixed-size plain record for all 31 kinds, built on
// the control side and applied by the audio thread between blocks. Owned
// payloads travel as single pointers; the texts of the parameter, bypass and
// band-solo kinds live inside the record itself.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "domain/renderer/click.hpp"

namespace renderer {

enum class CommandKind : std::uint8_t {
    TrackGain = 0,
    TrackPan = 1,
    MasterGain = 2,
    TrackMute = 3,
    TrackSolo = 4,
    Click = 5,
    SilentUntil = 6,
    Locate = 7,
    Play = 8,
    Stop = 9,
    LoopRegion = 10,
    StopAt = 11,
    InstallProject = 12,
    InstallRouting = 13,
    TrackAutomation = 14,
    SendLevel = 15,
    InsertChain = 16,
    InstallPitchShifter = 17,
    PitchPoints = 18,
    ClearPitchShifters = 19,
    InsertParam = 20,
    MidiClips = 21,
    InstrumentParam = 22,
    InsertBypass = 23,
    EqBandSolo = 24,
    AuditionStart = 25,
    AuditionPause = 26,
    AuditionResume = 27,
    AuditionStop = 28,
    PreviewNote = 29,
    LiveNotes = 30,
};

inline constexpr std::size_t kCommandTextBytes = 256;
inline constexpr std::size_t kLiveNoteEvents = 8;
inline constexpr std::uint8_t kNoEvent = 2;

struct RenderCommand {
    CommandKind kind = CommandKind::Play;
    std::uint8_t flag = 0;  // mute, solo, present, enabled, bypass, on, loop; the click mode
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;  // also the band of EqBandSolo
    std::uint8_t count = 0;    // live note events
    std::uint16_t id_bytes = 0;
    std::uint16_t name_bytes = 0;
    std::uint32_t track = 0;
    float value = 0.0f;        // gain, pan, level in dB
    std::int64_t frame = 0;    // frames and durations
    std::int64_t frame2 = 0;   // loop end
    std::uint64_t slot = 0;    // send slot
    double number = 0.0;       // parameter value
    void* payload = nullptr;   // owned object of kinds 12-19, 21, 25
    std::array<std::uint32_t, kLiveNoteEvents> events{};  // on, pitch, velocity, channel per byte
    std::array<char, kCommandTextBytes> text{};           // insert id, then parameter name

    std::string_view insert_id() const { return {text.data(), id_bytes}; }
    std::string_view name() const { return {text.data() + id_bytes, name_bytes}; }
};

static_assert(std::is_trivially_copyable_v<RenderCommand>);

struct LiveNoteEvent {
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    std::uint8_t channel = 0;
    bool on = true;
};

// Builders of the kinds without an owned payload.
namespace command {
RenderCommand track_gain(std::uint32_t track, float db);
RenderCommand track_pan(std::uint32_t track, float pan);
RenderCommand master_gain(float db);
RenderCommand track_mute(std::uint32_t track, bool mute);
RenderCommand track_solo(std::uint32_t track, bool solo);
RenderCommand click(click::ClickMode mode, std::int64_t count_in_end = 0);
RenderCommand silent_until(std::optional<std::int64_t> frame);
RenderCommand locate(std::int64_t frame);
RenderCommand play();
RenderCommand stop();
RenderCommand loop_region(bool enabled, std::int64_t start, std::int64_t end);
RenderCommand stop_at(std::optional<std::int64_t> frame);
RenderCommand send_level(std::uint64_t slot, std::uint32_t track, float db);
RenderCommand clear_pitch_shifters();
RenderCommand audition_pause();
RenderCommand audition_resume();
RenderCommand audition_stop();
RenderCommand preview_note(std::uint32_t track, std::uint8_t pitch, std::uint8_t velocity, std::uint8_t channel,
                           std::int64_t duration);
// The first 8 events; the count is kept as given (the renderer plays at most 8).
RenderCommand live_notes(std::uint32_t track, std::span<const LiveNoteEvent> events, std::int64_t duration);

// The texts must fit the record whole: an error names the sizes otherwise.
std::expected<RenderCommand, std::string> insert_param(std::uint32_t track, std::string_view insert_id,
                                                       std::string_view param, double value);
std::expected<RenderCommand, std::string> instrument_param(std::uint32_t track, std::string_view param,
                                                           double value);
std::expected<RenderCommand, std::string> insert_bypass(std::uint32_t track, std::string_view insert_id,
                                                        bool bypass);
std::expected<RenderCommand, std::string> eq_band_solo(std::uint32_t track, std::string_view insert_id,
                                                       std::uint8_t band, bool on);
}  // namespace command

// Frees the owned payload of a command that will not be applied.
void free_payload(RenderCommand& cmd) noexcept;

// The most objects applying this command can hand back.
std::size_t most_retired(const RenderCommand& cmd) noexcept;

}  // namespace renderer
