// Offline stretching: a study pass over the whole input, the key-frame map,
// then processing and collection in blocks of 4096 frames.

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

#include "stretch/stretch_shim.hpp"

namespace stretch_shim {

namespace {

using RubberBand::RubberBandStretcher;

// Stretches an interleaved buffer to a fixed length with Rubber Band's two-pass offline mode.
// stretch_offline() checks the arguments, filters the key frames and turns exceptions into a
// result code; OfflineRun does the work. Each pass deinterleaves the input block by block through
// fill(), first for study() and then for process(), and collect() interleaves what is ready after
// each processed block. written_ is the output cursor shared by collect() and the final padding.
constexpr std::size_t kBlock = 4096;

class OfflineRun {
public:
    // Keeps the raw input and output pointers without copying, so both buffers must outlive run().
    OfflineRun(const float* input, std::size_t input_frames, std::size_t channels, float* output,
               std::size_t output_frames)
        : input_(input),
          input_frames_(input_frames),
          channels_(channels),
          output_(output),
          output_frames_(output_frames),
          in_(channels, std::vector<float>(kBlock)),
          out_(channels, std::vector<float>(kBlock)),
          in_ptrs_(channels),
          out_ptrs_(channels) {
        // These addresses stay valid because the block buffers are never resized after this.
        for (std::size_t c = 0; c < channels; ++c) {
            in_ptrs_[c] = in_[c].data();
            out_ptrs_[c] = out_[c].data();
        }
    }

    void run(double sample_rate, const std::map<std::size_t, std::size_t>& key_frames) {
        const auto rate = static_cast<std::size_t>(sample_rate);
        // The caller has already rejected input_frames <= 0, so the divisor is at least 1.
        const double ratio = static_cast<double>(output_frames_) / static_cast<double>(input_frames_);
        RubberBandStretcher s(rate, channels_,
                              RubberBandStretcher::OptionEngineFiner | RubberBandStretcher::OptionChannelsTogether,
                              ratio, 1.0);
        s.setExpectedInputDuration(input_frames_);
        // Matches the largest block fill() can return.
        s.setMaxProcessSize(kBlock);
        for (std::size_t start = 0; start < input_frames_; start += kBlock) {
            const std::size_t n = fill(start);
            // The last argument marks the final block: 10000 frames go in as 4096, 4096 and 1808,
            // and only the third reaches the end.
            s.study(in_ptrs_.data(), n, start + n >= input_frames_);
        }
        // The library accepts the map only before the first process() call.
        if (!key_frames.empty()) s.setKeyFrameMap(key_frames);
        for (std::size_t start = 0; start < input_frames_; start += kBlock) {
            const std::size_t n = fill(start);
            s.process(in_ptrs_.data(), n, start + n >= input_frames_);
            collect(s);
        }
        // Picks up what the library still holds once the final block has been processed.
        collect(s);
        // Does nothing when written_ has already reached or passed output_frames_.
        for (std::size_t f = written_; f < output_frames_; ++f)
            for (std::size_t c = 0; c < channels_; ++c) output_[f * channels_ + c] = 0.0f;
    }

private:
    // Copies frames [start, start + n) of every channel into the block buffers.
    std::size_t fill(std::size_t start) {
        const std::size_t n = std::min(kBlock, input_frames_ - start);
        for (std::size_t c = 0; c < channels_; ++c) {
            float* dst = in_[c].data();
            const float* src = input_ + start * channels_ + c;
            // Stepping by the channel count picks one channel out of the interleaved input.
            for (std::size_t k = 0; k < n; ++k) dst[k] = src[k * channels_];
        }
        return n;
    }

    void collect(RubberBandStretcher& s) {
        // available() returns 0 when more input is needed and -1 once everything has been read;
        // both end the loop.
        for (int avail = s.available(); avail > 0; avail = s.available()) {
            const std::size_t r =
                s.retrieve(out_ptrs_.data(), std::min(kBlock, static_cast<std::size_t>(avail)));
            // Without this, a retrieve that delivers nothing while frames are reported available
            // would loop forever.
            if (r == 0) break;
            for (std::size_t k = 0; k < r && written_ + k < output_frames_; ++k)
                for (std::size_t c = 0; c < channels_; ++c)
                    output_[(written_ + k) * channels_ + c] = out_[c][k];
            // Counts surplus frames too, so the library is drained even when the output is full.
            written_ += r;
        }
    }

    const float* input_;
    std::size_t input_frames_;
    std::size_t channels_;
    float* output_;
    std::size_t output_frames_;
    std::vector<std::vector<float>> in_, out_;
    std::vector<float*> in_ptrs_, out_ptrs_;
    std::size_t written_ = 0;
};

}  // namespace

std::int32_t stretch_offline(const float* input, std::int32_t input_frames, std::int32_t channels,
                             double sample_rate, const std::int64_t* source_frames,
                             const std::int64_t* target_frames, std::int32_t key_frame_count,
                             std::int32_t output_frames, float* output) noexcept {
    if (input == nullptr || output == nullptr || input_frames <= 0 || output_frames <= 0) return -1;
    if (channels != 1 && channels != 2) return -1;
    // The function is noexcept, so an exception escaping from an allocation or the library would
    // end the process.
    try {
        std::map<std::size_t, std::size_t> key_frames;
        if (key_frame_count > 0 && source_frames != nullptr && target_frames != nullptr) {
            for (std::int32_t i = 0; i < key_frame_count; ++i) {
                const std::int64_t s = source_frames[i];
                const std::int64_t t = target_frames[i];
                // Must precede the casts below, where a negative value would become a huge
                // unsigned one.
                if (s <= 0 || s >= input_frames || t <= 0) continue;
                key_frames[static_cast<std::size_t>(s)] = static_cast<std::size_t>(t);
            }
        }
        OfflineRun run(input, static_cast<std::size_t>(input_frames), static_cast<std::size_t>(channels), output,
                       static_cast<std::size_t>(output_frames));
        run.run(sample_rate, key_frames);
        return 0;
    } catch (...) {
        return -1;
    }
}

}  // namespace stretch_shim
