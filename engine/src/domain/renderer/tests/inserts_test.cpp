// Insert chains: bypass, the gain-reduction cell rule, latency and keys.

#include <gtest/gtest.h>

#include <cmath>

#include "domain/renderer/inserts.hpp"

namespace {

// Both channels carry the same sample. At 0.05 radians a frame, one cycle takes about 126 frames.
std::vector<float> sine(std::size_t frames, float amp) {
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = amp * std::sin(0.05f * static_cast<float>(i));
    return v;
}

// The compressor is prepared for 48000 before it is moved out, so callers can put it straight into
// a chain at that rate.
dsp::Compressor compressor() {
    auto c = dsp::Compressor::create(2, -30, 8, 1);
    EXPECT_TRUE(c && c->prepare(48000));
    return std::move(*c);
}

// The sine peaks at 0.9, loud enough for a running compressor to alter it. An exact match and an
// untouched history counter show that the bypassed insert was skipped.
TEST(Chain, BypassedAndEmptyChainsLeaveTheBlockAndCellsAlone) {
    inserts::ProcessorChain chain;
    auto block = sine(256, 0.9f);
    const auto copy = block;
    inserts::process_chain(chain, block);
    chain.inserts.push_back(inserts::make_insert("c", compressor(), 48000, true));
    inserts::process_chain(chain, block);
    EXPECT_EQ(block, copy);
    EXPECT_EQ(chain.inserts[0].gain_reduction->load(), 0);
    EXPECT_EQ(chain.inserts[0].history->write_counter.load(), 0u);
}

// Cells hold thousandths, so 3.2 becomes 3200. Values beyond the 32-bit range must be limited
// before the conversion, since converting an out-of-range float to an integer is undefined.
TEST(Chain, GainReductionCellSaturatesAndIgnoresNaN) {
    EXPECT_EQ(inserts::gain_reduction_cell(3.2f), 3200);
    EXPECT_EQ(inserts::gain_reduction_cell(1e12f), 2147483647);
    EXPECT_EQ(inserts::gain_reduction_cell(-1e12f), -2147483647 - 1);
    EXPECT_EQ(inserts::gain_reduction_cell(std::nanf("")), 0);
}

// The signal peaks at 0.01, or -40 dB, so a reduction above 1000 has to come from the full-scale
// key. Both inserts receive that same key.
TEST(Chain, CompressorPublishesItsReductionAndKeysDetectOnTheKey) {
    inserts::ProcessorChain chain;
    chain.inserts.push_back(inserts::make_insert("a", compressor(), 48000));
    chain.inserts.push_back(inserts::make_insert("b", compressor(), 48000));
    auto quiet = sine(2048, 0.01f);
    auto loud_key = sine(2048, 1.0f);
    inserts::process_chain(chain, quiet, loud_key);
    EXPECT_GT(chain.inserts[0].gain_reduction->load(), 1000);
    EXPECT_GT(chain.inserts[1].gain_reduction->load(), 1000);
    EXPECT_GT(chain.inserts[0].history->write_counter.load(), 0u);
    std::vector<float> silence(2 * 48000, 0.0f);
    // Four seconds of silence without a key give the compressor time to release until its cell
    // reads exactly 0.
    for (int i = 0; i < 4; ++i) inserts::process_chain(chain, silence);
    EXPECT_EQ(chain.inserts[0].gain_reduction->load(), 0);
}

TEST(Chain, LatencyCountsLimitersAndConvolversThatRun) {
    inserts::ProcessorChain chain;
    auto lim = dsp::Limiter::create(2, -1, 100, 0);
    ASSERT_TRUE(lim && lim->prepare(48000));
    // Read before the limiter is moved into the chain, because the local object must not be relied
    // on afterwards.
    const auto look = lim->lookahead();
    auto conv = dsp::Convolver::create(2, 1, 0, 1);
    ASSERT_TRUE(conv && conv->prepare(48000));
    chain.inserts.push_back(inserts::make_insert("lim", std::move(*lim), 48000));
    chain.inserts.push_back(inserts::make_insert("conv", std::move(*conv), 48000, true));
    chain.inserts.push_back(inserts::make_insert("gone", inserts::Unavailable{}, 48000));
    // The bypass was not asked for: an unavailable insert is bypassed as soon as it is made, and
    // so adds no latency.
    EXPECT_TRUE(chain.inserts[2].bypassed);
    EXPECT_EQ(inserts::chain_latency(chain), look + 4);
    chain.inserts[1].bypassed = false;
    EXPECT_EQ(inserts::chain_latency(chain), look + 4 + 512);
    auto block = sine(64, 0.5f);
    inserts::process_chain(chain, block);  // the unavailable insert passes audio through
    ASSERT_NE(inserts::find_insert(chain, "conv"), nullptr);
    EXPECT_EQ(inserts::find_insert(chain, "nope"), nullptr);
}

}  // namespace
