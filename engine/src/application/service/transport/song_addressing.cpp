/*
 * Finds a song's studio folder and its session data, and holds the helpers for text, WAV files and
 * requests that work on them. A song name is resolved through the registry under the root, the
 * session is then read as JSON, and tracks and fields are looked up in that value. Refusals from
 * the editor side become service errors whose message is the key followed by its parameters in a
 * debug notation. The functions keep no state between calls.
 */
#include "application/service/transport/song_addressing.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "adapters/session_store.hpp"
#include "adapters/wav.hpp"
#include "adapters/wav_io.hpp"
#include "application/plevik/core/context.hpp"
#include "application/plevik/songs/registry.hpp"
#include "application/plevik/core/runner.hpp"
#include "json/utf8.hpp"
#include "json/write.hpp"

namespace by_song_transport {

using service::ServiceError;

namespace {

// Without a precision, to_chars writes the shortest text that reads back as the same double. That
// fits easily in 64 bytes, so the error code isn't checked.
std::string shortest(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Works on code points rather than bytes, so that characters beyond ASCII pass through whole and
// only quotes, backslashes and control characters are escaped.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    static constexpr char kHex[] = "0123456789abcdef";
    for (char32_t c : utf8::decode(text)) {
        switch (c) {
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
                    out += "\\u{";
                    if (c >= 0x10) out += kHex[c >> 4];
                    out += kHex[c & 0xf];
                    out += '}';
                } else {
                    utf8::append(out, c);
                }
        }
    }
    out += '"';
}

// Writes the type name around each scalar and calls itself for nested values: {"min": 1, "on":
// true} becomes Object {"min": Number(1), "on": Bool(true)}.
void append_debug(std::string& out, const json::Value& v) {
    if (v.is_null()) {
        out += "Null";
    } else if (v.is_bool()) {
        out += v.as_bool() ? "Bool(true)" : "Bool(false)";
    } else if (v.is_number()) {
        const auto& n = v.number();
        out += "Number(";
        // The unsigned test comes first; integers that fail it are printed from the signed member,
        // and the rest as doubles.
        if (v.is_u64()) {
            out += std::to_string(n.u);
        } else if (v.is_i64()) {
            out += std::to_string(n.i);
        } else {
            out += json::format_double(n.d);
        }
        out += ')';
    } else if (v.is_string()) {
        out += "String(";
        append_quoted(out, v.as_string());
        out += ')';
    } else if (v.is_array()) {
        out += "Array [";
        bool first = true;
        for (const auto& e : v.as_array()) {
            if (!first) out += ", ";
            first = false;
            append_debug(out, e);
        }
        out += ']';
    } else {
        out += "Object {";
        bool first = true;
        for (const auto& [k, e] : v.as_object()) {
            if (!first) out += ", ";
            first = false;
            append_quoted(out, k);
            out += ": ";
            append_debug(out, e);
        }
        out += '}';
    }
}

std::string lossy_path(const std::filesystem::path& p) { return utf8::encode(utf8::decode(p.native())); }

}  // namespace

std::string debug_value(const json::Value& value) {
    std::string out;
    append_debug(out, value);
    return out;
}

std::string refusal_message(const plevik::RefusalDto& refusal) {
    return refusal.key + " " + debug_value(refusal.params);
}

ServiceResult<std::filesystem::path> resolve_song_studio(const std::filesystem::path& root, std::string_view song) {
    auto studio = plevik::resolve_song_studio(root, root / plevik::kRegistryFile, song);
    if (!studio) return std::unexpected(ServiceError::invalid_request(refusal_message(studio.error())));
    return *studio;
}

// Two failures differ here: a name that can't be resolved keeps the invalid-request error from
// above, while a resolved folder without a session is answered as NotFound with key and
// parameters.
ServiceResult<std::filesystem::path> existing_song_studio(const std::filesystem::path& root, std::string_view song) {
    auto studio = resolve_song_studio(root, song);
    if (!studio || plevik::has_session(*studio)) return studio;
    auto refusal = plevik::unknown_song_refusal(song);
    // The message must be built before the key and parameters are moved out of the refusal below.
    std::string message = refusal_message(refusal);
    return std::unexpected(ServiceError::refused(ServiceError::Kind::NotFound, std::move(refusal.key),
                                                 std::move(refusal.params), std::move(message)));
}

ServiceError range_error(std::string_view field, double min, double max) {
    auto refusal = plevik::range_refusal(field, min, max);
    std::string message = refusal_message(refusal);
    return ServiceError::refused(ServiceError::Kind::InvalidRequest, std::move(refusal.key), std::move(refusal.params),
                                 std::move(message));
}

ServiceResult<json::Value> load_session_json(const std::filesystem::path& studio) {
    auto doc = session_store::read_session_json(studio);
    if (!doc) return std::unexpected(ServiceError::invalid_request("session unreadable: " + doc.error().text()));
    return std::move(*doc);
}

// The pointer leads into `session`, which must outlive it unchanged. The first track with the name
// wins, and a missing or non-array `tracks` gives the same error as an unknown name.
ServiceResult<const json::Value*> find_track_json(const json::Value& session, std::string_view name) {
    if (const auto* tracks = session.get("tracks"); tracks != nullptr && tracks->is_array()) {
        for (const auto& t : tracks->as_array()) {
            const auto* n = t.get("name");
            if (n != nullptr && n->is_string() && n->as_string() == name) return &t;
        }
    }
    return std::unexpected(ServiceError::invalid_request("session.track_unknown track=" + std::string(name)));
}

