// The peak cache on real files: the memory cache, the `.peaks` store, its
// file format and name, damaged store files, eviction and concurrent writers.

#include "adapters/peak_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "testing/support.hpp"

namespace peak_cache {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Replaces the file's whole content in place, byte for byte. Writing also moves the modification
// time, so a test that depends on the stamp calls set_mtime afterwards.
void spit(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sets access and modification time to one instant, down to the nanosecond, because the tests tell
// two versions of a file apart by as little as 1 ns. A failing ASSERT here returns from this
// helper alone; the calling test goes on.
void set_mtime(const fs::path& p, std::int64_t seconds, long ns) {
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = ns;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Gives interleaved samples: signal(1001, 2) returns 2002 values. Every seventh value has full
// height and the others 0.6 of it, and no magnitude exceeds that of scale. Another scale gives
// different audio of the same length, which the tests of changed files rely on.
std::vector<float> signal(std::size_t frames, unsigned channels, double scale = 1.0) {
    std::vector<float> s(frames * channels);
    for (std::size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<float>(scale * std::sin(0.37 * static_cast<double>(i)) * (i % 7 == 0 ? 1.0 : 0.6));
    return s;
}

// A folder that does not exist gives an empty list through ec instead of an exception, so a test
// can also ask about a store that was never created. Directory entries come in no fixed order,
// hence the sort.
std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> v;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) v.push_back(e.path());
    std::sort(v.begin(), v.end());
    return v;
}

// Each test gets a temporary folder of its own, since googletest builds a new fixture object for
// every test. make writes the audio there and works out the expected peaks without PeakCache or a
// store, so get_peaks is compared with an answer that passed through neither.
class PeakFiles : public ::testing::Test {
protected:
    TempDir dir_{"corvane-peaks"};
    fs::path at(const std::string& name) const { return dir_.path() / name; }

    // A WAV file of the signal; returns what a fresh computation gives.
    peaks::WaveformPeaks make(const fs::path& p, std::size_t frames, unsigned channels, double scale = 1.0) {
        const auto s = signal(frames, channels, scale);
        EXPECT_TRUE(wav::write_wav_24bit(p, s, static_cast<std::uint16_t>(channels), 48000));
        // The expectation starts from the file, not from s: writing 24-bit samples rounds them, so
        // peaks of the original floats could differ slightly from those of the file.
        auto read = wav::read_wav_f32(p);
        EXPECT_TRUE(read);
        peaks::WaveformPeaks computed = peaks::compute_peaks(*read->samples, channels, 48000);
        // Only level 0 is rounded to the stored precision, and the coarser levels are then built
        // from the rounded values. A store file holds level 0 alone, so this order makes a
        // computed result equal to one loaded from disk.
        std::vector<float> level0 = computed.levels[0];
        for (float& v : level0) v = peaks::dequantise(peaks::quantise(v));
        return peaks::build_levels(std::move(level0), channels, 48000, computed.frames);
    }
};

// Levels are compared as exact floats. This works because both sides were quantised before their
// coarser levels were built; peaks taken straight from raw samples could fail here by a tiny
// rounding difference.
void expect_same(const peaks::WaveformPeaks& a, const peaks::WaveformPeaks& b) {
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.frames, b.frames);
    EXPECT_EQ(a.sample_rate, b.sample_rate);
    EXPECT_EQ(a.levels, b.levels);
}

TEST(PeakNames, HashedBytesOfTheSpecimen) {
    wav::FileStamp st;
    st.length = 1000;
    st.modified_s = 1;
    st.modified_ns = 500000000;
    const std::string b = name_bytes("C:\\x.wav", st);
    // The hashed bytes are the path, the length in 8 little-endian bytes and the time as
    // nanoseconds in 16. Length 1000 is 0x3E8, so E8 03 and six zeros; 1 s and 500000000 ns make
    // 1500000000 = 0x59682F00, so 00 2F 68 59 and twelve zeros. The explicit counts keep the zero
    // bytes in the strings.
    const std::string want = std::string("C:\\x.wav") + std::string("\xE8\x03\x00\x00\x00\x00\x00\x00", 8) +
                             std::string("\x00\x2F\x68\x59", 4) + std::string(12, '\0');
    EXPECT_EQ(b, want);
    const std::string name = peaks_file_name("C:\\x.wav", st);
    // Sixteen hex digits and the six characters of ".peaks" make 22.
    ASSERT_EQ(name.size(), 22u);
    EXPECT_EQ(name.substr(16), ".peaks");
    char hex[17];
    // The zero padding keeps a small hash at sixteen digits, so names have one length; the
    // seventeenth place in hex is for the terminator.
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(fnv1a64(want)));
    EXPECT_EQ(name.substr(0, 16), hex);
}

