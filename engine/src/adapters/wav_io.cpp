/*
 * Turns WAV bytes into samples and samples into WAV bytes over stdio streams. On the reading side,
 * open() walks the chunks and stops at the first data byte, so read_int() and read_float() can
 * pull raw blocks through read_raw() and decode them from a reused buffer. On the writing side,
 * both factories pass through start(), which writes a header with zero sizes; samples then collect
 * in a buffer that flush_buffer() empties, and finish() seeks back to fill in the sizes. Each
 * object owns its FILE, and a null file pointer marks it as closed or moved from.
 */
#include "adapters/wav_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

namespace wav {

namespace {

constexpr std::uint16_t kTagPcm = 0x0001;
constexpr std::uint16_t kTagFloat = 0x0003;
constexpr std::uint16_t kTagExtensible = 0xFFFE;
// Bytes 2..15 of the KSDATAFORMAT_SUBTYPE_PCM and _IEEE_FLOAT GUIDs; the first
// two bytes carry the format tag.
constexpr std::array<unsigned char, 14> kGuidTail = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                                     0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
// Block size shared by both directions: the most bytes a reader asks for at once, and the fill
// level at which the writer flushes.
constexpr std::size_t kBufferBytes = 1 << 16;
// The RIFF size field is 32 bits wide.
constexpr std::uint64_t kMaxRiffBytes = 0xFFFFFFFFull;

// Assembled byte by byte, so the result depends on neither the host's byte order nor the alignment
// of p.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
    // Each byte is widened to unsigned before its shift: a plain unsigned char promotes to int,
    // and a top byte of 0x80 or more shifted by 24 would not fit there.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
void put16(unsigned char* p, std::uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Makes a chunk id fit for an error text: bytes outside printable ASCII become '?', so the result
// has four visible characters or spaces even for a damaged file.
std::string chunk_name(const unsigned char* id) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = id[i];
        s.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
    return s;
}

// Returns a bare std::unexpected, which converts to std::expected of whatever value type the
// caller returns; that is why the same helper serves open(), the reads and the writes.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }
// Reads errno at the moment of the call, so it has to come directly after the failing call. Where
// a close() must come in between, the callers save errno first.
std::unexpected<std::string> fail_errno() { return std::unexpected(os_error_text(errno)); }

// Reads exactly n bytes; a short read is "unexpected end of file".
std::expected<void, std::string> read_exact(std::FILE* f, unsigned char* out, std::size_t n) {
    // Leaves before fread for an empty request, where out may be the null data pointer of a buffer
    // that was never filled.
    if (n == 0) return {};
    if (std::fread(out, 1, n, f) == n) return {};
    // fread gives the same short count for an error and for the end of the file; ferror tells them
    // apart.
    if (std::ferror(f)) return fail_errno();
    return fail("unexpected end of file");
}

// Moves forward without reading. fseek accepts a position beyond the end of the file, so the
// caller has to bound n by the bytes left, as open() does.
std::expected<void, std::string> skip(std::FILE* f, std::uint64_t n) {
    if (n == 0) return {};
    // Matters where long is 32 bits wide: a chunk size can reach 4294967295, which would turn
    // negative in the cast.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<long>::max())) return fail("chunk too large");
    if (std::fseek(f, static_cast<long>(n), SEEK_CUR) != 0) return fail_errno();
    return {};
}

}  // namespace

std::string os_error_text(int error_number) { return std::system_category().message(error_number); }

// ---- reader ----

WavFileReader::WavFileReader(WavFileReader&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)),
      format_(o.format_),
      container_(o.container_),
      data_bytes_(o.data_bytes_),
      total_(o.total_),
      done_(o.done_),
      buffer_(std::move(o.buffer_)) {}

// Closes the file held so far before taking the other one. The sample counters travel with the
// FILE because its position and done_ describe the same place; the self-check keeps an object from
// closing the file it is about to keep.
WavFileReader& WavFileReader::operator=(WavFileReader&& o) noexcept {
    if (this != &o) {
        close();
        file_ = std::exchange(o.file_, nullptr);
        format_ = o.format_;
        container_ = o.container_;
        data_bytes_ = o.data_bytes_;
        total_ = o.total_;
        done_ = o.done_;
        buffer_ = std::move(o.buffer_);
    }
    return *this;
}

WavFileReader::~WavFileReader() { close(); }

// Can be called repeatedly. The format and the counters stay readable afterwards, while a read
// with samples still remaining reports that the reader is closed.
void WavFileReader::close() noexcept {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
}

