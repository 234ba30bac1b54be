#pragma once
// RIFF/WAVE container access: the reader walks the chunks of a file, takes the
// format from its `fmt ` chunk (PCM, IEEE float or WAVE_FORMAT_EXTENSIBLE)
// and streams the samples of its `data` chunk; the writer creates a file from
// a format, takes integer samples and fills in the chunk sizes when finished.
// All multi-byte values are little-endian. Failures are plain texts.
//
// Headers are checked against the file's real length before anything is
// allocated: a chunk that announces more bytes than the file holds is an
// error, never a large buffer.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace wav {

enum class SampleFormat : std::uint8_t { Int, Float };

struct WavFormat {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    std::uint16_t bits_per_sample = 0;  // the format's bits per sample field
    SampleFormat sample_format = SampleFormat::Int;
};

// The system's message for an errno value, as the session store words it.
std::string os_error_text(int error_number);

class WavFileReader {
public:
    static std::expected<WavFileReader, std::string> open(const std::filesystem::path& path);

    WavFileReader(WavFileReader&& other) noexcept;
    WavFileReader& operator=(WavFileReader&& other) noexcept;
    WavFileReader(const WavFileReader&) = delete;
    WavFileReader& operator=(const WavFileReader&) = delete;
    ~WavFileReader();

    const WavFormat& format() const { return format_; }
    // Bytes of one sample in the data chunk (0 when bits per sample is 0).
    std::uint32_t container_bytes() const { return container_; }
    // Samples (all channels together) in the data chunk; a trailing partial
    // sample is not counted.
    std::uint64_t sample_count() const { return total_; }
    std::uint64_t data_bytes() const { return data_bytes_; }
    std::uint64_t remaining() const { return total_ - done_; }

    // Reads the next samples in file order into out, as signed integers of the
    // file's width (8-bit: the unsigned byte minus 128; 24-bit sign-extended).
    // Returns how many were read: out.size() unless the data chunk ends first.
    // Integer formats of 8, 16, 24 and 32 bits only.
    std::expected<std::size_t, std::string> read_int(std::span<std::int32_t> out);
    // The same for 32-bit float samples.
    std::expected<std::size_t, std::string> read_float(std::span<float> out);

    void close() noexcept;

private:
    WavFileReader() = default;
    std::expected<std::size_t, std::string> read_raw(std::size_t samples);

    std::FILE* file_ = nullptr;
    WavFormat format_;
    std::uint32_t container_ = 0;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t done_ = 0;
    std::vector<unsigned char> buffer_;
};

// Writes integer PCM of 8, 16, 24 or 32 bits. Up to 16 bits with two
// channels at most the plain 16-byte PCM format is written; anything wider or
// with more channels uses the 40-byte WAVE_FORMAT_EXTENSIBLE format with all
// bits valid and the lowest `channels` bits of the channel mask set.
//
// 32-bit IEEE float samples are written too: the plain 16-byte format with
// the float tag up to two channels, WAVE_FORMAT_EXTENSIBLE with the float
// sub-format beyond.
class WavFileWriter {
public:
    static std::expected<WavFileWriter, std::string> create(const std::filesystem::path& path, const WavFormat& format);
    // Writes into an open file descriptor, which the writer then owns (closed
    // on failure too); finish() also syncs it to disk.
    static std::expected<WavFileWriter, std::string> create_on(int fd, const WavFormat& format);

    WavFileWriter(WavFileWriter&& other) noexcept;
    WavFileWriter& operator=(WavFileWriter&& other) noexcept;
    WavFileWriter(const WavFileWriter&) = delete;
    WavFileWriter& operator=(const WavFileWriter&) = delete;
    ~WavFileWriter();  // closes without fixing the sizes when finish() was not called

    // Bytes of the header, up to and including the data chunk's size.
    std::uint32_t header_bytes() const { return header_bytes_; }

    std::expected<void, std::string> write_sample(std::int32_t value);
    // For a float format.
    std::expected<void, std::string> write_floats(std::span<const float> values);
    // Fills in the RIFF and data chunk sizes, flushes and closes.
    std::expected<void, std::string> finish();

private:
    WavFileWriter() = default;
    std::expected<void, std::string> flush_buffer();
    static std::expected<WavFileWriter, std::string> start(std::FILE* file, const WavFormat& format, bool sync);

    std::FILE* file_ = nullptr;
    bool sync_ = false;
    std::uint32_t fact_at_ = 0;  // offset of the fact chunk's frame count; 0: none
    WavFormat format_;
    std::uint32_t container_ = 0;
    std::uint32_t header_bytes_ = 0;
    std::uint64_t data_bytes_ = 0;
    std::vector<unsigned char> buffer_;
};

}  // namespace wav