// A negative seconds field drops the nanoseconds too: -5 s and 7 ns become sixteen zero bytes, not
// the number 7. substr(9) skips one byte of path and eight of length.
TEST(PeakNames, TimesBeforeTheEpochCountAsZero) {
    wav::FileStamp st;
    st.length = 1;
    st.modified_s = -5;
    st.modified_ns = 7;
    EXPECT_EQ(name_bytes("a", st).substr(9), std::string(16, '\0'));
}

// These are well-known values of 64-bit FNV-1a; the empty text gives the offset basis because no
// byte has been mixed in. Store file names are built from this hash, so changing it would leave
// existing store files unfound.
TEST(PeakNames, FnvVectors) {
    EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
    EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
}

TEST(PeakNames, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string in, out;
    };
    // A cut-off but so far valid sequence becomes one replacement character: E2 82 gives one, and
    // F0 9F 8E before "!" gives one and keeps the "!". Bytes that can never start or continue a
    // valid sequence are replaced singly, so C0 AF gives two and the surrogate ED A0 80 three. The
    // literals are split after \xFF because a following "b" would be read as another hex digit.
    for (const Case& c : {Case{"plain/x.wav", "plain/x.wav"}, Case{"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
                          Case{"\xE2\x82", "\xEF\xBF\xBD"}, Case{"\xE2\x82\xAC", "\xE2\x82\xAC"},
                          Case{"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"}, Case{"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
                          Case{"\xF0\x9F\x8E\xB5!", "\xF0\x9F\x8E\xB5!"}, Case{"\xF0\x9F\x8E!", "\xEF\xBF\xBD!"}})
        EXPECT_EQ(utf8_text(c.in), c.out) << c.in;
}

// The ".peaks" ending gives way to the pid, a part that differs from call to call, and ".tmp". The
// pid separates processes that share a store, and the differing part separates writers inside one
// process.
TEST(PeakNames, TemporaryNamesAreDistinctAndCarryThePid) {
    const std::string a = temporary_name("0123456789abcdef.peaks");
    const std::string b = temporary_name("0123456789abcdef.peaks");
    EXPECT_NE(a, b);
    const std::string prefix = "0123456789abcdef." + std::to_string(::getpid()) + ".";
    EXPECT_EQ(a.rfind(prefix, 0), 0u);
    EXPECT_EQ(a.substr(a.size() - 4), ".tmp");
}

TEST_F(PeakFiles, ComputedFromTheWavAndKeptInMemory) {
    const auto want = make(at("a.wav"), 5000, 2);
    PeakCache cache;
    auto first = get_peaks(cache, at("a.wav"), std::nullopt);
    ASSERT_TRUE(first) << first.error().display();
    expect_same(**first, want);
    auto second = get_peaks(cache, at("a.wav"), std::nullopt);
    ASSERT_TRUE(second);
    // Equal pointers show that the second call handed out the same object from memory; equal
    // contents alone would also fit a second computation.
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(cache.size(), 1u);
    // The cache counts four bytes for each value, the size of a float.
    EXPECT_EQ(cache.total_bytes(), 4 * want.value_count());
}

TEST_F(PeakFiles, EveryValueIsQuantised) {
    make(at("loud.wav"), 3000, 1, 1.0);
    PeakCache cache;
    auto p = get_peaks(cache, at("loud.wav"), std::nullopt);
    ASSERT_TRUE(p);
    // A value that survives another round of quantising unchanged is one the store can represent
    // exactly. Every level is checked, since the coarser ones are not stored but rebuilt from
    // level 0.
    for (const auto& level : (*p)->levels)
        for (float v : level) ASSERT_EQ(v, peaks::dequantise(peaks::quantise(v)));
}

TEST_F(PeakFiles, ChangedFileIsComputedAgain) {
    make(at("a.wav"), 4000, 1);
    set_mtime(at("a.wav"), 5000, 0);
    PeakCache cache;
    auto first = get_peaks(cache, at("a.wav"), std::nullopt);
    ASSERT_TRUE(first);
    // The new audio has the same 4000 frames, so the file length does not change. Only the
    // nanosecond set below tells the two versions apart, and a cache that compared whole seconds
    // would return the old peaks.
    const auto want = make(at("a.wav"), 4000, 1, 0.5);
    set_mtime(at("a.wav"), 5000, 1);
    auto second = get_peaks(cache, at("a.wav"), std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_NE(first->get(), second->get());
    expect_same(**second, want);
    // The new result takes the place of the old one under the same path, so outdated entries do
    // not pile up.
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(PeakFiles, PathFormsShareOneEntry) {
    fs::create_directories(at("takes"));
    make(at("takes") / "a.wav", 1000, 1);
    PeakCache cache;
    auto a = get_peaks(cache, dir_.path().string() + "/takes/a.wav", std::nullopt);
    // The doubled slash and the "." segment name the same file, so the key must be a normalised
    // path and not the text as given.
    auto b = get_peaks(cache, dir_.path().string() + "//takes/./a.wav", std::nullopt);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(PeakFiles, MissingAndBrokenAudioFailAndCacheNothing) {
    PeakCache cache;
    auto missing = get_peaks(cache, at("gone.wav"), at("store"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "wav: No such file or directory");
    spit(at("text.wav"), "this is no audio");
    auto broken = get_peaks(cache, at("text.wav"), at("store"));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().display(), "wav: no RIFF tag found");
    // Nine samples in three channels are three whole frames, so the file is well formed and is
    // refused for its channel count alone.
    ASSERT_TRUE(wav::write_wav_24bit(at("three.wav"), std::vector<float>(9, 0.1f), 3, 48000));
    auto three = get_peaks(cache, at("three.wav"), std::nullopt);
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().display(), "wav has 3 channels (1 or 2 expected)");
    EXPECT_EQ(cache.size(), 0u);
    // The list is also empty if the store folder was never created, so this holds whether or not a
    // failed call makes the folder.
    EXPECT_TRUE(files_in(at("store")).empty());
}

TEST_F(PeakFiles, StoreFileHasTheFormat) {
    const auto want = make(at("a.wav"), 1001, 2);
    PeakCache cache;
    // Neither "store" nor the folders below it exist yet; the call has to create the whole chain.
    ASSERT_TRUE(get_peaks(cache, at("a.wav"), at("store") / "deep" / "er"));
    const auto files = files_in(at("store") / "deep" / "er");
    ASSERT_EQ(files.size(), 1u);
    auto stamp = wav::file_stamp(at("a.wav"));
    ASSERT_TRUE(stamp);
    EXPECT_EQ(files[0].filename().string(), peaks_file_name(at("a.wav").native(), *stamp));
    const std::string b = testing_support::read_all(files[0]);
    // 1001 / 40 is 25.025, so a 26th bucket holds the last frame. That makes 52 values of two
    // bytes after a 36-byte header, 140 bytes in all.
    const std::uint64_t count = 2 * 26;  // ceil(1001 / 40) buckets of 2 channels
    ASSERT_EQ(b.size(), 36 + 2 * count);
    EXPECT_EQ(b.substr(0, 4), "CVPK");
    auto u32 = [&](std::size_t o) {
        // Each byte goes through unsigned char first: where char is signed, a byte of 0x80 or more
        // would otherwise widen to a negative number and spoil the upper bits.
        return std::uint32_t(static_cast<unsigned char>(b[o])) | std::uint32_t(static_cast<unsigned char>(b[o + 1])) << 8 |
               std::uint32_t(static_cast<unsigned char>(b[o + 2])) << 16 |
               std::uint32_t(static_cast<unsigned char>(b[o + 3])) << 24;
    };
    EXPECT_EQ(u32(4), 1u);
    EXPECT_EQ(u32(8), 48000u);
    EXPECT_EQ(u32(12), 2u);
    // Frame count and value count take eight bytes each, low half first, so the words at 20 and 32
    // are the high halves and are zero here.
    EXPECT_EQ(u32(16), 1001u);
    EXPECT_EQ(u32(20), 0u);
    EXPECT_EQ(u32(24), 40u);
    EXPECT_EQ(u32(28), count);
    EXPECT_EQ(u32(32), 0u);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint16_t q = static_cast<std::uint16_t>(static_cast<unsigned char>(b[36 + 2 * i]) |
                                                           (static_cast<unsigned char>(b[37 + 2 * i]) << 8));
        ASSERT_EQ(peaks::dequantise(q), want.levels[0][i]) << i;
    }
}

TEST_F(PeakFiles, StoreHitReadsNoWav) {
    const auto want = make(at("a.wav"), 20000, 1);
    // The time is fixed before the first call because length and time go into the store file's
    // name. The same values are restored below, which leads the fresh cache to the same file.
    set_mtime(at("a.wav"), 7000, 3);
    {
        PeakCache cache;
        ASSERT_TRUE(get_peaks(cache, at("a.wav"), at("store")));
    }
    // Same length, same time, but no audio inside: only the store can answer.
    const auto length = fs::file_size(at("a.wav"));
    spit(at("a.wav"), std::string(length, 'x'));
    set_mtime(at("a.wav"), 7000, 3);
    PeakCache fresh;
    auto p = get_peaks(fresh, at("a.wav"), at("store"));
    ASSERT_TRUE(p) << p.error().display();
    expect_same(**p, want);
    // Without the store it must read the file, and fails.
    PeakCache other;
    EXPECT_FALSE(get_peaks(other, at("a.wav"), std::nullopt));
}

// The store name depends on the modification time, so the rewritten audio gets a second file. The
// store does not remove the first one, which keeps its exact bytes.
TEST_F(PeakFiles, RewrittenAudioGetsANewStoreFileAndTheOldStays) {
    make(at("a.wav"), 2000, 1);
    set_mtime(at("a.wav"), 100, 0);
    PeakCache cache;
    ASSERT_TRUE(get_peaks(cache, at("a.wav"), at("store")));
    const auto before = files_in(at("store"));
    ASSERT_EQ(before.size(), 1u);
    const std::string old_bytes = testing_support::read_all(before[0]);
    make(at("a.wav"), 2000, 1, 0.25);
    set_mtime(at("a.wav"), 101, 0);
    ASSERT_TRUE(get_peaks(cache, at("a.wav"), at("store")));
    const auto after = files_in(at("store"));
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(testing_support::read_all(before[0]), old_bytes);
}

// One way to spoil a store file: name becomes part of the test's name, and apply edits the bytes
// in memory before they are written back.
struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
};

class DamagedStore : public PeakFiles, public ::testing::WithParamInterface<Damage> {};

// Overwrites four bytes in little-endian order, as the header has them. The string must already
// reach at least to at + 4, since nothing here extends it.
void put32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A damaged store file counts as a miss: the peaks are computed from the audio again. The audio is
// untouched, so its stamp and thus the store name stay the same, and the rewrite replaces the
// damaged file with the original bytes.
TEST_P(DamagedStore, FileIsIgnoredAndRewritten) {
    const auto want = make(at("a.wav"), 3000, 2);
    {
        PeakCache cache;
        ASSERT_TRUE(get_peaks(cache, at("a.wav"), at("store")));
    }
    const auto files = files_in(at("store"));
    ASSERT_EQ(files.size(), 1u);
    std::string bytes = testing_support::read_all(files[0]);
    const std::string good = bytes;
    GetParam().apply(bytes);
    spit(files[0], bytes);
    EXPECT_FALSE(decode_peaks_file(bytes));

    PeakCache fresh;
    auto p = get_peaks(fresh, at("a.wav"), at("store"));
    ASSERT_TRUE(p) << p.error().display();
    expect_same(**p, want);
    EXPECT_EQ(testing_support::read_all(files[0]), good);
    EXPECT_EQ(files_in(at("store")).size(), 1u);  // no temporary left behind
}

// The good file has 3000 / 40 = 75 buckets of 2 channels, so 150 values and 336 bytes. A count of
// 10 would need 56 bytes and so contradicts the length. Seven bytes end inside the version field,
// and 30 fall short of the 36-byte header. The names use only letters, digits and underscores, as
// googletest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(
    Faults, DamagedStore,
    ::testing::Values(Damage{"version_2", [](std::string& b) { put32(b, 4, 2); }},
                      Damage{"bucket_20", [](std::string& b) { put32(b, 24, 20); }},
                      Damage{"one_byte_short", [](std::string& b) { b.pop_back(); }},
                      Damage{"one_byte_long", [](std::string& b) { b.push_back('\0'); }},
                      Damage{"magic", [](std::string& b) { b[0] = 'X'; }},
                      Damage{"zero_channels", [](std::string& b) { put32(b, 12, 0); }},
                      Damage{"count_against_length", [](std::string& b) { put32(b, 28, 10); }},
                      Damage{"count_against_frames", [](std::string& b) {
                                 put32(b, 16, 1);  // frames 1: 2 values, yet 150 are stored
                             }},
                      Damage{"empty", [](std::string& b) { b.clear(); }},
                      Damage{"seven_bytes", [](std::string& b) { b.resize(7); }},
                      Damage{"header_only", [](std::string& b) { b.resize(30); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PeakFiles, SampleRateFieldIsNotChecked) {
    const auto want = make(at("a.wav"), 3000, 1);
    {
        PeakCache cache;
        ASSERT_TRUE(get_peaks(cache, at("a.wav"), at("store")));
    }
    const auto file = files_in(at("store"))[0];
    std::string bytes = testing_support::read_all(file);
    // The rate does not affect the number of values, so the header stays consistent and the file
    // is accepted with the altered rate.
    put32(bytes, 8, 12345);
    spit(file, bytes);
    PeakCache fresh;
    auto p = get_peaks(fresh, at("a.wav"), at("store"));
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->sample_rate, 12345u);  // read from the store, as stored
    EXPECT_EQ((*p)->levels, want.levels);
}

TEST_F(PeakFiles, StoreFailuresAreIgnored) {
    make(at("a.wav"), 500, 1);
    // A plain file stands where a parent folder is needed, so the store folder cannot be created.
    // The peaks must still be returned.
    spit(at("not-a-folder"), "x");
    PeakCache cache;
    auto p = get_peaks(cache, at("a.wav"), at("not-a-folder") / "store");
    ASSERT_TRUE(p) << p.error().display();
    EXPECT_EQ((*p)->frames, 500u);
}

TEST_F(PeakFiles, EmptyAudioHasOneEmptyLevelAndAHeaderOnlyFile) {
    ASSERT_TRUE(wav::write_wav_24bit(at("e.wav"), {}, 2, 44100));
    PeakCache cache;
    auto p = get_peaks(cache, at("e.wav"), at("store"));
    ASSERT_TRUE(p);
    ASSERT_EQ((*p)->levels.size(), 1u);
    EXPECT_TRUE((*p)->levels[0].empty());
    const auto files = files_in(at("store"));
    ASSERT_EQ(files.size(), 1u);
    // Zero frames give zero values, which leaves just the header. Channel count and frames still
    // have to come back from the next call.
    EXPECT_EQ(fs::file_size(files[0]), 36u);
    PeakCache fresh;
    auto again = get_peaks(fresh, at("e.wav"), at("store"));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->channels, 2u);
    EXPECT_EQ((*again)->frames, 0u);
}

TEST_F(PeakFiles, LeastRecentlyUsedEntriesGoFirst) {
    make(at("a.wav"), 40000, 1);
    make(at("b.wav"), 40000, 1);
    make(at("c.wav"), 40000, 1);
    PeakCache probe;
    auto one = get_peaks(probe, at("a.wav"), std::nullopt);
    ASSERT_TRUE(one);
    const std::uint64_t each = 4 * (*one)->value_count();

    // All three files have equal length and so equal size in the cache. Two entries take 2.0
    // shares of a bound of 2.5; the third would make 3.0, so exactly one has to go.
    PeakCache cache(each * 5 / 2);  // room for two
    ASSERT_TRUE(get_peaks(cache, at("a.wav"), std::nullopt));
    ASSERT_TRUE(get_peaks(cache, at("b.wav"), std::nullopt));
    ASSERT_TRUE(get_peaks(cache, at("a.wav"), std::nullopt));  // a is now newer than b
    ASSERT_TRUE(get_peaks(cache, at("c.wav"), std::nullopt));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.contains(at("a.wav")));
    EXPECT_FALSE(cache.contains(at("b.wav")));
    EXPECT_TRUE(cache.contains(at("c.wav")));
    EXPECT_EQ(cache.total_bytes(), 2 * each);
}