std::expected<WavFileReader, std::string> WavFileReader::open(const std::filesystem::path& path) {
    WavFileReader r;
    // Opened without blocking and checked before any read, so that a FIFO or
    // a device answers at once instead of waiting for a writer.
    int fd;
    // A signal can interrupt open() before it has done anything, so EINTR means try again and not
    // failure.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail_errno();
    struct stat st{};
    // Queries the descriptor and not the path, so the type and length belong to the very file
    // being read even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(os_error_text(error));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // fdopen comes last in the chain, so on any failure here the descriptor has no other owner and
    // is closed by hand. Once it succeeds, r owns the file and its destructor closes it on each
    // later error return.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (r.file_ = ::fdopen(fd, "rb")) == nullptr) {
        const int error = errno;
        ::close(fd);
        return fail(os_error_text(error));
    }
    const std::uint64_t file_len = static_cast<std::uint64_t>(st.st_size);

    unsigned char head[12];
    if (auto e = read_exact(r.file_, head, 12); !e) return std::unexpected(e.error());
    if (std::memcmp(head, "RIFF", 4) != 0) return fail("no RIFF tag found");
    if (std::memcmp(head + 8, "WAVE", 4) != 0) return fail("no WAVE tag found");

    // Offset of the next unread byte, kept in step with the stream. It advances by no more than
    // what the file has left, so the unsigned file_len - pos does not wrap.
    std::uint64_t pos = 12;
    bool have_fmt = false;
    std::uint16_t block_align = 0;
    for (;;) {
        unsigned char chunk[8];
        if (file_len - pos < 8) return fail(have_fmt ? "no data chunk found" : "no fmt chunk found");
        if (auto e = read_exact(r.file_, chunk, 8); !e) return std::unexpected(e.error());
        pos += 8;
        const std::uint64_t size = le32(chunk + 4);
        // Chunks are padded to an even length and the pad byte is not part of the announced size:
        // a size of 5 occupies 6 bytes, a size of 6 stays 6.
        const std::uint64_t padded = size + (size & 1);
        if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_fmt) return fail("data chunk before fmt chunk");
            // Compares the bare size and not the padded one, so an odd data chunk at the end of
            // the file is accepted without its pad byte.
            if (size > file_len - pos)
                return fail("data chunk announces " + std::to_string(size) + " bytes but the file holds " +
                            std::to_string(file_len - pos));
            r.data_bytes_ = size;
            // Leaves the stream on the first sample byte, where read_raw() continues. Chunks after
            // the data are not looked at.
            break;
        }
        if (padded > file_len - pos) {
            // A chunk that runs past the end of the file: tolerated only for
            // a missing pad byte after the last chunk.
            if (size > file_len - pos) return fail("chunk '" + chunk_name(chunk) + "' runs past the end of the file");
        }
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (have_fmt) return fail("second fmt chunk");
            if (size < 16) return fail("fmt chunk too short (" + std::to_string(size) + " bytes)");
            std::array<unsigned char, 40> fmt{};
            // Takes at most the 40 bytes interpreted below. Plain chunks of 16 or 18 bytes leave
            // the rest of the array zero, and the remainder of a longer chunk is skipped further
            // down.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, fmt.size()));
            if (auto e = read_exact(r.file_, fmt.data(), take); !e) return std::unexpected(e.error());
            std::uint16_t tag = le16(&fmt[0]);
            r.format_.channels = le16(&fmt[2]);
            r.format_.sample_rate = le32(&fmt[4]);
            block_align = le16(&fmt[12]);
            r.format_.bits_per_sample = le16(&fmt[14]);
            // For an extensible format the real tag is in the first two bytes of the sub-format
            // GUID at offset 24. The length test comes first, because with less than 40 bytes the
            // GUID would be partly the array's zeros.
            if (tag == kTagExtensible) {
                if (size < 40) return fail("extensible fmt chunk too short (" + std::to_string(size) + " bytes)");
                if (std::memcmp(&fmt[26], kGuidTail.data(), kGuidTail.size()) != 0)
                    return fail("unknown extensible sub-format");
                tag = le16(&fmt[24]);
            }
            if (tag == kTagPcm) r.format_.sample_format = SampleFormat::Int;
            else if (tag == kTagFloat) r.format_.sample_format = SampleFormat::Float;
            else return fail("unsupported format tag " + std::to_string(tag));
            // No length can be told in seconds without a rate: unreadable for every view.
            if (r.format_.sample_rate == 0) return fail("invalid header: sample rate 0");
            // Skips what follows the bytes taken, including the pad: size 44 leaves 4 bytes, size
            // 17 leaves 1. With the pad missing at the end of the file, the minimum drops it from
            // the count.
            if (auto e = skip(r.file_, std::min(padded, file_len - pos) - take); !e) return std::unexpected(e.error());
            have_fmt = true;
        } else {
            if (auto e = skip(r.file_, std::min(padded, file_len - pos)); !e) return std::unexpected(e.error());
        }
        pos += std::min(padded, file_len - pos);
    }

    // Rounds up to whole bytes: 12 bits occupy 2, 20 bits occupy 3, and 0 bits give 0, which the
    // divisions and checks below have to allow for.
    r.container_ = (static_cast<std::uint32_t>(r.format_.bits_per_sample) + 7) / 8;
    // The block align must agree with the channels and the sample width; with
    // no channels or no bits there is nothing to check it against, and the
    // decoder refuses such files by their format.
    if (r.format_.channels != 0 && r.container_ != 0 &&
        block_align != static_cast<std::uint64_t>(r.format_.channels) * r.container_)
        return fail("block align " + std::to_string(block_align) + " does not fit " +
                    std::to_string(r.format_.channels) + " channels of " + std::to_string(r.format_.bits_per_sample) +
                    " bits");
    // Integer division drops a trailing partial sample: 7 data bytes of 16-bit samples count as 3.
    r.total_ = r.container_ == 0 ? 0 : r.data_bytes_ / r.container_;
    return r;
}

