// Every processor's audio path, setters included, neither allocates nor
// frees once prepared. Global operator new and delete are replaced for this
// test program and count while a guard is alive.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "dsp/src/compressor.hpp"
#include "dsp/src/convolver.hpp"
#include "dsp/src/delay.hpp"
#include "dsp/src/eq.hpp"
#include "dsp/src/fft.hpp"
#include "dsp/src/filter.hpp"
#include "dsp/src/impulse.hpp"
#include "dsp/src/limiter.hpp"
#include "dsp/src/reverb.hpp"
#include "signal.hpp"

namespace {
// Shared by the replaced operators and counted(). They are atomic because an allocation on any
// thread passes through the same hooks.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
std::atomic<long> g_frees{0};

void* allocate(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure here, while operator new has to
    // return a valid pointer for size 0.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* allocate_aligned(std::size_t n, std::align_val_t a) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    const auto align = static_cast<std::size_t>(a);
    // aligned_alloc wants a size that is a multiple of the alignment, so n is rounded up: 100
    // bytes at alignment 64 become 128.
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align)) return p;
    throw std::bad_alloc();
}
void release(void* p) noexcept {
    // Deleting null frees nothing and is not counted. free accepts memory from both malloc and
    // aligned_alloc, so one function serves all the delete forms.
    if (p && g_counting.load(std::memory_order_relaxed)) g_frees.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

// Replacements must stand in the global namespace. The plain, array, sized and aligned forms are
// replaced together, so that memory from the allocators above goes back through release. The
// standard nothrow forms call these in turn.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }

namespace dsp {
namespace {

// What one counted region did, as differences between the running totals.
struct Counts {
    long allocations = 0;
    long frees = 0;
};

// Runs f with counting on; no test macro may run inside (they allocate).
template <class F>
Counts counted(F&& f) {
    // The totals are never set back to zero. Reading them before and after f gives the region's
    // own share, so regions can follow one another freely.
    const long a0 = g_allocations.load(), f0 = g_frees.load();
    g_counting.store(true);
    f();
    g_counting.store(false);
    return {g_allocations.load() - a0, g_frees.load() - f0};
}

// Sizes in frames, chosen to step around 512 and to mix tiny and odd blocks with large ones. The
// last block, 3, follows the largest, so a sudden drop in size is covered too.
constexpr std::size_t kBlocks[] = {1, 7, 64, 511, 512, 513, 2048, 4096, 8192, 3};

// A buffer of the largest block, kept outside the counted region.
struct Buffers {
    // Two channels of 8192 frames, the largest entry of kBlocks. Blocks are processed in place, so
    // a later round reads what earlier rounds wrote.
    std::vector<float> audio = test::noise(2 * 8192, 1, 0.8);
    std::vector<float> key = test::noise(2 * 8192, 2, 0.8);
};

TEST(Realtime, TheHookCountsAllocations) {
    std::vector<int>* v = nullptr;
    const Counts c = counted([&] { v = new std::vector<int>(100); });
    delete v;
    // One allocation is the vector object and the other its storage for 100 ints. Without this
    // check a hook that is not linked in would let the zero counts below pass unnoticed. The
    // delete stays outside the region.
    EXPECT_EQ(c.allocations, 2);
    const Counts d = counted([] {});
    EXPECT_EQ(d.allocations, 0);
}

TEST(Realtime, EqualiserAllocatesNothing) {
    for (float rate : test::kRates) {
        Eq eq = *Eq::create(2);
        // Creation and preparation may allocate, so in these tests they come before the counted
        // region.
        ASSERT_TRUE(eq.prepare(rate));
        Buffers b;
        const Counts c = counted([&] {
            int round = 0;
            for (std::size_t n : kBlocks) {
                // All eight bands change before each block. The values depend on band and round,
                // so the fifth field takes each of its values 0 to 4 within a round and the fourth
                // alternates between 12 and 24.
                for (unsigned band = 0; band < 8; ++band)
                    (void)eq.set_band(band, BandSettings{100.0f + 500.0f * band + round, 3.0f * (round % 5), 0.5f + band,
                                                          static_cast<std::uint16_t>(round % 2 ? 24 : 12),
                                                          static_cast<std::uint8_t>((band + round) % 5), true});
                // Over ten rounds the band count runs through 1 to 8 and starts again, so bands
                // both appear and disappear between blocks.
                eq.set_band_count(static_cast<unsigned>(1 + round % 8));
                (void)eq.solo_band(round % 3 != 0, static_cast<unsigned>(round % 8));
                eq.process(std::span<float>(b.audio.data(), 2 * n));
                ++round;
            }
            eq.reset();
        });
        EXPECT_EQ(c.allocations, 0) << rate;
        EXPECT_EQ(c.frees, 0) << rate;
    }
}

TEST(Realtime, CompressorAllocatesNothing) {
    Compressor comp = *Compressor::create(2, -18, 4, 50);
    ASSERT_TRUE(comp.prepare(48000));
    Buffers b;
    const Counts c = counted([&] {
        int round = 0;
        for (std::size_t n : kBlocks) {
            comp.set_threshold_db(-10.0f - round);
            // Passes 0, 1, 2 and 3 in turn, so ratios below 1 go through the setter as well.
            comp.set_ratio(static_cast<float>(round % 4));
            comp.set_attack_ms(1.0f + round);
            comp.set_release_ms(50.0f + round);
            comp.set_knee_db(static_cast<float>(round));
            comp.set_mix(0.5f);
            comp.set_makeup_db(2.0f);
            comp.set_auto_makeup(round % 2 == 0);
            comp.set_peak_detector(round % 3 == 0);
            comp.set_detector_hz(round % 2 ? 120.0f : 0.0f);
            // Odd rounds take the plain path with the detector set to 120 Hz, even rounds the
            // keyed path with it at 0. The key is mono: n samples for n frames, against 2 * n for
            // the audio.
            if (round % 2)
                comp.process(std::span<float>(b.audio.data(), 2 * n));
            else
                (void)comp.process_keyed(std::span<float>(b.audio.data(), 2 * n), std::span<const float>(b.key.data(), n));
            ++round;
        }
        comp.reset();
    });
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
}

TEST(Realtime, LimiterAllocatesNothing) {
    Limiter lim = *Limiter::create(2, -1, 100, 0);
    ASSERT_TRUE(lim.prepare(48000));
    Buffers b;
    // The lambda holds only setters, process and reset. The counts are checked after it because
    // the test macros allocate themselves.
    const Counts c = counted([&] {
        int round = 0;
        for (std::size_t n : kBlocks) {
            lim.set_ceiling_db(-0.5f * round);
            lim.set_release_ms(10.0f * (round + 1));
            lim.set_drive_db(2.0f * round);
            (void)lim.process(std::span<float>(b.audio.data(), 2 * n));
            ++round;
        }
        lim.reset();
    });
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
}

TEST(Realtime, DelayAllocatesNothing) {
    Delay d = *Delay::create(2, 250, 0.35f, 0.35f);
    ASSERT_TRUE(d.prepare(96000));
    Buffers b;
    const Counts c = counted([&] {
        int round = 0;
        for (std::size_t n : kBlocks) {
            // Times run from 0 to 1620 ms in steps of 180, so the delay is lengthened while audio
            // is running.
            d.set_time_ms(round * 180.0f);
            d.set_feedback(0.1f * round);
            d.set_mix(0.1f * round);
            (void)d.process(std::span<float>(b.audio.data(), 2 * n));
            ++round;
        }
        d.reset();
    });
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
}

TEST(Realtime, ReverbAllocatesNothing) {
    Reverb r = *Reverb::create(2, 0.5f, 0.35f, 20, 0.8f, 0.35f, 0);
    // A high rate makes time-based buffers long, and the pre-delay below still moves from 0 to 180
    // ms within what was prepared.
    ASSERT_TRUE(r.prepare(192000));
    Buffers b;
    const Counts c = counted([&] {
        int round = 0;
        for (std::size_t n : kBlocks) {
            r.set_size(0.1f * round);
            r.set_damping(0.1f * round);
            r.set_pre_delay_ms(20.0f * round);
            r.set_width(0.1f * round);
            r.set_mix(0.1f * round);
            r.set_low_cut_hz(100.0f * round);
            (void)r.process(std::span<float>(b.audio.data(), 2 * n));
            ++round;
        }
        // A refused preparation allocates nothing either.
        (void)r.prepare(400000);
        r.reset();
    });
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
}

TEST(Realtime, ConvolverAllocatesNothing) {
    Convolver conv = *Convolver::create(2, 0.3f, 0, 1);
    // The impulse is at 44100 while the convolver runs at 48000. Loading it and preparing both
    // happen before counting starts.
    ASSERT_TRUE(conv.set_impulse(*impulse::synthesize_preset("hall", 44100)));
    ASSERT_TRUE(conv.prepare(48000));
    Buffers b;
    const Counts c = counted([&] {
        int round = 0;
        for (std::size_t n : kBlocks) {
            conv.set_mix(0.1f * round);
            conv.set_pre_delay_ms(25.0f * round);
            // The length shrinks from 1.0 to 0.1 while the pre-delay grows from 0 to 225 ms, so
            // the response is reshaped between blocks.
            conv.set_length(1.0f - 0.1f * round);
            conv.set_low_cut_hz(50.0f * round);
            // Switches the high cut between 0 and 8000 Hz from one block to the next.
            conv.set_high_cut_hz(round % 2 ? 8000.0f : 0.0f);
            (void)conv.process(std::span<float>(b.audio.data(), 2 * n));
            ++round;
        }
        conv.reset();
    });
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
}

TEST(Realtime, FilterAndFftAllocateNothing) {
    Filter filter(2, FilterKind::peaking, 1000.0f);
    filter.prepare(48000);
    const Fft fft = *Fft::create(4096);
    std::vector<float> re = test::noise(4096, 3), im = test::noise(4096, 4);
    Buffers b;
    const Counts c = counted([&] {
        for (std::size_t n : kBlocks) {
            // The block size doubles as the frequency, which gives jumps between 1 and 8192 Hz
            // without another table.
            filter.set_frequency(static_cast<float>(n));
            filter.set_gain_db(6.0f);
            filter.process(std::span<float>(b.audio.data(), 2 * n));
        }
        // Only allocations matter here, so the results are ignored and the buffers are simply
        // transformed again and again in place.
        for (int i = 0; i < 10; ++i) {
            (void)fft.forward(re, im);
            (void)fft.inverse(re, im);
            (void)fft.transform(re, im, fft::Direction::inverse);
        }
        (void)fft.forward(std::span<float>(re.data(), 100), im);  // refused: no allocation
    });
    EXPECT_EQ(c.allocations, 0);
    EXPECT_EQ(c.frees, 0);
}

TEST(Realtime, UnpreparedProcessorsAnswerWithoutAllocating) {
    Limiter lim = *Limiter::create(2, -1, 100, 0);
    Convolver conv = *Convolver::create(2, 0.3f, 0, 1);
    Delay d = *Delay::create(2, 250, 0.35f, 0.35f);
    Reverb r = *Reverb::create(2, 0.5f, 0.35f, 20, 0.8f, 0.35f, 0);
    Buffers b;
    // Carries the outcome out of the region, where no test macro may run, to the check below.
    bool all_refused = true;
    const Counts c = counted([&] {
        std::span<float> block(b.audio.data(), 1024);
        // A processor that accepted the block would end the chain and make the result false, so
        // true means that all four were called and refused. The block is 512 stereo frames.
        all_refused = !lim.process(block) && !conv.process(block) && !d.process(block) && !r.process(block);
    });
    EXPECT_TRUE(all_refused);
    EXPECT_EQ(c.allocations, 0);
}

}  // namespace
}  // namespace dsp