TEST_F(PeakFiles, NewestEntrySurvivesAloneAboveTheBound) {
    make(at("a.wav"), 40000, 1);
    make(at("b.wav"), 80000, 1);
    // Level 0 of a.wav alone has 40000 / 40 = 1000 values, far above 16 bytes. The newest entry is
    // kept all the same, and adding b.wav pushes a.wav out.
    PeakCache cache(16);
    ASSERT_TRUE(get_peaks(cache, at("a.wav"), std::nullopt));
    EXPECT_EQ(cache.size(), 1u);
    auto b = get_peaks(cache, at("b.wav"), std::nullopt);
    ASSERT_TRUE(b);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.contains(at("b.wav")));
    EXPECT_EQ(cache.total_bytes(), 4 * (*b)->value_count());
}

TEST_F(PeakFiles, ConcurrentWritersNeverPublishATornFile) {
    const auto want = make(at("a.wav"), 200000, 2);
    for (int round = 0; round < 5; ++round) {
        // Removing the store makes every round start cold, so all eight threads compete to create
        // the same file name.
        fs::remove_all(at("store"));
        std::vector<std::thread> threads;
        std::atomic<int> ok{0};
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                PeakCache own;  // every thread misses and writes
                if (get_peaks(own, at("a.wav"), at("store"))) ++ok;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(ok.load(), 8);
        const auto files = files_in(at("store"));
        // A single file means that no temporary was left behind by any of the eight writers.
        ASSERT_EQ(files.size(), 1u) << "round " << round;
        EXPECT_EQ(files[0].extension(), ".peaks");
        auto decoded = decode_peaks_file(testing_support::read_all(files[0]));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->levels, want.levels);
    }
}