// Loads up to the requested number of samples into the start of buffer_, undecoded, and returns
// how many. The count is cut to what the data chunk still holds, so chunks behind it are not taken
// for audio.
std::expected<std::size_t, std::string> WavFileReader::read_raw(std::size_t samples) {
    if (file_ == nullptr) return fail("reader is closed");
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(samples, remaining()));
    const std::size_t bytes = n * container_;
    // The buffer grows but is not shrunk, so later blocks reuse it; bytes past the current block
    // may be left over from an earlier one.
    if (buffer_.size() < bytes) buffer_.resize(bytes);
    if (auto e = read_exact(file_, buffer_.data(), bytes); !e) return std::unexpected(e.error());
    // Advanced after the complete block has arrived, so a failed read does not count its samples
    // as consumed.
    done_ += n;
    return n;
}

std::expected<std::size_t, std::string> WavFileReader::read_int(std::span<std::int32_t> out) {
    if (format_.sample_format != SampleFormat::Int) return fail("samples are not integers");
    const unsigned bits = format_.bits_per_sample;
    // Besides choosing the decoder, this guarantees a container of 1 to 4 bytes, so the division
    // in the loop below cannot be by zero.
    if (bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return fail("integer samples of " + std::to_string(bits) + " bits");
    std::size_t got = 0;
    while (got < out.size() && remaining() > 0) {
        // Whole samples per block: 65536 / 3 gives 21845 24-bit samples, or 65535 bytes, so no
        // sample is split between two blocks.
        const std::size_t want = std::min<std::size_t>(out.size() - got, kBufferBytes / container_);
        auto n = read_raw(want);
        // An error discards the count of earlier blocks, although their samples are already in
        // out; the caller should not use out after a failure.
        if (!n) return std::unexpected(n.error());
        const unsigned char* p = buffer_.data();
        std::int32_t* o = out.data() + got;
        switch (bits) {
            case 8:
                for (std::size_t i = 0; i < *n; ++i) o[i] = static_cast<std::int32_t>(p[i]) - 128;
                break;
            case 16:
                for (std::size_t i = 0; i < *n; ++i) o[i] = static_cast<std::int16_t>(le16(p + 2 * i));
                break;
            case 24:
                for (std::size_t i = 0; i < *n; ++i) {
                    const std::uint32_t u = std::uint32_t(p[3 * i]) | (std::uint32_t(p[3 * i + 1]) << 8) |
                                            (std::uint32_t(p[3 * i + 2]) << 16);
                    // Moves the 24-bit sign into bit 31, then shifts back arithmetically to copy
                    // it into the top byte. Bytes FF FF FF become 0xFFFFFF00 and then -1; bytes 00
                    // 00 80 become -8388608.
                    o[i] = static_cast<std::int32_t>(u << 8) >> 8;
                }
                break;
            default:
                for (std::size_t i = 0; i < *n; ++i) o[i] = static_cast<std::int32_t>(le32(p + 4 * i));
                break;
        }
        got += *n;
    }
    return got;
}

std::expected<std::size_t, std::string> WavFileReader::read_float(std::span<float> out) {
    if (format_.sample_format != SampleFormat::Float || format_.bits_per_sample != 32)
        return fail("samples are not 32-bit floats");
    std::size_t got = 0;
    while (got < out.size() && remaining() > 0) {
        const std::size_t want = std::min<std::size_t>(out.size() - got, kBufferBytes / 4);
        auto n = read_raw(want);
        if (!n) return std::unexpected(n.error());
        for (std::size_t i = 0; i < *n; ++i) {
            const std::uint32_t u = le32(buffer_.data() + 4 * i);
            float f;
            // Copies the bit pattern, so the value is not converted and NaN or values beyond 1.0
            // arrive as stored.
            std::memcpy(&f, &u, 4);
            out[got + i] = f;
        }
        got += *n;
    }
    return got;
}

// ---- writer ----

WavFileWriter::WavFileWriter(WavFileWriter&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)),
      sync_(o.sync_),
      fact_at_(o.fact_at_),
      format_(o.format_),
      container_(o.container_),
      header_bytes_(o.header_bytes_),
      data_bytes_(o.data_bytes_),
      buffer_(std::move(o.buffer_)) {}

