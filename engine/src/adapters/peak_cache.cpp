/*
 * Answers a WAV file's peak pyramid from memory, from a `.peaks` file or by streaming the audio,
 * and stores what it had to compute for later calls. get_peaks stamps the file first: the stamp
 * decides whether a memory entry still holds and is hashed into the disk name, so a changed stamp
 * leads past both. A `.peaks` file that cannot be read or decoded only means computing again,
 * while a failed stamp or audio read is returned as an error. The mutex covers lookups and inserts
 * but not the file work, so two threads may compute the same pyramid and the later insert replaces
 * the earlier.
 */
#include "adapters/peak_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>

#include "adapters/atomic_file.hpp"

namespace peak_cache {

namespace fs = std::filesystem;

namespace {
// 128-bit arithmetic for nanosecond stamps and announced sizes.
__extension__ typedef unsigned __int128 u128;
}  // namespace

namespace {

constexpr char kMagic[4] = {'C', 'V', 'P', 'K'};

// Shifts put the lowest byte first whatever the host's byte order: 0x01020304 goes out as 04 03 02
// 01.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Does no bounds check: the caller makes sure that 4 bytes exist from at. The unsigned char cast
// keeps bytes from 0x80 up from sign-extending over the bits already gathered.
std::uint32_t get_u32(std::string_view s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint64_t get_u64(std::string_view s, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

std::uint64_t value_bytes(const peaks::WaveformPeaks& p) { return 4 * p.value_count(); }

// An open or read failure gives none, which get_peaks treats like a missing file; a read
// interrupted by a signal is tried again.
std::optional<std::string> read_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// Stores the file through a temporary of its own and a rename; every failure
// is ignored (the peaks are returned all the same).
void store_peaks_file(const fs::path& folder, const std::string& name, const peaks::WaveformPeaks& p) {
    try {
        const std::string bytes = encode_peaks_file(p);
        std::error_code ec;
        fs::create_directories(folder, ec);
        [[maybe_unused]] auto stored = atomic_file::replace(folder / name, bytes);
    } catch (...) {
        // Out of memory or a path the library refuses: no disk cache this time.
    }
}

}  // namespace

std::string utf8_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        const unsigned char c = byte(i);
        std::size_t need = 0;
        // These bound the second byte only. After E0 and F0 the raised lo refuses overlong forms,
        // after ED the lowered hi refuses surrogates, and after F4 it refuses anything past
        // U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // The longest valid prefix is one replacement when incomplete.
        std::size_t k = 1;
        // k counts the bytes accepted, lead byte included. For E2 82 41 it stops at 2, so one
        // U+FFFD stands for E2 82 and 41 is then read afresh as "A".
        for (; k <= need && i + k < s.size(); ++k) {
            const unsigned char t = byte(i + k);
            const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (t < l || t > h) break;
        }
        if (k == need + 1) {
            out.append(s.substr(i, need + 1));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += k;
    }
    return out;
}

// The product wraps modulo 2^64 as FNV-1a expects. File names on disk come from this value, so any
// change here orphans the stored files.
std::uint64_t fnv1a64(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

std::string name_bytes(std::string_view path_text, const wav::FileStamp& stamp) {
    std::string b = utf8_text(path_text);
    put_u64(b, stamp.length);
    // Seconds times 10^9 pass 64 bits beyond about 1.8e10 seconds. The low half is written before
    // the high half, which makes one little-endian 128-bit number.
    u128 ns = 0;
    if (stamp.modified_s >= 0)
        ns = static_cast<u128>(stamp.modified_s) * 1000000000u + stamp.modified_ns;
    put_u64(b, static_cast<std::uint64_t>(ns));
    put_u64(b, static_cast<std::uint64_t>(ns >> 64));
    return b;
}

std::string peaks_file_name(std::string_view path_text, const wav::FileStamp& stamp) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::uint64_t h = fnv1a64(name_bytes(path_text, stamp));
    std::string name(16, '0');
    // Filled from the right with the lowest four bits last, so leading zeros stay: a hash of 0x1a
    // gives fourteen zeros and then "1a".
    for (int i = 0; i < 16; ++i) name[static_cast<std::size_t>(15 - i)] = kHex[(h >> (4 * i)) & 0xF];
    return name + ".peaks";
}

std::string temporary_name(std::string_view final_name) { return atomic_file::temporary_name(final_name); }

// The order of writes fixes the offsets decode_peaks_file reads: version at 4, rate 8, channels
// 12, frames 16, bucket frames 24, count 28, steps from 36. Another layout needs a new kVersion,
// or older files would be misread. A pyramid without levels is written with count 0.
std::string encode_peaks_file(const peaks::WaveformPeaks& p) {
    const std::vector<float> empty;
    const std::vector<float>& level0 = p.levels.empty() ? empty : p.levels.front();
    std::string out;
    out.reserve(kHeaderBytes + 2 * level0.size());
    out.append(kMagic, 4);
    put_u32(out, kVersion);
    put_u32(out, p.sample_rate);
    put_u32(out, static_cast<std::uint32_t>(p.channels));
    put_u64(out, p.frames);
    put_u32(out, static_cast<std::uint32_t>(peaks::kBucketFrames));
    put_u64(out, level0.size());
    for (const float v : level0) {
        const std::uint16_t q = peaks::quantise(v);
        out.push_back(static_cast<char>(q & 0xFF));
        out.push_back(static_cast<char>(q >> 8));
    }
    return out;
}

std::optional<peaks::WaveformPeaks> decode_peaks_file(std::string_view b) {
    // The size is tested before the fields are read, because get_u32 and get_u64 do not check it.
    if (b.size() < 8 || std::memcmp(b.data(), kMagic, 4) != 0) return std::nullopt;
    if (b.size() < 28 || get_u32(b, 4) != kVersion || get_u32(b, 24) != peaks::kBucketFrames) return std::nullopt;
    if (b.size() < kHeaderBytes) return std::nullopt;
    const std::uint32_t rate = get_u32(b, 8);
    const std::uint32_t channels = get_u32(b, 12);
    const std::uint64_t frames = get_u64(b, 16);
    const std::uint64_t count = get_u64(b, 28);
    if (channels == 0) return std::nullopt;
    // Ties count to the bytes really present before level0 is allocated, so a wrong count cannot
    // ask for a huge vector.
    if ((b.size() - kHeaderBytes) % 2 != 0 || count != (b.size() - kHeaderBytes) / 2) return std::nullopt;
    // Rounds up without adding to frames first, which could wrap near the 64-bit maximum. With 40
    // frames a bucket, 81 frames give 2 + 1 = 3 buckets, so a stereo file must hold 6 steps.
    const std::uint64_t buckets = frames / peaks::kBucketFrames + (frames % peaks::kBucketFrames != 0 ? 1 : 0);
    const u128 expected = static_cast<u128>(channels) * buckets;
    if (expected != count) return std::nullopt;
    std::vector<float> level0(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < level0.size(); ++i) {
        const auto lo = static_cast<unsigned char>(b[kHeaderBytes + 2 * i]);
        const auto hi = static_cast<unsigned char>(b[kHeaderBytes + 2 * i + 1]);
        level0[i] = peaks::dequantise(static_cast<std::uint16_t>(lo | (hi << 8)));
    }
    return peaks::build_levels(std::move(level0), channels, rate, frames);
}

std::size_t PeakCache::size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

std::uint64_t PeakCache::total_bytes() const {
    std::lock_guard guard(lock_);
    return total_bytes_;
}

// Looks at the path alone: an entry whose stamp is out of date still counts, and its last use is
// not renewed.
bool PeakCache::contains(const fs::path& path) const {
    std::lock_guard guard(lock_);
    return entries_.contains(wav::path_key(path));
}

void PeakCache::insert(std::string key, SharedPeaks p, const wav::FileStamp& stamp) {
    // Must stay above the guard: locals are destroyed in reverse order, so the pyramids are freed
    // after the unlock and other threads do not wait for it.
    std::vector<SharedPeaks> released;  // dropped outside the lock
    std::lock_guard guard(lock_);
    ++use_counter_;
    const std::uint64_t bytes = value_bytes(*p);
    auto [it, fresh] = entries_.try_emplace(std::move(key));
    if (!fresh) {
        // The replaced entry's bytes leave the total before the new ones join it, keeping
        // total_bytes_ equal to the sum over entries_.
        total_bytes_ -= it->second.bytes;
        released.push_back(std::move(it->second.peaks));
    }
    it->second = Entry{std::move(p), stamp, use_counter_, bytes};
    total_bytes_ += bytes;
    // Stops at one entry, so a pyramid larger than the limit is still kept. The new entry has the
    // highest use count and is never the one evicted. With a limit of 100, entries of 60 (use 1)
    // and 30 (use 2) and a new one of 50 make 140; the 60 goes and 80 remain.
    while (total_bytes_ > max_bytes_ && entries_.size() >= 2) {
        auto oldest = entries_.begin();
        for (auto e = entries_.begin(); e != entries_.end(); ++e)
            if (e->second.last_use < oldest->second.last_use) oldest = e;
        total_bytes_ -= oldest->second.bytes;
        released.push_back(std::move(oldest->second.peaks));
        entries_.erase(oldest);
    }
}

wav::WavResult<SharedPeaks> get_peaks(PeakCache& cache, const fs::path& path, const std::optional<fs::path>& store) {
    // Stamped before the audio is read: if the file changes meanwhile, the result is filed under
    // the old stamp and a later call with the new stamp computes again.
    auto stamp = wav::file_stamp(path);
    if (!stamp) return std::unexpected(wav::WavError{wav::WavError::Wav{stamp.error()}});
    std::string key = wav::path_key(path);
    {
        std::lock_guard guard(cache.lock_);
        ++cache.use_counter_;
        auto it = cache.entries_.find(key);
        // An entry with another stamp is left here; the insert at the end replaces it under the
        // same key.
        if (it != cache.entries_.end() && it->second.stamp == *stamp) {
            it->second.last_use = cache.use_counter_;
            return it->second.peaks;
        }
    }

    std::optional<peaks::WaveformPeaks> pyramid;
    std::string name;
    if (store) {
        name = peaks_file_name(path.native(), *stamp);
        if (auto bytes = read_file(*store / name)) pyramid = decode_peaks_file(*bytes);
    }
    if (!pyramid) {
        // Streamed: only level 0 and one block are held while reading.
        auto reader = wav::FloatBlockReader::open(path);
        if (!reader) return std::unexpected(reader.error());
        peaks::PeakBuilder builder(reader->channels(), reader->sample_rate(),
                                   reader->sample_count() / reader->channels());
        std::vector<float> block(wav::kStreamBlockSamples);
        for (;;) {
            auto n = reader->read(block);
            if (!n) return std::unexpected(n.error());
            if (*n == 0) break;
            builder.add(std::span<const float>(block.data(), *n));
        }
        const std::uint64_t frames = builder.frames();
        std::vector<float> level0 = builder.take_level0();
        // Passes level 0 through the 16-bit steps of the file before the coarser levels are built,
        // so a computed pyramid has the same values as one decoded from disk later.
        for (float& v : level0) v = peaks::dequantise(peaks::quantise(v));
        pyramid = peaks::build_levels(std::move(level0), builder.channels(), builder.sample_rate(), frames);
        if (store) store_peaks_file(*store, name, *pyramid);
    }
    auto shared = std::make_shared<const peaks::WaveformPeaks>(std::move(*pyramid));
    // The cache gets its own reference, so the pyramid returned here outlives a later eviction.
    cache.insert(std::move(key), shared, *stamp);
    return shared;
}

}  // namespace peak_cache
