// The peaks request: its checks, per-item answers in order, failures kept in
// place, the chunking of the workers and the JSON forms.

#include "application/service/peaks_api.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "json/write.hpp"
#include "testing/support.hpp"

namespace peaks_api {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// A number of items and threads, and the chunk size expected for them.
struct ChunkCase {
    std::size_t items;
    unsigned threads;
    std::size_t chunk;
};

class Chunks : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(Chunks, SizeFollowsTheThreadCount) {
    const ChunkCase c = GetParam();
    EXPECT_EQ(chunk_size(c.items, c.threads), c.chunk) << c.items << " items, " << c.threads << " threads";
}

// The size is the items divided by the threads, rounded up: 10 over 4 gives 3, and 100 over 3
// gives 34. Zero threads count as one, and an empty list still gives a chunk of 1. For 16 threads
// the answer is 2 rather than 1, so the thread count is capped; a cap of 8 fits, as 10 over 8
// rounds up to 2.
INSTANTIATE_TEST_SUITE_P(Table, Chunks,
                         ::testing::Values(ChunkCase{10, 4, 3}, ChunkCase{10, 0, 10}, ChunkCase{10, 1, 10},
                                           ChunkCase{10, 16, 2}, ChunkCase{0, 4, 1}, ChunkCase{8, 8, 1},
                                           ChunkCase{9, 8, 2}, ChunkCase{1, 64, 1}, ChunkCase{100, 3, 34}));

using IntFn = std::function<std::string(const int&)>;
using FailFn = std::function<std::string(const int&, std::string_view)>;

// Turns a failed item into an ordinary result that holds the item and the error text, so the tests
// can see both.
const FailFn kFailure = [](const int& item, std::string_view text) {
    return "failed " + std::to_string(item) + ": " + std::string(text);
};

// Runs 37 items with chunk sizes that divide them evenly, leave a rest or exceed them. The results
// must line up with the items however the work was split.
TEST(ParallelItems, ResultsKeepTheItemOrder) {
    std::vector<int> items(37);
    for (int i = 0; i < 37; ++i) items[static_cast<std::size_t>(i)] = i * 3;
    for (std::size_t chunk : {1u, 3u, 5u, 36u, 37u, 100u}) {
        std::mutex m;
        std::set<std::thread::id> threads;
        const IntFn compute = [&](const int& i) {
            {
                // Covers only the shared set. The conversion itself runs outside the lock.
                std::lock_guard g(m);
                threads.insert(std::this_thread::get_id());
            }
            return std::to_string(i);
        };
        auto r = compute_items_parallel<int, std::string>(items, chunk, compute, kFailure);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->size(), items.size());
        for (std::size_t i = 0; i < items.size(); ++i) EXPECT_EQ((*r)[i], std::to_string(items[i]));
        // One thread per chunk, rounded up: chunks of 5 make (37 + 4) / 5 = 8 threads, and a chunk
        // of 100 makes one.
        EXPECT_EQ(threads.size(), (items.size() + chunk - 1) / chunk) << chunk;
    }
}

// Groups the calls by thread to see how the list was cut: three workers with three items and one
// with the last item. The sizes are compared as a multiset because it doesn't matter which thread
// got the short chunk.
TEST(ParallelItems, TenItemsInChunksOfThreeUseFourWorkers) {
    std::vector<int> items = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::mutex m;
    std::vector<std::pair<std::thread::id, int>> seen;
    const IntFn compute = [&](const int& i) {
        std::lock_guard g(m);
        seen.emplace_back(std::this_thread::get_id(), i);
        return std::to_string(i);
    };
    auto r = compute_items_parallel<int, std::string>(items, 3, compute, kFailure);
    ASSERT_TRUE(r);
    std::map<std::thread::id, std::vector<int>> by_thread;
    for (auto& [t, i] : seen) by_thread[t].push_back(i);
    std::multiset<std::size_t> sizes;
    for (auto& [t, v] : by_thread) {
        sizes.insert(v.size());
        EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));  // each worker in order
    }
    EXPECT_EQ(sizes, (std::multiset<std::size_t>{1, 3, 3, 3}));
}