WavFileWriter& WavFileWriter::operator=(WavFileWriter&& o) noexcept {
    if (this != &o) {
        if (file_ != nullptr) std::fclose(file_);
        // The FILE and the pending buffer have to move together: samples already accepted may
        // still be waiting in the buffer, and data_bytes_ counts them.
        file_ = std::exchange(o.file_, nullptr);
        sync_ = o.sync_;
        fact_at_ = o.fact_at_;
        format_ = o.format_;
        container_ = o.container_;
        header_bytes_ = o.header_bytes_;
        data_bytes_ = o.data_bytes_;
        buffer_ = std::move(o.buffer_);
    }
    return *this;
}

// After finish() or a move the file is null and nothing happens here. Otherwise the pending
// samples are still written, but a failure of that write cannot be reported from a destructor.
WavFileWriter::~WavFileWriter() {
    if (file_ != nullptr) {
        (void)flush_buffer();
        std::fclose(file_);
    }
}

namespace {
// Limits the widths to whole bytes, which lets start() compute the container as bits / 8 and
// write_sample() choose its layout by container alone.
std::expected<void, std::string> check_writable(const WavFormat& format) {
    const unsigned bits = format.bits_per_sample;
    if (format.sample_format == SampleFormat::Float) {
        if (bits != 32) return fail("cannot write " + std::to_string(bits) + "-bit float samples");
    } else if (bits != 8 && bits != 16 && bits != 24 && bits != 32) {
        return fail("cannot write " + std::to_string(bits) + "-bit samples");
    }
    return {};
}
}  // namespace

std::expected<WavFileWriter, std::string> WavFileWriter::create(const std::filesystem::path& path, const WavFormat& format) {
    // Tested before fopen, because mode "wb" empties an existing file: an unsupported sample width
    // leaves that file as it was.
    if (auto ok = check_writable(format); !ok) return std::unexpected(ok.error());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return fail_errno();
    return start(f, format, false);
}

// Owns fd from the moment of the call, so both early failures close it; the caller must not close
// it again whatever the result.
std::expected<WavFileWriter, std::string> WavFileWriter::create_on(int fd, const WavFormat& format) {
    if (auto ok = check_writable(format); !ok) {
        ::close(fd);
        return std::unexpected(ok.error());
    }
    // fdopen with "wb" does not truncate, and the header goes to the descriptor's current offset
    // while finish() seeks to absolute ones. The descriptor therefore has to stand at offset 0 of
    // an empty file.
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(os_error_text(e));
    }
    return start(f, format, true);
}

