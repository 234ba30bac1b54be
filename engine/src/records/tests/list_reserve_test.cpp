// A list that announces far more elements than it holds reserves at most
// 1 MiB ahead, and a failing element leaves nothing of the list behind.
// This file replaces the global operator new to count the bytes asked for.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "records/project.hpp"
#include "json/text_reader.hpp"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::size_t> g_bytes{0};

// A tree source whose first list announces ten million elements.
class Announcing : public json::ValueSource {
public:
    using json::ValueSource::ValueSource;
    std::optional<std::size_t> size_hint(const json::Compound& c) const {
        if (!announced_) {
            announced_ = true;
            return 10'000'000;
        }
        return json::ValueSource::size_hint(c);
    }

private:
    mutable bool announced_ = false;
};

}  // namespace

// Out of line so that the compiler does not pair malloc and free across them.
[[gnu::noinline]] void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_bytes.fetch_add(n, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(ListReserve, AnAnnouncedCountReservesAtMostOneMebibyte) {
    const std::string track = R"({"id":1,"gain_db":0,"pan":0,"mute":false,"solo":false,"clips":[]})";
    json::Value list = *json::parse("[" + track + R"(,{"id":2}])");
    Announcing src(list);
    std::vector<control::TrackRequest> out;
    g_bytes = 0;
    g_counting = true;
    auto r = json::read(src, out);
    g_counting = false;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "missing field `gain_db`");
    EXPECT_LE(g_bytes.load(), (std::size_t{1} << 20) + 64 * 1024) << "bytes asked for";
    EXPECT_GT(g_bytes.load(), std::size_t{1} << 19) << "the reservation is made";
    // The whole read keeps nothing of the list.
    auto whole = json::from_value<std::vector<control::TrackRequest>>(std::move(list));
    EXPECT_FALSE(whole);
}

}  // namespace
