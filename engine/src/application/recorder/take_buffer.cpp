#include "application/recorder/take_buffer.hpp"

#include <algorithm>

namespace recorder {

float* TakeBuffer::room(std::size_t& n) {
    const std::size_t in_block = frames_ % kBlockFrames;
    if (in_block == 0 && frames_ / kBlockFrames == blocks_.size())
        blocks_.push_back(std::make_unique_for_overwrite<float[]>(kBlockFrames * channels));
    n = std::min(n, kBlockFrames - in_block);
    return blocks_.back().get() + in_block * channels;
}

void TakeBuffer::append(const float* samples, std::size_t n) {
    while (n > 0) {
        std::size_t run = n;
        float* dst = room(run);
        std::copy_n(samples, run * channels, dst);
        samples += run * channels;
        frames_ += run;
        n -= run;
    }
}

void TakeBuffer::append_silence(std::size_t n) {
    while (n > 0) {
        std::size_t run = n;
        float* dst = room(run);
        std::fill_n(dst, run * channels, 0.0f);
        frames_ += run;
        n -= run;
    }
}

void TakeBuffer::clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    frames_ = 0;
}

std::span<const float> TakeBuffer::block(std::size_t b) const {
    const std::uint64_t first = static_cast<std::uint64_t>(b) * kBlockFrames;
    const std::uint64_t n = std::min<std::uint64_t>(kBlockFrames, frames_ - first);
    return {blocks_[b].get(), static_cast<std::size_t>(n * channels)};
}

std::vector<float> TakeBuffer::to_vector() const {
    std::vector<float> out;
    out.reserve(sample_count());
    for (std::size_t b = 0; b < blocks_.size(); ++b) {
        auto s = block(b);
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

}  // namespace recorder
