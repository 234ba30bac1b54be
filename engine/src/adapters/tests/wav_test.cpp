// WAV reading, writing and the decoded-audio cache, on real files. Files that
// sox writes are read back by our reader; files we write are read by
// libsndfile and by sox. Hand-made headers cover what no tool writes.

#include "adapters/wav.hpp"

#include <sndfile.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "adapters/wav_probe.hpp"
#include "testing/support.hpp"

namespace wav {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Wraps the path in single quotes so the shell takes it as one word, with spaces and backslashes
// left alone. A single quote inside the path would end the word early, so names passed here must
// not contain one.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Hands the command to the shell and returns its raw status, which is 0 on success. A tool that is
// not installed also gives a non-zero status, and its message is dropped, so a failed ASSERT on
// this result may just mean that sox is absent.
int run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

// Replaces whatever the file held. The stream is flushed and closed when it goes out of scope, so
// the bytes are in place before a test opens the path again.
void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string slurp(const fs::path& p) { return testing_support::read_all(p); }

// Appends the low bytes of v, least significant first, and drops the rest: le(s, 0x0102, 2) adds
// 02 01. A negative value cast to unsigned keeps its two's complement bytes, so -1 in two bytes
// becomes FF FF.
void le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Rebuilds a little-endian value by starting at its highest byte and shifting down to the lowest.
// Each byte goes through unsigned char because plain char may be signed, and a byte such as 0xFF
// would then smear ones over the upper bits. The index is not checked, so the string must hold at
// + 4 bytes.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t u16_at(const std::string& s, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}

// A hand-made file: fmt fields, optional chunks before and after fmt, data.
struct Made {
    // Format tag 1 is integer PCM and 3 is float. make_wav ignores this field when extensible_sub
    // is set and writes 0xFFFE instead.
    std::uint16_t tag = 1;
    std::uint16_t channels = 1;
    std::uint32_t rate = 48000;
    std::uint16_t bits = 16;
    std::int32_t block_align = -1;  // -1: channels x bytes per sample
    std::string data;
    std::string before_fmt;   // whole chunks
    std::string after_fmt;    // whole chunks
    // Signed and 64 bits wide so that -1 can mean "not set" while every 32-bit size, 0xFFFFFFFF
    // included, can still be announced.
    std::int64_t data_size = -1;  // -1: the data's length
    bool extensible_sub = false;  // tag 0xFFFE with this sub-format tag
    std::uint16_t sub_tag = 1;
};

// The size field holds the body's length without the pad byte that evens out an odd body. Five
// bytes give a size of 5 but a chunk of 4 + 4 + 5 + 1 = 14 bytes.
std::string chunk(const std::string& id, const std::string& body) {
    std::string c = id;
    le(c, body.size(), 4);
    c += body;
    if (body.size() % 2) c.push_back('\0');
    return c;
}

// Builds the file from the inside out: the fmt body first, then everything after the RIFF size,
// and last the RIFF header, whose size is the length of what was built. Fields are written as
// given, even when they contradict each other, since the error cases depend on such headers.
std::string make_wav(const Made& m) {
    std::string fmt;
    const std::uint16_t tag = m.extensible_sub ? 0xFFFE : m.tag;
    le(fmt, tag, 2);
    le(fmt, m.channels, 2);
    le(fmt, m.rate, 4);
    // Rounds bits up to whole bytes, so 12 bits take 2 bytes, 20 bits take 3 and 0 bits take 0.
    // The default block align therefore agrees with odd widths, and a case about the width is not
    // refused for its block align.
    const std::uint32_t bytes = (m.bits + 7u) / 8u;
    const std::uint32_t align = m.block_align >= 0 ? static_cast<std::uint32_t>(m.block_align) : m.channels * bytes;
    // The product is taken in 32 bits, like the field it fills, and the block align on the next
    // line keeps just its low 16 bits.
    le(fmt, m.rate * align, 4);
    le(fmt, align, 2);
    le(fmt, m.bits, 2);
    // The extension is 22 bytes after its own size field: valid bits (2), channel mask (4) and a
    // 16-byte sub-format made of the tag and a fixed tail of 14 bytes. The mask is 3 even for a
    // mono file. With the 16 basic bytes and the size field, fmt comes to 40 bytes.
    if (m.extensible_sub) {
        le(fmt, 22, 2);
        le(fmt, m.bits, 2);
        le(fmt, 0x3, 4);
        le(fmt, m.sub_tag, 2);
        fmt += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    }
    std::string body = "WAVE" + m.before_fmt + chunk("fmt ", fmt) + m.after_fmt;
    // The data chunk is written by hand instead of through chunk(), so that its announced size may
    // differ from the bytes that follow. It also gets no pad byte, so data of odd length ends the
    // file at an odd offset.
    body += "data";
    le(body, m.data_size >= 0 ? static_cast<std::uint64_t>(m.data_size) : m.data.size(), 4);
    body += m.data;
    std::string file = "RIFF";
    // Counts the bytes really present after this field. A false data_size changes the data chunk
    // alone, not the RIFF size.
    le(file, body.size(), 4);
    return file + body;
}

// The cast wraps negative values to their two's complement form: -32768 is stored as 00 80 and -1
// as FF FF.
std::string pcm16(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) le(s, static_cast<std::uint16_t>(v), 2);
    return s;
}

// googletest builds a new fixture object for each test, so every test gets a directory object of
// its own and file names may repeat between tests.
class WavFiles : public ::testing::Test {
protected:
    TempDir dir_{"corvane-wav"};
    fs::path at(const std::string& name) const { return dir_.path() / name; }
};

// ---- reading what sox writes ----

struct SoxCase {
    const char* name;
    const char* file_type;   // "wav" (sox picks the layout) or "wavpcm" (plain PCM)
    int channels;
    int bits;
    bool is_float;
    bool extensible;  // what sox is expected to write
};

