// The live pitch shifter.
//
// Each instance wraps a real-time RubberBandStretcher (the finer engine with
// its short window) in a fixed-block shifter, BlockShifter: one call takes B
// frames and gives B frames, the output lagging the input by a fixed delay,
// measured with a burst when the instance is set up and padded to whole
// blocks. The stretcher runs at pitch scale 1 and time ratio p (formants,
// when preserved, scaled by 1/p); our own polyphase resampler then reads its
// output p frames per output frame, so the pitch moves by p and the length
// comes back. A ratio change reaches the stretcher at once and the resampler
// from the first stretched frame delivered after it. The stretcher delivers
// its output in bursts; a ring per channel, preloaded with the reserve in
// silence, evens them out. Abrupt ratio jumps make the pipeline fall a few
// frames further behind each time; a slight time stretch (at most 1 %,
// inaudible) brings it back to its usual lag, so the delay does not creep.
// Should the ring still run dry, the missing frames are silence; should it
// overflow, the oldest frames go.
//
// Every instance is run through all 601 quantised ratios, formants preserved
// and not, when it is set up, so that nothing is allocated later on the
// rendering thread.

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "stretch/live_ratio.hpp"
#include "stretch/polyphase.hpp"
#include "stretch/stretch_shim.hpp"

namespace stretch_shim {

namespace {

using RubberBand::RubberBandStretcher;

class SilentLogger : public RubberBandStretcher::Logger {
public:
    void log(const char*) override {}
    void log(const char*, double) override {}
    void log(const char*, double, double) override {}
};

constexpr int kCoreBlock = 512;
constexpr std::size_t kRetrieveFrames = 1024;
constexpr std::size_t kStretchedCapacity = 16384;  // stretched frames waiting for the resampler
constexpr std::size_t kSweepFrames = 128;      // per ratio of the set-up sweep
constexpr int kCalibrationBlocks = 48;         // silent blocks to reach the usual lag
constexpr std::int64_t kDriftDeadband = 256;   // frames of lag left alone
constexpr double kDriftGain = 1e-5;            // time-ratio change per frame of lag
constexpr double kDriftLimit = 0.01;
constexpr double kDriftStep = 1e-4;

std::size_t next_power_of_two(std::size_t n) {
    std::size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

float quantised_step(int s) { return static_cast<float>(std::pow(2.0, static_cast<double>(2 * s - 1200) / 1200.0)); }

class BlockShifter {
public:
    BlockShifter(std::size_t sample_rate, std::size_t channels)
        : channels_(channels),
          stretcher_(sample_rate, channels, std::make_shared<SilentLogger>(),
                     RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionChannelsTogether |
                         RubberBandStretcher::OptionThreadingNever | RubberBandStretcher::OptionEngineFiner |
                         RubberBandStretcher::OptionWindowShort,
                     1.0, 1.0),
          resampler_(channels, kStretchedCapacity) {
        stretcher_.setMaxProcessSize(kCoreBlock);
        silence_.assign(channels, std::vector<float>(kCoreBlock, 0.0f));
        scratch_.assign(channels, std::vector<float>(kRetrieveFrames, 0.0f));
        for (std::size_t c = 0; c < channels; ++c) {
            silence_ptrs_.push_back(silence_[c].data());
            scratch_ptrs_.push_back(scratch_[c].data());
        }
        // The usual lag of the pipeline at unity, once its output flows.
        // While pitching, and more so on quiet input, the stretcher holds
        // back up to about twice its first input requirement; the reserve
        // covers that.
        const auto required = static_cast<std::int64_t>(stretcher_.getSamplesRequired());
        for (int b = 0; b < kCalibrationBlocks; ++b) feed_silence(kCoreBlock);
        usual_lag_ = in_ - out_;
        const std::int64_t held = std::max(2 * required, usual_lag_ + 2 * kCoreBlock) + kCoreBlock;
        reserve_ = static_cast<int>((held + kCoreBlock - 1) / kCoreBlock * kCoreBlock);
        capacity_ = next_power_of_two(2 * static_cast<std::size_t>(reserve_) + 4 * kCoreBlock);
        ring_.assign(channels, std::vector<float>(capacity_, 0.0f));
        for (int formant = 0; formant < 2; ++formant)
            for (int step = 0; step <= 600; ++step) {
                set_pitch(quantised_step(2 * step), formant != 0);
                apply_pitch();
                feed_silence(kSweepFrames);
            }
        // The delay through the pipeline at unity, measured, padded with
        // silence to whole blocks.
        reset();
        const int measured = measure_delay();
        const int delay = std::max(kCoreBlock, (measured + kCoreBlock - 1) / kCoreBlock * kCoreBlock);
        reserve_ += delay - measured;
        delay_ = delay;
        capacity_ = next_power_of_two(2 * static_cast<std::size_t>(reserve_) + 4 * kCoreBlock);
        ring_.assign(channels, std::vector<float>(capacity_, 0.0f));
        reset();
    }

    int block_size() const { return kCoreBlock; }
    // Frames by which the output lags the input at unity.
    int start_delay() const { return delay_; }

    // The pitch and formant choice of the next block.
    void set_pitch(double p, bool formants_preserved) {
        pitch_ = p;
        formants_ = formants_preserved;
    }

    void reset() {
        stretcher_.reset();
        stretcher_.setTimeRatio(1.0);
        stretcher_.setFormantScale(0.0);
        stretcher_.setFormantOption(RubberBandStretcher::OptionFormantShifted);
        resampler_.reset();
        time_ratio_ = 1.0;
        applied_pitch_ = 1.0;
        applied_formants_ = false;
        pitch_ = 1.0;
        formants_ = false;
        in_ = 0;
        out_ = 0;
        formant_scale_ = 0.0;
        for (auto& r : ring_) std::fill(r.begin(), r.end(), 0.0f);
        read_ = 0;
        write_ = static_cast<std::uint64_t>(reserve_);
    }

    // One block of kCoreBlock frames in, one out.
    void shift(const float* const* in, float* const* out) noexcept {
        try {
            apply_pitch();
            correct_drift();
            stretcher_.process(in, kCoreBlock, false);
            in_ += kCoreBlock;
            drain(true);
        } catch (...) {
            // Nothing to do but go on with what the ring holds.
        }
        pop(out);
    }

private:
    // Where a short burst comes out: the first frame at half its peak, beside
    // the same frame of the input.
    int measure_delay() {
        constexpr std::size_t kAt = 4 * kCoreBlock + 100, kBlocks = 64;
        std::vector<std::vector<float>> in(channels_, std::vector<float>(kCoreBlock, 0.0f));
        std::vector<std::vector<float>> out(channels_, std::vector<float>(kCoreBlock, 0.0f));
        std::vector<const float*> ip;
        std::vector<float*> op;
        for (std::size_t c = 0; c < channels_; ++c) {
            ip.push_back(in[c].data());
            op.push_back(out[c].data());
        }
        const auto burst = [](std::size_t f) {
            return f > kAt && f <= kAt + 95 ? static_cast<float>(0.8 * std::sin(0.3 * static_cast<double>(f - kAt))) : 0.0f;
        };
        std::vector<float> heard;
        for (std::size_t b = 0; b < kBlocks; ++b) {
            for (std::size_t c = 0; c < channels_; ++c)
                for (std::size_t k = 0; k < kCoreBlock; ++k) in[c][k] = burst(b * kCoreBlock + k);
            shift(ip.data(), op.data());
            heard.insert(heard.end(), out[0].begin(), out[0].end());
        }
        float peak = 0.0f;
        for (const float v : heard) peak = std::max(peak, std::abs(v));
        std::size_t onset = 0;
        while (onset < heard.size() && std::abs(heard[onset]) < 0.5f * peak) ++onset;
        std::size_t expected = 0;
        while (std::abs(burst(expected)) < 0.4f) ++expected;
        if (peak <= 0.0f || onset == heard.size()) return reserve_;
        return static_cast<int>(onset) - static_cast<int>(expected);
    }

    void feed_silence(std::size_t frames) {
        correct_drift();
        stretcher_.process(silence_ptrs_.data(), frames, false);
        in_ += static_cast<std::int64_t>(frames);
        drain(false);
    }

    // The stretcher takes a new pitch at once; the resampler from the first
    // stretched frame the stretcher delivers after the change.
    void apply_pitch() {
        if (pitch_ != applied_pitch_) {
            resampler_.set_step_at(pitch_, resampler_.written());
            applied_pitch_ = pitch_;
            time_ratio_ = 0.0;  // set again below
            correct_drift();
        }
        // Formants kept: the stretcher moves them by 1/p against the
        // resampler's p; otherwise no formant work at all.
        const bool formants = formants_ && pitch_ != 1.0;
        if (formants != applied_formants_) {
            stretcher_.setFormantOption(formants ? RubberBandStretcher::OptionFormantPreserved
                                                 : RubberBandStretcher::OptionFormantShifted);
            applied_formants_ = formants;
        }
        const double scale = formants ? 1.0 / pitch_ : 0.0;
        if (scale != formant_scale_) {
            stretcher_.setFormantScale(scale);
            formant_scale_ = scale;
        }
    }

    void drain(bool keep) {
        for (int avail = stretcher_.available(); avail > 0; avail = stretcher_.available()) {
            const std::size_t want = std::min(kRetrieveFrames, static_cast<std::size_t>(avail));
            const std::size_t got = stretcher_.retrieve(scratch_ptrs_.data(), want);
            if (got == 0) break;
            resampler_.write(scratch_ptrs_.data(), got);
            resample(keep);
        }
        resample(keep);
    }

    void resample(bool keep) {
        for (;;) {
            const std::size_t made = resampler_.read(scratch_ptrs_.data(), kRetrieveFrames);
            if (made == 0) return;
            out_ += static_cast<std::int64_t>(made);
            if (keep) push(made);
        }
    }

    // Nudges the time ratio so that the pipeline's lag returns to its usual
    // value; off until the output has started flowing after a reset.
    void correct_drift() {
        double want = 1.0;
        if (out_ >= usual_lag_ && usual_lag_ > 0) {
            const std::int64_t error = (in_ - out_) - usual_lag_;
            if (error > kDriftDeadband || error < -kDriftDeadband)
                want = 1.0 + std::round(std::clamp(static_cast<double>(error) * kDriftGain, -kDriftLimit, kDriftLimit) /
                                        kDriftStep) *
                                 kDriftStep;
        }
        want *= applied_pitch_;
        if (want != time_ratio_) {
            stretcher_.setTimeRatio(want);
            time_ratio_ = want;
        }
    }

    void push(std::size_t n) {
        const std::uint64_t level = write_ - read_;
        if (level + n > capacity_) read_ += level + n - capacity_;
        const std::size_t mask = capacity_ - 1;
        for (std::size_t c = 0; c < channels_; ++c) {
            float* ring = ring_[c].data();
            const float* src = scratch_[c].data();
            for (std::size_t k = 0; k < n; ++k) ring[(write_ + k) & mask] = src[k];
        }
        write_ += n;
    }

    void pop(float* const* out) {
        const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(write_ - read_, kCoreBlock));
        const std::size_t mask = capacity_ - 1;
        for (std::size_t c = 0; c < channels_; ++c) {
            const float* ring = ring_[c].data();
            float* dst = out[c];
            for (std::size_t k = 0; k < have; ++k) dst[k] = ring[(read_ + k) & mask];
            for (std::size_t k = have; k < kCoreBlock; ++k) dst[k] = 0.0f;
        }
        read_ += have;
    }

    std::size_t channels_;
    RubberBandStretcher stretcher_;
    PolyphaseResampler resampler_;
    std::vector<std::vector<float>> silence_, scratch_;
    std::vector<float*> silence_ptrs_, scratch_ptrs_;
    std::int64_t in_ = 0, out_ = 0;
    std::int64_t usual_lag_ = 0;
    double time_ratio_ = 1.0;
    double pitch_ = 1.0, applied_pitch_ = 1.0;
    bool formants_ = false, applied_formants_ = false;
    double formant_scale_ = 0.0;
    int reserve_ = 0;  // silence preloaded into the ring
    int delay_ = 0;
    std::size_t capacity_ = 0;
    std::vector<std::vector<float>> ring_;
    std::uint64_t read_ = 0;
    std::uint64_t write_ = 0;
};

struct LiveShifterInstance {
    LiveShifterInstance(double sample_rate, int channels)
        : shifter(static_cast<std::size_t>(sample_rate), static_cast<std::size_t>(std::max(channels, 1))) {
        const std::size_t ch = static_cast<std::size_t>(std::max(channels, 1));
        block = shifter.block_size();
        in_blocks.assign(ch, std::vector<float>(static_cast<std::size_t>(block), 0.0f));
        out_blocks.assign(ch, std::vector<float>(static_cast<std::size_t>(block), 0.0f));
        for (std::size_t c = 0; c < ch; ++c) {
            in_ptrs.push_back(in_blocks[c].data());
            out_ptrs.push_back(out_blocks[c].data());
        }
        latency = block + shifter.start_delay();
    }

