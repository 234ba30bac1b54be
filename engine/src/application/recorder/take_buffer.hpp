#pragma once
// The audio of the pass being recorded, grown in fixed blocks of whole
// frames so that appending never moves what was already captured. Frame i of
// the buffer is capture frame start_frame + i: gaps are kept as silence.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace recorder {

class TakeBuffer {
public:
    static constexpr std::size_t kBlockFrames = 32768;

    std::uint64_t channels = 2;        // 2 when empty; set from the first chunk appended
    std::uint64_t dropped_frames = 0;  // the dropped-frames counter as last seen by a drain
    std::uint64_t start_frame = 0;
    std::uint64_t end_frame = 0;

    bool empty() const { return frames_ == 0; }
    std::uint64_t frames() const { return frames_; }
    std::uint64_t sample_count() const { return frames_ * channels; }
    std::size_t block_count() const { return blocks_.size(); }

    // Appends n frames of `channels` interleaved values.
    void append(const float* samples, std::size_t n);
    // Appends n frames of silence.
    void append_silence(std::size_t n);
    // Releases every block (the spare ones are kept).
    void clear();

    // Spare blocks, made ahead of the frames that fill them, so that appending
    // allocates nothing while spares last: how many more blocks the spares lack
    // to hold `frames` frames of `block_channels` channels past the end.
    std::size_t spares_wanted(std::uint64_t frames, std::uint64_t block_channels) const;
    // Hands over blocks made for `block_channels` channels; the index gets room
    // for them too. Spares of another channel count are freed.
    void add_spares(std::vector<std::unique_ptr<float[]>> made, std::uint64_t block_channels);
    std::size_t spare_count() const { return spares_.size(); }

    // One channel count's value at (frame, channel).
    float at(std::uint64_t frame, std::uint64_t channel) const {
        const auto& block = blocks_[frame / kBlockFrames];
        return block[(frame % kBlockFrames) * channels + channel];
    }
    // The frames of block b, interleaved.
    std::span<const float> block(std::size_t b) const;
    // Every sample in one contiguous list (tests and small takes).
    std::vector<float> to_vector() const;

private:
    float* room(std::size_t& n);
    std::vector<std::unique_ptr<float[]>> blocks_;
    std::vector<std::unique_ptr<float[]>> spares_;
    std::uint64_t spare_channels_ = 0;
    std::uint64_t frames_ = 0;
};

}  // namespace recorder
