/*
 * Builders that let a test state a render in a few values: clips go into tracks, tracks into a
 * prepared render, and inserts into chains that the test attaches to it afterwards. The insert
 * builders prepare their effects for 48000 Hz, the default rate of prepared, so a test that picks
 * another rate must build its own inserts. The reading helpers at the end inspect what a render
 * left on disk.
 */
#pragma once
// Prepared renders from plain values, and render files read back with
// libsndfile.

#include <sndfile.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "application/render/offline.hpp"
#include "domain/renderer/tests/render_fixture.hpp"

namespace offline_test {

using render_test::buffer;
using render_test::constant_clip;
using render_test::track;

// Sets the project alone; chains, lanes, shifters and routing are added by the test that needs
// them.
inline offline::PreparedRender prepared(std::vector<renderer::RenderTrack> tracks, std::uint32_t rate = 48000) {
    offline::PreparedRender p;
    p.project = render_test::project(rate, std::move(tracks));
    return p;
}

// A mono clip silent but for one sample.
inline renderer::SharedClip impulse_clip(float value, std::int64_t at, std::int64_t frames) {
    // `at` must lie from 0 to `frames` - 1, since the write below is unchecked.
    std::vector<float> v(static_cast<std::size_t>(frames), 0.0f);
    v[static_cast<std::size_t>(at)] = value;
    return {buffer(std::move(v)), 0};
}

// Takes the inserts by value and moves them on, so callers fill a vector with push_back and move
// it in; an initializer list would have to copy them.
inline std::unique_ptr<inserts::ProcessorChain> chain_of(std::vector<inserts::InsertProcessor> inserts) {
    auto c = std::make_unique<inserts::ProcessorChain>();
    c->inserts = std::move(inserts);
    return c;
}

inline inserts::InsertProcessor compressor(std::string id = "comp", float threshold = -18, float ratio = 4) {
    auto c = dsp::Compressor::create(2, threshold, ratio, 10);
    (void)c->prepare(48000);
    c->set_release_ms(100);
    return inserts::make_insert(std::move(id), std::move(*c), 48000);
}
inline inserts::InsertProcessor limiter() {
    auto l = dsp::Limiter::create(2, -1, 100, 0);
    (void)l->prepare(48000);
    return inserts::make_insert("lim", std::move(*l), 48000);
}
inline inserts::InsertProcessor eq(std::string id = "eq") {
    auto e = dsp::Eq::create(2);
    (void)e->prepare(48000);
    return inserts::make_insert(std::move(id), std::move(*e), 48000);
}
// Passes the signal through unchanged in level but still delays it, which the latency tests rely
// on.
inline inserts::InsertProcessor dry_convolver() {
    auto c = dsp::Convolver::create(2, 0.0f, 0.0f, 1.0f);
    (void)c->prepare(48000);
    return inserts::make_insert("conv", std::move(*c), 48000);
}

// A single point at 0 holds its value for the whole render, so the lane acts as a fixed gain.
inline std::unique_ptr<automation::LaneList> volume_lane(float db) {
    automation::AutomationLane l;
    l.target = automation::LaneTarget::volume;
    l.points = {{0, db}};
    return std::make_unique<automation::LaneList>(automation::LaneList{l});
}

// `frames` counts per channel and `samples` is interleaved: 1000 stereo frames give 2000 samples.
struct WavRead {
    int channels = 0;
    int rate = 0;
    int format = 0;
    std::int64_t frames = 0;
    std::vector<float> samples;
};

inline std::optional<WavRead> read_wav(const std::filesystem::path& p) {
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    // No value means the file could not be opened, which also covers a missing one.
    if (!f) return std::nullopt;
    WavRead w{info.channels, info.samplerate, info.format, info.frames, {}};
    w.samples.resize(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(f, w.samples.data(), info.frames);
    sf_close(f);
    return w;
}

// Every name in the folder.
inline std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> v;
    for (const auto& e : std::filesystem::directory_iterator(folder)) v.push_back(e.path().filename().string());
    // Directory iteration has no set order; sorting lets a test compare against a fixed list.
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace offline_test