    void zero_inputs() {
        for (auto& b : in_blocks) std::fill(b.begin(), b.end(), 0.0f);
    }
    void zero_outputs() {
        for (auto& b : out_blocks) std::fill(b.begin(), b.end(), 0.0f);
    }

    void prime() {
        shifter.reset();
        zero_inputs();
        zero_outputs();
        shifter.shift(in_ptrs.data(), out_ptrs.data());
        zero_outputs();
        fill = 0;
    }

    void run(const float* const* input, float* const* output, int frames, float q, int formant_flag) noexcept {
        const float d = std::isfinite(q) ? std::clamp(q, 0.5f, 2.0f) : 1.0f;
        const std::size_t channels = in_blocks.size();
        for (int i = 0; i < frames;) {
            const int n = std::min(frames - i, block - fill);
            const auto at = static_cast<std::size_t>(fill);
            for (std::size_t c = 0; c < channels; ++c) {
                std::memcpy(in_blocks[c].data() + at, input[c] + i, static_cast<std::size_t>(n) * sizeof(float));
                std::memcpy(output[c] + i, out_blocks[c].data() + at, static_cast<std::size_t>(n) * sizeof(float));
            }
            i += n;
            fill += n;
            if (fill == block) {
                shifter.set_pitch(d, formant_flag != 0);
                shifter.shift(in_ptrs.data(), out_ptrs.data());
                fill = 0;
            }
        }
    }