// Joins the temporary directory of WavFiles with a parameter. WithParamInterface is used because
// WavFiles already derives from Test, which TestWithParam would bring in a second time.
class SoxWrites : public WavFiles, public ::testing::WithParamInterface<SoxCase> {};

// Samples of every width's extremes and some values in between.
std::vector<std::int64_t> int_values(int bits) {
    // For 16 bits this gives 32767 and a minimum of -32768. The 64-bit type keeps the shift and
    // the negation in range for 32 bits too.
    const std::int64_t max = (std::int64_t{1} << (bits - 1)) - 1;
    const std::int64_t min = -max - 1;
    // The remainders fit the fixed numbers into narrow widths: at 8 bits 12345 % 128 is 57 and
    // -(777 % 128) is -9. At wider settings both numbers stay as they are.
    return {0, 1, -1, max, min, max / 2, min / 3, 12345 % (max + 1), -(777 % (max + 1)), max - 1, min + 1, 42};
}

// Writes the same values twice, as raw bytes for sox and as the floats the reader should return.
// sox wraps the raw bytes in a WAV file, and the reader's output must then equal the list with no
// tolerance.
TEST_P(SoxWrites, ReadsEverySampleExactly) {
    const SoxCase& c = GetParam();
    const fs::path raw = at("in.raw");
    const fs::path file = at("in.wav");
    std::string bytes;
    std::vector<float> expected;
    if (c.is_float) {
        // sox carries samples as 32-bit integers inside, so only values that
        // are whole multiples of 2^-24 below full scale pass through exactly.
        const std::vector<float> values = {0.0f,         0.5f,     -0.25f,     -1.0f, 0.123046875f, -0.999969482421875f,
                                           0x1p-20f, 0.75f, -0x1p-24f, 0.3330078125f};
        for (std::size_t i = 0; i < values.size() * static_cast<std::size_t>(c.channels); ++i) {
            // Even positions change sign and odd ones keep it. The list has ten entries, so a
            // value meets the same sign on each pass, and -1.0 at index 3 stays -1.0. Positive
            // full scale never arises, which a signed 32-bit integer could not hold.
            const float f = values[i % values.size()] * (i % 2 ? 1.0f : -1.0f);
            std::uint32_t u;
            std::memcpy(&u, &f, 4);
            le(bytes, u, 4);
            expected.push_back(f);
        }
    } else {
        const auto values = int_values(c.bits);
        for (std::size_t i = 0; i < values.size() * static_cast<std::size_t>(c.channels); ++i) {
            const std::int64_t v = values[i % values.size()];
            // WAV stores 8-bit samples unsigned with silence at 128, so -128 is written as 0 and
            // 127 as 255. Wider samples are signed and need no offset.
            if (c.bits == 8) le(bytes, static_cast<std::uint64_t>(v + 128), 1);
            else le(bytes, static_cast<std::uint64_t>(v), c.bits / 8);
            // Divides by 2^(bits-1), so -32768 at 16 bits becomes exactly -1. At 32 bits the cast
            // to float comes first and rounds to 24 significant bits, and the reader must round to
            // the same result.
            expected.push_back(static_cast<float>(v) * std::ldexp(1.0f, -(c.bits - 1)));
        }
    }
    spit(raw, bytes);
    const std::string enc = c.is_float ? "floating-point" : (c.bits == 8 ? "unsigned-integer" : "signed-integer");
    // Raw input has no header, so rate, encoding, width and channel count must all be spelled out.
    // -L declares the little-endian order that le() writes.
    const std::string cmd = "sox -t raw -r 44100 -e " + enc + " -b " + std::to_string(c.bits) + " -c " +
                            std::to_string(c.channels) + " -L " + quoted(raw) + " -t " + c.file_type + " " +
                            quoted(file);
    ASSERT_EQ(run(cmd), 0) << cmd;
    const std::string header = slurp(file);
    // Offset 20 is the format tag when fmt comes first: 12 bytes of RIFF and WAVE, then 8 bytes of
    // chunk header. Without this check a sox that picks another layout would leave the case
    // passing while it tests the wrong one.
    ASSERT_EQ(u16_at(header, 20) == 0xFFFE, c.extensible) << c.name;

    auto decoded = read_wav_f32(file);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->channels, c.channels);
    EXPECT_EQ(decoded->sample_rate, 44100u);
    // Has to stop the test on a mismatch, because the loop below indexes both lists up to
    // expected.size().
    ASSERT_EQ(decoded->samples->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ((*decoded->samples)[i], expected[i]) << c.name << " " << i;
}

