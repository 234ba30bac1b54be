/*
 * Reads WAV files into float samples, shares decoded files through a cache, and writes 24-bit
 * files. The loading functions open a WavFileReader and hand it to decode_samples, which checks
 * the format through FloatBlockReader and fills one buffer for the whole file. load_cached puts a
 * lookup in front of this, keyed by the normalised path and valid only while the file's stamp
 * stays the same. Failures come back as values: WavError when reading, plain text when stamping or
 * writing.
 */
#include "adapters/wav.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <new>
#include <utility>

#include "adapters/atomic_file.hpp"

namespace wav {

namespace {

WavError wav_failure(std::string text) { return WavError{WavError::Wav{std::move(text)}}; }

// Upper bound for one integer conversion step, 16384 samples or 64 KiB, so a large read needs no
// equally large integer buffer.
constexpr std::size_t kChunkSamples = 1 << 14;

}  // namespace

std::string WavError::display() const {
    struct Visitor {
        std::string operator()(const Wav& e) const { return "wav: " + e.text; }
        std::string operator()(const SampleRate& e) const {
            return "wav sample rate " + std::to_string(e.wav_rate) + " != project " + std::to_string(e.project_rate);
        }
        std::string operator()(const Channels& e) const {
            return "wav has " + std::to_string(e.count) + " channels (1 or 2 expected)";
        }
        std::string operator()(const UnsupportedFormat& e) const {
            return std::string("unsupported wav format ") + (e.format == SampleFormat::Int ? "Int" : "Float") + "/" +
                   std::to_string(e.bits);
        }
    };
    return std::visit(Visitor{}, value);
}

std::expected<FileStamp, std::string> file_stamp(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(os_error_text(errno));
    FileStamp s;
    s.length = static_cast<std::uint64_t>(st.st_size);
    s.modified_s = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    s.modified_ns = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    return s;
}

// Makes different spellings of a path share one cache key: a//b/./c and a\b\c both become a/b/c. A
// leading separator is kept, so absolute and relative paths stay apart. It works on the text
// alone, so .. is kept and links are not followed.
std::string path_key(std::string_view path) {
    std::string key;
    key.reserve(path.size());
    if (!path.empty() && (path.front() == '/' || path.front() == '\\')) key.push_back('/');
    std::size_t i = 0;
    bool first = true;
    while (i < path.size()) {
        std::size_t j = i;
        while (j < path.size() && path[j] != '/' && path[j] != '\\') ++j;
        const std::string_view part = path.substr(i, j - i);
        if (!part.empty() && part != ".") {
            if (!first) key.push_back('/');
            key.append(part);
            first = false;
        }
        i = j + 1;
    }
    return key;
}

std::string path_key(const std::filesystem::path& path) { return path_key(std::string_view(path.native())); }

std::size_t DecodedWavCache::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

namespace {
std::atomic<std::uint64_t> decoded_files{0};
}

// Counts decodes begun, including those that then fail; a cache hit adds nothing. Relaxed order is
// enough because no other data depends on the number.
std::uint64_t decode_count() { return decoded_files.load(std::memory_order_relaxed); }

WavResult<FloatBlockReader> FloatBlockReader::from(WavFileReader reader) {
    const WavFormat format = reader.format();
    if (format.channels != 1 && format.channels != 2) return std::unexpected(WavError{WavError::Channels{format.channels}});
    // Zero marks float input, and read() picks its branch by it, so each integer format must set a
    // nonzero scale. The scale is the inverse of full range: for 16 bits, -32768 * 2^-15 is -1.0
    // and 16384 gives 0.5.
    float scale = 0.0f;
    if (format.sample_format == SampleFormat::Float) {
        if (format.bits_per_sample != 32)
            return std::unexpected(WavError{WavError::UnsupportedFormat{format.sample_format, format.bits_per_sample}});
    } else {
        switch (format.bits_per_sample) {
            case 8: scale = 0x1p-7f; break;
            case 16: scale = 0x1p-15f; break;
            case 24: scale = 0x1p-23f; break;
            case 32: scale = 0x1p-31f; break;
            default:
                return std::unexpected(
                    WavError{WavError::UnsupportedFormat{format.sample_format, format.bits_per_sample}});
        }
    }
    FloatBlockReader r(std::move(reader));
    r.channels_ = format.channels;
    r.rate_ = format.sample_rate;
    r.scale_ = scale;
    return r;
}

WavResult<FloatBlockReader> FloatBlockReader::open(const std::filesystem::path& path) {
    auto reader = WavFileReader::open(path);
    if (!reader) return std::unexpected(wav_failure(reader.error()));
    return from(std::move(*reader));
}

WavResult<std::size_t> FloatBlockReader::read(std::span<float> out) {
    // Capping at what remains makes a read at the end return 0 rather than an error; only getting
    // fewer samples than the reader still promised counts as a failure below.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), reader_.remaining()));
    std::size_t at = 0;
    if (scale_ == 0.0f) {
        auto n = reader_.read_float(out.first(want));
        if (!n) return std::unexpected(wav_failure(n.error()));
        at = *n;
    } else {
        // The buffer is kept between calls and only grows, up to the chunk size. A read of 40000
        // samples then goes in steps of 16384, 16384 and 7232.
        if (ints_.size() < std::min(want, kChunkSamples)) ints_.resize(std::min(want, kChunkSamples));
        while (at < want) {
            const std::size_t part = std::min(ints_.size(), want - at);
            auto n = reader_.read_int(std::span<std::int32_t>(ints_.data(), part));
            if (!n) return std::unexpected(wav_failure(n.error()));
            if (*n == 0) break;
            const float scale = scale_;
            const std::int32_t* in = ints_.data();
            float* o = out.data() + at;
            for (std::size_t i = 0; i < *n; ++i) o[i] = static_cast<float>(in[i]) * scale;
            at += *n;
        }
    }
    if (at != want) return std::unexpected(wav_failure("unexpected end of file"));
    return at;
}

WavResult<DecodedAudio> decode_samples(WavFileReader reader) {
    decoded_files.fetch_add(1, std::memory_order_relaxed);
    auto blocks = FloatBlockReader::from(std::move(reader));
    if (!blocks) return std::unexpected(blocks.error());
    // The count is bounded by the file's real length (checked when opening).
    std::shared_ptr<std::vector<float>> out;
    try {
        out = std::make_shared<std::vector<float>>(static_cast<std::size_t>(blocks->sample_count()));
    } catch (const std::bad_alloc&) {
        return std::unexpected(wav_failure("out of memory for " + std::to_string(blocks->sample_count()) + " samples"));
    }
    // A new reader has all its samples remaining, so this either fills the buffer completely or
    // fails; a partly filled one is never returned.
    auto n = blocks->read(std::span<float>(*out));
    if (!n) return std::unexpected(n.error());
    return DecodedAudio{std::move(out), blocks->channels()};
}

WavResult<DecodedWav> read_wav_f32(const std::filesystem::path& path) {
    auto reader = WavFileReader::open(path);
    if (!reader) return std::unexpected(wav_failure(reader.error()));
    // Taken before the reader is moved away on the next line.
    const std::uint32_t rate = reader->format().sample_rate;
    auto audio = decode_samples(std::move(*reader));
    if (!audio) return std::unexpected(audio.error());
    return DecodedWav{std::move(audio->samples), audio->channels, rate};
}

WavResult<DecodedAudio> read_wav_at_rate(const std::filesystem::path& path, std::uint32_t rate) {
    auto reader = WavFileReader::open(path);
    if (!reader) return std::unexpected(wav_failure(reader.error()));
    // Compared before decoding, so a wrong rate costs no sample reads and does not raise
    // decode_count.
    if (reader->format().sample_rate != rate)
        return std::unexpected(WavError{WavError::SampleRate{reader->format().sample_rate, rate}});
    return decode_samples(std::move(*reader));
}

WavResult<std::shared_ptr<const DecodedAudio>> load_cached(DecodedWavCache& cache, const std::filesystem::path& path,
                                                           std::uint32_t rate) {
    // Taken before the file is read. If the file changes during the decode, the entry keeps the
    // older stamp, and the next call sees a mismatch and decodes again.
    auto stamp = file_stamp(path);
    if (!stamp) return std::unexpected(wav_failure(stamp.error()));
    std::string key = path_key(path);
    {
        std::lock_guard guard(cache.lock_);
        auto it = cache.entries_.find(key);
        if (it != cache.entries_.end() && it->second.stamp == *stamp) {
            // The file is unchanged, so its rate is the one the entry was made at.
            if (it->second.rate != rate)
                return std::unexpected(WavError{WavError::SampleRate{it->second.rate, rate}});
            return it->second.record;
        }
    }
    // Runs without the lock, so a long decode does not hold up other users of the cache. Two
    // threads that miss on the same file may both decode it; the later one replaces the entry, and
    // the earlier caller keeps its own record through the shared pointer. Failures are not stored.
    auto audio = read_wav_at_rate(path, rate);
    if (!audio) return std::unexpected(audio.error());
    auto record = std::make_shared<const DecodedAudio>(std::move(*audio));
    std::shared_ptr<const DecodedAudio> replaced;
    {
        std::lock_guard guard(cache.lock_);
        auto& entry = cache.entries_[std::move(key)];
        replaced = std::exchange(entry.record, record);
        entry.stamp = *stamp;
        entry.rate = rate;
    }
    // An entry it replaced is released outside the lock.
    replaced.reset();
    return record;
}

std::int32_t to_24bit(float x) {
    // NaN would pass through clamp unchanged, and converting it to an integer is undefined.
    if (std::isnan(x)) return 0;
    // Both ends use 2^23 - 1, so 1.0 gives 8388607 and -1.0 gives -8388607. Halves round away from
    // zero: 0.5 scales to 4194303.5 and becomes 4194304.
    const float scaled = std::clamp(x, -1.0f, 1.0f) * 8388607.0f;
    return static_cast<std::int32_t>(std::round(scaled));
}

std::expected<void, std::string> write_wav_24bit(const std::filesystem::path& path, std::span<const float> samples,
                                                 std::uint16_t channels, std::uint32_t sample_rate) {
    // Written whole to a fresh temporary, synced and renamed over the file: a
    // failed write leaves nothing at path and an older file intact.
    auto tmp = atomic_file::open_temporary(path);
    if (!tmp) return std::unexpected(tmp.error().message);
    // The lambda gathers every write error in one place, so the temporary is removed on each of
    // these paths. finish() has to succeed before the commit, or an incomplete file could take the
    // place of the old one.
    auto written = [&]() -> std::expected<void, std::string> {
        auto writer = WavFileWriter::create_on(tmp->fd, WavFormat{channels, sample_rate, 24, SampleFormat::Int});
        if (!writer) return std::unexpected(writer.error());
        for (const float x : samples)
            if (auto e = writer->write_sample(to_24bit(x)); !e) return e;
        return writer->finish();
    }();
    if (!written) {
        ::unlink(tmp->path.c_str());
        return written;
    }
    if (auto c = atomic_file::commit(tmp->path, path); !c) return std::unexpected(c.error().message);
    return {};
}

}  // namespace wav
