#pragma once
// A real engine service on the null device with a small project installed
// straight through its runtime: the render project, the insert chains with
// their registry, the instrument statuses and the service's project record.
// `pause_clock` stops the null clock so that a test can read the commands
// the services sent off the ring.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "application/service/engine_service.hpp"
#include "application/service/project/project_assembly.hpp"
#include "domain/renderer/assembly.hpp"
#include "domain/renderer/insert_build.hpp"
#include "domain/renderer/renderer.hpp"

namespace live_test {

inline control::TrackRequest track(std::uint32_t id, std::vector<control::InsertSpec> inserts = {}) {
    control::TrackRequest t;
    t.id = id;
    t.name = "t" + std::to_string(id);
    t.inserts = std::move(inserts);
    return t;
}

inline control::InsertSpec spec(std::string id, control::InsertKind kind) {
    control::InsertSpec s;
    s.id = std::move(id);
    s.kind = kind;
    return s;
}

// A constant stereo buffer of `frames` frames at `level`.
inline renderer::SharedBuffer constant(float level, std::size_t frames) {
    auto b = std::make_shared<renderer::AudioBuffer>();
    b->channels = 2;
    b->samples.assign(2 * frames, level);
    return b;
}

struct LiveService {
    std::shared_ptr<service::EngineService> service;

    LiveService() {
        auto made = service::create_engine_service(service::NullChoice{});
        if (!made) throw std::runtime_error(made.error().to_message());
        service = std::move(*made);
    }

    service::EngineService& operator*() { return *service; }
    service::EngineService::Guard lock() { return service::lock_service(*service); }

    // Installs `project` (tracks play `clips` by id when given) with its
    // chains; `statuses` become the instrument statuses.
    void install(control::ProjectRequest project, renderer::StatusMap statuses = {},
                 std::map<std::uint32_t, renderer::SharedBuffer> clips = {}) {
        if (project.sample_rate == 0) project.sample_rate = 48000;
        if (project.bpm == 0) project.bpm = 120;
        auto render = std::make_unique<renderer::RenderProject>();
        render->sample_rate = project.sample_rate;
        for (const auto& t : project.tracks) {
            renderer::RenderTrack rt;
            rt.id = t.id;
            if (auto c = clips.find(t.id); c != clips.end()) rt.clips.push_back({c->second, 0});
            render->tracks.push_back(std::move(rt));
            render->instruments.emplace_back();
        }
        auto state = lock();
        auto& handle = state->runtime->renderer;
        auto sent = renderer::commands::send_project(handle, std::move(render));
        ASSERT_TRUE(sent) << sent.error().message();
        state->insert_registry.clear();
        auto chain = [&](std::uint32_t id, const std::vector<control::InsertSpec>& specs) {
            if (specs.empty()) return;
            auto built = renderer::build_track_insert_chain(id, runtime::insert_specs(specs), project.sample_rate);
            ASSERT_TRUE(built) << built.error();
            ASSERT_TRUE(renderer::commands::send_insert_chain(handle, id, std::move(built->first)));
            state->insert_registry.insert_or_assign(id, std::move(built->second));
        };
        for (const auto& t : project.tracks) chain(t.id, t.inserts);
        chain(0, project.master_inserts);
        state->sample_rate = project.sample_rate;
        state->instrument_status = std::move(statuses);
        state->pitch_tracks.clear();
        state->spectrum_cache.clear();
        state->project = std::move(project);
    }

    void install_tracks(std::vector<control::TrackRequest> tracks) {
        control::ProjectRequest p;
        p.tracks = std::move(tracks);
        install(std::move(p));
    }

    // Stops the null clock once what it already holds has been applied; the
    // ring then keeps everything sent afterwards.
    void pause_clock() {
        auto state = lock();
        auto& rt = *state->runtime;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!rt.renderer.commands->queue.empty() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        rt.null_backend->stop();
    }

    // The commands waiting on the ring of a paused clock; payloads freed.
    std::vector<renderer::RenderCommand> sent() {
        auto state = lock();
        std::vector<renderer::RenderCommand> out;
        renderer::RenderCommand cmd;
        while (state->runtime->renderer.commands->queue.pop(cmd)) {
            out.push_back(cmd);
            renderer::free_payload(cmd);
            out.back().payload = nullptr;
        }
        return out;
    }

    std::vector<renderer::RenderCommand> sent_of(renderer::CommandKind kind) {
        std::vector<renderer::RenderCommand> out;
        for (const auto& c : sent())
            if (c.kind == kind) out.push_back(c);
        return out;
    }

    // Pops the next command of `kind` and hands it over with its payload.
    std::optional<renderer::RenderCommand> take(renderer::CommandKind kind) {
        auto state = lock();
        renderer::RenderCommand cmd;
        std::optional<renderer::RenderCommand> found;
        while (state->runtime->renderer.commands->queue.pop(cmd)) {
            if (!found && cmd.kind == kind) {
                found = cmd;
                continue;
            }
            renderer::free_payload(cmd);
        }
        return found;
    }
};

}  // namespace live_test
