/*
 * Writes recorded audio as WAV takes into a studio folder and registers them in the song document,
 * each with its analysis and a clip that plays it. The entry operations differ in how they cut and
 * place the samples, then share one path: open a session that locks the studio and loads the
 * document, finish takes into it, commit. Finishing a take writes its WAV at once but changes the
 * document only in memory, so an error before the commit leaves the stored document as it was. One
 * commit covers all takes of a request.
 */
#include "application/session_take/session_take.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "adapters/history_journal.hpp"
#include "adapters/wav.hpp"
#include "application/plevik/reads/info.hpp"
#include "application/session_take/midi_takes.hpp"
#include "json/record.hpp"

namespace session_take {

namespace fs = std::filesystem;

namespace {

// JSON has no notation for infinity or NaN, so such values become a default json::Value instead of
// a number.
json::Value num(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }

double round4(double v) { return take_cut::round_even(v, 4); }

// The cast matters: std::isspace is undefined for negative char values, which bytes above 0x7f can
// be.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// The track name becomes one folder under pistes/. A separator would split it into several levels
// and ".." would climb out, so both are refused, as are empty names, colons and control
// characters.
std::expected<void, Error> check_folder_name(std::string_view track) {
    bool bad = track.empty() || track == "." || track == "..";
    for (unsigned char c : track)
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) bad = true;
    if (bad) return std::unexpected("track name \"" + std::string(track) + "\" cannot be used as a folder name");
    return {};
}

json::Value& track_at(TakeSession& s, std::size_t index) { return s.document.as_object()["tracks"].as_array()[index]; }

// Gives the list under the key, ready for appending. A missing value, or one of another type, is
// replaced by an empty array.
json::Array& array_key(json::Value& track, std::string_view key) {
    json::Value& v = track.as_object()[key];
    if (!v.is_array()) v = json::Array{};
    return v.as_array();
}

// The enum value is the index, so the labels in the request must follow the order of LevelClass.
std::string level_label(const control::PassSessionRequest& pass, LevelClass level) {
    return pass.levels[static_cast<std::size_t>(level)];
}

json::Value lap_json(const take_cut::Lap& lap) {
    return json::to_value(control::Lap{lap.lap, lap.position_s, lap.start_s, lap.duration_s});
}

// Only the skip reason is set. The empty take number is what tells commit_take_session that this
// result wrote nothing.
FinishedTake skipped(SkipReason::Kind kind, double seconds) {
    FinishedTake t;
    t.skip = SkipReason{kind, seconds};
    return t;
}

// The % operator keeps the sign of the dividend, so a negative remainder is shifted up: modulo(-3,
// 8) has m = -3 and gives 5. b must be positive.
std::int64_t modulo(std::int64_t a, std::int64_t b) {
    const std::int64_t m = a % b;
    return m < 0 ? m + b : m;
}

std::string wav_text(const std::string& text) { return wav::WavError{wav::WavError::Wav{text}}.display(); }

// The rate of every file, read from the headers, must be `rate`.
std::expected<std::vector<std::uint32_t>, Error> file_rates(std::span<const control::SessionTakeFile> files) {
    std::vector<std::uint32_t> rates;
    // Only the reader's format is asked for here, not the samples, so callers can compare rates
    // before they load or write audio. The first file that fails to open ends the check.
    for (const auto& f : files) {
        auto reader = wav::WavFileReader::open(fs::path(f.file));
        if (!reader) return std::unexpected(wav_text(reader.error()));
        rates.push_back(reader->format().sample_rate);
    }
    return rates;
}

// Stops at the first rate that differs and reports it with the session's rate. An empty list
// passes.
std::expected<void, Error> same_rate(std::span<const std::uint32_t> rates, std::uint32_t session_rate) {
    for (auto r : rates)
        if (r != session_rate) return std::unexpected(wav::WavError{wav::WavError::SampleRate{r, session_rate}}.display());
    return {};
}

}  // namespace

