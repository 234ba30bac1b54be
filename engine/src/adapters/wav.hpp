#pragma once
// The engine's access to WAV files: whole files decoded to interleaved 32-bit
// floats (optionally requiring the project's rate), a shared cache of decoded
// files for the players, and 24-bit writes.
//
// Decoded samples are frozen after the read and shared by reference: the
// cache, the players and the analysis hold the same buffer.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "adapters/wav_io.hpp"

namespace wav {

using Samples = std::shared_ptr<const std::vector<float>>;

struct DecodedWav {
    Samples samples;  // interleaved by frame
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
};

// Samples and channel count without a rate: the result of a read at the
// project's rate, and the shared record of the cache.
struct DecodedAudio {
    Samples samples;
    std::uint16_t channels = 0;
};

struct WavError {
    struct Wav {
        std::string text;
    };
    struct SampleRate {
        std::uint32_t wav_rate = 0;
        std::uint32_t project_rate = 0;
    };
    struct Channels {
        std::uint16_t count = 0;
    };
    struct UnsupportedFormat {
        SampleFormat format = SampleFormat::Int;
        std::uint16_t bits = 0;
    };
    std::variant<Wav, SampleRate, Channels, UnsupportedFormat> value;

    template <class Case>
    bool is() const {
        return std::holds_alternative<Case>(value);
    }
    template <class Case>
    const Case* get() const {
        return std::get_if<Case>(&value);
    }
    // "wav: <text>", "wav sample rate <wav> != project <project>",
    // "wav has <n> channels (1 or 2 expected)", "unsupported wav format <Int|Float>/<bits>".
    std::string display() const;
};

template <class T>
using WavResult = std::expected<T, WavError>;

// Length and last-write time of a file (links followed).
struct FileStamp {
    std::uint64_t length = 0;
    std::int64_t modified_s = 0;     // seconds since the epoch
    std::uint32_t modified_ns = 0;   // 0 .. 999 999 999
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// A failure is the system's message.
std::expected<FileStamp, std::string> file_stamp(const std::filesystem::path& path);

// The cache key of a path: both `/` and `\` separate components, repeated
// separators and `.` components are dropped, letter case is kept. A leading
// separator (a root) is kept, so absolute and relative paths differ.
std::string path_key(std::string_view path);
std::string path_key(const std::filesystem::path& path);

class DecodedWavCache {
public:
    DecodedWavCache() = default;
    DecodedWavCache(const DecodedWavCache&) = delete;
    DecodedWavCache& operator=(const DecodedWavCache&) = delete;

    std::size_t size() const;

private:
    friend WavResult<std::shared_ptr<const DecodedAudio>> load_cached(DecodedWavCache&, const std::filesystem::path&,
                                                                      std::uint32_t);
    struct Entry {
        std::shared_ptr<const DecodedAudio> record;
        FileStamp stamp;
        std::uint32_t rate = 0;  // the file's rate, which the read that made the entry required
    };
    mutable std::mutex lock_;
    std::unordered_map<std::string, Entry> entries_;
};

WavResult<DecodedWav> read_wav_f32(const std::filesystem::path& path);
// As read_wav_f32, but the file's rate must equal `rate`; the rate is tested
// before the channels and the format.
WavResult<DecodedAudio> read_wav_at_rate(const std::filesystem::path& path, std::uint32_t rate);
// read_wav_at_rate through the cache. An entry is valid while the file keeps
// its length and last-write time; asked at another rate than the file's it
// gives the rate error, as a fresh read would.
WavResult<std::shared_ptr<const DecodedAudio>> load_cached(DecodedWavCache& cache, const std::filesystem::path& path,
                                                           std::uint32_t rate);
// Decodes every sample of an opened file and closes it on every path.
WavResult<DecodedAudio> decode_samples(WavFileReader reader);

// An opened file's samples as 32-bit floats, block by block, with the
// conversion decode_samples makes; 1 or 2 channels only.
class FloatBlockReader {
public:
    static WavResult<FloatBlockReader> open(const std::filesystem::path& path);
    // Takes an opened file; the channel and format checks of decode_samples.
    static WavResult<FloatBlockReader> from(WavFileReader reader);

    std::uint16_t channels() const { return channels_; }
    std::uint32_t sample_rate() const { return rate_; }
    // Samples (all channels together) the file holds.
    std::uint64_t sample_count() const { return reader_.sample_count(); }
    std::uint64_t remaining() const { return reader_.remaining(); }

    // Fills out with the next samples: out.size() of them unless the file
    // ends first, and 0 at its end. A file shorter than its header says is
    // "unexpected end of file".
    WavResult<std::size_t> read(std::span<float> out);

private:
    explicit FloatBlockReader(WavFileReader reader) : reader_(std::move(reader)) {}
    WavFileReader reader_;
    std::uint16_t channels_ = 0;
    std::uint32_t rate_ = 0;
    float scale_ = 0.0f;  // 0: float samples
    std::vector<std::int32_t> ints_;
};

// Samples a streaming read takes at once (a multiple of 2 channels).
inline constexpr std::size_t kStreamBlockSamples = 1 << 16;
// Files decoded by decode_samples in this process.
std::uint64_t decode_count();

// A 24-bit integer file in the WAVE_FORMAT_EXTENSIBLE layout (68-byte
// header). Each sample is clamped to [-1, 1], scaled by 8388607 and rounded
// half away from zero; NaN is written as 0. The error is plain text.
std::expected<void, std::string> write_wav_24bit(const std::filesystem::path& path, std::span<const float> samples,
                                                 std::uint16_t channels, std::uint32_t sample_rate);

// The 24-bit value written for one sample.
std::int32_t to_24bit(float x);

}  // namespace wav
