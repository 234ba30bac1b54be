/*
 * Connects device callbacks to the engine's audio in both directions and builds, starts and pauses
 * the streams that carry them. On output, a callback asks a block source for stereo float chunks,
 * converts each into the device buffer, then publishes the frame count and play offset through
 * shared atomics. On input, a callback converts device samples to float, keeps the leading
 * channels and pushes them to the recorder's ring. build_streams settles configurations and
 * formats before it makes any stream, and the streams it returns stay silent until play_streams
 * runs.
 */
#include "adapters/device/streams.hpp"

#include <algorithm>
#include <chrono>

#include "adapters/device/samples.hpp"
#include "adapters/engine_files.hpp"
#include "domain/renderer/renderer.hpp"

namespace streams {

namespace {

// Owns the live renderer, so the renderer lives exactly as long as the output state that holds
// this source.
class RendererSource final : public BlockSource {
public:
    explicit RendererSource(std::unique_ptr<renderer::Renderer> r) : r_(std::move(r)) {}
    void render(float* out, std::size_t samples) noexcept override { renderer::mix::render_block(*r_, out, samples); }
    std::int64_t play_position() const noexcept override { return r_->position; }

private:
    std::unique_ptr<renderer::Renderer> r_;
};

// These overloads let render_chunks pick the converter from the buffer's type, with no format test
// inside the callback.
inline void write(float* c, std::size_t l, const float* s, std::size_t n, std::size_t ch) {
    samples::write_f32_frames(c, l, s, n, ch);
}
inline void write(std::int32_t* c, std::size_t l, const float* s, std::size_t n, std::size_t ch) {
    samples::write_i32_frames(c, l, s, n, ch);
}
inline void write(std::int16_t* c, std::size_t l, const float* s, std::size_t n, std::size_t ch) {
    samples::write_i16_frames(c, l, s, n, ch);
}

template <class T>
void render_chunks(T* buffer, std::size_t samples, OutputRender& st) noexcept {
    // Always stereo, whatever the device's channel count: 512 frames of 2 floats. It lives on the
    // stack so the callback need not allocate.
    float scratch[2 * kRenderChunkFrames];
    std::fill(std::begin(scratch), std::end(scratch), 0.0f);
    const std::size_t c = st.channels;
    // Counted in device samples, not stereo ones: an 8-channel device advances by 4096 per chunk.
    const std::size_t step = c * kRenderChunkFrames;
    std::uint64_t total = 0;
    // The zero-channel test comes first because the division below needs a non-zero count, and a
    // step of 0 would never advance.
    for (std::size_t at = 0; c > 0 && at < samples; at += step) {
        const std::size_t len = std::min(step, samples - at);
        // Only whole frames are rendered. With 8 channels and 5000 samples, the first pass takes
        // 4096 samples (512 frames), the second the remaining 904 (113 frames), so total ends at
        // 625.
        const std::size_t frames = len / c;
        if (frames == 0) break;
        st.source->render(scratch, frames * 2);
        write(buffer + at, len, scratch, frames * 2, c);
        total += frames;
    }
    // fetch_add returns the count before this buffer, so total is added again to get the count
    // after it.
    const std::uint64_t now = st.output_frames->fetch_add(total, std::memory_order_acq_rel) + total;
    // The offset is the play position minus the frames output so far: position 48000 after 50000
    // frames stores -2000. Adding the offset to output_frames gives the position back. The count
    // is raised first, so a reader that acquires this offset also sees at least that count.
    st.output_offset->store(st.source->play_position() - static_cast<std::int64_t>(now), std::memory_order_release);
    if (st.last_callback_ns) {
        const auto at = std::chrono::steady_clock::now().time_since_epoch();
        st.last_callback_ns->store(std::chrono::duration_cast<std::chrono::nanoseconds>(at).count(),
                                   std::memory_order_relaxed);
    }
}

template <class T>
void capture_chunks(const T* buffer, std::size_t samples, InputCapture& st) noexcept {
    if (samples == 0) return;
    // A channel count of zero is read as mono, which also keeps the division below valid.
    const std::size_t c = st.channels == 0 ? 1 : st.channels;
    // Channels past the recorder's limit are dropped. The scratch vector has kInputScratch floats,
    // 8192, which is 512 frames of 16 channels, so raising the chunk size or the channel limit
    // means raising that too.
    const std::size_t k = std::min(c, recorder::kChunkChannels);
    const std::size_t step = c * kRenderChunkFrames;
    float* scratch = st.scratch.data();
    for (std::size_t at = 0; at < samples; at += step) {
        const std::size_t len = std::min(step, samples - at);
        const std::size_t frames = len / c;
        // Repacks from a stride of c to a stride of k. With 24 device channels and 16 kept, frame
        // 1 channel 0 is read from buffer[at + 24] and lands in scratch[16].
        for (std::size_t f = 0; f < frames; ++f)
            for (std::size_t ch = 0; ch < k; ++ch) scratch[f * k + ch] = samples::from_device(buffer[at + f * c + ch]);
        // The push starts at the producer's own position and moves it on, so consecutive chunks
        // get consecutive stamps.
        recorder::push_input_block(st.producer, st.producer.position, scratch, frames * k, k);
    }
}

template <class T>
sound::DataCallback output_callback(std::shared_ptr<OutputRender> st) {
    // The lambda shares ownership of the state, which therefore lives as long as the callback
    // does. A shared pointer is needed because std::function requires a copyable target, and
    // OutputRender holds a unique_ptr.
    return [st](const sound::Buffer& b) { render_to_device(static_cast<T*>(b.data), b.samples, *st); };
}

template <class T>
sound::DataCallback input_callback(std::shared_ptr<InputCapture> st) {
    return [st](const sound::Buffer& b) { capture_from_device(static_cast<const T*>(b.data), b.samples, *st); };
}

// Anything other than I32 or I16 is treated as float, so the format must have passed
// accepted_format first, as build_streams makes sure. Otherwise the device's buffer would be cast
// to the wrong type.
sound::DataCallback output_for(sound::SampleFormat f, std::shared_ptr<OutputRender> st) {
    if (f == sound::SampleFormat::I32) return output_callback<std::int32_t>(std::move(st));
    if (f == sound::SampleFormat::I16) return output_callback<std::int16_t>(std::move(st));
    return output_callback<float>(std::move(st));
}

sound::DataCallback input_for(sound::SampleFormat f, std::shared_ptr<InputCapture> st) {
    if (f == sound::SampleFormat::I32) return input_callback<std::int32_t>(std::move(st));
    if (f == sound::SampleFormat::I16) return input_callback<std::int16_t>(std::move(st));
    return input_callback<float>(std::move(st));
}

}  // namespace

std::unique_ptr<BlockSource> renderer_source(std::unique_ptr<renderer::Renderer> r) {
    return std::make_unique<RendererSource>(std::move(r));
}

void render_to_device(float* b, std::size_t n, OutputRender& s) noexcept { render_chunks(b, n, s); }
void render_to_device(std::int32_t* b, std::size_t n, OutputRender& s) noexcept { render_chunks(b, n, s); }
void render_to_device(std::int16_t* b, std::size_t n, OutputRender& s) noexcept { render_chunks(b, n, s); }
void capture_from_device(const float* b, std::size_t n, InputCapture& s) noexcept { capture_chunks(b, n, s); }
void capture_from_device(const std::int32_t* b, std::size_t n, InputCapture& s) noexcept { capture_chunks(b, n, s); }
void capture_from_device(const std::int16_t* b, std::size_t n, InputCapture& s) noexcept { capture_chunks(b, n, s); }

// The two counters are independent: metrics may be null, and then only the stream's own count
// rises.
void count_output_error(std::atomic<std::uint64_t>& stream_errors, renderer::RenderMetrics* metrics) noexcept {
    stream_errors.fetch_add(1, std::memory_order_relaxed);
    if (metrics != nullptr) metrics->xruns.fetch_add(1, std::memory_order_relaxed);
}

void count_input_error(std::atomic<std::uint64_t>& stream_errors) noexcept {
    stream_errors.fetch_add(1, std::memory_order_relaxed);
}

// Lists the formats that have converters here. Accepting another one also needs a write overload,
// a branch in output_for and input_for, and overloads of both device callbacks.
bool accepted_format(sound::SampleFormat f) {
    return f == sound::SampleFormat::F32 || f == sound::SampleFormat::I32 || f == sound::SampleFormat::I16;
}

// Input problems are handled in two ways. A missing input configuration or too few channels is
// logged and the output is built alone, while an unaccepted input format or a failed input build
// fails the whole call. The source is taken over in either case, so a caller cannot reuse it after
// an error.
std::expected<DeviceStreams, devices::DeviceError> build_streams(
    const devices::DeviceRecord& output, const std::optional<devices::DeviceRecord>& input, std::uint32_t sample_rate,
    std::unique_ptr<BlockSource> source, std::optional<CaptureRequest> capture,
    std::shared_ptr<renderer::RenderMetrics> metrics) {
    auto out_config = devices::default_stream_config(output.device, sample_rate, sound::Direction::Output);
    if (!out_config) return std::unexpected(out_config.error());

    const devices::DeviceRecord& in_device = input ? *input : output;
    std::optional<devices::DeviceStreamConfig> in_config;
    if (capture) {
        auto c = devices::default_stream_config(in_device.device, sample_rate, sound::Direction::Input);
        if (!c) {
            engine_files::append_device_log(in_device.name + ": no input (" + devices::format_device_error(c.error()) +
                                            "); playing without input");
            // Clearing the request is what makes the later steps treat this as output only.
            capture.reset();
        } else if (capture->listen.highest() >= c->channels) {
            // highest() is 0-based, so it must be below the channel count: the pair 0 and 1 needs
            // two channels, since 1 >= 1 is refused on a mono input.
            engine_files::append_device_log(in_device.name +
                                            ": capture needs at least two input channels; playing without input");
            capture.reset();
        } else {
            in_config = *c;
        }
    }

    DeviceStreams s;
    s.output_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Shares the producer's own counter, so it must be read before the producer is moved into the
    // input state below. Without a capture it is a fresh counter that stays at 0.
    s.capture_position = capture ? capture->producer.published_position
                                 : std::make_shared<std::atomic<std::uint64_t>>(0);
    s.output_offset = std::make_shared<std::atomic<std::int64_t>>(0);
    s.stream_errors = std::make_shared<std::atomic<std::uint64_t>>(0);
    s.last_callback_ns = std::make_shared<std::atomic<std::int64_t>>(0);

    const sound::SampleFormat out_format = out_config->format;
    // Without an input this repeats the output format, so the second check cannot fail on its own.
    const sound::SampleFormat in_format = in_config ? in_config->format : out_format;
    if (!accepted_format(out_format)) return std::unexpected(devices::DeviceError::unsupported(out_format));
    if (!accepted_format(in_format)) return std::unexpected(devices::DeviceError::unsupported(in_format));

    auto render = std::make_shared<OutputRender>(
        OutputRender{std::move(source), s.output_frames, s.output_offset, out_config->channels, s.last_callback_ns});
    auto errors = s.stream_errors;
    // The error callback holds its own references to the counter and the metrics, so both outlive
    // the DeviceStreams if the stream does.
    auto out_stream = output.device->build_stream(
        sound::Direction::Output, {out_config->channels, sample_rate}, out_format, output_for(out_format, render),
        [errors, metrics](const sound::Error&) { count_output_error(*errors, metrics.get()); });
    if (!out_stream) return std::unexpected(devices::DeviceError::stream(devices::describe_stream_error(out_stream.error())));
    s.output = std::move(*out_stream);

    // in_config is set only where the capture request was kept, so capture can be dereferenced
    // here.
    if (in_config) {
        auto cap = std::make_shared<InputCapture>();
        cap->producer = std::move(capture->producer);
        cap->channels = in_config->channels;
        auto in_stream = in_device.device->build_stream(sound::Direction::Input, {in_config->channels, sample_rate},
                                                        in_format, input_for(in_format, cap),
                                                        [errors](const sound::Error&) { count_input_error(*errors); });
        if (!in_stream) {
            // The caller gets both streams or an error, so the output already built is dropped
            // before returning.
            s.output.reset();
            return std::unexpected(devices::DeviceError::stream(devices::describe_stream_error(in_stream.error())));
        }
        s.input = std::move(*in_stream);
    }
    return s;
}

// Stops at the first failure. If the input starts and the output does not, the input is left
// playing and the caller decides what to do with it.
std::expected<void, devices::DeviceError> play_streams(DeviceStreams* s) {
    if (s == nullptr) return {};
    for (sound::Stream* st : {s->input.get(), s->output.get()})
        if (st != nullptr)
            if (auto ok = st->play(); !ok)
                return std::unexpected(devices::DeviceError::stream(devices::describe_stream_error(ok.error())));
    return {};
}

// Also stops at the first failure: when the output cannot be paused, the input is not asked to.
std::expected<void, devices::DeviceError> pause_streams(DeviceStreams* s) {
    if (s == nullptr) return {};
    for (sound::Stream* st : {s->output.get(), s->input.get()})
        if (st != nullptr)
            if (auto ok = st->pause(); !ok)
                return std::unexpected(devices::DeviceError::stream(devices::describe_stream_error(ok.error())));
    return {};
}

}  // namespace streams