    BlockShifter shifter;
    int block = 0;
    std::vector<std::vector<float>> in_blocks, out_blocks;
    std::vector<float*> in_ptrs, out_ptrs;
    int fill = 0;
    int latency = 0;
};

}  // namespace

struct LiveShifter {
    std::array<std::unique_ptr<LiveShifterInstance>, 2> instances;
    std::atomic<int> active{0};
    std::atomic<bool> ready{true};
    std::atomic<bool> request{false};
    std::atomic<bool> stop{false};
    std::thread worker;
    int channels = 1;
    int max_block_frames = 1;
    std::vector<std::vector<float>> in, out;
    std::vector<const float*> in_ptrs;
    std::vector<float*> out_ptrs;

    void worker_loop() {
        while (!stop.load(std::memory_order_acquire)) {
            if (request.load(std::memory_order_acquire)) {
                instances[static_cast<std::size_t>(1 - active.load(std::memory_order_acquire))]->prime();
                request.store(false, std::memory_order_release);
                ready.store(true, std::memory_order_release);
                continue;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
};

LiveShifter* create_live_shifter(double sample_rate, std::int32_t channels, std::int32_t max_block_frames) noexcept {
    if ((channels != 1 && channels != 2) || max_block_frames < 1) return nullptr;
    try {
        auto h = std::make_unique<LiveShifter>();
        h->channels = channels;
        h->max_block_frames = max_block_frames;
        // The two instances are set up side by side: each runs its sweep.
        const auto set_up = [&](std::unique_ptr<LiveShifterInstance>& inst) {
            inst = std::make_unique<LiveShifterInstance>(sample_rate, channels);
            inst->prime();
        };
        std::exception_ptr second_failed;
        std::thread second([&] {
            try {
                set_up(h->instances[1]);
            } catch (...) {
                second_failed = std::current_exception();
            }
        });
        try {
            set_up(h->instances[0]);
        } catch (...) {
            second.join();
            throw;
        }
        second.join();
        if (second_failed) std::rethrow_exception(second_failed);
        const auto ch = static_cast<std::size_t>(channels);
        h->in.assign(ch, std::vector<float>(static_cast<std::size_t>(max_block_frames), 0.0f));
        h->out.assign(ch, std::vector<float>(static_cast<std::size_t>(max_block_frames), 0.0f));
        for (std::size_t c = 0; c < ch; ++c) {
            h->in_ptrs.push_back(h->in[c].data());
            h->out_ptrs.push_back(h->out[c].data());
        }
        LiveShifter* raw = h.get();
        h->worker = std::thread([raw] { raw->worker_loop(); });
        return h.release();
    } catch (...) {
        return nullptr;
    }
}

void process_live_shifter(LiveShifter* h, const float* input, float* output, std::int32_t frames, double ratio,
                          std::int32_t formant_flag) noexcept {
    if (h == nullptr || frames <= 0) return;
    const auto ch = static_cast<std::size_t>(h->channels);
    const auto n = static_cast<std::size_t>(frames);
    if (frames > h->max_block_frames) {
        if (input != output) std::memmove(output, input, n * ch * sizeof(float));
        return;
    }
    for (std::size_t c = 0; c < ch; ++c) {
        float* dst = h->in[c].data();
        for (std::size_t i = 0; i < n; ++i) dst[i] = input[i * ch + c];
    }
    LiveShifterInstance& inst = *h->instances[static_cast<std::size_t>(h->active.load(std::memory_order_acquire))];
    inst.run(h->in_ptrs.data(), h->out_ptrs.data(), frames, quantise_pitch_ratio(ratio), formant_flag);
    for (std::size_t c = 0; c < ch; ++c) {
        const float* src = h->out[c].data();
        for (std::size_t i = 0; i < n; ++i) output[i * ch + c] = src[i];
    }
}

void swap_live_shifter(LiveShifter* h) noexcept {
    if (h == nullptr || !h->ready.load(std::memory_order_acquire)) return;
    h->ready.store(false, std::memory_order_release);
    h->active.store(1 - h->active.load(std::memory_order_acquire), std::memory_order_release);
    h->request.store(true, std::memory_order_release);
}

std::int32_t live_shifter_latency(const LiveShifter* h) noexcept {
    if (h == nullptr) return 0;
    return h->instances[0]->latency;
}

void destroy_live_shifter(LiveShifter* h) noexcept {
    if (h == nullptr) return;
    h->stop.store(true, std::memory_order_release);
    if (h->worker.joinable()) h->worker.join();
    delete h;
}

}  // namespace stretch_shim