// Takes the number before the slash and ignores the rest: "6/8" gives 6, and "3" without a slash
// gives 3. A missing, non-text or unreadable signature falls back to 4.
double beats_per_bar(const json::Value& document) {
    const json::Value* sig = document.get("time_signature");
    if (!sig || !sig->is_string()) return 4.0;
    std::string_view text = sig->as_string();
    // std::from_chars does not skip leading spaces, so " 3 /4" has to be trimmed to "3" first.
    text = trim(text.substr(0, text.find('/')));
    double v = 0.0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be consumed, otherwise "4x" would pass as 4.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return 4.0;
    return v;
}

std::string take_file_path(std::string_view track, std::uint64_t number) {
    char n[32];
    // Two digits are a minimum, not a limit: 7 gives prise_07.wav and 123 gives prise_123.wav.
    std::snprintf(n, sizeof n, "%02llu", static_cast<unsigned long long>(number));
    return "pistes/" + std::string(track) + "/prise_" + n + ".wav";
}

std::string take_date(std::int64_t unix_seconds, std::int64_t utc_offset_s) {
    std::string text = plevik::info::format_datetime(std::max<std::int64_t>(unix_seconds, 0) + utc_offset_s);
    // With the offset added the text is no longer UTC, so the Z marker has to go.
    if (!text.empty() && text.back() == 'Z') text.pop_back();
    return text;
}

// Searches from the end, so an unfinished last lap loses to the full one before it: with a loop of
// 8 s and laps of 8, 8 and 3.2 s, the second is chosen. The 0.01 s margin lets a lap of 7.995 s
// count as full. The laps must not be empty, because the fallback takes back().
const take_cut::Lap& complete_laps(const TakeLoop& loop) {
    for (auto it = loop.laps.rbegin(); it != loop.laps.rend(); ++it)
        if (it->duration_s >= loop.loop_length_s - 0.01) return *it;
    return loop.laps.back();
}

std::expected<TakeSession, Error> open_take_session(const fs::path& studio, std::uint32_t sample_rate,
                                                    bool calibrated) {
    // The lock comes before the read and travels inside the session to the commit, so the read,
    // the edits and the write all happen under one lock.
    auto lock = session_store::lock_studio(studio);
    if (!lock) return std::unexpected(lock.error().message);
    auto doc = session_store::read_session_json(studio);
    if (!doc) return std::unexpected(doc.error().message);
    TakeSession s;
    s.studio = studio;
    const json::Value* bpm = doc->get("bpm");
    s.bpm = bpm && bpm->is_number() ? bpm->number().as_double() : 120.0;
    s.beats_per_bar = beats_per_bar(*doc);
    // This copy must be taken before the move on the next line empties the document. It stays
    // unedited, because commit stores it as the history step.
    s.untouched = *doc;
    s.document = std::move(*doc);
    s.sample_rate = sample_rate;
    s.calibrated = calibrated;
    s.lock = std::move(*lock);
    return s;
}

// With duplicate names the first track wins. A document without a tracks array gives the same
// error as an unknown name.
std::expected<std::size_t, Error> find_track_index(const json::Value& document, std::string_view name) {
    const json::Value* tracks = document.get("tracks");
    if (tracks && tracks->is_array()) {
        const auto& a = tracks->as_array();
        for (std::size_t i = 0; i < a.size(); ++i) {
            const json::Value* n = a[i].get("name");
            if (n && n->is_string() && n->as_string() == name) return i;
        }
    }
    return std::unexpected("no track " + std::string(name) + " in the session");
}