// The integer layouts differ by file type: "wav" lets sox move to the extensible header at 24 and
// 32 bits, while "wavpcm" keeps the plain one. Names become part of the test names, so they must
// be unique and use just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SoxWrites,
    ::testing::Values(SoxCase{"u8_mono", "wav", 1, 8, false, false},
                      SoxCase{"s16_mono", "wav", 1, 16, false, false},
                      SoxCase{"s16_stereo", "wav", 2, 16, false, false},
                      SoxCase{"s24_mono_extensible", "wav", 1, 24, false, true},
                      SoxCase{"s24_stereo_extensible", "wav", 2, 24, false, true},
                      SoxCase{"s24_stereo_plain", "wavpcm", 2, 24, false, false},
                      SoxCase{"s32_mono_extensible", "wav", 1, 32, false, true},
                      SoxCase{"s32_stereo_plain", "wavpcm", 2, 32, false, false},
                      SoxCase{"f32_mono_with_fact_chunk", "wav", 1, 32, true, false},
                      SoxCase{"f32_stereo_with_fact_chunk", "wav", 2, 32, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses libsndfile as a second opinion on a file neither side wrote. The two channels carry
// different tones, so swapped channels would show up as unequal samples.
TEST_F(WavFiles, SoxSynthesisedToneReadsLikeLibsndfileReadsIt) {
    const fs::path file = at("tone.wav");
    ASSERT_EQ(run("sox -n -r 48000 -c 2 -b 24 " + quoted(file) + " synth 0.25 sine 441 sine 1000 gain -3"), 0);
    auto ours = read_wav_f32(file);
    ASSERT_TRUE(ours) << ours.error().display();
    SF_INFO info{};
    SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    // A frame holds one sample per channel, so the interleaved buffer needs frames times channels
    // entries.
    std::vector<int> theirs(static_cast<std::size_t>(info.frames * info.channels));
    ASSERT_EQ(sf_read_int(sf, theirs.data(), static_cast<sf_count_t>(theirs.size())),
              static_cast<sf_count_t>(theirs.size()));
    sf_close(sf);
    ASSERT_EQ(ours->samples->size(), theirs.size());
    EXPECT_EQ(ours->channels, info.channels);
    EXPECT_EQ(static_cast<int>(ours->sample_rate), info.samplerate);
    // libsndfile gives 24-bit samples left-justified in 32 bits.
    for (std::size_t i = 0; i < theirs.size(); ++i)
        ASSERT_EQ((*ours->samples)[i], static_cast<float>(theirs[i] >> 8) * 0x1p-23f) << i;
}

// ---- conversion table ----

TEST_F(WavFiles, EightAndSixteenBitExtremes) {
    Made eight;
    eight.bits = 8;
    // Bytes 00, 80, FF and 7F lose the offset of 128 and are divided by 128: -128/128 = -1, 0,
    // 127/128 = 0.9921875 and -1/128 = -0.0078125. The explicit length 4 is needed because the
    // literal starts with a zero byte.
    eight.data = std::string("\x00\x80\xFF\x7F", 4);
    spit(at("u8.wav"), make_wav(eight));
    auto a = read_wav_f32(at("u8.wav"));
    ASSERT_TRUE(a) << a.error().display();
    EXPECT_EQ(*a->samples, (std::vector<float>{-1.0f, 0.0f, 0.9921875f, -0.0078125f}));

    Made sixteen;
    sixteen.data = pcm16({-32768, 32767, 0, 1});
    spit(at("s16.wav"), make_wav(sixteen));
    auto b = read_wav_f32(at("s16.wav"));
    ASSERT_TRUE(b) << b.error().display();
    EXPECT_EQ(*b->samples, (std::vector<float>{-1.0f, 0.999969482421875f, 0.0f, 0x1p-15f}));
}

// Shows where a 32-bit sample loses precision. 0x7FFFFFFF needs 31 significant bits, so it rounds
// up to 2^31 and reads as exactly 1.0, while 0x101 = 257 needs 9 bits and survives unchanged as
// 257 x 2^-31.
TEST_F(WavFiles, ThirtyTwoBitIntegersKeepTwentyFourSignificantBits) {
    Made m;
    m.bits = 32;
    m.extensible_sub = true;
    m.channels = 1;
    std::string d;
    le(d, 0x80000000u, 4);  // most negative
    le(d, 0x7FFFFFFFu, 4);  // rounds to 1.0 in single precision
    le(d, 0x00000101u, 4);
    m.data = d;
    spit(at("s32.wav"), make_wav(m));
    auto r = read_wav_f32(at("s32.wav"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ((*r->samples)[0], -1.0f);
    EXPECT_EQ((*r->samples)[1], 1.0f);
    EXPECT_EQ((*r->samples)[2], static_cast<float>(257) * 0x1p-31f);
}

// Puts unknown chunks on both sides of fmt. The JUNK body has 5 bytes and one of padding; a reader
// that moved on by 5 instead of 6 would look for the next chunk id one byte too early and miss
// fmt.
TEST_F(WavFiles, OddChunksAroundFmtAreSkipped) {
    Made m;
    m.channels = 2;
    m.before_fmt = chunk("JUNK", std::string(5, 'x'));  // odd size, padded
    m.after_fmt = chunk("LIST", std::string("INFOICMT\x03\x00\x00\x00hi\x00\x00", 16)) +
                  chunk("bext", std::string(602, '\0'));
    m.data = pcm16({100, -100, 16384, -16384});
    spit(at("chunks.wav"), make_wav(m));
    auto r = read_wav_f32(at("chunks.wav"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r->samples, (std::vector<float>{100 * 0x1p-15f, -100 * 0x1p-15f, 0.5f, -0.5f}));
    // libsndfile agrees on the frame count.
    SF_INFO info{};
    SNDFILE* sf = sf_open(at("chunks.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(info.frames, 2);
    sf_close(sf);
}

// trim 0 0 leaves a file with a full header and no audio. That is a successful read, with channels
// and rate still reported.
TEST_F(WavFiles, EmptyDataChunkReadsAsNoSamples) {
    const fs::path file = at("empty.wav");
    ASSERT_EQ(run("sox -n -r 22050 -c 2 -b 16 " + quoted(file) + " trim 0 0"), 0);
    auto r = read_wav_f32(file);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->samples->empty());
    EXPECT_EQ(r->channels, 2);
    EXPECT_EQ(r->sample_rate, 22050u);
}

// Three samples in two channels are one and a half frames. The reader returns all three, so
// callers cannot assume that the sample count divides by the channel count.
TEST_F(WavFiles, TrailingPartialFrameIsKept) {
    Made m;
    m.channels = 2;
    m.data = pcm16({1, 2, 3});
    spit(at("partial.wav"), make_wav(m));
    auto r = read_wav_f32(at("partial.wav"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->samples->size(), 3u);
}

// ---- errors ----

struct ErrorCase {
    const char* name;
    std::string bytes;
    std::string display;
};

class BadFiles : public WavFiles, public ::testing::WithParamInterface<ErrorCase> {};

// Compares the whole message, so any change of wording in the reader fails here. It also pins
// which complaint wins when a header has more than one fault.
TEST_P(BadFiles, GiveTheirErrorText) {
    const ErrorCase& c = GetParam();
    spit(at("bad.wav"), c.bytes);
    auto r = read_wav_f32(at("bad.wav"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
}

// Starts from a good mono file of four 16-bit samples and lets f spoil it. Those samples are the 8
// bytes named in the data size messages. The data is set before f runs, so f may replace it.
Made with(std::function<void(Made&)> f) {
    Made m;
    m.data = pcm16({1, 2, 3, 4});
    f(m);
    return m;
}

std::vector<ErrorCase> bad_files() {
    std::vector<ErrorCase> v;
    v.push_back({"three_channels", make_wav(with([](Made& m) { m.channels = 3; m.data = pcm16({1, 2, 3}); })),
                 "wav has 3 channels (1 or 2 expected)"});
    v.push_back({"zero_channels", make_wav(with([](Made& m) { m.channels = 0; m.block_align = 0; })),
                 "wav has 0 channels (1 or 2 expected)"});
    // 8-bit samples make the block align 65535, which still fits its 16-bit field. The header is
    // then consistent and the channel count is what gets refused.
    v.push_back({"absurd_channels", make_wav(with([](Made& m) { m.channels = 65535; m.bits = 8; })),
                 "wav has 65535 channels (1 or 2 expected)"});
    // 65535 channels of 2 bytes need 131070 bytes per frame, whose low 16 bits are 65534, the
    // value stored here. A comparison done in 16 bits would accept it, so this case requires the
    // wider one.
    v.push_back({"absurd_channels_for_block_align",
                 make_wav(with([](Made& m) { m.channels = 65535; m.block_align = 0xFFFE; })),
                 "wav: block align 65534 does not fit 65535 channels of 16 bits"});
    v.push_back({"int12", make_wav(with([](Made& m) { m.bits = 12; })), "unsupported wav format Int/12"});
    v.push_back({"int20", make_wav(with([](Made& m) { m.bits = 20; m.data = std::string(6, '\0'); })),
                 "unsupported wav format Int/20"});
    // The block align of 0 matches zero bytes per sample, so the refusal comes from the width and
    // not from the block align.
    v.push_back({"int0", make_wav(with([](Made& m) { m.bits = 0; m.block_align = 0; })),
                 "unsupported wav format Int/0"});
    v.push_back({"float64", make_wav(with([](Made& m) { m.tag = 3; m.bits = 64; m.data = std::string(16, '\0'); })),
                 "unsupported wav format Float/64"});
    v.push_back({"float16", make_wav(with([](Made& m) { m.tag = 3; m.bits = 16; })),
                 "unsupported wav format Float/16"});
    v.push_back({"not_riff", "RIFX" + make_wav(Made{}).substr(4), "wav: no RIFF tag found"});
    v.push_back({"not_wave", make_wav(Made{}).replace(8, 4, "AVI "), "wav: no WAVE tag found"});
    // Seven bytes end inside the RIFF size field. The length is given explicitly because the
    // literal contains zero bytes.
    v.push_back({"short_header", std::string("RIFF\x10\x00\x00", 7), "wav: unexpected end of file"});
    v.push_back({"empty_file", std::string(), "wav: unexpected end of file"});
    v.push_back({"adpcm", make_wav(with([](Made& m) { m.tag = 2; m.bits = 4; })), "wav: unsupported format tag 2"});
    v.push_back({"data_size_past_end", make_wav(with([](Made& m) { m.data_size = 0xFFFFFFF0; })),
                 "wav: data chunk announces 4294967280 bytes but the file holds 8"});
    // The smallest possible lie: 9 bytes announced with 8 present. It pins the boundary of the
    // size check, where the case before it uses a size near the 32-bit limit.
    v.push_back({"data_size_one_past_end", make_wav(with([](Made& m) { m.data_size = 9; })),
                 "wav: data chunk announces 9 bytes but the file holds 8"});
    v.push_back({"fmt_size_past_end",
                 [] {
                     std::string f = "RIFF";
                     le(f, 100, 4);
                     f += "WAVEfmt ";
                     le(f, 0x7FFFFFFF, 4);
                     f += std::string(16, '\x01');
                     return f;
                 }(),
                 "wav: chunk 'fmt ' runs past the end of the file"});
    // The size of 0xFFFFFFFF tests the arithmetic as well as the limit. The LIST body starts at
    // offset 20, and 20 + 0xFFFFFFFF in 32 bits wraps to 19, which would look like a position
    // inside the file.
    v.push_back({"chunk_size_past_end", make_wav(with([](Made& m) { m.before_fmt = "LIST\xFF\xFF\xFF\xFF"; })),
                 "wav: chunk 'LIST' runs past the end of the file"});
    v.push_back({"fmt_too_short",
                 [] {
                     std::string f = "RIFF";
                     le(f, 20, 4);
                     f += "WAVEfmt ";
                     le(f, 8, 4);
                     f += std::string(8, '\0');
                     return f;
                 }(),
                 "wav: fmt chunk too short (8 bytes)"});
    v.push_back({"no_fmt", [] {
                     std::string f = "RIFF";
                     le(f, 4, 4);
                     return f + "WAVE";
                 }(),
                 "wav: no fmt chunk found"});
    // Cuts the file at 12 + 8 + 16 = 36 bytes, just after a complete plain fmt chunk and before
    // the data id.
    v.push_back({"no_data", make_wav(Made{}).substr(0, 36), "wav: no data chunk found"});
    v.push_back({"data_before_fmt",
                 [] {
                     std::string f = "RIFF";
                     le(f, 12, 4);
                     f += "WAVEdata";
                     le(f, 0, 4);
                     return f;
                 }(),
                 "wav: data chunk before fmt chunk"});
    v.push_back({"block_align_zero", make_wav(with([](Made& m) { m.block_align = 0; })),
                 "wav: block align 0 does not fit 1 channels of 16 bits"});
    // Two channels of 16 bits need 4 bytes per frame, so 6 is refused although it is a multiple of
    // the sample size.
    v.push_back({"block_align_wrong", make_wav(with([](Made& m) { m.channels = 2; m.block_align = 6; })),
                 "wav: block align 6 does not fit 2 channels of 16 bits"});
    // The fmt body starts at offset 20, the fixed tail of the sub-format lies 26 bytes into it,
    // and 13 more reach its last byte. The tag before the tail stays 1, so the test fails a reader
    // that looks at the tag alone.
    v.push_back({"extensible_unknown_subformat",
                 make_wav(with([](Made& m) {
                     m.extensible_sub = true;
                     m.sub_tag = 1;
                 })).replace(20 + 26 + 13, 1, "\x72"),
                 "wav: unknown extensible sub-format"});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Headers, BadFiles, ::testing::ValuesIn(bad_files()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WavFiles, SoxThreeChannelAndDoubleFilesAreRefused) {
    ASSERT_EQ(run("sox -n -r 44100 -c 3 -b 16 " + quoted(at("three.wav")) + " synth 0.01 sine 440"), 0);
    ASSERT_EQ(run("sox -n -r 44100 -c 1 -e floating-point -b 64 " + quoted(at("f64.wav")) + " synth 0.01 sine 440"),
              0);
    auto three = read_wav_f32(at("three.wav"));
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().display(), "wav has 3 channels (1 or 2 expected)");
    ASSERT_TRUE(three.error().is<WavError::Channels>());
    auto f64 = read_wav_f32(at("f64.wav"));
    ASSERT_FALSE(f64);
    EXPECT_EQ(f64.error().display(), "unsupported wav format Float/64");
}

// The file is wrong in both respects, with three channels and 44100 against 48000. The rate error
// must be the one reported, and it carries both rates as fields besides the text.
TEST_F(WavFiles, RateIsTestedBeforeChannels) {
    ASSERT_EQ(run("sox -n -r 44100 -c 3 -b 16 " + quoted(at("three.wav")) + " synth 0.01 sine 440"), 0);
    auto r = read_wav_at_rate(at("three.wav"), 48000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "wav sample rate 44100 != project 48000");
    const auto* rate = r.error().get<WavError::SampleRate>();
    ASSERT_NE(rate, nullptr);
    EXPECT_EQ(rate->wav_rate, 44100u);
    EXPECT_EQ(rate->project_rate, 48000u);
}

TEST_F(WavFiles, ReadAtMatchingRateGivesSamplesAndChannels) {
    ASSERT_EQ(run("sox -n -r 48000 -c 2 -b 16 " + quoted(at("s.wav")) + " synth 0.01 sine 440"), 0);
    auto r = read_wav_at_rate(at("s.wav"), 48000);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->channels, 2);
    // 0.01 s at 48000 is 480 frames, and two channels make 960 samples.
    EXPECT_EQ(r->samples->size(), 960u);
}

TEST_F(WavFiles, MissingFileIsAWavErrorWithTheSystemText) {
    auto r = read_wav_f32(at("nowhere.wav"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "wav: No such file or directory");
}

// Five data bytes hold two samples and one stray byte, which is dropped without an error. Compare
// TrailingPartialFrameIsKept, where the leftover is a whole sample and is returned.
TEST_F(WavFiles, TrailingHalfSampleIsNotCounted) {
    Made m;
    m.data = pcm16({1, 2}) + "\x01";
    spit(at("cut.wav"), make_wav(m));
    auto r = read_wav_f32(at("cut.wav"));
    ASSERT_TRUE(r) << r.error().display();  // the partial sample is not counted
    EXPECT_EQ(r->samples->size(), 2u);
}

// ---- writing ----

struct WriteCase {
    float in;
    std::int32_t stored;
};

class WrittenValues : public WavFiles, public ::testing::WithParamInterface<WriteCase> {};

// Checks the conversion twice, through to_24bit directly and through the bytes in the file, so a
// writer that scales differently from the function would be caught.
TEST_P(WrittenValues, StoreTheScaledRoundedValue) {
    const WriteCase c = GetParam();
    EXPECT_EQ(to_24bit(c.in), c.stored);
    const std::vector<float> samples = {c.in};
    ASSERT_TRUE(write_wav_24bit(at("v.wav"), samples, 1, 48000));
    const std::string bytes = slurp(at("v.wav"));
    // 68 is the header: 12 for RIFF and WAVE, 8 + 40 for fmt and 8 for the data chunk's id and
    // size. One sample is 3 bytes, an odd size, hence the pad byte.
    ASSERT_EQ(bytes.size(), 68u + 3u + 1u);  // one sample and the pad byte
    const std::uint32_t u = static_cast<unsigned char>(bytes[68]) | (static_cast<unsigned char>(bytes[69]) << 8) |
                            (static_cast<unsigned char>(bytes[70]) << 16);
    // Moving the 24 bits to the top and shifting back down copies the sign bit into the upper
    // byte: FF FF FF becomes 0xFFFFFF00 and then -1.
    EXPECT_EQ(static_cast<std::int32_t>(u << 8) >> 8, c.stored);
}

// The scale is 8388607 = 2^23 - 1 after clamping to [-1, 1], so both ends are symmetric and
// -8388608 does not occur. 0.5 gives 4194303.5, which rounds away from zero to 4194304. 2^-24
// gives just under one half and becomes 0, while 2^-23 gives just under 1 and becomes 1. NaN is
// stored as silence.
INSTANTIATE_TEST_SUITE_P(Table, WrittenValues,
                         ::testing::Values(WriteCase{1.5f, 8388607}, WriteCase{1.0f, 8388607},
                                           WriteCase{-1.0f, -8388607}, WriteCase{-7.0f, -8388607},
                                           WriteCase{std::numeric_limits<float>::quiet_NaN(), 0},
                                           WriteCase{std::numeric_limits<float>::infinity(), 8388607},
                                           WriteCase{-std::numeric_limits<float>::infinity(), -8388607},
                                           WriteCase{0.5f, 4194304}, WriteCase{-0.5f, -4194304},
                                           WriteCase{0.0f, 0}, WriteCase{0x1p-24f, 0}, WriteCase{0x1p-23f, 1},
                                           WriteCase{-0x1p-23f, -1}));

TEST_F(WavFiles, WrittenMonoHeaderIsTheExtensibleLayout) {
    const std::vector<float> samples(10, 0.25f);
    ASSERT_TRUE(write_wav_24bit(at("m.wav"), samples, 1, 48000));
    const std::string b = slurp(at("m.wav"));
    // Ten samples take 30 bytes, an even number, so no pad byte follows.
    ASSERT_EQ(b.size(), 68u + 30u);
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), b.size() - 8);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 40u);
    EXPECT_EQ(u16_at(b, 20), 0xFFFE);
    EXPECT_EQ(u16_at(b, 22), 1);
    EXPECT_EQ(u32_at(b, 24), 48000u);
    // Bytes per second: 48000 frames of 3 bytes each.
    EXPECT_EQ(u32_at(b, 28), 144000u);
    EXPECT_EQ(u16_at(b, 32), 3);
    EXPECT_EQ(u16_at(b, 34), 24);
    EXPECT_EQ(u16_at(b, 36), 22);
    EXPECT_EQ(u16_at(b, 38), 24);
    EXPECT_EQ(u32_at(b, 40), 0x1u);
    EXPECT_EQ(b.substr(44, 16), std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16));
    EXPECT_EQ(b.substr(60, 4), "data");
    EXPECT_EQ(u32_at(b, 64), 30u);
}

TEST_F(WavFiles, WrittenStereoHeaderHasMaskThree) {
    const std::vector<float> samples(8, -0.25f);
    ASSERT_TRUE(write_wav_24bit(at("s.wav"), samples, 2, 44100));
    const std::string b = slurp(at("s.wav"));
    EXPECT_EQ(u32_at(b, 28), 44100u * 6);
    EXPECT_EQ(u16_at(b, 32), 6);
    EXPECT_EQ(u32_at(b, 40), 0x3u);
    EXPECT_EQ(u32_at(b, 64), 24u);
}

// Returns n interleaved frames. Channel 1 has twice the frequency of channel 0, so swapped
// channels cannot go unnoticed, and the added 0.5 at every 97th sample breaks up the smooth curve.
std::vector<float> test_signal(std::size_t n, unsigned channels) {
    std::vector<float> s(n * channels);
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Integer division gives the frame number, so samples of one frame share the same time.
        const double t = static_cast<double>(i / channels);
        s[i] = static_cast<float>(0.9 * std::sin(t * 0.01 * (1 + i % channels)) + (i % 97 == 0 ? 0.5 : 0.0));
    }
    // Out-of-range values of both signs make the signal exercise clamping as well. The indexes
    // require at least six samples in total.
    s[3] = 2.0f;
    s[5] = -2.0f;
    return s;
}

TEST_F(WavFiles, LibsndfileReadsWhatWeWrite) {
    for (unsigned channels : {1u, 2u}) {
        const auto samples = test_signal(5000, channels);
        const fs::path file = at("ours" + std::to_string(channels) + ".wav");
        ASSERT_TRUE(write_wav_24bit(file, samples, static_cast<std::uint16_t>(channels), 96000));
        SF_INFO info{};
        SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format, SF_FORMAT_WAVEX | SF_FORMAT_PCM_24);
        EXPECT_EQ(info.channels, static_cast<int>(channels));
        EXPECT_EQ(info.samplerate, 96000);
        EXPECT_EQ(info.frames, 5000);
        std::vector<int> theirs(samples.size());
        ASSERT_EQ(sf_read_int(sf, theirs.data(), static_cast<sf_count_t>(theirs.size())),
                  static_cast<sf_count_t>(theirs.size()));
        sf_close(sf);
        // libsndfile returns the sample in the upper 24 bits of the int, so the shift brings it
        // back to the range of to_24bit.
        for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(theirs[i] >> 8, to_24bit(samples[i])) << i;
    }
}

TEST_F(WavFiles, SoxReadsWhatWeWrite) {
    for (unsigned channels : {1u, 2u}) {
        // An odd frame count matters in mono: 3001 samples take 9003 bytes, so the file needs a
        // pad byte. The size check on the raw output below would fail if sox took that byte for
        // audio.
        const auto samples = test_signal(3001, channels);
        const fs::path file = at("ours.wav");
        const fs::path raw = at("back.raw");
        ASSERT_TRUE(write_wav_24bit(file, samples, static_cast<std::uint16_t>(channels), 44100));
        ASSERT_EQ(run("sox " + quoted(file) + " -t raw -e signed-integer -b 24 -L " + quoted(raw)), 0);
        const std::string b = slurp(raw);
        ASSERT_EQ(b.size(), samples.size() * 3);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::uint32_t u = static_cast<unsigned char>(b[3 * i]) |
                                    (static_cast<unsigned char>(b[3 * i + 1]) << 8) |
                                    (static_cast<unsigned char>(b[3 * i + 2]) << 16);
            ASSERT_EQ(static_cast<std::int32_t>(u << 8) >> 8, to_24bit(samples[i])) << i;
        }
        std::string info;
        // Each soxi flag prints one line, and the loop's order fixes the order in the expected
        // text: rate, channels, samples per channel, bits. The third value is therefore 3001 for
        // stereo as well.
        for (const char* flag : {"-r", "-c", "-s", "-b"}) {
            FILE* p = ::popen(("soxi " + std::string(flag) + " " + quoted(file) + " 2>/dev/null").c_str(), "r");
            ASSERT_NE(p, nullptr);
            char line[256] = {0};
            while (std::fgets(line, sizeof line, p)) info += line;
            ::pclose(p);
        }
        EXPECT_EQ(info, "44100\n" + std::to_string(channels) + "\n3001\n24\n");
    }
}

// Writing scales by 8388607 and reading divides by 8388608, so a round trip is not the identity:
// 1.0 comes back as 8388607/8388608. 0.5 returns exactly because it was rounded up to 4194304 on
// the way out.
TEST_F(WavFiles, WriteThenReadScalesFullScaleByTheWriteFactor) {
    const std::vector<float> samples = {1.0f, -1.0f, 0.5f, 0.0f};
    ASSERT_TRUE(write_wav_24bit(at("rt.wav"), samples, 2, 48000));
    auto r = read_wav_f32(at("rt.wav"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->channels, 2);
    EXPECT_EQ(r->sample_rate, 48000u);
    EXPECT_EQ(*r->samples, (std::vector<float>{8388607 * 0x1p-23f, -8388607 * 0x1p-23f, 4194304 * 0x1p-23f, 0.0f}));
}

// The writer's error is a bare string holding the system text, without the "wav: " prefix that the
// reader's display() adds for the same failure.
TEST_F(WavFiles, WriteFailureIsPlainText) {
    const std::vector<float> samples = {0.0f};
    auto r = write_wav_24bit(at("missing-folder") / "x.wav", samples, 1, 48000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
}

// The old content is longer than the new file, so if it were merely overwritten from the start the
// size would stay at 5000 instead of 74.
TEST_F(WavFiles, WriteTruncatesAnExistingFile) {
    spit(at("t.wav"), std::string(5000, 'z'));
    const std::vector<float> samples = {0.1f, 0.2f};
    ASSERT_TRUE(write_wav_24bit(at("t.wav"), samples, 1, 8000));
    EXPECT_EQ(fs::file_size(at("t.wav")), 68u + 6u);
}

TEST_F(WavFiles, EmptyWriteIsAValidFile) {
    ASSERT_TRUE(write_wav_24bit(at("e.wav"), {}, 2, 48000));
    auto r = read_wav_f32(at("e.wav"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->samples->empty());
    EXPECT_EQ(r->channels, 2);
}

// ---- the cache ----

void set_mtime(const fs::path& p, std::int64_t seconds, long ns) {
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = ns;
    // The first entry is the access time and the second the modification time; both get the same
    // value.
    times[1] = times[0];
    // A failed ASSERT returns from this helper only. The calling test is marked as failed but
    // carries on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Compares addresses, not contents. The first result is still held during the second load, so a
// newly decoded record could not have the same address; equal pointers prove that the entry was
// reused.
TEST_F(WavFiles, CacheDecodesOnceAndSharesTheRecord) {
    const std::vector<float> samples = {0.1f, 0.2f, 0.3f};
    ASSERT_TRUE(write_wav_24bit(at("a.wav"), samples, 1, 48000));
    DecodedWavCache cache;
    auto first = load_cached(cache, at("a.wav"), 48000);
    ASSERT_TRUE(first) << first.error().display();
    auto second = load_cached(cache, at("a.wav"), 48000);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ((*first)->samples.get(), (*second)->samples.get());
    EXPECT_EQ((*first)->channels, 1);
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(WavFiles, CacheRereadsAChangedFile) {
    DecodedWavCache cache;
    const std::vector<float> a = {0.1f, 0.2f, 0.3f};
    ASSERT_TRUE(write_wav_24bit(at("a.wav"), a, 1, 48000));
    set_mtime(at("a.wav"), 1000000, 0);
    auto first = load_cached(cache, at("a.wav"), 48000);
    ASSERT_TRUE(first);

    // Same length, new time.
    const std::vector<float> b = {0.4f, 0.5f, 0.6f};
    ASSERT_TRUE(write_wav_24bit(at("a.wav"), b, 1, 48000));
    // One nanosecond later than before, with an equal length, so the time alone must reveal the
    // change, and at full resolution. The explicit times also keep the test independent of how
    // fast the two writes follow each other.
    set_mtime(at("a.wav"), 1000000, 1);
    auto second = load_cached(cache, at("a.wav"), 48000);
    ASSERT_TRUE(second);
    EXPECT_NE(first->get(), second->get());
    EXPECT_EQ((*second)->samples->at(0), to_24bit(0.4f) * 0x1p-23f);

    // New length, the old time.
    const std::vector<float> c = {0.7f, 0.8f, 0.9f, 1.0f};
    ASSERT_TRUE(write_wav_24bit(at("a.wav"), c, 1, 48000));
    // Restores the time the second load saw, which leaves the length, 80 bytes against 78, as the
    // only sign of a change.
    set_mtime(at("a.wav"), 1000000, 1);
    auto third = load_cached(cache, at("a.wav"), 48000);
    ASSERT_TRUE(third);
    EXPECT_NE(second->get(), third->get());
    EXPECT_EQ((*third)->samples->size(), 4u);
    // A reread replaces the entry under the same key instead of adding one beside it.
    EXPECT_EQ(cache.size(), 1u);
    // The first record is still whole for whoever holds it.
    EXPECT_EQ((*first)->samples->size(), 3u);
}

// A cached record must not hide a rate mismatch. The message has to equal the one an uncached read
// gives, so callers cannot tell whether the cache was involved.
TEST_F(WavFiles, CachedFileGivesTheRateErrorAtAnotherRate) {
    ASSERT_TRUE(write_wav_24bit(at("r.wav"), std::vector<float>{0.1f, 0.2f}, 1, 48000));
    DecodedWavCache cache;
    ASSERT_TRUE(load_cached(cache, at("r.wav"), 48000));
    auto other = load_cached(cache, at("r.wav"), 44100);
    ASSERT_FALSE(other);
    auto fresh = read_wav_at_rate(at("r.wav"), 44100);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(other.error().display(), fresh.error().display());
    EXPECT_EQ(other.error().display(), "wav sample rate 48000 != project 44100");
    // The entry stays and still serves its own rate.
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(load_cached(cache, at("r.wav"), 48000));
}

// Unlike the test above, the mismatch comes on the very first load, and then no entry is stored
// although the file itself is readable.
TEST_F(WavFiles, CacheRateErrorOnFirstLoadCachesNothing) {
    ASSERT_TRUE(write_wav_24bit(at("r.wav"), std::vector<float>{0.1f}, 1, 44100));
    DecodedWavCache cache;
    auto r = load_cached(cache, at("r.wav"), 48000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "wav sample rate 44100 != project 48000");
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(WavFiles, CacheMissingFileFailsAndCachesNothing) {
    DecodedWavCache cache;
    auto r = load_cached(cache, at("gone.wav"), 48000);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<WavError::Wav>());
    EXPECT_EQ(r.error().display(), "wav: No such file or directory");
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(WavFiles, CacheReadErrorCachesNothing) {
    // Long enough to hold a complete RIFF header, so the reader complains about the tag and not
    // about the end of the file.
    spit(at("junk.wav"), "not a wav file at all");
    DecodedWavCache cache;
    auto r = load_cached(cache, at("junk.wav"), 48000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "wav: no RIFF tag found");
    EXPECT_EQ(cache.size(), 0u);
}

struct KeyCase {
    const char* a;
    const char* b;
    bool same;
};

class PathKeys : public ::testing::TestWithParam<KeyCase> {};

// Tests just whether two keys are equal, so the form of the key itself may change without touching
// this table.
TEST_P(PathKeys, CompareAsPaths) {
    const KeyCase c = GetParam();
    EXPECT_EQ(path_key(std::string_view(c.a)) == path_key(std::string_view(c.b)), c.same) << c.a << " vs " << c.b;
}

// Separators of either kind, doubled or trailing ones and "." parts make no difference to the key.
// Letter case and a leading slash do, and ".." is kept: with a linked folder /s, /s/../a.wav need
// not be /a.wav.
INSTANTIATE_TEST_SUITE_P(
    Forms, PathKeys,
    ::testing::Values(KeyCase{"C:\\takes\\a.wav", "C:/takes//a.wav", true},
                      KeyCase{"/s/takes/a.wav", "/s//takes/./a.wav", true},
                      KeyCase{"/s/takes/a.wav", "\\s\\takes\\a.wav", true},
                      KeyCase{"takes/a.wav", "./takes/a.wav", true},
                      KeyCase{"takes/a.wav", "takes/a.wav/", true},
                      KeyCase{"/s/takes/a.wav", "/s/Takes/a.wav", false},
                      KeyCase{"/s/a.wav", "s/a.wav", false},
                      KeyCase{"/s/../a.wav", "/a.wav", false},
                      KeyCase{"a.wav", "a.WAV", false}));

TEST_F(WavFiles, CacheFindsOneEntryForEveryFormOfThePath) {
    fs::create_directories(at("takes"));
    const std::vector<float> samples = {0.25f, -0.25f};
    ASSERT_TRUE(write_wav_24bit(at("takes") / "a.wav", samples, 1, 48000));
    DecodedWavCache cache;
    const std::string base = dir_.path().string();
    auto plain = load_cached(cache, base + "/takes/a.wav", 48000);
    ASSERT_TRUE(plain) << plain.error().display();
    auto doubled = load_cached(cache, base + "//takes/./a.wav", 48000);
    ASSERT_TRUE(doubled);
    EXPECT_EQ(plain->get(), doubled->get());
    EXPECT_EQ(cache.size(), 1u);

    // A name with backslashes is, on this system, one file in the folder; its
    // key is that of the path with forward slashes. Give it the same length
    // and time and the cache serves the entry it already has.
    const fs::path literal = dir_.path() / "takes\\a.wav";
    fs::copy_file(at("takes") / "a.wav", literal);
    set_mtime(at("takes") / "a.wav", 2000000, 5);
    set_mtime(literal, 2000000, 5);
    // Starts without entries, so the final size of 1 counts just the two loads that follow.
    DecodedWavCache fresh;
    auto backslashed = load_cached(fresh, literal, 48000);
    ASSERT_TRUE(backslashed) << backslashed.error().display();
    auto forward = load_cached(fresh, base + "/takes//a.wav", 48000);
    ASSERT_TRUE(forward);
    EXPECT_EQ(backslashed->get(), forward->get());
    EXPECT_EQ(fresh.size(), 1u);
}

// ---- the header probe of the session editor ----

TEST_F(WavFiles, ProbeReportsTheHeader) {
    ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 24 " + quoted(at("p.wav")) + " synth 0.5 sine 440"), 0);
    auto h = probe_header(at("p.wav"));
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->channels, 2);
    EXPECT_EQ(h->sample_rate, 44100u);
    EXPECT_EQ(h->bits_per_sample, 24);
    // Counts samples over all channels, not frames: 0.5 s is 22050 frames, times 2 channels. That
    // it equals the sample rate is a coincidence of these numbers.
    EXPECT_EQ(h->samples, 44100u);
}

// The probe reports plain strings without the "wav: " prefix. It also words zero channels
// differently from read_wav_f32, so the two sets of messages must be kept apart when either is
// changed.
TEST_F(WavFiles, ProbeRefusesHeadersItCannotDivideBy) {
    spit(at("c0.wav"), make_wav(with([](Made& m) { m.channels = 0; m.block_align = 0; })));
    spit(at("r0.wav"), make_wav(with([](Made& m) { m.rate = 0; })));
    spit(at("huge.wav"), make_wav(with([](Made& m) { m.data_size = 0xFFFFFFFF; })));
    auto c0 = probe_header(at("c0.wav"));
    ASSERT_FALSE(c0);
    EXPECT_EQ(c0.error(), "invalid header: 0 channels");
    auto r0 = probe_header(at("r0.wav"));
    ASSERT_FALSE(r0);
    EXPECT_EQ(r0.error(), "invalid header: sample rate 0");
    // The reader itself refuses it, so no view can divide by it.
    auto reader = WavFileReader::open(at("r0.wav"));
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error(), "invalid header: sample rate 0");
    auto huge = probe_header(at("huge.wav"));
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), "data chunk announces 4294967295 bytes but the file holds 8");
    auto missing = probe_header(at("none.wav"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
}  // namespace wav
