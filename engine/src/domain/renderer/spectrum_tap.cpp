/*
 * Publishes the audio around the equaliser to other threads without a lock, and turns a copy of it
 * into band levels. The writer makes the sequence odd in begin_write and even again in end_write,
 * so the two must be called in pairs with blocks of equal length. A reader accepts its copy only
 * if the sequence was even and unchanged throughout.
 */
#include "domain/renderer/spectrum_tap.hpp"

#include <algorithm>
#include <cmath>

namespace spectrum {

SharedTap new_tap() { return std::make_shared<SpectrumTap>(); }

namespace {

void write_ring(std::array<std::atomic<float>, kTapLength>& ring, std::uint64_t index, std::span<const float> block) {
    const std::size_t frames = block.size() / 2;
    for (std::size_t i = 0; i < frames; ++i)
        ring[(index + i) % kTapLength].store((block[2 * i] + block[2 * i + 1]) * 0.5f, std::memory_order_relaxed);
}

}  // namespace

// The write index stays put until end_write, so both rings hold the same frames at the same
// positions.
void begin_write(SpectrumTap& tap, std::span<const float> block) {
    tap.sequence.fetch_add(1);
    write_ring(tap.pre, tap.write_index, block);
}

void end_write(SpectrumTap& tap, std::span<const float> block) {
    write_ring(tap.post, tap.write_index, block);
    tap.write_index = (tap.write_index + block.size() / 2) % kTapLength;
    tap.sequence.fetch_add(1);
}

bool copy_rings(const SpectrumTap& tap, std::span<float, kTapLength> pre, std::span<float, kTapLength> post) {
    const std::uint64_t before = tap.sequence.load(std::memory_order_acquire);
    if (before % 2 != 0) return false;
    for (std::size_t i = 0; i < kTapLength; ++i) {
        pre[i] = tap.pre[i].load(std::memory_order_relaxed);
        post[i] = tap.post[i].load(std::memory_order_relaxed);
    }
    // Keeps the sample loads above from moving past the second sequence load, which would let a
    // torn copy pass.
    std::atomic_thread_fence(std::memory_order_acquire);
    return tap.sequence.load(std::memory_order_relaxed) == before;
}

std::optional<TapSpectrum> read_tap(const SpectrumTap& tap, std::uint32_t sample_rate) {
    if (!tap.watch.load(std::memory_order_relaxed)) return std::nullopt;
    std::array<float, kTapLength> pre{}, post{};
    bool consistent = false;
    // Retries at once without waiting, so a reader never blocks the audio thread.
    for (int attempt = 0; attempt < 4 && !consistent; ++attempt) consistent = copy_rings(tap, pre, post);
    if (!consistent) return std::nullopt;
    std::array<double, kBands> m_pre{}, m_post{};
    band_spectrum(pre, sample_rate, m_pre);
    band_spectrum(post, sample_rate, m_post);
    TapSpectrum out;
    out.sample_rate = sample_rate;
    // A magnitude of 512 is 0 dB and 51.2 is -20 dB; the inner floor keeps zero out of the
    // logarithm.
    auto db = [](double m) { return std::max(20.0 * std::log10(std::max(m, 1e-12) / 512.0), -120.0); };
    for (std::size_t i = 0; i < kBands; ++i) {
        // Six bands per octave from 20 Hz, so band 6 lies at 40 Hz.
        out.hz.push_back(20.0 * std::pow(2.0, static_cast<double>(i) / 6.0));
        out.pre_db.push_back(db(m_pre[i]));
        out.post_db.push_back(db(m_post[i]));
    }
    return out;
}

}  // namespace spectrum
