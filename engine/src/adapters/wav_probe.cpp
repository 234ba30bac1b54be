#include "adapters/wav_probe.hpp"

#include <array>
#include <cstring>
#include <fstream>

namespace wav {

namespace {
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
}  // namespace

std::expected<HeaderInfo, std::string> probe_header(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    unsigned char riff[12];
    if (!in.read(reinterpret_cast<char*>(riff), 12)) return std::unexpected("unexpected end of file");
    if (std::memcmp(riff, "RIFF", 4) != 0) return std::unexpected("no RIFF tag found");
    if (std::memcmp(riff + 8, "WAVE", 4) != 0) return std::unexpected("no WAVE tag found");
    HeaderInfo info;
    bool have_fmt = false;
    std::uint16_t block_align = 0;
    for (;;) {
        unsigned char chunk[8];
        if (!in.read(reinterpret_cast<char*>(chunk), 8)) return std::unexpected("no data chunk found");
        const std::uint32_t size = le32(chunk + 4);
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16) return std::unexpected("invalid fmt chunk size");
            std::array<unsigned char, 16> fmt{};
            if (!in.read(reinterpret_cast<char*>(fmt.data()), 16)) return std::unexpected("unexpected end of file");
            info.channels = le16(&fmt[2]);
            info.sample_rate = le32(&fmt[4]);
            block_align = le16(&fmt[12]);
            info.bits_per_sample = le16(&fmt[14]);
            in.seekg(static_cast<std::streamoff>(size - 16 + (size & 1)), std::ios::cur);
            have_fmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_fmt) return std::unexpected("data chunk before fmt chunk");
            if (info.channels == 0) return std::unexpected("invalid header: 0 channels");
            if (info.sample_rate == 0) return std::unexpected("invalid header: sample rate 0");
            if (block_align == 0 || block_align % info.channels != 0)
                return std::unexpected("invalid header: block align " + std::to_string(block_align));
            info.samples = size / (block_align / info.channels);
            return info;
        } else {
            in.seekg(static_cast<std::streamoff>(size + (size & 1)), std::ios::cur);
        }
        if (!in) return std::unexpected("no data chunk found");
    }
}

}  // namespace wav