// A missing field and one of another type both give nullopt.
std::optional<std::string> json_str_field(const json::Value& value, std::string_view key) {
    const auto* m = value.get(key);
    if (m == nullptr || !m->is_string()) return std::nullopt;
    return m->as_string();
}

double json_f64_field(const json::Value& value, std::string_view key, double fallback) {
    const auto* m = value.get(key);
    if (m == nullptr || !m->is_number()) return fallback;
    return m->number().as_double();
}

// Whole numbers keep a decimal point: 3 gives "3.0" and 2.5 stays "2.5". Text with an exponent,
// such as "1e+20", is left as it is.
std::string format_number(double value) {
    if (value - std::trunc(value) == 0.0) {
        std::string s = shortest(value);
        if (s.find_first_of(".e") == std::string::npos) s += ".0";
        return s;
    }
    // Infinity minus itself is NaN, so infinities also miss the branch above and go on to the
    // plain conversion.
    if (std::isnan(value)) return "NaN";
    return shortest(value);
}

// An existing folder is no error, so this can be called before each use.
ServiceResult<std::filesystem::path> take_cache_dir(const std::filesystem::path& studio) {
    const auto dir = studio / ".engine_cache" / "takes";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ServiceError::invalid_request(ec.message()));
    return dir;
}

std::string output_label(std::int64_t input) { return input == 0 ? "stereo" : std::to_string(input); }

control::PassSessionRequest new_pass_session_request(const std::filesystem::path& studio, std::string_view track,
                                                     std::string_view snapping, std::int64_t latency_frames) {
    control::PassSessionRequest r;
    r.studio = lossy_path(studio);
    r.track = std::string(track);
    r.snapping = std::string(snapping);
    r.engine = std::string(kEngineTag);
    r.latency_frames = latency_frames;
    // A range of no frames; a caller that has a passage must set it.
    r.passage = {0, 0};
    return r;
}

std::expected<void, std::string> write_wav_24(const std::filesystem::path& path, std::span<const float> samples,
                                              std::uint16_t channels, std::uint32_t sample_rate) {
    // The zero test must come first, since the remainder by zero is undefined. Seven samples on
    // two channels are refused; no samples at all pass.
    if (channels == 0 || samples.size() % channels != 0) {
        return std::unexpected("the sample count " + std::to_string(samples.size()) +
                               " is not a multiple of the channel count " + std::to_string(channels));
    }
    return wav::write_wav_24bit(path, samples, channels, sample_rate);
}

std::expected<SampleBuffer, std::string> read_wav_f32(const std::filesystem::path& path) {
    auto reader = wav::WavFileReader::open(path);
    if (!reader) return std::unexpected(reader.error());
    const auto format = reader->format();
    SampleBuffer out;
    out.channels = format.channels;
    out.sample_rate = format.sample_rate;
    // The reader counts only the samples that the data chunk and the file hold.
    out.samples.assign(static_cast<std::size_t>(reader->sample_count()), 0.0f);
    std::span<float> all(out.samples);
    if (format.sample_format == wav::SampleFormat::Float) {
        if (format.bits_per_sample == 32) (void)reader->read_float(all);
        return out;
    }
    const int bits = format.bits_per_sample;
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32) return out;
    // Maps full scale to 1.0: at 16 bits the factor is 1/32768, so -32768 becomes -1.0 and 16384
    // becomes 0.5.
    const double scale = std::ldexp(1.0, -(bits - 1));
    // At most 65536 integers are held at a time, however long the file is.
    std::vector<std::int32_t> chunk(std::min<std::size_t>(65536, all.size()));
    std::size_t at = 0;
    while (at < all.size()) {
        const std::size_t want = std::min(chunk.size(), all.size() - at);
        auto n = reader->read_int(std::span<std::int32_t>(chunk.data(), want));
        // A read that yields nothing has to end the loop, as `at` would no longer advance; the
        // samples not reached keep their zeros.
        if (!n || *n == 0) break;
        for (std::size_t i = 0; i < *n; ++i) all[at + i] = static_cast<float>(chunk[i] * scale);
        at += *n;
    }
    return out;
}

ServiceResult<void> add_audio_track(const std::filesystem::path& studio, std::string_view name,
                                    std::optional<std::int64_t> input) {
    plevik::TrackAdd add;
    add.name = std::string(name);
    add.kind = "audio";
    add.input = input;
    // Input 0 is the stereo pair, as in output_label; another input or none gives a mono track.
    add.channels = input && *input == 0 ? 2 : 1;
    plevik::EditRequest request;
    request.studio = studio.string();
    // No lock is taken here, so the editor has to take the song's lock itself.
    request.caller_holds_lock = false;
    request.edit.value = plevik::TrackEdit{add};
    auto done = plevik::run_edit(std::move(request));
    if (!done) return std::unexpected(ServiceError::invalid_request(done.error()));
    // A run can succeed and still refuse the edit, so both results are checked.
    if (done->refused) return std::unexpected(ServiceError::invalid_request(refusal_message(*done->refused)));
    return {};
}

}  // namespace by_song_transport