std::expected<WavFileWriter, std::string> WavFileWriter::start(std::FILE* file, const WavFormat& format, bool sync) {
    const unsigned bits = format.bits_per_sample;
    const bool is_float = format.sample_format == SampleFormat::Float;
    WavFileWriter w;
    w.file_ = file;  // closed by the destructor on every failure below
    w.sync_ = sync;
    if (format.channels == 0) return fail("cannot write 0 channels");
    if (format.sample_rate == 0) return fail("cannot write sample rate 0");
    w.format_ = format;
    w.container_ = bits / 8;
    const std::uint64_t block = std::uint64_t(format.channels) * w.container_;
    const std::uint64_t byte_rate = block * format.sample_rate;
    // Bytes per frame have a 16-bit header field and bytes per second a 32-bit one. The products
    // are formed in 64 bits so that a value too large is detected before the narrowing casts
    // below.
    if (block > 0xFFFF || byte_rate > 0xFFFFFFFFull) return fail("format too wide for a WAV header");

    const bool extensible = is_float ? format.channels > 2 : (bits > 16 || format.channels > 2);
    // Float formats carry the extension size field and a fact chunk with
    // the frame count, as non-PCM formats should.
    const std::uint32_t fmt_size = extensible ? 40 : (is_float ? 18 : 16);
    const std::uint32_t fact_bytes = is_float ? 12 : 0;
    // RIFF head, fmt chunk, optional fact chunk, and the data chunk's id and size. That makes 44
    // bytes for 16-bit stereo, 68 for 24-bit stereo and 58 for stereo float. The zero fill stands
    // in for the sizes until finish(), and for the empty extension size of plain float.
    std::vector<unsigned char> h(12 + 8 + fmt_size + fact_bytes + 8, 0);
    unsigned char* p = h.data();
    std::memcpy(p, "RIFF", 4);
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    put32(p + 16, fmt_size);
    unsigned char* f = p + 20;
    const std::uint16_t tag = is_float ? kTagFloat : kTagPcm;
    put16(f + 0, extensible ? kTagExtensible : tag);
    put16(f + 2, format.channels);
    put32(f + 4, format.sample_rate);
    put32(f + 8, static_cast<std::uint32_t>(byte_rate));
    put16(f + 12, static_cast<std::uint16_t>(block));
    put16(f + 14, static_cast<std::uint16_t>(bits));
    if (extensible) {
        // Bytes of the fmt chunk that follow this size field: 40 - 18 = 22.
        put16(f + 16, 22);
        put16(f + 18, static_cast<std::uint16_t>(bits));
        // One bit per channel from the lowest up: 2 channels give 3, 6 give 63. From 32 channels
        // on the shift would be undefined, so the full mask is used.
        const std::uint32_t mask = format.channels >= 32 ? 0xFFFFFFFFu : ((1u << format.channels) - 1u);
        put32(f + 20, mask);
        put16(f + 24, tag);
        std::memcpy(f + 26, kGuidTail.data(), kGuidTail.size());
    }
    if (is_float) {
        std::memcpy(f + fmt_size, "fact", 4);
        put32(f + fmt_size + 4, 4);
        // Points behind the fact chunk's id and size; for stereo float that is 20 + 18 + 8 = 46.
        // finish() writes the frame count there.
        w.fact_at_ = 20 + fmt_size + 8;
    }
    std::memcpy(f + fmt_size + fact_bytes, "data", 4);
    w.header_bytes_ = static_cast<std::uint32_t>(h.size());

    if (std::fwrite(h.data(), 1, h.size(), w.file_) != h.size()) return fail_errno();
    w.buffer_.reserve(kBufferBytes);
    return w;
}

std::expected<void, std::string> WavFileWriter::flush_buffer() {
    if (buffer_.empty()) return {};
    const std::size_t n = buffer_.size();
    const bool ok = std::fwrite(buffer_.data(), 1, n, file_) == n;
    // Cleared even when the write failed, so the destructor does not write the same bytes a second
    // time after a part of them may have reached the file.
    buffer_.clear();
    if (!ok) return fail_errno();
    return {};
}

// Appends the low bytes of value in the file's width without clamping, so the caller has to pass a
// value that fits: in a 24-bit file -1 becomes FF FF FF, and bits above the 24th are dropped.
std::expected<void, std::string> WavFileWriter::write_sample(std::int32_t value) {
    if (file_ == nullptr) return fail("writer is closed");
    if (format_.sample_format == SampleFormat::Float) return fail("the writer takes float samples");
    if (header_bytes_ - 8 + data_bytes_ + container_ > kMaxRiffBytes) return fail("wav file too large");
    const std::uint32_t u = static_cast<std::uint32_t>(value);
    switch (container_) {
        // 8-bit samples are stored unsigned around 128: -128 becomes 0, 0 becomes 128 and 127
        // becomes 255.
        case 1: buffer_.push_back(static_cast<unsigned char>(value + 128)); break;
        case 2:
            buffer_.push_back(static_cast<unsigned char>(u));
            buffer_.push_back(static_cast<unsigned char>(u >> 8));
            break;
        case 3:
            buffer_.push_back(static_cast<unsigned char>(u));
            buffer_.push_back(static_cast<unsigned char>(u >> 8));
            buffer_.push_back(static_cast<unsigned char>(u >> 16));
            break;
        default:
            for (int i = 0; i < 4; ++i) buffer_.push_back(static_cast<unsigned char>(u >> (8 * i)));
            break;
    }
    data_bytes_ += container_;
    // Tested after the append, so the buffer may pass the limit by a part of a sample: 24-bit
    // samples flush at 65538 bytes.
    if (buffer_.size() >= kBufferBytes) return flush_buffer();
    return {};
}

