#pragma once
// The device-less backend: a named clock thread that renders the live
// renderer block by block in real time, each deadline computed from the
// start so that the clock does not drift.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "adapters/device/capture_ring.hpp"
#include "domain/renderer/renderer.hpp"

namespace null_backend {

struct NullParams {
    std::uint64_t frames = 512;
    std::int64_t loopback_delay = 0;
    std::uint64_t channels = 2;
    std::uint32_t sample_rate = 48000;
};

// Called on the clock thread around its block loop (after its buffer is
// made, before it is freed); tests count the thread's calls with them.
struct ClockHooks {
    std::function<void()> on_start;
    std::function<void()> on_stop;
};

struct ClockShared {
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> frame_counter{0};
    std::atomic<std::int64_t> loopback_delay{0};
    std::atomic<std::int64_t> input_position{0};
};

class NullBackendHandle {
public:
    NullBackendHandle(std::shared_ptr<ClockShared> shared, std::thread thread)
        : shared_(std::move(shared)), thread_(std::move(thread)) {}
    NullBackendHandle(NullBackendHandle&&) = default;
    NullBackendHandle& operator=(NullBackendHandle&&) = delete;
    ~NullBackendHandle() { stop(); }

    // Sets the stop flag and waits for the clock thread to end.
    void stop() {
        if (shared_) shared_->stop.store(true);
        if (thread_.joinable()) thread_.join();
    }
    const ClockShared& shared() const { return *shared_; }
    ClockShared& shared() { return *shared_; }

private:
    std::shared_ptr<ClockShared> shared_;
    std::thread thread_;
};

// Starts the clock thread, which owns the renderer from then on. With a
// loopback producer the rendered output is fed back to the recorder as its
// input, the loopback delay late, in `channels` channels. Ends the process
// with "failed to spawn thread" when no thread can be started.
NullBackendHandle start_clock(std::unique_ptr<renderer::Renderer> renderer, NullParams params, ClockHooks hooks = {},
                              std::optional<recorder::CaptureProducer> loopback = std::nullopt);

// The clock thread's body.
void run_clock(renderer::Renderer& renderer, const NullParams& params, ClockShared& shared, const ClockHooks& hooks,
               recorder::CaptureProducer* loopback = nullptr);

// Interleaved stereo to `channels` channels (0 counts as 1): channel j
// carries L (j even) or R (j odd) divided by j / 2 + 1. An odd trailing
// sample is ignored.
std::vector<float> spread_channels(const float* stereo, std::size_t sample_count, std::size_t channels);

}  // namespace null_backend