// kB of a /proc/self/status field.
long status_kb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    // The colon is part of the match, so a field whose name merely begins alike is not taken. stol
    // skips the blanks before the number and stops at the unit; a field that is not found gives
    // -1.
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// A long file is read in blocks: the peak memory of its cold computation
// stays far below its decoded size.
TEST_F(PeakFiles, LongFileIsReadInBlocks) {
    const fs::path p = at("long.wav");
    const std::uint64_t frames = 240ull * 48000;
    {
        auto w = wav::WavFileWriter::create(p, wav::WavFormat{2, 48000, 16, wav::SampleFormat::Int});
        ASSERT_TRUE(w);
        for (std::uint64_t f = 0; f < frames; ++f) {
            // The values run from -30000 to 29999 and the second channel has half of that, so both
            // fit 16-bit samples.
            const auto v = static_cast<std::int32_t>((f * 7919) % 60000) - 30000;
            ASSERT_TRUE(w->write_sample(v) && w->write_sample(-v / 2));
        }
        ASSERT_TRUE(w->finish());
    }
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // the peak resident size starts again from here
        reset.flush();
        if (!reset) GTEST_SKIP() << "/proc/self/clear_refs cannot be written";
    }
    // Read after the reset, so that VmHWM minus this figure is the growth caused by get_peaks
    // alone and not by writing the file.
    const long before = status_kb("VmRSS");
    PeakCache cache;
    auto got = get_peaks(cache, p, std::nullopt);
    const long peak = status_kb("VmHWM");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ((*got)->frames, frames);
    ASSERT_GT(before, 0);
    // 240 s at 48000 Hz are 11520000 frames; two channels of 4-byte floats make 90000 kB. Growth
    // has to stay below 30000 kB, which holding the whole decoded file would exceed.
    const long decoded_kb = static_cast<long>(frames * 2 * sizeof(float) / 1024);
    EXPECT_LT(peak - before, decoded_kb / 3) << "peak growth " << peak - before << " kB, decoded " << decoded_kb
                                             << " kB";
}

TEST(PeakFileCodec, RoundTrip) {
    const std::vector<float> samples = {0.5f, -1.0f, 0.25f, 0.125f, 3.0f, -9.0f};
    const auto p = peaks::compute_peaks(samples, 2, 8000);
    const std::string b = encode_peaks_file(p);
    auto back = decode_peaks_file(b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->frames, 3u);
    EXPECT_EQ(back->channels, 2u);
    EXPECT_EQ(back->sample_rate, 8000u);
    // The three frames fall into one bucket. Channel 0 has 0.5, 0.25 and 3.0, channel 1 has -1.0,
    // 0.125 and -9.0, so the largest magnitudes are 3.0 and 9.0. Peaks above 1.0 are not clipped
    // to 1.0 before they are stored.
    EXPECT_EQ(back->levels[0], (std::vector<float>{peaks::dequantise(peaks::quantise(3.0f)),
                                                    peaks::dequantise(peaks::quantise(9.0f))}));
}

}  // namespace
}  // namespace peak_cache
