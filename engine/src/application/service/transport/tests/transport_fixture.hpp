#pragma once
// A real engine service on the NullBackend for the transport tests: its
// logs in a temporary folder, and a project of DC clips installed straight
// through the runtime's renderer.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "application/service/engine_service.hpp"
#include "domain/renderer/mix_meters.hpp"
#include "domain/renderer/renderer.hpp"
#include "testing/support.hpp"

namespace transport_test {

struct TrackSpec {
    std::uint32_t id = 0;
    std::string name;
    float level = 0.1f;  // a mono DC clip at frame 0
    bool mute = false;
    std::size_t sends = 0;
};

class Engine {
public:
    explicit Engine(service::NullChoice choice = {256, 0, 2, 48000}) {
        env_.set("LOCALAPPDATA", dir_.path().string());
        env_.unset("CORVANE_NO_JOURNAL");
        env_.unset("CORVANE_TRACE");
        auto made = service::create_engine_service(choice);
        if (!made) throw std::runtime_error(made.error().to_message());
        service_ = std::move(*made);
    }
    service::EngineService& service() { return *service_; }
    const std::shared_ptr<service::EngineService>& shared() { return service_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    std::string trace() const { return read_log("trace.log"); }
    std::string device_log() const { return read_log("device.log"); }

    // Installs the tracks: the renderer gets their clips, the state their records.
    void install(const std::vector<TrackSpec>& tracks, std::int64_t clip_frames = 48000 * 30) {
        auto project = std::make_unique<renderer::RenderProject>();
        control::ProjectRequest request = service::empty_project();
        for (const auto& t : tracks) {
            auto buffer = std::make_shared<renderer::AudioBuffer>();
            buffer->samples.assign(static_cast<std::size_t>(clip_frames), t.level);
            buffer->channels = 1;
            project->tracks.push_back(renderer::RenderTrack{t.id, 0.0f, 0.0f, t.mute, false, {{buffer, 0}}});
            project->instruments.emplace_back();
            control::TrackRequest r;
            r.id = t.id;
            r.name = t.name;
            r.mute = t.mute;
            r.sends.resize(t.sends);
            request.tracks.push_back(std::move(r));
        }
        auto st = service::lock_service(*service_);
        auto sent = renderer::commands::send_project(st->runtime->renderer, std::move(project));
        ASSERT_TRUE(sent) << sent.error().message();
        st->project = std::move(request);
    }

    // The published peak of a meter entry in dB.
    float peak_db(std::size_t entry) {
        auto st = service::lock_service(*service_);
        return st->runtime->renderer.meters->current[entry].peak_db.load();
    }

    // Polls every 5 ms, at most 3 s, until the condition holds.
    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < deadline) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }

    // Waits until the peak settles within 0.05 dB of `want`.
    bool peak_settles(std::size_t entry, float want) {
        return eventually([&] { return std::abs(peak_db(entry) - want) < 0.05f; });
    }

    bool runtime_playing() {
        auto st = service::lock_service(*service_);
        return st->runtime->renderer.transport->playing.load();
    }
    std::int64_t position() {
        auto st = service::lock_service(*service_);
        return static_cast<std::int64_t>(st->runtime->renderer.transport->position.load());
    }

private:
    std::string read_log(const char* name) const {
        const auto p = dir_.path() / "Corvane" / name;
        return std::filesystem::exists(p) ? testing_support::read_all(p) : std::string();
    }
    testing_support::TempDir dir_;
    testing_support::ScopedEnv env_;
    std::shared_ptr<service::EngineService> service_;
};

// Whether the log holds a line ending with `text` (after its time stamp).
inline bool has_line(const std::string& log, const std::string& text) {
    std::size_t at = 0;
    while (at < log.size()) {
        const std::size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}

}  // namespace transport_test
