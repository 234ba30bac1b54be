/*
 * Measures a device's round-trip latency in frames by playing a short click, recording the input
 * at the same time and finding the click in the recording. calibrate_round_trip repeats one_run
 * and stops at the first error; median_run reduces the results to one whole number. A run opens
 * its own output and input streams, whose callbacks share a ClickSource and a ClickCapture with
 * it, each guarded by its own mutex. Once the recording time is over the streams are dropped,
 * find_onset scans the captured first channel, and the click's start frame is subtracted from the
 * onset.
 */
#include "application/latency/latency.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "domain/analysis.hpp"

namespace latency {

namespace {

constexpr float click_value(float) { return kClickLevel; }
constexpr std::int16_t click_value(std::int16_t) { return 26214; }
constexpr std::int32_t click_value(std::int32_t) { return 1717986944; }

inline float to_float(float x) { return x; }
// Scaling by the size of the negative extreme keeps the result within -1 to 1: -32768 becomes
// exactly -1.0 and 16384 becomes 0.5.
inline float to_float(std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
inline float to_float(std::int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }

template <class T>
void click_into(T* buffer, std::size_t n, ClickSource& s) {
    std::lock_guard lock(s.mutex);
    // Zero channels count as one; a stride of 0 would never end the loop below and would divide by
    // zero after it.
    const std::size_t m = s.channels == 0 ? 1 : s.channels;
    const std::uint64_t f0 = s.frame;
    for (std::size_t at = 0, j = 0; at < n; at += m, ++j) {
        const std::uint64_t abs = f0 + j;
        // The frame number counts on across buffers, so a click may begin in one callback and end
        // in the next. The range is half open: a start of 24000 sounds on frames 24000 to 24047.
        const bool on = abs >= s.click_start && abs < s.click_start + kClickFrames;
        const std::size_t end = std::min(n, at + m);
        for (std::size_t i = at; i < end; ++i) buffer[i] = T{0};
        // The whole frame was zeroed just before, so the click stays on output 1 and the other
        // channels are silent.
        if (on) buffer[at] = click_value(T{});
    }
    // Counts whole frames only: 201 stereo samples advance the position by 100, although the odd
    // last sample was written too.
    s.frame = f0 + n / m;
}

template <class T>
void first_channel(const T* buffer, std::size_t n, ClickCapture& c) {
    std::lock_guard lock(c.mutex);
    const std::size_t m = c.channels == 0 ? 1 : c.channels;
    // Rounds up because the loop also takes the first sample of a short last frame: 5 stereo
    // samples yield 3 values.
    c.samples.reserve(c.samples.size() + (n + m - 1) / m);
    for (std::size_t at = 0; at < n; at += m) c.samples.push_back(to_float(buffer[at]));
}

template <class T>
sound::DataCallback click_callback(std::shared_ptr<ClickSource> s) {
    // The lambda owns a share of the source, so the state lives at least as long as the callback
    // that writes from it.
    return [s](const sound::Buffer& b) { write_click(static_cast<T*>(b.data), b.samples, *s); };
}
template <class T>
sound::DataCallback capture_callback(std::shared_ptr<ClickCapture> c) {
    return [c](const sound::Buffer& b) { capture_first_channel(static_cast<const T*>(b.data), b.samples, *c); };
}

sound::DataCallback click_for(sound::SampleFormat f, std::shared_ptr<ClickSource> s) {
    if (f == sound::SampleFormat::I16) return click_callback<std::int16_t>(std::move(s));
    if (f == sound::SampleFormat::I32) return click_callback<std::int32_t>(std::move(s));
    // Whatever is neither I16 nor I32 is handled as float, which is why one_run passes both
    // formats through accepted_format first.
    return click_callback<float>(std::move(s));
}
sound::DataCallback capture_for(sound::SampleFormat f, std::shared_ptr<ClickCapture> c) {
    if (f == sound::SampleFormat::I16) return capture_callback<std::int16_t>(std::move(c));
    if (f == sound::SampleFormat::I32) return capture_callback<std::int32_t>(std::move(c));
    return capture_callback<float>(std::move(c));
}

devices::DeviceError stream_error(const sound::Error& e) {
    return devices::DeviceError::stream(devices::describe_stream_error(e));
}

// One click-and-record run: onset minus click start.
std::expected<double, devices::DeviceError> one_run(const sound::Device& device) {
    auto out = device->default_config(sound::Direction::Output);
    if (!out) return std::unexpected(devices::DeviceError::stream(out.error().display()));
    auto in = device->default_config(sound::Direction::Input);
    if (!in) return std::unexpected(devices::DeviceError::stream(in.error().display()));
    if (!streams::accepted_format(out->format)) return std::unexpected(devices::DeviceError::unsupported(out->format));
    if (!streams::accepted_format(in->format)) return std::unexpected(devices::DeviceError::unsupported(in->format));

    const std::uint64_t start = click_start(out->rate);
    const std::size_t window = analysis_window(out->rate);
    auto source = std::make_shared<ClickSource>();
    source->click_start = start;
    source->channels = out->channels;
    auto capture = std::make_shared<ClickCapture>();
    capture->channels = in->channels;
    auto ignore = [](const sound::Error&) {};

    auto output = device->build_stream(sound::Direction::Output, {out->channels, out->rate}, out->format,
                                       click_for(out->format, source), ignore);
    if (!output) return std::unexpected(stream_error(output.error()));
    auto input = device->build_stream(sound::Direction::Input, {in->channels, in->rate}, in->format,
                                      capture_for(in->format, capture), ignore);
    if (!input) return std::unexpected(stream_error(input.error()));
    // The input starts first so that recording is under way when the output begins counting
    // frames. The other way round, the recording would miss the first output frames and the onset
    // would come out too early.
    if (auto ok = (*input)->play(); !ok) return std::unexpected(stream_error(ok.error()));
    if (auto ok = (*output)->play(); !ok) return std::unexpected(stream_error(ok.error()));
    // Outlasts the 1.5 second analysis window by 200 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(kRecordMs));
    output->reset();
    input->reset();

    std::lock_guard lock(capture->mutex);
    auto onset = find_onset(capture->samples, window);
    if (!onset) return std::unexpected(devices::DeviceError::message("no click recorded: is output 1 cabled to input 1?"));
    // Subtracts as signed numbers, since an onset before the click's start would wrap around if
    // unsigned. An onset at 25234 with a start of 24000 gives 1234.
    return static_cast<double>(static_cast<std::int64_t>(*onset) - static_cast<std::int64_t>(start));
}

}  // namespace

// Half a second of frames, with the fraction cut off: 11025 gives 5512, not 5512.5.
std::uint64_t click_start(std::uint32_t rate) { return static_cast<std::uint64_t>(static_cast<double>(rate) * 0.5); }
std::size_t analysis_window(std::uint32_t rate) { return static_cast<std::size_t>(static_cast<double>(rate) * 1.5); }

void write_click(float* b, std::size_t n, ClickSource& s) { click_into(b, n, s); }
void write_click(std::int32_t* b, std::size_t n, ClickSource& s) { click_into(b, n, s); }
void write_click(std::int16_t* b, std::size_t n, ClickSource& s) { click_into(b, n, s); }
void capture_first_channel(const float* b, std::size_t n, ClickCapture& c) { first_channel(b, n, c); }
void capture_first_channel(const std::int32_t* b, std::size_t n, ClickCapture& c) { first_channel(b, n, c); }
void capture_first_channel(const std::int16_t* b, std::size_t n, ClickCapture& c) { first_channel(b, n, c); }

std::optional<std::size_t> find_onset(std::span<const float> capture, std::size_t window) {
    const std::size_t n = std::min(capture.size(), window);
    float peak = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(capture[i])) peak = std::max(peak, std::fabs(capture[i]));
    if (n == 0 || peak < kSilence) return std::nullopt;
    // The threshold follows the recorded peak, so a quiet cable still works: a peak of 0.5 makes
    // 0.25 enough. Absolute values let an inverted signal match as well.
    const float threshold = peak * kOnsetFraction;
    for (std::size_t i = 0; i < n; ++i)
        if (std::fabs(capture[i]) >= threshold) return i;
    return std::nullopt;
}

std::expected<std::int64_t, devices::DeviceError> calibrate_round_trip(const devices::DeviceRecord& device) {
    std::vector<double> runs;
    runs.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i) {
        auto run = one_run(device.device);
        // One failed run discards the earlier ones. A full calibration blocks the caller for at
        // least five recordings, about 8.5 seconds.
        if (!run) return std::unexpected(run.error());
        runs.push_back(*run);
    }
    return median_run(runs);
}

std::expected<std::int64_t, devices::DeviceError> median_run(std::span<const double> runs) {
    auto summary = analysis::summarize_values(runs);
    if (!summary) return std::unexpected(devices::DeviceError::message("no calibration run"));
    return static_cast<std::int64_t>(std::round(summary->median));
}

std::expected<void, devices::DeviceError> pause_streams(streams::DeviceStreams* s) { return streams::pause_streams(s); }
std::expected<void, devices::DeviceError> resume_streams(streams::DeviceStreams* s) { return streams::play_streams(s); }

}  // namespace latency