std::expected<FinishedTake, Error> finish_take(TakeSession& session, const control::PassSessionRequest& pass,
                                               std::string_view track, std::span<const float> samples,
                                               std::size_t channels, std::int64_t position,
                                               const tempo::TempoMap& map, const std::optional<TakeLoop>& loop) {
    // At least one channel keeps the divisions by channels defined.
    channels = std::max<std::size_t>(channels, 1);
    // Integer division drops an incomplete last frame: 1001 stereo samples make 500 frames.
    const std::size_t frames = samples.size() / channels;
    const double rate = session.sample_rate == 0 ? 1.0 : static_cast<double>(session.sample_rate);
    const double duration = static_cast<double>(frames) / rate;
    // Short takes leave before the track lookup and before any write, so they come back as a skip
    // and not as an error. At 48000 Hz, 23999 frames are skipped and 24000 are kept.
    if (duration < 0.5) return skipped(SkipReason::Kind::too_short, duration);

    // Track and folder name are checked before the disk is touched, so a bad name leaves no folder
    // or file behind.
    auto index = find_track_index(session.document, track);
    if (!index) return std::unexpected(index.error());
    if (auto ok = check_folder_name(track); !ok) return std::unexpected(ok.error());

    const json::Value* takes = track_at(session, *index).get("takes");
    // Numbering starts after the takes in the document, including those this session has already
    // added: with two takes present it starts at 3.
    std::uint64_t n = takes && takes->is_array() ? takes->as_array().size() + 1 : 1;
    std::string relative;
    fs::path file;
    // The list length alone is not enough, since a file may exist that the document does not list,
    // such as one from a request that failed before its commit. The number rises while the status
    // call succeeds on the path, so that file is not overwritten.
    for (;; ++n) {
        relative = take_file_path(track, n);
        file = session.studio / relative;
        std::error_code ec;
        (void)fs::status(file, ec);
        if (ec) break;
    }
    std::error_code ec;
    // A folder that already exists is not an error here, so later takes of the same track pass
    // too.
    fs::create_directories(file.parent_path(), ec);
    if (ec) return std::unexpected(session_store::path_text(file.parent_path()) + ": " + ec.message());
    const std::span<const float> whole = samples.first(frames * channels);
    // The WAV is written before the document is edited, so no take is registered for a file whose
    // writing failed.
    if (auto w = wav::write_wav_24bit(file, whole, static_cast<std::uint16_t>(channels), session.sample_rate); !w)
        return std::unexpected(w.error());

    const TakeLevels levels = measure_levels(whole, channels, session.bpm, session.beats_per_bar,
                                             session.sample_rate, session.calibrated);
    json::Object analysis;
    analysis.push_unique("duration_bars", num(levels.duration_bars));
    analysis.push_unique("peak_dbfs", num(levels.peak_dbfs));
    analysis.push_unique("rms_dbfs", num(levels.rms_dbfs));
    analysis.push_unique("clipped_samples", levels.clipped_samples);
    analysis.push_unique("latency_calibrated", levels.latency_calibrated);
    // The grid measures are optional; their keys are left out when there is no value.
    if (levels.grid_offset_ms) analysis.push_unique("grid_offset_ms", num(*levels.grid_offset_ms));
    if (levels.grid_median_deviation_ms)
        analysis.push_unique("grid_median_deviation_ms", num(*levels.grid_median_deviation_ms));
    analysis.push_unique("level", level_label(pass, levels.level));
    // Without a loop the clip plays the whole file from its start, at the place where it was
    // recorded.
    double clip_position = static_cast<double>(position) / rate;
    double clip_start = 0.0;
    double clip_duration = duration;
    if (loop) {
        json::Object lo;
        lo.push_unique("from_bar", num(loop->from_bar));
        lo.push_unique("to_bar", num(loop->to_bar));
        json::Array laps;
        for (const auto& lap : loop->laps) laps.push_back(lap_json(lap));
        lo.push_unique("laps", std::move(laps));
        analysis.push_unique("loop", std::move(lo));
        // The file keeps all laps, while the clip shows just the chosen one: start_s is its offset
        // inside the file and position_s its place in the song.
        const take_cut::Lap& chosen = complete_laps(*loop);
        clip_position = chosen.position_s;
        clip_start = chosen.start_s;
        clip_duration = chosen.duration_s;
    }

    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    json::Object record;
    record.push_unique("file", relative);
    // This is where the file's first frame belongs, which for a loop can differ from the position
    // of the clip's lap.
    record.push_unique("start_bar", num(round4(tempo::seconds_to_bar(map, static_cast<double>(position) / rate))));
    record.push_unique("date", take_date(now, pass.utc_offset_s));
    record.push_unique("latency_samples", pass.latency_frames);
    record.push_unique("analysis", std::move(analysis));
    record.push_unique("engine", pass.engine);

    // The index found above still holds, because the track list has not changed since.
    json::Value& t = track_at(session, *index);
    json::Array& take_list = array_key(t, "takes");
    // Read before the append, so it is the zero-based index of the new take, as stored in the
    // clip. The result reports it one-based: with two takes present the clip stores 2 and the
    // caller gets 3.
    const std::uint64_t take_index = take_list.size();
    take_list.push_back(std::move(record));

    json::Object clip;
    clip.push_unique("take", take_index);
    clip.push_unique("position_s", num(clip_position));
    clip.push_unique("start_s", num(clip_start));
    clip.push_unique("duration_s", num(clip_duration));
    clip.push_unique("gain_db", 0.0);
    clip.push_unique("fade_in_s", 0.0);
    clip.push_unique("fade_out_s", 0.0);
    clip.push_unique("name", "");
    clip.push_unique("normalization_lufs", nullptr);
    array_key(t, "clips").push_back(std::move(clip));

    FinishedTake out;
    out.take = take_index + 1;
    if (loop) out.laps = loop->laps.size();
    out.levels = levels;
    // The caller gets an absolute path, while the document keeps the path relative to the studio
    // folder.
    out.file = fs::absolute(file);
    return out;
}