// Items 4 and 7 throw in the middle of their chunks. Their neighbours, such as 5 after 4, must
// still be computed, and the call as a whole succeeds.
TEST(ParallelItems, AFailingItemKeepsItsPlace) {
    std::vector<int> items = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const IntFn compute = [](const int& i) -> std::string {
        if (i == 4) throw std::runtime_error("disk on fire");
        // Not a std::exception, so there is no message to pass on and the text becomes "unknown
        // failure".
        if (i == 7) throw 42;
        return "ok " + std::to_string(i);
    };
    auto r = compute_items_parallel<int, std::string>(items, 3, compute, kFailure);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 10u);
    for (int i = 0; i < 10; ++i) {
        if (i == 4) EXPECT_EQ((*r)[4], "failed 4: peaks: disk on fire");
        else if (i == 7) EXPECT_EQ((*r)[7], "failed 7: peaks: unknown failure");
        else EXPECT_EQ((*r)[static_cast<std::size_t>(i)], "ok " + std::to_string(i));
    }
}

TEST(ParallelItems, NoItemsNoWorkers) {
    // Throws if it is ever called, so the empty, successful result shows that no item was
    // computed.
    const IntFn compute = [](const int&) -> std::string { throw std::logic_error("never"); };
    auto r = compute_items_parallel<int, std::string>(std::span<const int>(), 4, compute, kFailure);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->empty());
}

// Gives each test a temporary folder and an empty cache of its own, as GoogleTest makes a new
// fixture object per test.
class PeaksRequests : public ::testing::Test {
protected:
    TempDir dir_{"corvane-peaks-api"};
    peak_cache::PeakCache cache_;
    std::string at(const std::string& name) const { return (dir_.path() / name).string(); }

    // frames of a signal whose level-0 peaks are known: left 0.5, right 0.25.
    void write(const std::string& name, std::size_t frames, unsigned channels, std::uint32_t rate = 48000) {
        std::vector<float> s(frames * channels);
        // Only the sign changes from frame to frame, so the peak is the same wherever a bucket
        // starts and however long it is.
        for (std::size_t f = 0; f < frames; ++f)
            for (unsigned c = 0; c < channels; ++c) s[f * channels + c] = (f % 2 ? 1.0f : -1.0f) * (c == 0 ? 0.5f : 0.25f);
        ASSERT_TRUE(wav::write_wav_24bit(at(name), s, static_cast<std::uint16_t>(channels), rate));
    }
};

TEST_F(PeaksRequests, PpsOutsideTheRangeIsRefused) {
    write("a.wav", 4800, 1);
    // NaN compares false with both bounds, so a check that only asks whether the value is too
    // small or too large would let it through.
    for (double pps : {0.0, -1.0, 2000.5, std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        PeaksRequestDto req;
        req.pps = pps;
        req.items = {PeaksItemDto{at("a.wav"), 0.0, std::nullopt}};
        auto r = peaks(cache_, req);
        ASSERT_FALSE(r) << pps;
        EXPECT_EQ(r.error(), "pps must be in ]0, 2000]");
    }
    EXPECT_EQ(cache_.size(), 0u);  // nothing computed
    PeaksRequestDto top;
    // The upper bound itself is allowed. The file lasts 4800 / 48000 = 0.1 s, which makes 200
    // points at this rate.
    top.pps = 2000.0;
    top.items = {PeaksItemDto{at("a.wav"), 0.0, std::nullopt}};
    auto ok = peaks(cache_, top);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->items[0].channels[0].size(), 200u);
}

