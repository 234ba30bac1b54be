/*
 * Turns one track of a session document into clips the renderer can play. A frozen track uses its
 * freeze file as a single segment; other tracks have their clips rendered, with TrackTakes
 * supplying the audio and loudness of the takes asked for. Decoded files are shared through a
 * cache the caller owns, while loudness results sit in one process-wide cache behind a mutex.
 * TrackTakes keeps references to the context and the wav cache, so both must outlive it.
 */
#include "application/service/project/session_clips.hpp"

#include <sys/stat.h>

#include <limits>
#include <mutex>
#include <tuple>
#include <utility>

#include "application/plevik/clips/clip.hpp"
#include "domain/loudness.hpp"
#include "domain/resample.hpp"

namespace session_clips {

namespace {

// The document holds milliseconds and the result is in seconds, so 25 becomes 0.025; the fallback
// is already in seconds.
double fade_seconds(const json::Value& document, std::string_view key) {
    const json::Value* v = document.get(key);
    if (v == nullptr || !v->is_number()) return 0.010;
    return v->number().as_double() / 1000.0;
}

// Unsigned values beyond the signed range are held at its maximum, since a plain cast could turn
// them negative. As a track's channel, the fallback 0 makes load_take keep all channels.
std::int64_t integer_or_zero(const json::Value* v) {
    if (v == nullptr || !v->is_integer()) return 0;
    const json::Number& n = v->number();
    if (n.kind == json::Number::Kind::i64) return n.i;
    return n.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(n.u);
}

// The position in the result is the take number, so a take without a usable file still adds an
// empty string: with files a, none, c, take 2 is still c. take_path rejects the empty entry only
// when that take is asked for.
std::vector<std::string> take_files(const json::Value& track) {
    std::vector<std::string> out;
    const json::Value* takes = track.get("takes");
    if (takes == nullptr || !takes->is_array()) return out;
    for (const json::Value& t : takes->as_array()) {
        const json::Value* file = t.get("file");
        out.push_back(file != nullptr && file->is_string() ? file->as_string() : std::string());
    }
    return out;
}

std::vector<renderer::SharedClip> one_segment(std::shared_ptr<const wav::DecodedAudio> audio) {
    auto buffer = std::make_shared<renderer::AudioBuffer>();
    buffer->shared = audio->samples;  // the cache's samples, not a copy
    buffer->channels = audio->channels == 0 ? 1 : audio->channels;
    std::vector<renderer::SharedClip> out;
    // Audio without samples gives an empty list, which is a success and not an error.
    if (buffer->shared && !buffer->shared->empty()) out.push_back({std::move(buffer), 0});
    return out;
}

// The loudness cache: (path, size, mtime, channel, offset, count).
using LoudnessKey = std::tuple<std::string, std::optional<std::uint64_t>, std::optional<std::int64_t>, std::int64_t,
                               std::uint64_t, std::size_t>;
// Guards the map below; hold it for as long as the returned reference or an iterator into the map
// is in use.
std::mutex loudness_lock;
std::map<LoudnessKey, std::optional<double>>& loudness_cache() {
    static std::map<LoudnessKey, std::optional<double>> cache;
    return cache;
}

}  // namespace

SessionContext session_context(const std::filesystem::path& song_dir, std::uint32_t sample_rate,
                               const json::Value& document) {
    return {song_dir, sample_rate, fade_seconds(document, "auto_fade_in_ms"),
            fade_seconds(document, "auto_fade_out_ms")};
}

std::expected<std::shared_ptr<const wav::DecodedAudio>, std::string> load_freeze_audio(
    std::uint32_t sample_rate, const std::filesystem::path& path, wav::DecodedWavCache& cache) {
    auto cached = wav::load_cached(cache, path, sample_rate);
    if (cached) return *cached;
    // Only a rate mismatch goes on to the slower path below; other errors are final.
    if (!cached.error().is<wav::WavError::SampleRate>()) return std::unexpected(path.string() + ": " + cached.error().display());
    auto read = wav::read_wav_f32(path);
    if (!read) return std::unexpected(path.string() + ": " + read.error().display());
    const unsigned channels = read->channels == 0 ? 1 : read->channels;
    auto audio = std::make_shared<wav::DecodedAudio>();
    audio->channels = read->channels;
    audio->samples = std::make_shared<const std::vector<float>>(
        resample::resample_sinc(*read->samples, channels, read->sample_rate, sample_rate));
    return audio;
}

std::expected<std::vector<renderer::SharedClip>, std::string> build_track_source(const SessionContext& context,
                                                                                 const json::Value& track,
                                                                                 wav::DecodedWavCache& cache) {
    const json::Value* frozen = track.get("frozen");
    const json::Value* freeze = track.get("freeze_file");
    // The flag and a non-empty file name are both needed, otherwise the track is rendered from its
    // clips. Once chosen, a freeze file that cannot be loaded fails the track instead of falling
    // back to the clips.
    if (frozen != nullptr && frozen->is_bool() && frozen->as_bool() && freeze != nullptr && freeze->is_string() &&
        !freeze->as_string().empty()) {
        auto audio = load_freeze_audio(context.sample_rate, context.song_dir / freeze->as_string(), cache);
        if (!audio) return std::unexpected(audio.error());
        return one_segment(std::move(*audio));
    }
    std::vector<clip_stack::Clip> clips;
    if (track.is_object()) {
        auto read = plevik::read_clips(track.as_object());
        if (!read) return std::unexpected(read.error().message);
        clips = std::move(*read);
    }
    TrackTakes takes(context, take_files(track), integer_or_zero(track.get("channel")), cache);
    auto rendered = clip_render::render_clips(clips, context.sample_rate, context.fade_in_s, context.fade_out_s, takes);
    if (!rendered) return std::unexpected(rendered.error());
    std::vector<renderer::ChannelAudio> items;
    items.reserve(rendered->size());
    for (auto& piece : *rendered)
        items.push_back({std::move(piece.samples), piece.channels == 0 ? 1u : piece.channels, piece.start_frame});
    return renderer::share_channel_buffers(std::move(items));
}

// The first test also keeps the index below in range. Joining with an absolute file name yields
// that name alone, without the song folder.
std::expected<std::filesystem::path, std::string> TrackTakes::take_path(std::uint64_t take) const {
    if (take >= files_.size() || files_[take].empty())
        return std::unexpected("clip plays take " + std::to_string(take) + ", which the track does not have");
    return context_.song_dir / files_[take];
}

// Each take is loaded and reduced to its channel once per TrackTakes, which matters for resampled
// files because the wav cache does not keep them. Failures are not remembered, so a later call
// tries again.
std::expected<clip_render::TakeAudio, std::string> TrackTakes::load_take(std::uint64_t take) {
    if (auto it = loaded_.find(take); it != loaded_.end()) return it->second;
    auto path = take_path(take);
    if (!path) return std::unexpected(path.error());
    auto audio = load_freeze_audio(context_.sample_rate, *path, cache_);
    if (!audio) return std::unexpected(audio.error());
    clip_render::TakeAudio out{(*audio)->samples, (*audio)->channels};
    const std::uint16_t n = out.channels == 0 ? 1 : out.channels;
    // A pick equal to n means keep every channel. For stereo, channel 1 picks index 0, channel 2
    // picks index 1, and other values keep both; channel 2 of a mono file keeps the mono samples.
    const std::size_t pick = channel_ == 1 ? 0 : (channel_ == 2 && n >= 2) ? 1 : n;
    if (pick < n && n > 1) {
        const auto& all = *out.samples;
        std::vector<float> mono;
        mono.reserve(all.size() / n);
        // Samples are interleaved, so with n = 2 and pick = 1 this reads samples 1, 3, 5 and so
        // on.
        for (std::size_t i = pick; i < all.size(); i += n) mono.push_back(all[i]);
        out.samples = std::make_shared<const std::vector<float>>(std::move(mono));
        out.channels = 1;
    }
    loaded_.emplace(take, out);
    return out;
}

// The key includes the file's size and modification time, so a rewritten take is measured afresh.
// When the file status cannot be read, both stay empty in the key and the measurement still goes
// ahead.
std::optional<double> TrackTakes::measure_loudness(std::uint64_t take, std::uint64_t first_frame,
                                                   std::span<const float> samples, std::uint16_t channels) {
    auto path = take_path(take);
    if (!path) return std::nullopt;
    std::optional<std::uint64_t> size;
    std::optional<std::int64_t> mtime;
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0) {
        size = static_cast<std::uint64_t>(st.st_size);
        mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    LoudnessKey key{path->string(), size, mtime, channel_, first_frame, samples.size()};
    {
        std::lock_guard guard(loudness_lock);
        // A stored empty result counts as a hit too, so audio without a measurable loudness is not
        // measured again.
        if (auto it = loudness_cache().find(key); it != loudness_cache().end()) return it->second;
    }
    // Measured without the lock so other threads can use the cache meanwhile. Two threads may then
    // measure the same key, which is why the store below may overwrite an entry.
    const auto value =
        loudness::integrated_lufs(samples.data(), samples.size(), channels == 0 ? 1 : channels, context_.sample_rate);
    std::lock_guard guard(loudness_lock);
    if (loudness_cache().size() >= kLoudnessCacheLimit) loudness_cache().clear();
    loudness_cache().insert_or_assign(std::move(key), value);
    return value;
}

std::size_t loudness_cache_size() {
    std::lock_guard guard(loudness_lock);
    return loudness_cache().size();
}

void clear_loudness_cache() {
    std::lock_guard guard(loudness_lock);
    loudness_cache().clear();
}

}  // namespace session_clips
