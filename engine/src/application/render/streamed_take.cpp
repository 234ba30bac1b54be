/*
 * Serves a WAV file as a renderer block source through one sliding window of decoded samples. open
 * checks the file's header and builds the buffer around a FileSource, which opens the file again
 * itself on its first read. Reads that move forward slide the window along; a read that falls
 * before the window starts the file over from frame 0. The window and its reader are unguarded
 * mutable state, so one source serves one reading thread at a time.
 */
#include "application/render/streamed_take.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace streamed_take {
namespace {

class FileSource final : public renderer::BlockSource {
public:
    FileSource(std::filesystem::path path, std::size_t channels, std::int64_t frames)
        : path_(std::move(path)), ch_(channels), frames_(frames) {}

    // Returns interleaved samples for exactly `count` frames, or null. The pointer leads into the
    // window and holds only until the next read, which may move or reallocate it.
    const float* read(std::int64_t first, std::size_t count) override {
        // A range partly past the end is refused whole: with 1000 frames, 512 frames from 600
        // would end at 1112.
        if (first < 0 || first + static_cast<std::int64_t>(count) > frames_) return nullptr;
        const auto last = first + static_cast<std::int64_t>(count);
        // The second case covers the first read, and a read past the window after the reader was
        // closed.
        if (first < win_first_ || (!reader_ && last > win_first_ + static_cast<std::int64_t>(win_frames_)))
            if (!reopen()) return nullptr;
        const std::int64_t end = win_first_ + static_cast<std::int64_t>(win_frames_);
        if (last <= end) return window_.data() + static_cast<std::size_t>(first - win_first_) * ch_;
        // A request larger than the usual window enlarges it, so the result is always contiguous.
        const std::size_t want = std::max(kWindowFrames, count);
        if (window_.size() < want * ch_) window_.resize(want * ch_);
        if (first >= end) {
            // Skipped frames are read and dropped: the reader goes forward only.
            std::int64_t at = end;
            win_frames_ = 0;
            while (at < first) {
                const auto n = static_cast<std::size_t>(std::min<std::int64_t>(first - at, static_cast<std::int64_t>(want)));
                const auto got = fill(0, n);
                if (got == 0) return nullptr;
                at += static_cast<std::int64_t>(got);
            }
        } else {
            // The overlap moves to the front, as the reader cannot go back for it. With a window
            // of 0 to 32768, a read of 512 at 32500 keeps 268 frames and asks for 32500 more.
            const auto keep = static_cast<std::size_t>(end - first);
            std::memmove(window_.data(), window_.data() + static_cast<std::size_t>(first - win_first_) * ch_, keep * ch_ * sizeof(float));
            win_frames_ = keep;
        }
        win_first_ = first;
        // A fill may come back short, so it repeats until the request is covered.
        while (win_frames_ < count) {
            const auto got = fill(win_frames_, want - win_frames_);
            if (got == 0) return nullptr;
            win_frames_ += got;
        }
        // The last frames are now in the window, which goes on serving them with the file closed.
        if (win_first_ + static_cast<std::int64_t>(win_frames_) >= frames_) reader_.reset();
        return window_.data();
    }

private:
    bool reopen() {
        auto r = wav::FloatBlockReader::open(path_);
        if (!r) return false;
        reader_.emplace(std::move(*r));
        win_first_ = 0;
        win_frames_ = 0;
        return true;
    }
    // Reads up to `frames` frames into the window at frame `at`; 0 on a failure or the file's end.
    std::size_t fill(std::size_t at, std::size_t frames) {
        if (!reader_) return 0;
        auto got = reader_->read(std::span<float>(window_.data() + at * ch_, frames * ch_));
        if (!got) {
            reader_.reset();
            return 0;
        }
        // The reader counts samples and the window counts frames: 1024 stereo samples are 512
        // frames.
        return *got / ch_;
    }

    std::filesystem::path path_;
    std::size_t ch_;
    std::int64_t frames_;
    std::optional<wav::FloatBlockReader> reader_;
    std::vector<float> window_;
    std::int64_t win_first_ = 0;
    std::size_t win_frames_ = 0;
};

}  // namespace

wav::WavResult<renderer::SharedBuffer> open(const std::filesystem::path& path, std::uint32_t rate) {
    auto reader = wav::FloatBlockReader::open(path);
    if (!reader) return std::unexpected(reader.error());
    if (reader->sample_rate() != rate)
        return std::unexpected(wav::WavError{wav::WavError::SampleRate{reader->sample_rate(), rate}});
    // Keeps the division below from dividing by zero.
    const std::size_t ch = reader->channels() == 0 ? 1 : reader->channels();
    const auto frames = static_cast<std::int64_t>(reader->sample_count() / ch);
    auto buffer = std::make_shared<renderer::AudioBuffer>();
    buffer->channels = static_cast<std::uint32_t>(ch);
    buffer->source_frames = frames;
    buffer->source = std::make_shared<FileSource>(path, ch, frames);
    return renderer::SharedBuffer(std::move(buffer));
}

}  // namespace streamed_take
