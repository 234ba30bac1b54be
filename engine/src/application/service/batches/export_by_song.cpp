/*
 * Exports a song in one render and then works on the resulting files. export_by_song validates the
 * request, lists the outputs with the mix first, renders them in a single batch and reads each
 * file back to limit its peak, adjust the mix's loudness and fold mono stems to one channel. The
 * output list drives the existence check, the batch and the post-processing, so its order must
 * stay in step with the list of tracks that have content. Files whose samples need no change stay
 * as the renderer wrote them; the others are replaced through a temporary file.
 */
#include "application/service/batches/export_by_song.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include "application/service/batches/text.hpp"
#include <limits>
#include <map>

#include "adapters/atomic_file.hpp"
#include "adapters/wav.hpp"
#include "adapters/wav_io.hpp"
#include "application/plevik/reads/described.hpp"
#include "application/plevik/core/document.hpp"
#include "application/plevik/reads/info.hpp"
#include "application/service/batches/render_requests.hpp"
#include "application/service/batches/body_members.hpp"
#include "application/service/transport/song_addressing.hpp"
#include "application/service/transport/song_pass.hpp"
#include "domain/loudness.hpp"
#include "records/requests.hpp"

namespace by_song_transport {

namespace fs = std::filesystem;
using service::ServiceError;
using service::ServiceResult;

namespace {

ServiceError refuse(std::string text) { return ServiceError::invalid_request(std::move(text)); }

// Scales, rounds to an integer and scales back: 0.125 with 2 decimals becomes 12.5, then 12, then
// 0.12.
double round_to(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::nearbyint(value * scale) / scale;  // halves to even
}

// A missing member, or one that is not an array, counts as empty.
bool non_empty_array(const json::Value& track, std::string_view key) {
    const json::Value* v = track.get(key);
    return v && v->is_array() && !v->as_array().empty();
}

bool has_content(const json::Value& track) { return non_empty_array(track, "clips") || non_empty_array(track, "midi_clips"); }

// The name is joined to the export folder as it stands, so a separator in it would lead the output
// into another directory.
bool plain_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

// Unlike the export's own name, a track name with separators is accepted and rewritten for its
// file: "Gtr/L" becomes "Gtr_L". The answer still lists the stem under the unchanged label.
std::string file_safe(std::string name) {
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\\', '_');
    return name;
}

// A track is stereo when it plays an instrument or one of its takes is a
// 2-channel WAV file.
bool stereo_track(const fs::path& studio, const json::Value& track) {
    if (json_str_field(track, "kind") == std::optional<std::string>("instrument")) return true;
    const json::Value* takes = track.get("takes");
    if (!takes || !takes->is_array()) return false;
    for (const auto& take : takes->as_array()) {
        const auto file = json_str_field(take, "file");
        if (!file) continue;
        // A take that cannot be opened as WAV is passed over and the next one is tried; if none
        // proves stereo, the track is treated as mono.
        auto reader = wav::WavFileReader::open(studio / *file);
        if (reader && reader->format().channels == 2) return true;
    }
    return false;
}

// Goes from bar to seconds through the tempo map and from there to a whole frame, so requested
// bars and MIDI clip ends are rounded alike.
std::int64_t bar_frame(const tempo::TempoMap& map, double bar, std::uint32_t rate) {
    return song_pass::round_frames(tempo::bar_to_seconds(map, bar) * static_cast<double>(rate));
}

// The furthest end of any audio or MIDI clip, in frames. It starts from 0, so clips without length
// at the song's start give 0, and the caller then refuses the range as empty.
std::int64_t song_end(const fs::path& studio, const json::Array& tracks, const tempo::TempoMap& map,
                      std::uint32_t rate) {
    std::int64_t end = 0;
    for (const auto& track : tracks) {
        if (!has_content(track)) continue;
        if (const json::Value* clips = track.get("clips"); clips && clips->is_array())
            for (const auto& clip : clips->as_array())
                end = std::max(end, song_pass::round_frames(plevik::info::clip_end_seconds(studio, track, clip) *
                                                            static_cast<double>(rate)));
        if (const json::Value* midi = track.get("midi_clips"); midi && midi->is_array())
            for (const auto& clip : midi->as_array()) {
                // position_bar counts from 0 while the map's bars count from 1. A clip at
                // position_bar 4 with length_bars 2 starts at bar 5 and ends at bar 7.
                const double start = number_member(clip, "position_bar").value_or(0.0) + 1.0;
                const double bar = start + number_member(clip, "length_bars").value_or(0.0);
                end = std::max(end, bar_frame(map, bar, rate));
            }
    }
    return end;
}

// One file to be written. The label is its key in the answer and its name in the notes; stem is
// false for the mix alone, and stereo matters just for stems.
struct Output {
    std::string label;
    fs::path file;
    bool stem = false;
    bool stereo = true;
};

// The largest absolute sample over all channels; NaN samples are left out and an empty buffer
// gives 0.
double peak_of(const std::vector<float>& samples) {
    double peak = 0;
    for (float s : samples)
        if (!std::isnan(s)) peak = std::max(peak, static_cast<double>(std::fabs(s)));
    return peak;
}

bool limit_peak(std::vector<float>& samples, const std::string& label, std::vector<std::string>& notes) {
    const double peak = peak_of(samples);
    if (!(peak > kPeakCeiling)) return false;
    const float scale = static_cast<float>(kPeakCeiling / peak);
    for (float& s : samples) s *= scale;
    notes.push_back(batches::fmt("{} peak limited by {:.1f} dB", label, 20.0 * std::log10(peak)));
    return true;
}

// 24-bit through a fresh temporary sibling (created exclusively under a
// random name, links not followed), synced and renamed over the file, so a
// failed write leaves the rendered file as it was.
std::expected<void, std::string> replace_wav_24(const fs::path& file, const std::vector<float>& samples,
                                                std::uint16_t channels, std::uint32_t rate) {
    // The zero test must come first, since the remainder by zero is undefined. A partial last
    // frame is refused before a temporary file exists.
    if (channels == 0 || samples.size() % channels != 0)
        return std::unexpected(batches::fmt("the sample count {} is not a multiple of the channel count {}",
                                            samples.size(), channels));
    auto tmp = atomic_file::open_temporary(file, 0666);
    if (!tmp) return std::unexpected(batches::fmt("{}: {}", file.string(), tmp.error().text()));
    // The writer lives inside the lambda, so it is gone before the rename below, and its failures
    // meet in one place that removes the temporary file.
    auto written = [&]() -> std::expected<void, std::string> {
        auto writer = wav::WavFileWriter::create_on(tmp->fd, wav::WavFormat{channels, rate, 24, wav::SampleFormat::Int});
        if (!writer) return std::unexpected(writer.error());
        for (const float x : samples)
            if (auto e = writer->write_sample(wav::to_24bit(x)); !e) return e;
        return writer->finish();
    }();
    if (!written) {
        ::unlink(tmp->path.c_str());
        return written;
    }
    if (auto r = atomic_file::commit(tmp->path, file); !r)
        return std::unexpected(batches::fmt("{}: {}", file.string(), r.error().text()));
    return {};
}

// None when the meter yields no value for the audio. A channel count of 0 is passed on as 1.
std::optional<double> measure(const SampleBuffer& b) {
    return loudness::integrated_lufs(b.samples.data(), b.samples.size(), b.channels == 0 ? 1 : b.channels,
                                     b.sample_rate);
}

}  // namespace

// Refusals about the name, the format, existing files and the range come before the folder is
// created or anything is rendered.
ServiceResult<json::Value> export_by_song(service::EngineService& service, const fs::path& root,
                                          const json::Value& body) {
    // 1. Song, studio, session.
    const auto song = json_str_field(body, "song");
    if (!song) return std::unexpected(refuse("session.invalid_name"));
    auto studio = existing_song_studio(root, *song);
    if (!studio) return std::unexpected(studio.error());
    // Written as a negated range test so that NaN is refused as well, since its comparisons are
    // false.
    if (const auto lufs = number_member(body, "lufs"); lufs && !(*lufs >= -70.0 && *lufs <= 0.0))
        return std::unexpected(range_error("lufs", -70.0, 0.0));
    auto session = load_session_json(*studio);
    if (!session) return std::unexpected(session.error());
    // 2. Rate and tempo map.
    std::uint32_t rate = 48000;
    if (const json::Value* sr = session->get("sr"); sr && sr->is_u64())
        rate = static_cast<std::uint32_t>(sr->number().u & 0xffffffffu);
    // Keeps the divisions in the answer defined for a rate of 0.
    const double rate_div = rate == 0 ? 1.0 : static_cast<double>(rate);
    auto map = plevik::session_tempo_map(*session);
    if (!map) return std::unexpected(refuse(map.error()));
    // 3. Tracks with content.
    json::Array tracks;
    if (const json::Value* t = session->get("tracks"); t && t->is_array()) tracks = t->as_array();
    // none_of is true for an empty list, so a session without tracks is refused here too.
    if (std::none_of(tracks.begin(), tracks.end(), has_content)) return std::unexpected(refuse("export.nothing"));
    // 4. Name.
    std::string name = *song + "_mix";
    if (const auto given = json_str_field(body, "name")) {
        if (!plain_name(*given)) return std::unexpected(refuse("export.invalid_name"));
        name = *given;
    }
    // 5. Format.
    auto format = json_str_field(body, "mix_format");
    // mix_format takes precedence; format is read when it is absent, and with neither the export
    // is WAV.
    if (!format) format = json_str_field(body, "format");
    if (format && *format != "wav") return std::unexpected(refuse("export.encoder_unavailable"));
    // 6. Folder.
    const fs::path folder = plevik::info::resolve_export_path(*studio, root.string(), json_str_field(body, "destination"));
    // 7. Outputs: the mix, then a stem per track with content; a repeated
    // track name gets "_2", "_3", ... in its file name and key.
    const bool stems = bool_member(body, "stems").value_or(false);
    std::vector<Output> outputs{{"mix", folder / (name + ".wav"), false, true}};
    // Positions count from 1 over all the session's tracks, those without content included: if the
    // second of three tracks is empty, the entries are 1 and 3.
    std::vector<std::pair<std::size_t, bool>> content;  // position, stereo
    std::map<std::string, int> seen;
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        if (!has_content(tracks[i])) continue;
        const bool stereo = stereo_track(*studio, tracks[i]);
        content.emplace_back(i + 1, stereo);
        if (!stems) continue;
        const std::string track_name = json_str_field(tracks[i], "name").value_or("");
        const int n = ++seen[track_name];
        const std::string key = n == 1 ? track_name : batches::fmt("{}_{}", track_name, n);
        outputs.push_back({key, folder / (name + "_" + file_safe(key) + ".wav"), true, stereo});
    }
    // 8. Existing files.
    if (!bool_member(body, "overwrite").value_or(false)) {
        for (const auto& o : outputs) {
            std::error_code ec;
            // symlink_status looks at the link itself, so a dangling link at the path also counts
            // as existing. The whole list is checked before the first file is written.
            if (fs::exists(fs::symlink_status(o.file, ec)))
                return std::unexpected(refuse("write.exists path=" + o.file.string()));
        }
    }
    // 9-10. Range.
    const auto start_bar = number_member(body, "start_bar");
    const auto end_bar = number_member(body, "end_bar");
    const std::int64_t start = start_bar ? bar_frame(*map, *start_bar, rate) : 0;
    // Without end_bar the export runs to the end of the last clip; without start_bar it begins at
    // frame 0, not at the first clip.
    const std::int64_t end = end_bar ? bar_frame(*map, *end_bar, rate) : song_end(*studio, tracks, *map, rate);
    if (start >= end) return std::unexpected(refuse("export.end_before_start"));
    if (auto ok = render::check_range(start, end, rate); !ok) return std::unexpected(ok.error());
    // 11. Folder.
    {
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(refuse(ec.message()));
    }
    // 12. The session as a project.
    auto described = plevik::described::describe_session(*studio, *session);
    if (!described) return std::unexpected(refuse(described.error()));
    auto project = json::from_value<control::ProjectRequest>(std::move(*described));
    if (!project) return std::unexpected(refuse(project.error().message));
    // 13-14. One render for all outputs, the mix first.
    control::RenderBatchRequest batch;
    batch.from = start;
    batch.to = end;
    batch.project = std::move(*project);
    batch.outputs.push_back({outputs.front().file.string(), std::nullopt, false});
    if (stems) {
        // k starts at 1 to step over the mix. With stems on, outputs received one entry per
        // element of content in the same order, so the two advance together.
        std::size_t k = 1;
        for (const auto& [position, stereo] : content)
            batch.outputs.push_back({outputs[k++].file.string(), static_cast<std::uint32_t>(position), !stereo});
    }
    if (auto rendered = render::render_batch(service, batch); !rendered) return std::unexpected(rendered.error());
    // 15-16. Post-processing.
    const auto target = number_member(body, "lufs");
    std::vector<std::string> notes;
    std::optional<double> loudness_lufs;
    json::Object files;
    for (const auto& o : outputs) {
        auto buffer = read_wav_f32(o.file);
        if (!buffer) return std::unexpected(refuse(buffer.error()));
        // The peak is limited before loudness is measured, so the gain is worked out from the
        // samples as they would be stored.
        bool changed = limit_peak(buffer->samples, o.label, notes);
        if (!o.stem && target) {
            const auto first = measure(*buffer);
            // A target of -14 with a measured -20.5 gives 6.5 dB, a factor of about 2.11. A
            // measured -50 would ask for 36 dB and gets 24. Without a measurement the gain is 0
            // and the mix keeps its level.
            const double gain = first ? std::clamp(*target - *first, -24.0, 24.0) : 0.0;
            std::optional<double> measured = first;
            if (std::fabs(gain) > 0.01) {
                const float g = static_cast<float>(std::pow(10.0, gain / 20.0));
                for (float& s : buffer->samples) s *= g;
                // The gain may have pushed peaks over the ceiling again. Limiting lowers the
                // loudness, so the mix is measured once more and the reported value can stay below
                // the target.
                limit_peak(buffer->samples, o.label, notes);
                changed = true;
                if (auto again = measure(*buffer)) measured = again;
            }
            notes.push_back(batches::fmt("loudness wav target {} LUFS, measured {}", *target,
                                        measured ? batches::fmt("{:.1f}", *measured) : std::string("n/a")));
            loudness_lufs = measured;
        }
        // Starts as success, so a file that needs no rewriting passes the check below.
        std::expected<void, std::string> written;
        // A mono track's stem may still hold several channels; the first sample of each frame is
        // kept, so a0 b0 a1 b1 becomes a0 a1. This happens even when the peak was untouched.
        if (o.stem && !o.stereo && buffer->channels >= 2) {
            std::vector<float> mono;
            mono.reserve(buffer->samples.size() / buffer->channels);
            for (std::size_t i = 0; i + buffer->channels <= buffer->samples.size(); i += buffer->channels)
                mono.push_back(buffer->samples[i]);
            written = replace_wav_24(o.file, mono, 1, buffer->sample_rate);
        } else if (changed) {
            written = replace_wav_24(o.file, buffer->samples, buffer->channels, buffer->sample_rate);
        }
        if (!written) return std::unexpected(refuse(written.error()));
        files.push_unique(o.label, json::Value(o.file.string()));
    }
    // 17. The answer.
    const double from_bar = round_to(tempo::seconds_to_bar(*map, static_cast<double>(start) / rate_div), 3);
    const double to_bar = round_to(tempo::seconds_to_bar(*map, static_cast<double>(end) / rate_div), 3);
    // The fallback of 120 serves the summary text alone; the positions above come from the tempo
    // map.
    const double bpm = number_member(*session, "bpm").value_or(120.0);
    json::Object answer;
    answer.push_unique("folder", json::Value(folder.string()));
    answer.push_unique("files", json::Value(std::move(files)));
    answer.push_unique("from_bar", json::Value(from_bar));
    answer.push_unique("to_bar", json::Value(to_bar));
    answer.push_unique("duration_s", json::Value(round_to(static_cast<double>(end - start) / rate_div, 2)));
    json::Array note_values;
    for (auto& n : notes) note_values.push_back(json::Value(std::move(n)));
    answer.push_unique("notes", json::Value(std::move(note_values)));
    answer.push_unique("cubase", json::Value(batches::fmt("tempo {} bpm, {} Hz, from bar {}", format_number(bpm), rate,
                                                         format_number(from_bar))));
    answer.push_unique("loudness_lufs", loudness_lufs ? json::Value(*loudness_lufs) : json::Value(nullptr));
    answer.push_unique("warning", json::Value(nullptr));
    return json::Value(std::move(answer));
}

}  // namespace by_song_transport
