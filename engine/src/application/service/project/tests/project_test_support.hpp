/*
 * Gives the project tests their common starting values and waits. The request builders fill in
 * only the basics and return plain values, which a test then alters before passing them on. The
 * file and service helpers report their own failures through the test framework.
 */
#pragma once
// Small fixtures of the project tests: WAV files, requests, a song folder
// with its session, and an engine service on the null device.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapters/wav.hpp"
#include "application/service/engine_service.hpp"
#include "records/project.hpp"
#include "testing/support.hpp"

namespace project_tests {

namespace fs = std::filesystem;

// Writes the same sine to every channel as interleaved samples, creating the parent folders first.
inline void write_tone(const fs::path& path, std::uint32_t rate, std::size_t frames, std::uint16_t channels = 1,
                       float level = 0.25f) {
    fs::create_directories(path.parent_path());
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < frames; ++i)
        for (std::uint16_t c = 0; c < channels; ++c)
            samples[i * channels + c] = level * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
    // A fatal failure leaves only this helper; the calling test carries on.
    ASSERT_TRUE(wav::write_wav_24bit(path, samples, channels, rate));
}

inline control::TrackRequest track(std::uint32_t id, std::string name) {
    control::TrackRequest t;
    t.id = id;
    t.name = std::move(name);
    return t;
}

inline control::InsertSpec insert_spec(std::string id, control::InsertKind kind) {
    control::InsertSpec s;
    s.id = std::move(id);
    s.kind = kind;
    return s;
}

// The tests' frame numbers rely on this rate: 0.5 s is 24000 frames.
inline control::ProjectRequest project_of(std::vector<control::TrackRequest> tracks) {
    control::ProjectRequest p;
    p.sample_rate = 48000;
    p.bpm = 120;
    p.tracks = std::move(tracks);
    return p;
}

// Returns null after recording a failure, so callers must assert on the pointer before using it.
inline std::shared_ptr<service::EngineService> null_service() {
    auto made = service::create_engine_service(service::engine_null_choice());
    EXPECT_TRUE(made) << (made ? "" : made.error().to_message());
    return made ? *made : nullptr;
}

// Polls `ready` every millisecond for at most `limit`.
template <class F>
bool eventually(F ready, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the deadline, so the condition is tested even with a limit of zero.
    return ready();
}

}  // namespace project_tests
