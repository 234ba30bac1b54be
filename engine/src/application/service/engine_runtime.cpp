/*
 * Assembles an `EngineRuntime` from a seed, on either the null clock or device streams. Both
 * builders keep one order: create the renderer, queue the seed's transport, create the recorder,
 * start what drives the renderer, then spawn the capture threads. The renderer itself and the
 * recorder's producer move into the clock or streams, while the runtime keeps their handles. A
 * step that reports an error ends the build, and the partial runtime is destroyed on return. Once
 * running, `drain_midi_capture` moves captured MIDI events into the runtime.
 */
#include "application/service/engine_runtime.hpp"

#include "application/service/block_clock.hpp"

namespace service {

namespace rc = renderer::commands;
namespace cmd = renderer::command;

namespace {

// Queues the seed's transport before the clock or streams start, so the restored state is waiting
// when rendering begins. The first command that cannot be sent ends the restore with a `Project`
// error.
ServiceResult<void> restore_transport(renderer::RendererHandle& h, const RuntimeSeed& seed) {
    std::vector<renderer::RenderCommand> commands;
    commands.push_back(cmd::click(seed.click, seed.count_in_end));
    // A seed without a region still sends a command, which switches looping off.
    commands.push_back(seed.loop_region ? cmd::loop_region(true, seed.loop_region->first, seed.loop_region->second)
                                        : cmd::loop_region(false, 0, 0));
    commands.push_back(cmd::stop_at(seed.stop_at));
    commands.push_back(cmd::locate(seed.position));
    // Comes after the locate, so playback starts from `seed.position` and not from the renderer's
    // initial place.
    if (seed.playing) commands.push_back(cmd::play());
    for (const auto& c : commands) {
        if (auto sent = rc::push_command_blocking(h, c); !sent) return std::unexpected(ServiceError::project(sent.error().message()));
    }
    return {};
}

}  // namespace

// Takes over the renderer and the producer, so after a failure the caller cannot retry with them
// and must create new ones.
ServiceResult<StartedStreams> start_device_streams(const devices::DeviceRecord& output,
                                                   const std::optional<devices::DeviceRecord>& input,
                                                   std::unique_ptr<renderer::Renderer> renderer,
                                                   recorder::CaptureProducer producer, std::uint32_t sample_rate,
                                                   std::shared_ptr<renderer::RenderMetrics> metrics) {
    StartedStreams started;
    started.output_name = output.name;
    // Without a separate input record, the output device's name stands for both sides.
    started.input_name = input ? input->name : output.name;
    // Channels count from zero here, so 0 is input 1; the empty second value means no other
    // channel is paired with it.
    streams::CaptureRequest capture{std::move(producer), streams::InputChannels{0, std::nullopt}};
    auto built = streams::build_streams(output, input, sample_rate, streams::renderer_source(std::move(renderer)),
                                        std::move(capture), std::move(metrics));
    if (!built) return std::unexpected(ServiceError::from_device_error(built.error()));
    started.streams = std::move(*built);
    // On failure the local `started` is destroyed, and the streams it owns go with it.
    if (auto played = streams::play_streams(&started.streams); !played) {
        return std::unexpected(ServiceError::device(played.error().text));
    }
    started.block_frames = started.streams.output ? started.streams.output->buffer_frames() : 0;
    return started;
}

ServiceResult<EngineRuntime> build_device_runtime(RuntimeSeed seed, OpenedBackend opened,
                                                  std::optional<renderer::RetiredSender> retired) {
    // Must be read before the next statement moves the project out of the seed. A null project
    // falls back to 48000.
    const std::uint32_t rate = seed.project ? seed.project->sample_rate : 48000;
    auto made = renderer::create_renderer(std::move(seed.project), steady_block_clock());
    if (!made) return std::unexpected(ServiceError::project(made.error().message()));
    EngineRuntime rt;
    rt.renderer = std::move(made->first);
    rt.renderer.dropper = std::move(retired);
    // Only the project was moved out of the seed; the transport fields read here are still intact.
    if (auto restored = restore_transport(rt.renderer, seed); !restored) return std::unexpected(restored.error());
    auto rec = recorder::new_recorder(kRecorderRingChunks);
    rt.recorder = std::move(rec.recorder);
    auto started = start_device_streams(opened.output, opened.input, std::move(made->second), std::move(rec.producer),
                                        rate, rt.renderer.metrics);
    if (!started) return std::unexpected(started.error());
    rt.host = opened.host;
    rt.output_device = std::move(started->output_name);
    rt.input_device = std::move(started->input_name);
    // The ids come from the names the choice asked for, whereas the device names above come from
    // the opened records.
    rt.output_id = devices::alias_device_name(opened.host, opened.output_name);
    rt.input_id = opened.input_name ? devices::alias_device_name(opened.host, *opened.input_name) : rt.output_id;
    rt.block_frames = started->block_frames;
    rt.choice = NamedChoice{opened.host, opened.output_name, opened.input_name};
    rt.device_streams = std::make_unique<streams::DeviceStreams>(std::move(started->streams));
    // Needs the streams already stored in `rt`, because their output offset is shared with the
    // capture threads.
    rt.capture = spawn_runtime_capture(rt, rate, rt.device_streams->output_offset);
    return rt;
}

ServiceResult<EngineRuntime> open_named_backend(RuntimeSeed seed, const NamedChoice& choice,
                                                std::optional<renderer::RetiredSender> retired) {
    // The result is discarded on purpose: a device that cannot be found is reported by
    // `find_device` below.
    if (devices::equals_ignoring_case(choice.host, "asio")) (void)devices::match_device_name(choice.output);
    auto output = devices::find_device(choice.host, choice.output);
    if (!output) return std::unexpected(ServiceError::from_device_error(output.error()));
    OpenedBackend opened{choice.host, std::move(*output), std::nullopt, choice.output, choice.input};
    // An input equal to the output leaves `opened.input` empty, though `input_name` still holds
    // the requested name. The comparison is exact, so names differing only in case trigger a
    // second lookup.
    if (choice.input && *choice.input != choice.output) {
        auto input = devices::find_device(choice.host, *choice.input);
        if (!input) return std::unexpected(ServiceError::from_device_error(input.error()));
        opened.input = std::move(*input);
    }
    auto rt = build_device_runtime(std::move(seed), std::move(opened), std::move(retired));
    if (rt) rt->choice = choice;
    return rt;
}

// Runs at `params.sample_rate`, not at the project's rate as the device build does.
ServiceResult<EngineRuntime> build_null_runtime(RuntimeSeed seed, const NullChoice& params,
                                                std::optional<renderer::RetiredSender> retired) {
    auto made = renderer::create_renderer(std::move(seed.project), steady_block_clock());
    if (!made) return std::unexpected(ServiceError::project(made.error().message()));
    EngineRuntime rt;
    rt.renderer = std::move(made->first);
    rt.renderer.dropper = std::move(retired);
    if (auto restored = restore_transport(rt.renderer, seed); !restored) return std::unexpected(restored.error());
    auto rec = recorder::new_recorder(kRecorderRingChunks);
    rt.recorder = std::move(rec.recorder);
    null_backend::NullParams np{params.frames, params.loopback_delay, params.channels, params.sample_rate};
    // From here the clock owns the renderer and feeds the recorder, so the transport has to be
    // queued already.
    rt.null_backend = std::make_unique<null_backend::NullBackendHandle>(
        null_backend::start_clock(std::move(made->second), np, {}, std::move(rec.producer)));
    rt.block_frames = static_cast<std::uint32_t>(params.frames);
    rt.choice = params;
    // There are no device streams here, so no session offset is passed.
    rt.capture = spawn_runtime_capture(rt, params.sample_rate, nullptr);
    return rt;
}

std::shared_ptr<capture::CaptureHandle> spawn_runtime_capture(const EngineRuntime& runtime, std::uint32_t sample_rate,
                                                             std::shared_ptr<std::atomic<std::int64_t>> session_offset) {
    auto made = capture::spawn_capture_threads(runtime.recorder, std::move(session_offset), sample_rate,
                                               capture::kPollInterval, runtime.renderer.notes);
    // The custom deleter runs the shutdown before freeing the handle, on whichever thread drops
    // the last reference.
    return std::shared_ptr<capture::CaptureHandle>(made.release(), [](capture::CaptureHandle* h) {
        capture::shutdown(*h);
        delete h;
    });
}

// Empties the source even when the list is full, keeping the oldest events. With 99999 held and 3
// arriving, one is stored and two are counted as dropped.
void drain_midi_capture(EngineRuntime& runtime) {
    for (const auto& e : midi_capture::drain_events(runtime.renderer.midi)) {
        if (runtime.midi_events.size() < kMaxMidiEvents) {
            runtime.midi_events.push_back(e);
        } else {
            // Relaxed is enough for a plain tally that orders no other data.
            runtime.midi_dropped->fetch_add(1, std::memory_order_relaxed);
        }
    }
}

}  // namespace service