// Takes the session by value, so it is used up by the call, whatever the outcome.
std::expected<void, Error> commit_take_session(TakeSession session, std::span<const FinishedTake> takes) {
    bool wrote = session.midi_clips_added > 0;
    for (const auto& t : takes) wrote = wrote || t.take.has_value();
    // When all takes were skipped and no MIDI clip was added, neither a history step nor a
    // document is written.
    if (!wrote) return {};
    // The old state goes into the history first; if that fails, the new document is not written,
    // so there is no change without its undo step.
    if (auto h = history_journal::push(session.studio, session.untouched); !h) return std::unexpected(h.error().message);
    if (auto w = session_store::write_session_json(session.studio, session.document); !w)
        return std::unexpected(w.error().message);
    return {};
}

std::expected<std::vector<FinishedTake>, Error> finish_armed_pass(const Pass& pass, const fs::path& capture_file,
                                                                  std::int64_t first_session_frame,
                                                                  std::span<const std::int64_t> punch_marks,
                                                                  const tempo::TempoMap& map) {
    const auto& req = pass.request;
    auto wav = wav::read_wav_f32(capture_file);
    if (!wav) return std::unexpected(wav.error().display());
    const std::size_t ch = std::max<std::size_t>(wav->channels, 1);
    const std::vector<float>& samples = *wav->samples;
    const std::uint32_t rate = wav->sample_rate;
    const double r = rate == 0 ? 1.0 : static_cast<double>(rate);
    // First frame after the capture, counted in session frames like the passage bounds.
    const std::int64_t capture_end = first_session_frame + static_cast<std::int64_t>(samples.size() / ch);
    const std::int64_t ps = req.passage[0];
    const std::int64_t pe = req.passage[1];
    std::vector<FinishedTake> out;

    if (req.loop_recording) {
        const std::int64_t loop = pe - ps;
        // An empty passage, no lap pairs or no usable laps give an empty result without opening a
        // session.
        if (loop <= 0) return out;
        const auto pairs = take_cut::pair_lap_points(punch_marks, ps, capture_end - ps);
        if (pairs.empty()) return out;
        auto laps = take_cut::laps_from_pairs(pairs, ps, loop, rate, 0.5);
        if (!laps) return out;
        // The laps count from the passage start, so ps is added to get session frames. All laps
        // are cut as one span and become a single take.
        auto span = take_cut::extract_span(samples, ch, first_session_frame, ps + laps->first, ps + laps->last, rate);
        auto session = open_take_session(req.studio, rate, req.calibrated);
        if (!session) return std::unexpected(session.error());
        TakeLoop take_loop{laps->laps, round4(tempo::seconds_to_bar(map, ps / r)),
                           round4(tempo::seconds_to_bar(map, pe / r)), static_cast<double>(loop) / r};
        // Folds the start back into the first round of the loop: with a loop of 96000 frames, a
        // first lap at 192500 lands at ps + 500, and one at -1000 lands at ps + 95000.
        const std::int64_t position = ps + modulo(laps->first, loop);
        if (auto* lost = std::get_if<take_cut::OriginLost>(&span)) {
            // The skip is still returned, so the caller learns the reason; the commit below then
            // writes nothing.
            out.push_back(skipped(SkipReason::Kind::origin_lost, lost->offset_s));
        } else {
            auto t = finish_take(*session, req, req.track, std::get<std::vector<float>>(span), ch, position, map,
                                 take_loop);
            if (!t) return std::unexpected(t.error());
            out.push_back(std::move(*t));
        }
        if (auto c = commit_take_session(std::move(*session), out); !c) return std::unexpected(c.error());
        return out;
    }

    std::vector<take_cut::Segment> segments;
    // Segments given in the request are used as they are. Otherwise they are derived from the
    // punch marks, ending no later than the capture or the passage.
    if (req.segments) {
        for (const auto& s : *req.segments) segments.push_back({s[0], s[1]});
    } else {
        segments = take_cut::lap_boundaries(punch_marks, std::min(capture_end, pe), map, rate, pass.snapping);
        // A derived start before the passage is moved up to it.
        for (auto& s : segments) s.start = std::max(s.start, ps);
    }
    if (segments.empty()) return out;
    // One session serves all segments, so together they make one history step and each take sees
    // the numbers used before it.
    auto session = open_take_session(req.studio, rate, req.calibrated);
    if (!session) return std::unexpected(session.error());
    for (const auto& seg : segments) {
        auto span = take_cut::extract_span(samples, ch, first_session_frame, seg.start, seg.end, rate);
        if (auto* lost = std::get_if<take_cut::OriginLost>(&span)) {
            out.push_back(skipped(SkipReason::Kind::origin_lost, lost->offset_s));
            // A segment that cannot be cut does not stop the others, unlike an error from
            // finish_take, which ends the request without a commit.
            continue;
        }
        auto t = finish_take(*session, req, req.track, std::get<std::vector<float>>(span), ch, seg.start, map,
                             std::nullopt);
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
    }
    if (auto c = commit_take_session(std::move(*session), out); !c) return std::unexpected(c.error());
    return out;
}