// Mixes good items with a missing file, an unsupported channel count and odd durations. Each has
// to get its answer at its own index, and a failing one must not fail the request.
TEST_F(PeaksRequests, EveryItemAnswersInOrder) {
    write("mono.wav", 48000, 1);
    write("stereo.wav", 24000, 2);
    // Nine samples in three channels make a valid file of three frames, so it is the channel count
    // that is refused.
    ASSERT_TRUE(wav::write_wav_24bit(at("three.wav"), std::vector<float>(9, 0.0f), 3, 48000));
    PeaksRequestDto req;
    req.pps = 100.0;
    req.items = {
        PeaksItemDto{at("mono.wav"), 0.0, std::nullopt},     PeaksItemDto{at("missing.wav"), 0.0, std::nullopt},
        PeaksItemDto{at("stereo.wav"), 0.25, 0.1},          PeaksItemDto{at("three.wav"), 0.0, std::nullopt},
        PeaksItemDto{at("mono.wav"), 0.5, -4.0},             PeaksItemDto{at("mono.wav"), 0.9, 10.0},
        PeaksItemDto{at("stereo.wav"), 0.0, std::nan("")},
    };
    auto r = peaks(cache_, req);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pps, 100.0);
    ASSERT_EQ(r->items.size(), 7u);

    EXPECT_FALSE(r->items[0].error);
    EXPECT_EQ(r->items[0].duration_s, 1.0);
    ASSERT_EQ(r->items[0].channels.size(), 1u);
    // One second at 100 points per second.
    EXPECT_EQ(r->items[0].channels[0], std::vector<float>(100, 0.5f));

    EXPECT_EQ(r->items[1].error, "wav: No such file or directory");
    EXPECT_TRUE(r->items[1].channels.empty());
    EXPECT_EQ(r->items[1].duration_s, 0.0);

    EXPECT_FALSE(r->items[2].error);
    // The length of the whole file, 24000 / 48000 s, although the item asks for only 0.1 s from
    // 0.25 s on. Those 0.1 s give the 10 points below.
    EXPECT_EQ(r->items[2].duration_s, 0.5);
    ASSERT_EQ(r->items[2].channels.size(), 2u);
    EXPECT_EQ(r->items[2].channels[0], std::vector<float>(10, 0.5f));
    EXPECT_EQ(r->items[2].channels[1], std::vector<float>(10, 0.25f));

    EXPECT_EQ(r->items[3].error, "wav has 3 channels (1 or 2 expected)");
    EXPECT_EQ(r->items[4].channels[0].size(), 0u);  // a negative duration allows no points
    EXPECT_EQ(r->items[5].channels[0].size(), 10u);  // to the end of the file
    EXPECT_EQ(r->items[6].channels[0].size(), 0u);   // NaN duration: no points
}

TEST_F(PeaksRequests, ValuesAreRoundedToThreeDecimals) {
    std::vector<float> s(4000);
    // The signal is a staircase: 40 equal frames, then the next of five levels. A point that
    // covers exactly one step has that step's value as its peak.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.123456f * static_cast<float>(1 + (i / 40) % 5);
    ASSERT_TRUE(wav::write_wav_24bit(at("r.wav"), s, 1, 40000));
    PeaksRequestDto req;
    // At 40 kHz, 1000 points a second make 40 frames each, so the 4000 frames give 100 points.
    req.pps = 1000.0;  // one 40-frame bucket a point
    req.items = {PeaksItemDto{at("r.wav"), 0.0, std::nullopt}};
    auto r = peaks(cache_, req);
    ASSERT_TRUE(r);
    const auto& v = r->items[0].channels[0];
    ASSERT_EQ(v.size(), 100u);
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Follows the sample through the same stages as the request: stored as 24 bits, scaled
        // back by 2^-23, quantised for the cache and read back. Rounding to three decimals comes
        // last, so the comparison can be exact.
        const float q = peaks::dequantise(peaks::quantise(
            static_cast<float>(wav::to_24bit(s[i * 40]) * 0x1p-23f)));
        EXPECT_EQ(v[i], std::round(q * 1000.0f) / 1000.0f) << i;
    }
    EXPECT_EQ(v[0], 0.123f);
}

