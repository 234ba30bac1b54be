/*
 * Keeps interleaved audio in blocks of equal frame count, with frames_ as the write position. Both
 * append methods loop over room, which finds space in the last block or opens another. New blocks
 * come from the spares if those fit the channel count, and spares_wanted and add_spares let a
 * caller refill them ahead of time.
 */
#include "application/recorder/take_buffer.hpp"

#include <algorithm>

namespace recorder {

// Cuts n to what fits in the current block and returns where to write. The caller must fill that
// run and advance frames_ itself. With 10 frames stored, a request for 32768 is cut to 32758.
float* TakeBuffer::room(std::size_t& n) {
    const std::size_t in_block = frames_ % kBlockFrames;
    if (in_block == 0 && frames_ / kBlockFrames == blocks_.size()) {
        // A block's size depends on its channel count, so spares made for another count cannot be
        // used.
        if (!spares_.empty() && spare_channels_ == channels) {
            blocks_.push_back(std::move(spares_.back()));
            spares_.pop_back();
        } else {
            blocks_.push_back(std::make_unique_for_overwrite<float[]>(kBlockFrames * channels));
        }
    }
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

// Channel count and positions stay as they were; reset_take sets them afterwards.
void TakeBuffer::clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    frames_ = 0;
}

std::size_t TakeBuffer::spares_wanted(std::uint64_t frames, std::uint64_t block_channels) const {
    // The rest of the open block counts only if its channel layout is the one asked about.
    const std::uint64_t room_left = block_channels == channels ? blocks_.size() * kBlockFrames - frames_ : 0;
    const std::uint64_t usable = spare_channels_ == block_channels ? spares_.size() : 0;
    const std::uint64_t have = room_left + usable * kBlockFrames;
    if (have >= frames) return 0;
    // Rounds up, so being one frame short asks for a whole block.
    return static_cast<std::size_t>((frames - have + kBlockFrames - 1) / kBlockFrames);
}

void TakeBuffer::add_spares(std::vector<std::unique_ptr<float[]>> made, std::uint64_t block_channels) {
    if (block_channels != spare_channels_) {
        spares_.clear();
        spare_channels_ = block_channels;
    }
    for (auto& b : made) spares_.push_back(std::move(b));
    // Reserving here keeps the push_back in room from reallocating the index while spares are used
    // up.
    blocks_.reserve(blocks_.size() + spares_.size());
}

std::span<const float> TakeBuffer::block(std::size_t b) const {
    const std::uint64_t first = static_cast<std::uint64_t>(b) * kBlockFrames;
    // The last block may be partly filled, so only its stored frames are exposed; b must be below
    // block_count().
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
