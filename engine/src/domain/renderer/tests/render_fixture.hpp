/*
 * Lets a test act as both the control side and the audio callback on one thread. The builders make
 * a project, Rig turns it into a handle and a renderer, push() queues commands through the handle,
 * and render() calls the block mix, which applies the queued commands and returns the sound.
 * Nothing takes effect between blocks, so a test pushes first and renders afterwards. Time comes
 * from the fake clock alone, so measured durations are exact and repeatable.
 */
#pragma once
// A renderer on a fake clock, with helpers to build projects, send commands
// and render blocks.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "domain/renderer/renderer.hpp"

namespace render_test {

// Every read advances the time by `step` nanoseconds.
struct FakeClock {
    std::uint64_t now = 0;
    // At the default of 0 each block appears to take no time, so tests that ignore timing see no
    // overruns.
    std::uint64_t step = 0;
    renderer::BlockClock clock() {
        renderer::BlockClock c;
        c.now_ns = [](void* p) {
            auto* f = static_cast<FakeClock*>(p);
            f->now += f->step;
            return f->now;
        };
        // The renderer keeps this raw pointer, so the clock must stay at its address for as long
        // as the renderer runs.
        c.context = this;
        return c;
    }
};

// With more than one channel the samples are interleaved.
inline renderer::SharedBuffer buffer(std::vector<float> samples, std::uint32_t channels = 1) {
    auto b = std::make_shared<renderer::AudioBuffer>();
    b->samples = std::move(samples);
    b->channels = channels;
    return b;
}

// A mono clip of a constant value.
inline renderer::SharedClip constant_clip(float value, std::int64_t frames, std::int64_t start = 0) {
    return {buffer(std::vector<float>(static_cast<std::size_t>(frames), value)), start};
}

inline renderer::RenderTrack track(std::uint32_t id, std::vector<renderer::SharedClip> clips = {}, float gain_db = 0,
                                   float pan = 0, bool mute = false, bool solo = false) {
    renderer::RenderTrack t;
    t.id = id;
    t.clips = std::move(clips);
    t.gain_db = gain_db;
    t.pan = pan;
    t.mute = mute;
    t.solo = solo;
    return t;
}

inline std::unique_ptr<renderer::RenderProject> project(std::uint32_t rate, std::vector<renderer::RenderTrack> tracks) {
    auto p = std::make_unique<renderer::RenderProject>();
    p->sample_rate = rate;
    for (auto& t : tracks) {
        p->tracks.push_back(std::move(t));
        // Tracks and instruments are parallel lists, so each track needs an entry at its own
        // index, even an empty one. Tests then fill instruments[0] for the first track.
        p->instruments.emplace_back();
    }
    return p;
}

struct Rig {
    // Declared before the renderer and therefore destroyed after it, since the renderer reads this
    // clock through a pointer.
    FakeClock fake;
    renderer::RendererHandle handle;
    std::unique_ptr<renderer::Renderer> r;

    explicit Rig(std::unique_ptr<renderer::RenderProject> p) {
        auto made = renderer::create_renderer(std::move(p), fake.clock());
        EXPECT_TRUE(made.has_value());
        handle = std::move(made->first);
        r = std::move(made->second);
    }

    // A failed assertion returns from push() and not from the test, which carries on with the
    // failure recorded.
    void push(renderer::RenderCommand c) { ASSERT_TRUE(renderer::commands::push_command_blocking(handle, c)); }
    void play_from(std::int64_t frame) {
        // The locate goes first so that playback starts at `frame`; both commands reach the
        // renderer in the next block.
        push(renderer::command::locate(frame));
        push(renderer::command::play());
    }

    // `frames` frames in blocks of `block`, interleaved stereo.
    std::vector<float> render(std::size_t frames, std::size_t block) {
        std::vector<float> out(2 * frames);
        std::vector<float> buf(2 * block);
        for (std::size_t done = 0; done < frames; done += block) {
            // The last block may be shorter: 1500 frames in blocks of 512 run as 512, 512 and 476.
            // `block` must be above zero or the loop would not advance.
            const std::size_t n = std::min(block, frames - done);
            renderer::mix::render_block(*r, buf.data(), 2 * n);
            std::copy(buf.begin(), buf.begin() + 2 * static_cast<std::ptrdiff_t>(n),
                      out.begin() + 2 * static_cast<std::ptrdiff_t>(done));
        }
        return out;
    }
};

inline std::vector<float> channel(const std::vector<float>& stereo, int ch) {
    std::vector<float> out(stereo.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = stereo[2 * i + static_cast<std::size_t>(ch)];
    return out;
}

// The rates and block sizes every behaviour is checked over.
struct RateBlock {
    std::uint32_t rate;
    std::size_t block;
};
inline std::vector<RateBlock> rates_and_blocks() {
    std::vector<RateBlock> v;
    // Three rates by four sizes give twelve cases. One frame is the smallest block with sound, 37
    // puts block edges at uneven places, and 8192 is the largest the renderer accepts.
    for (std::uint32_t rate : {44100u, 48000u, 96000u})
        for (std::size_t block : {std::size_t{1}, std::size_t{37}, std::size_t{512}, std::size_t{8192}})
            v.push_back({rate, block});
    return v;
}
inline std::string rate_block_name(const testing::TestParamInfo<RateBlock>& info) {
    // Test names may hold letters, digits and underscores, which gives names such as 44100Hz_37.
    return std::to_string(info.param.rate) + "Hz_" + std::to_string(info.param.block);
}

}  // namespace render_test