std::expected<void, std::string> WavFileWriter::write_floats(std::span<const float> values) {
    if (file_ == nullptr) return fail("writer is closed");
    if (format_.sample_format != SampleFormat::Float) return fail("the writer takes integer samples");
    for (std::size_t done = 0; done < values.size();) {
        if (header_bytes_ - 8 + data_bytes_ + 4 > kMaxRiffBytes) return fail("wav file too large");
        // Floats that still fit under the RIFF limit. The check above leaves space for one at
        // least, so room is not 0 and the loop moves forward.
        const std::size_t room = (kMaxRiffBytes - (header_bytes_ - 8 + data_bytes_)) / 4;
        // The smallest of what is left to write, what fills the buffer and what the file may hold.
        // The buffer is below its limit here because a full one is flushed at the end of each
        // pass; with 65528 bytes pending, 2 floats are taken.
        const std::size_t n = std::min({values.size() - done, (kBufferBytes - buffer_.size() + 3) / 4, room});
        const std::size_t at = buffer_.size();
        buffer_.resize(at + 4 * n);
        for (std::size_t i = 0; i < n; ++i) {
            std::uint32_t u;
            std::memcpy(&u, &values[done + i], 4);
            put32(buffer_.data() + at + 4 * i, u);
        }
        done += n;
        data_bytes_ += 4 * n;
        if (buffer_.size() >= kBufferBytes)
            if (auto e = flush_buffer(); !e) return e;
    }
    return {};
}

std::expected<void, std::string> WavFileWriter::finish() {
    if (file_ == nullptr) return fail("writer is closed");
    // The steps run in a lambda so that an early return from any of them still reaches the fclose
    // below.
    auto result = [&]() -> std::expected<void, std::string> {
        if (auto e = flush_buffer(); !e) return e;
        // An odd data chunk gets its pad byte.
        const bool pad = (data_bytes_ & 1) != 0;
        if (pad && std::fputc(0, file_) == EOF) return fail_errno();
        unsigned char size[4];
        // The RIFF size counts everything after its own field, which is the file length less 8,
        // pad included. One 24-bit mono sample gives 68 - 8 + 3 + 1 = 64, while the data size
        // written next stays 3.
        put32(size, static_cast<std::uint32_t>(header_bytes_ - 8 + data_bytes_ + (pad ? 1 : 0)));
        if (std::fseek(file_, 4, SEEK_SET) != 0 || std::fwrite(size, 1, 4, file_) != 4) return fail_errno();
        put32(size, static_cast<std::uint32_t>(data_bytes_));
        // The data size is the last field of the header, so it starts 4 bytes before the header's
        // end.
        if (std::fseek(file_, static_cast<long>(header_bytes_) - 4, SEEK_SET) != 0 ||
            std::fwrite(size, 1, 4, file_) != 4)
            return fail_errno();
        if (fact_at_ != 0) {
            // The fact chunk counts frames, not samples: 800 bytes of stereo float are 800 / (4 *
            // 2) = 100.
            put32(size, static_cast<std::uint32_t>(data_bytes_ / (std::uint64_t{container_} * format_.channels)));
            if (std::fseek(file_, static_cast<long>(fact_at_), SEEK_SET) != 0 || std::fwrite(size, 1, 4, file_) != 4)
                return fail_errno();
        }
        // Has to precede fsync, which covers what the kernel already holds and not the bytes still
        // in the stdio buffer.
        if (std::fflush(file_) != 0) return fail_errno();
        if (sync_ && ::fsync(::fileno(file_)) != 0) return fail_errno();
        return {};
    }();
    // The pointer is cleared whether or not the close succeeds, so the destructor does not close
    // the file again and a second finish() reports a closed writer.
    const bool closed = std::fclose(std::exchange(file_, nullptr)) == 0;
    // fclose can be the first place where a write error shows, so its failure counts; an earlier
    // error takes precedence because it is nearer the cause.
    if (result && !closed) return fail_errno();
    return result;
}

}  // namespace wav
