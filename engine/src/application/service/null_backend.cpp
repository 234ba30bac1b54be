/*
 * Runs a renderer without an audio device, on a thread that paces itself against the steady clock.
 * start_clock hands the renderer, the hooks and an optional capture producer to that thread, which
 * stays in run_clock until the shared stop flag is set. After a block the loop publishes its
 * progress in ClockShared and, with a producer, appends the samples to a LoopbackQueue, from which
 * feed_loopback passes on those older than the delay.
 */
#include "application/service/null_backend.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "application/service/block_clock.hpp"

namespace service {

renderer::BlockClock steady_block_clock() {
    renderer::BlockClock c;
    c.now_ns = [](void*) -> std::uint64_t {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
    c.pause = [](void*) { std::this_thread::yield(); };
    return c;
}

}  // namespace service

namespace null_backend {

// With 4 channels the frame (1.0, 0.5) becomes 1.0, 0.5, 0.5, 0.25. With 1 channel only L is
// carried, not a mix of both.
std::vector<float> spread_channels(const float* stereo, std::size_t sample_count, std::size_t channels) {
    const std::size_t ch = channels == 0 ? 1 : channels;
    const std::size_t frames = sample_count / 2;
    std::vector<float> out(frames * ch);
    for (std::size_t f = 0; f < frames; ++f) {
        for (std::size_t j = 0; j < ch; ++j) {
            const float v = stereo[2 * f + (j % 2)];
            out[f * ch + j] = v / static_cast<float>(j / 2 + 1);
        }
    }
    return out;
}

namespace {

// The rendered samples not yet fed back, drained from the front.
class LoopbackQueue {
public:
    void append(const float* samples, std::size_t count) {
        // Compacting waits until at least half of the data is spent, so the erase never moves more
        // samples than it drops.
        if (head_ > 0 && head_ * 2 >= data_.size()) {
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
        data_.insert(data_.end(), samples, samples + count);
    }
    std::size_t size() const { return data_.size() - head_; }
    const float* front() const { return data_.data() + head_; }
    // There is no check against size() here; feed_loopback caps its count before it calls this.
    void pop(std::size_t count) { head_ += count; }

private:
    std::vector<float> data_;
    std::size_t head_ = 0;
};

void feed_loopback(recorder::CaptureProducer& producer, LoopbackQueue& queue, std::uint64_t rendered,
                   std::uint64_t& fed, std::int64_t delay, std::uint64_t channels) {
    // With a delay of 600 and blocks of 512 frames, the first block feeds nothing, the second
    // (rendered 1024, fed 0) feeds 424, and the third (rendered 1536, due 424 + 600) feeds 512. A
    // negative delay counts as 0.
    const auto due = static_cast<std::int64_t>(fed) + std::max<std::int64_t>(delay, 0);
    const auto ahead = std::max<std::int64_t>(static_cast<std::int64_t>(rendered) - due, 0);
    const auto k = std::min<std::uint64_t>(static_cast<std::uint64_t>(ahead), queue.size() / 2);
    if (k == 0) return;
    if (channels == 2) {
        recorder::push_input_block(producer, producer.position, queue.front(), 2 * k, 2);
    } else {
        const auto spread = spread_channels(queue.front(), 2 * k, channels);
        const std::size_t ch = channels == 0 ? 1 : channels;
        recorder::push_input_block(producer, producer.position, spread.data(), spread.size(), ch);
    }
    queue.pop(2 * k);
    fed += k;
}

}  // namespace

void run_clock(renderer::Renderer& r, const NullParams& params, ClockShared& shared, const ClockHooks& hooks,
               recorder::CaptureProducer* loopback) {
    // A larger block is cut to the renderer's limit, and the buffer, the frame counter and the
    // deadlines all go by the cut value.
    const std::uint64_t frames = std::min<std::uint64_t>(params.frames, renderer::kMaxBlockFrames);
    std::vector<float> buffer(frames * 2, 0.0f);
    const double rate = params.sample_rate == 0 ? 1.0 : static_cast<double>(params.sample_rate);
    using clock = std::chrono::steady_clock;
    const auto t0 = clock::now();
    std::uint64_t n = 0;
    LoopbackQueue queue;
    std::uint64_t rendered = 0;
    std::uint64_t fed = 0;
    if (hooks.on_start) hooks.on_start();
    // The flag is looked at once per block, so a stop takes effect after the current block and its
    // sleep.
    while (!shared.stop.load(std::memory_order_relaxed)) {
        renderer::mix::render_block(r, buffer.data(), buffer.size());
        shared.frame_counter.fetch_add(frames, std::memory_order_relaxed);
        if (loopback != nullptr) {
            queue.append(buffer.data(), buffer.size());
            rendered += frames;
            feed_loopback(*loopback, queue, rendered, fed, shared.loopback_delay.load(std::memory_order_relaxed),
                          params.channels);
        }
        // Read after the render, so this is the position behind the block just made. Less the
        // delay it can be negative at the start, hence the signed type.
        const auto position = static_cast<std::int64_t>(r.transport->position.load(std::memory_order_relaxed));
        shared.input_position.store(position - shared.loopback_delay.load(std::memory_order_relaxed),
                                    std::memory_order_relaxed);
        ++n;
        // Block 94 of 512 frames at 48000 Hz is due 94 * 512 / 48000 = 1.0027 s after t0. A late
        // block skips the sleep, and the following ones catch up.
        const auto deadline =
            t0 + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(
                     static_cast<double>(n) * static_cast<double>(frames) / rate));
        if (deadline > clock::now()) std::this_thread::sleep_until(deadline);
    }
    if (hooks.on_stop) hooks.on_stop();
}

NullBackendHandle start_clock(std::unique_ptr<renderer::Renderer> renderer, NullParams params, ClockHooks hooks,
                              std::optional<recorder::CaptureProducer> loopback) {
    auto shared = std::make_shared<ClockShared>();
    // The loop reads the delay from here on every block and not from params, so a later store
    // takes effect while the clock runs.
    shared->loopback_delay.store(params.loopback_delay);
    std::thread thread;
    try {
        thread = std::thread([r = std::move(renderer), params, shared, hooks = std::move(hooks),
                              loopback = std::move(loopback)]() mutable {
            ::pthread_setname_np(::pthread_self(), "corvane-clock");
            run_clock(*r, params, *shared, hooks, loopback ? &*loopback : nullptr);
        });
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
    return NullBackendHandle(std::move(shared), std::move(thread));
}

}  // namespace null_backend