std::expected<SessionTakesResult, Error> write_session_takes(const Pass& pass,
                                                             std::span<const control::SessionTakeFile> files,
                                                             std::int64_t passage_start, std::int64_t passage_length,
                                                             const tempo::TempoMap& map,
                                                             const std::optional<MidiPart>& midi,
                                                             std::uint32_t engine_rate) {
    const auto& req = pass.request;
    SessionTakesResult result;
    std::optional<TakeSession> session;
    // Every file is written at the session's rate: refuse one at another
    // rate before anything is written.
    auto rates = file_rates(files);
    if (!rates) return std::unexpected(rates.error());
    if (midi || !rates->empty()) {
        // With MIDI the session runs at the engine's rate, so the files must match that; without
        // it the first file sets the rate.
        if (auto same = same_rate(*rates, midi ? engine_rate : rates->front()); !same)
            return std::unexpected(same.error());
    }
    if (midi) {
        // MIDI clips go into the same session as the audio takes below, so one commit stores both
        // as a single history step.
        auto s = open_take_session(req.studio, engine_rate, req.calibrated);
        if (!s) return std::unexpected(s.error());
        session = std::move(*s);
        auto takes = build_midi_take_clips(*session, engine_rate, *midi, map);
        for (const auto& take : takes) {
            for (const auto& [track, clip] : take) {
                auto n = add_midi_clip(*session, track, clip);
                if (!n) return std::unexpected(n.error());
                result.clips.push_back({track, *n});
            }
        }
    }
    for (const auto& f : files) {
        auto wav = wav::read_wav_f32(fs::path(f.file));
        if (!wav) return std::unexpected(wav.error().display());
        const std::size_t ch = std::max<std::size_t>(wav->channels, 1);
        const auto frames = static_cast<std::int64_t>(wav->samples->size() / ch);
        // The take's first kept frame sits where it was played: a capture that
        // began after the passage's start begins its clip there.
        const std::int64_t skip = std::clamp<std::int64_t>(passage_start - f.first_session_frame, 0, frames);
        const std::int64_t position = std::max(passage_start, f.first_session_frame);
        const std::int64_t length =
            std::max<std::int64_t>(std::min(frames - skip, passage_start + passage_length - position), 0);
        // Opened at the first file when there was no MIDI part; a request with neither does not
        // lock the studio.
        if (!session) {
            auto s = open_take_session(req.studio, wav->sample_rate, req.calibrated);
            if (!s) return std::unexpected(s.error());
            session = std::move(*s);
        }
        if (wav->sample_rate != session->sample_rate)
            return std::unexpected(
                wav::WavError{wav::WavError::SampleRate{wav->sample_rate, session->sample_rate}}.display());
        // A capture wholly outside the passage gives length 0, which finish_take reports as too
        // short.
        std::span<const float> part(wav->samples->data() + skip * ch, static_cast<std::size_t>(length) * ch);
        auto t = finish_take(*session, req, f.track, part, ch, position, map, std::nullopt);
        if (!t) return std::unexpected(t.error());
        result.takes.push_back(std::move(*t));
    }
    if (session) {
        if (auto c = commit_take_session(std::move(*session), result.takes); !c) return std::unexpected(c.error());
    }
    return result;
}