// Asks twice for the same file with the same store folder but through two caches.
TEST_F(PeaksRequests, StoreFolderIsUsedAndSharedAcrossCaches) {
    write("a.wav", 96000, 2);
    PeaksRequestDto req;
    req.pps = 50.0;
    req.store = at("store");
    req.items = {PeaksItemDto{at("a.wav"), 0.0, std::nullopt}};
    auto first = peaks(cache_, req);
    ASSERT_TRUE(first);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(at("store"))) ++files;
    // One audio file leaves one file in the store.
    EXPECT_EQ(files, 1u);
    // Starts empty and shares nothing in memory with the first cache. The folder is the only thing
    // the two have in common.
    peak_cache::PeakCache other;
    auto second = peaks(other, req);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->items[0].channels, first->items[0].channels);
}

// Spreads 40 items over six files, so several workers ask for the same file through one cache.
TEST_F(PeaksRequests, ManyItemsOverTheWorkers) {
    // The files last 0.1 s to 0.6 s, so a result that landed at the wrong index would show by its
    // length.
    for (int i = 0; i < 6; ++i) write("f" + std::to_string(i) + ".wav", 4800 * static_cast<std::size_t>(i + 1), 1);
    PeaksRequestDto req;
    req.pps = 10.0;
    for (int k = 0; k < 40; ++k) req.items.push_back(PeaksItemDto{at("f" + std::to_string(k % 6) + ".wav"), 0.0, std::nullopt});
    auto r = peaks(cache_, req);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->items.size(), 40u);
    for (int k = 0; k < 40; ++k) {
        const auto& item = r->items[static_cast<std::size_t>(k)];
        ASSERT_FALSE(item.error) << *item.error;
        // Item 7 uses file 1, which lasts 0.2 s and has 2 points at 10 points per second.
        EXPECT_DOUBLE_EQ(item.duration_s, 0.1 * (k % 6 + 1)) << k;
        EXPECT_EQ(item.channels[0].size(), static_cast<std::size_t>(k % 6 + 1)) << k;
    }
    // One entry per file, however many items and workers asked for it.
    EXPECT_EQ(cache_.size(), 6u);
}

// Only the file is given for the first item: its start falls back to 0, while the duration and the
// store stay empty. The unknown key "extra" is ignored.
TEST(PeaksJson, RequestReadsWithDefaults) {
    auto r = json::from_text<PeaksRequestDto>(
        R"({"pps":200,"items":[{"file":"a.wav"},{"file":"b.wav","from_s":1.5,"duration_s":2}],"extra":1})");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->pps, 200.0);
    ASSERT_EQ(r->items.size(), 2u);
    EXPECT_EQ(r->items[0].from_s, 0.0);
    EXPECT_FALSE(r->items[0].duration_s);
    EXPECT_EQ(r->items[1].duration_s, 2.0);
    EXPECT_FALSE(r->store);
    auto missing = json::from_text<PeaksRequestDto>(R"({"pps":1,"items":[{"from_s":1}]})");
    ASSERT_FALSE(missing);
    // A position of 0 means the message starts with this text. Anything after it is left open.
    EXPECT_EQ(missing.error().message.rfind("missing field `file`", 0), 0u) << missing.error().message;
}

// Pins the exact text: the order of the keys, whole numbers written as 100.0, and an error that is
// null rather than left out when an item succeeded. The failed item sets nothing but its error, so
// it also shows the defaults, a duration of 0.0 and no channels.
TEST(PeaksJson, ResponseKeysInOrder) {
    PeaksResponseDto resp;
    resp.pps = 100.0;
    PeaksItemResultDto ok;
    ok.duration_s = 1.5;
    ok.channels = {{0.5f, 0.25f}};
    PeaksItemResultDto bad;
    bad.error = "wav: broken";
    resp.items = {ok, bad};
    EXPECT_EQ(json::to_compact(json::to_value(resp)),
              R"({"pps":100.0,"items":[{"duration_s":1.5,"channels":[[0.5,0.25]],"error":null},)"
              R"({"duration_s":0.0,"channels":[],"error":"wav: broken"}]})");
}

}  // namespace
}  // namespace peaks_api