std::expected<std::vector<FinishedTake>, Error> import_take_file(const Pass& pass,
                                                                 std::span<const control::SessionTakeFile> files,
                                                                 std::span<const control::Lap> laps,
                                                                 const tempo::TempoMap& map) {
    const auto& req = pass.request;
    std::vector<FinishedTake> out;
    // A TakeLoop must hold at least one lap, because choosing the clip's lap falls back to the
    // last one.
    if (laps.empty()) return out;
    auto rates = file_rates(files);
    if (!rates) return std::unexpected(rates.error());
    if (!rates->empty()) {
        if (auto same = same_rate(*rates, rates->front()); !same) return std::unexpected(same.error());
    }
    std::optional<TakeSession> session;
    for (const auto& f : files) {
        auto wav = wav::read_wav_f32(fs::path(f.file));
        if (!wav) return std::unexpected(wav.error().display());
        if (!session) {
            auto s = open_take_session(req.studio, wav->sample_rate, req.calibrated);
            if (!s) return std::unexpected(s.error());
            session = std::move(*s);
        }
        if (wav->sample_rate != session->sample_rate)
            return std::unexpected(
                wav::WavError{wav::WavError::SampleRate{wav->sample_rate, session->sample_rate}}.display());
        const double r = wav->sample_rate == 0 ? 1.0 : static_cast<double>(wav->sample_rate);
        // Rebuilt for each file from the same laps; the passage bounds are frames and need the
        // file's rate to become bars and seconds.
        TakeLoop loop;
        for (const auto& l : laps) loop.laps.push_back({l.lap, l.position_s, l.start_s, l.duration_s});
        loop.from_bar = round4(tempo::seconds_to_bar(map, req.passage[0] / r));
        loop.to_bar = round4(tempo::seconds_to_bar(map, req.passage[1] / r));
        loop.loop_length_s = static_cast<double>(req.passage[1] - req.passage[0]) / r;
        // The samples go in whole, with no cut to the passage, since the laps already say which
        // part of the file the clip may use.
        auto t = finish_take(*session, req, f.track, *wav->samples, wav->channels, f.first_session_frame, map, loop);
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
    }
    if (session) {
        if (auto c = commit_take_session(std::move(*session), out); !c) return std::unexpected(c.error());
    }
    return out;
}

// Copies just what the take carries: a skipped one has a reason but no file, number or levels. The
// level class is turned into the pass's own label.
control::WrittenTakeResponse written_take_response(const FinishedTake& take, const control::PassSessionRequest& pass) {
    control::WrittenTakeResponse r;
    r.take = take.take;
    if (take.file) r.file = session_store::path_text(*take.file);
    if (take.skip)
        r.skipped = std::pair{std::string(take.skip->kind == SkipReason::Kind::too_short ? "too_short" : "origin_lost"),
                              take.skip->seconds};
    r.laps = take.laps;
    if (take.levels) {
        const auto& l = *take.levels;
        r.duration_bars = l.duration_bars;
        r.peak_dbfs = l.peak_dbfs;
        r.rms_dbfs = l.rms_dbfs;
        r.clipped_samples = l.clipped_samples;
        r.latency_calibrated = l.latency_calibrated;
        r.grid_offset_ms = l.grid_offset_ms;
        r.grid_median_deviation_ms = l.grid_median_deviation_ms;
        r.level = level_label(pass, l.level);
    }
    return r;
}

}  // namespace session_take
