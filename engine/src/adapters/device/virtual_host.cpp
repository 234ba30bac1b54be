/*
 * Plays the part of a machine's sound devices from a JSON script, so that device code can run
 * without hardware. Each device owns a clock whose thread wakes once per period, applies scripted
 * losses, calls the output callbacks and then feeds the inputs, optionally from a delay ring that
 * the outputs were mixed into. Streams register with their device's clock, and the clock's mutex
 * guards their state and the ring. Callbacks run with that mutex held, so a callback must not
 * play, pause, destroy or query anything on its own device. Scripts need valid format and error
 * words, which parse_script checks.
 */
#include "adapters/device/virtual_host.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "json/text_reader.hpp"

namespace virtual_sound {

namespace {

using Clock = std::chrono::steady_clock;
using sound::Direction;
using sound::Error;
using sound::ErrorKind;
using sound::SampleFormat;

// Right only for the formats that streamable admits; build_stream refuses the others before a
// buffer is sized.
std::size_t sample_bytes(SampleFormat f) { return f == SampleFormat::I16 ? 2 : 4; }

bool streamable(SampleFormat f) { return f == SampleFormat::F32 || f == SampleFormat::I16 || f == SampleFormat::I32; }

// Reads sample i of an interleaved buffer, scaled to the range -1 to 1: an I16 value of 16384
// gives 0.5 and -32768 gives -1. The copy through memcpy avoids reading raw bytes through a
// pointer of another type.
float read_float(const std::byte* p, SampleFormat f, std::size_t i) {
    switch (f) {
        case SampleFormat::I16: {
            std::int16_t v;
            std::memcpy(&v, p + 2 * i, 2);
            return static_cast<float>(v) * (1.0f / 32768.0f);
        }
        case SampleFormat::I32: {
            std::int32_t v;
            std::memcpy(&v, p + 4 * i, 4);
            // Double holds every 32-bit integer exactly, so the value is rounded just once, on the
            // way to float.
            return static_cast<float>(static_cast<double>(v) / 2147483648.0);
        }
        default: {
            float v;
            std::memcpy(&v, p + 4 * i, 4);
            return v;
        }
    }
}

void write_float(std::byte* p, SampleFormat f, std::size_t i, float x) {
    // Clamping would let NaN through, and converting NaN to an integer is undefined.
    if (std::isnan(x)) x = 0.0f;
    switch (f) {
        case SampleFormat::I16: {
            // Full scale is lopsided: 1.0 becomes 32768, which doesn't fit and is clamped to
            // 32767, while -1.0 fits exactly. Fractions are cut toward zero.
            const auto v = static_cast<std::int16_t>(std::clamp(static_cast<double>(x) * 32768.0, -32768.0, 32767.0));
            std::memcpy(p + 2 * i, &v, 2);
            break;
        }
        case SampleFormat::I32: {
            const auto v = static_cast<std::int32_t>(
                std::clamp(static_cast<double>(x) * 2147483648.0, -2147483648.0, 2147483647.0));
            std::memcpy(p + 4 * i, &v, 4);
            break;
        }
        // Floats are stored without clamping, so a mix of several outputs may go beyond 1.
        default:
            std::memcpy(p + 4 * i, &x, 4);
    }
}

struct DeviceClock;

// Holds its clock by shared pointer, while the clock holds it by raw pointer. So the clock
// outlives its streams, and the destructor must take the stream off the list. The fields are
// public because the clock's thread works on them directly.
class VirtualStream final : public sound::Stream {
public:
    VirtualStream(std::shared_ptr<DeviceClock> clock, Direction dir, sound::StreamConfig config, SampleFormat format,
                  sound::DataCallback data, sound::ErrorCallback error);
    ~VirtualStream() override;
    std::expected<void, Error> play() override;
    std::expected<void, Error> pause() override;
    std::uint32_t buffer_frames() const override;

    std::shared_ptr<DeviceClock> clock;
    Direction dir;
    sound::StreamConfig config;
    SampleFormat format;
    sound::DataCallback data;
    sound::ErrorCallback error;
    // Guarded by the clock's mutex, as is dead.
    bool running = false;
    // Set by a stall or an unplug and never cleared: after a replug the caller has to build a new
    // stream.
    bool dead = false;
    // One period of interleaved samples, sized once and reused for each callback, so callback data
    // is valid only during the call.
    std::vector<std::byte> buffer;
};

// One device's clock, its streams and its loopback line.
struct DeviceClock {
    explicit DeviceClock(const DeviceScript& s) : setup(s) {
        // One period length serves both directions. The output's buffer decides where there is an
        // output, otherwise the input's, and a buffer of 0 gives 512 frames.
        const auto& dir = setup.output ? setup.output : setup.input;
        period_frames = dir && dir->buffer > 0 ? dir->buffer : 512;
    }
    ~DeviceClock() {
        {
            std::lock_guard lk(m);
            // Set under the lock so that the thread can't check it, miss the notification and
            // sleep on. The lock is released before the join because the thread needs it to leave
            // its wait.
            quit = true;
        }
        cv.notify_all();
        if (thread.joinable()) thread.join();
    }

    // A copy of the script entry that nothing here changes after construction, which is why it is
    // read without the mutex.
    DeviceScript setup;
    std::uint32_t period_frames = 512;
    std::mutex m;
    std::condition_variable cv;
    std::thread thread;
    bool quit = false;
    std::vector<VirtualStream*> streams;
    // True while deadlines are counted from t0. The thread clears it when it finds nothing
    // running, and the next play starts the count afresh.
    bool armed = false;
    Clock::time_point t0;
    // Taken from the stream that arms the clock; streams that join later run at that pace whatever
    // their own rate.
    std::uint32_t rate = 48000;
    // Periods finished since arming. The next one is due k + 1 periods after t0.
    std::uint64_t k = 0;
    // Set once and kept when the clock is armed again, so scripted loss times run on through
    // pauses.
    std::optional<Clock::time_point> first_period;
    // This flag and the next make each loss take effect once, so a stream built after it isn't
    // killed by it.
    bool stalled = false;
    bool unplugged = false;
    // A ring of loop_frames frames with loop_channels interleaved values each, holding output that
    // the inputs have yet to hear.
    std::vector<float> loop;
    std::size_t loop_frames = 0;
    std::size_t loop_channels = 0;

    // Under m.
    bool any_running() const {
        return std::any_of(streams.begin(), streams.end(), [](const VirtualStream* s) { return s->running && !s->dead; });
    }

    // Under m: the first start arms the clock.
    void arm(std::uint32_t stream_rate) {
        if (armed) return;
        armed = true;
        t0 = Clock::now();
        k = 0;
        rate = stream_rate > 0 ? stream_rate : 48000;
        loop_channels = 1;
        // Counts all registered streams, running or not. A wider stream built while the clock is
        // armed has its extra channels left out of the loopback.
        for (const VirtualStream* s : streams) loop_channels = std::max<std::size_t>(loop_channels, s->config.channels);
        const std::uint64_t delay = setup.loopback_frames.value_or(0);
        // An output writes at most delay + period - 1 frames ahead of the period's start, so the
        // ring is long enough that a write can't land on a frame still waiting to be read. A
        // period of 256 and a delay of 100 give 613 frames, with the farthest write 355 ahead.
        loop_frames = delay + 2 * static_cast<std::size_t>(period_frames) + 1;
        loop.assign(loop_frames * loop_channels, 0.0f);
        // Started on the first play and kept through later pauses. It blocks on m until play lets
        // go of it.
        if (!thread.joinable()) thread = std::thread([this] { run(); });
    }

    // True while the device is out of the listing.
    bool unplugged_at(Clock::time_point now) {
        std::lock_guard lk(m);
        if (!first_period || !setup.unplug_after_ms) return false;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - *first_period).count();
        if (ms < static_cast<std::int64_t>(*setup.unplug_after_ms)) return false;
        return !setup.replug_after_ms || ms < static_cast<std::int64_t>(*setup.replug_after_ms);
    }

    // Called under m once first_period is set. The time passed in is the scheduled deadline, not
    // the moment of waking, so a late thread still loses the device at the same period.
    void losses(Clock::time_point at) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - *first_period).count();
        if (setup.stall_after_ms && !stalled && ms >= static_cast<std::int64_t>(*setup.stall_after_ms)) {
            stalled = true;
            // A stall reports nothing: the callbacks just stop.
            for (VirtualStream* s : streams) s->dead = true;
        }
        if (setup.unplug_after_ms && !unplugged && ms >= static_cast<std::int64_t>(*setup.unplug_after_ms)) {
            unplugged = true;
            const Error gone{ErrorKind::DeviceNotAvailable, std::nullopt};
            for (VirtualStream* s : streams) {
                // Paused streams are told as well. When a stall and an unplug fall due together,
                // the stall has already marked the streams dead and no error is sent.
                if (!s->dead && s->error) s->error(gone);
                s->dead = true;
            }
        }
    }

    // Runs one period under m. Outputs go before inputs so that a delay of 0 is heard within the
    // same period.
    void period() {
        const std::size_t B = period_frames;
        // Frame number of the period's start, counted from arming; ring positions derive from it.
        const std::uint64_t g = k * B;
        const bool loopback = setup.loopback_frames.has_value();
        const std::uint64_t delay = setup.loopback_frames.value_or(0);
        for (VirtualStream* s : streams) {
            if (!s->running || s->dead || s->dir != Direction::Output) continue;
            const std::size_t n = B * s->config.channels;
            // A callback that writes nothing, or only part of the buffer, then plays silence and
            // not the previous block.
            std::fill(s->buffer.begin(), s->buffer.end(), std::byte{0});
            s->data(sound::Buffer{s->buffer.data(), n, s->format});
            if (!loopback) continue;
            const std::size_t ch = std::min<std::size_t>(s->config.channels, loop_channels);
            for (std::size_t f = 0; f < B; ++f) {
                // With a ring of 613, g = 512 and a delay of 100, frame 0 goes to cell 612, the
                // last one, and frame 1 wraps to cell 0.
                float* dst = loop.data() + ((g + f + delay) % loop_frames) * loop_channels;
                for (std::size_t c = 0; c < ch; ++c)
                    dst[c] += read_float(s->buffer.data(), s->format, f * s->config.channels + c);
            }
        }
        for (VirtualStream* s : streams) {
            if (!s->running || s->dead || s->dir != Direction::Input) continue;
            const std::size_t n = B * s->config.channels;
            const std::size_t ch = std::min<std::size_t>(s->config.channels, loop_channels);
            // Input channels beyond the ring's width stay silent, as does the whole input without
            // loopback.
            std::fill(s->buffer.begin(), s->buffer.end(), std::byte{0});
            if (loopback)
                for (std::size_t f = 0; f < B; ++f) {
                    const float* src = loop.data() + ((g + f) % loop_frames) * loop_channels;
                    for (std::size_t c = 0; c < ch; ++c)
                        write_float(s->buffer.data(), s->format, f * s->config.channels + c, src[c]);
                }
            s->data(sound::Buffer{s->buffer.data(), n, s->format});
        }
        // Cells are added to and not overwritten, so each must be zero before the ring comes round
        // to it again. This waits until all inputs have read, and happens even when none is
        // running.
        for (std::size_t f = 0; f < B; ++f) {
            float* cell = loop.data() + ((g + f) % loop_frames) * loop_channels;
            std::fill(cell, cell + loop_channels, 0.0f);
        }
    }

    // Holds m except while waiting, which is what lets play, pause and stream destruction in
    // between periods.
    void run() {
        std::unique_lock lk(m);
        while (!quit) {
            if (!any_running()) {
                armed = false;
                cv.wait(lk, [&] { return quit || any_running(); });
                continue;
            }
            // Measured from t0 and not from the last wake-up, so delays don't add up, and a late
            // thread runs the missed periods at once until it has caught up. At 48 kHz, 480 frames
            // put the first deadline at 10,000,000 ns.
            const auto ns = static_cast<std::int64_t>(
                static_cast<long double>(k + 1) * period_frames * 1'000'000'000.0L / static_cast<long double>(rate));
            const auto deadline = t0 + std::chrono::nanoseconds(ns);
            // Only quit ends this wait early; the notification from another stream's play doesn't
            // shorten a period.
            if (cv.wait_until(lk, deadline, [&] { return quit; })) break;
            if (!armed) continue;
            if (!first_period) first_period = deadline;
            // Losses come first, so a stream lost at this deadline gets no further data.
            losses(deadline);
            period();
            ++k;
        }
    }
};

VirtualStream::VirtualStream(std::shared_ptr<DeviceClock> c, Direction d, sound::StreamConfig cfg, SampleFormat f,
                             sound::DataCallback dcb, sound::ErrorCallback ecb)
    : clock(std::move(c)), dir(d), config(cfg), format(f), data(std::move(dcb)), error(std::move(ecb)) {
    // Sized before the stream is put on the clock's list. For example, 512 frames of 2 F32
    // channels take 4096 bytes.
    buffer.assign(static_cast<std::size_t>(clock->period_frames) * config.channels * sample_bytes(format), std::byte{0});
    std::lock_guard lk(clock->m);
    clock->streams.push_back(this);
}

// Waits for a period in progress, so no callback runs once this returns. For the same reason a
// stream must not be destroyed from its own callback.
VirtualStream::~VirtualStream() {
    std::lock_guard lk(clock->m);
    std::erase(clock->streams, this);
}

std::expected<void, Error> VirtualStream::play() {
    {
        std::lock_guard lk(clock->m);
        if (dead) return std::unexpected(Error{ErrorKind::DeviceNotAvailable, std::nullopt});
        // Set before the thread is woken, since its wait checks for a running stream.
        running = true;
        clock->arm(config.rate);
    }
    clock->cv.notify_all();
    return {};
}

// The thread isn't woken: at its next deadline it skips this stream, and it goes to rest if no
// other is running.
std::expected<void, Error> VirtualStream::pause() {
    std::lock_guard lk(clock->m);
    running = false;
    return {};
}

// Gives the script's value for this direction, which is 0 when no buffer is set, even though
// callbacks then come in periods of 512 frames.
std::uint32_t VirtualStream::buffer_frames() const {
    const auto& d = dir == Direction::Output ? clock->setup.output : clock->setup.input;
    return d ? d->buffer : 0;
}

Error message_error(ErrorKind kind, std::string text) { return Error{kind, std::move(text)}; }

sound::DeviceDirection direction_of(std::string_view word) {
    if (word == "output") return sound::DeviceDirection::Output;
    if (word == "input") return sound::DeviceDirection::Input;
    // Covers "both"; check_device turns down other words in parsed scripts.
    return sound::DeviceDirection::Both;
}

// Keeps no state besides its clock, so all streams built from one device share its timing and its
// loopback.
class VirtualDevice final : public sound::DeviceImpl {
public:
    VirtualDevice(sound::HostId host, std::shared_ptr<DeviceClock> clock) : host_(host), clock_(std::move(clock)) {}

    sound::HostId host() const override { return host_; }

    std::expected<sound::Description, Error> describe() const override {
        const DeviceScript& s = clock_->setup;
        if (!s.name) return std::unexpected(message_error(ErrorKind::BackendError, "the device has no description"));
        return sound::Description{*s.name, s.driver, direction_of(s.direction)};
    }

    // Puts the host's name before the script's id, as in "Wasapi:{o}". default_device relies on
    // the colon to split them again.
    std::optional<std::string> id() const override {
        if (!clock_->setup.id) return std::nullopt;
        return std::string(sound::host_id_text(host_)) + ":" + *clock_->setup.id;
    }

    std::expected<sound::Config, Error> default_config(Direction dir) const override {
        if (clock_->unplugged_at(Clock::now())) return std::unexpected(Error{ErrorKind::DeviceNotAvailable, std::nullopt});
        const auto& d = dir == Direction::Output ? clock_->setup.output : clock_->setup.input;
        if (!d)
            return std::unexpected(message_error(ErrorKind::UnsupportedConfig, dir == Direction::Output
                                                                                   ? "Device does not support output"
                                                                                   : "Device does not support input"));
        // The lookup is dereferenced unchecked, as is the format below, so a script built by hand
        // must use known words.
        if (d->error) return std::unexpected(Error{*sound::kind_from_word(*d->error), std::nullopt});
        sound::Config c{d->channels, d->rate, *sound::format_from_name(d->format), std::nullopt};
        // The same lower and upper limit tells the caller that the buffer size is fixed.
        if (d->buffer > 0) c.buffer = sound::BufferRange{d->buffer, d->buffer};
        return c;
    }

    // Refusals are tried in order: unplugged, scripted stream error, missing direction, unusable
    // format or no channels. The rate and channel count need not match the script, and a
    // direction's own scripted error affects only default_config.
    std::expected<std::unique_ptr<sound::Stream>, Error> build_stream(Direction dir, const sound::StreamConfig& config,
                                                                      SampleFormat format, sound::DataCallback data,
                                                                      sound::ErrorCallback error) override {
        const DeviceScript& s = clock_->setup;
        if (clock_->unplugged_at(Clock::now())) return std::unexpected(Error{ErrorKind::DeviceNotAvailable, std::nullopt});
        if (s.stream_error) return std::unexpected(Error{*sound::kind_from_word(*s.stream_error), std::nullopt});
        const auto& d = dir == Direction::Output ? s.output : s.input;
        if (!d)
            return std::unexpected(message_error(ErrorKind::UnsupportedConfig, dir == Direction::Output
                                                                                   ? "Device does not support output"
                                                                                   : "Device does not support input"));
        if (!streamable(format) || config.channels == 0)
            return std::unexpected(Error{ErrorKind::UnsupportedConfig, std::nullopt});
        return std::make_unique<VirtualStream>(clock_, dir, config, format, std::move(data), std::move(error));
    }

    const std::shared_ptr<DeviceClock>& clock() const { return clock_; }

private:
    sound::HostId host_;
    std::shared_ptr<DeviceClock> clock_;
};

// An empty string means no fault, and an absent direction passes.
std::string check_direction(const std::optional<DirectionScript>& d, std::string_view where) {
    if (!d) return {};
    if (!sound::format_from_name(d->format)) return std::string(where) + ": unknown sample format \"" + d->format + "\"";
    if (d->error && !sound::kind_from_word(*d->error))
        return std::string(where) + ": unknown error kind \"" + *d->error + "\"";
    return {};
}

// Reports the first fault only, led by the device's name and, where it applies, the direction, as
// in: A output: unknown sample format "i20".
std::string check_device(const DeviceScript& s) {
    const std::string where = s.name ? *s.name : std::string("a device");
    if (s.direction != "output" && s.direction != "input" && s.direction != "both")
        return where + ": direction must be \"output\", \"input\" or \"both\"";
    if (auto e = check_direction(s.output, where + " output"); !e.empty()) return e;
    if (auto e = check_direction(s.input, where + " input"); !e.empty()) return e;
    if (s.stream_error && !sound::kind_from_word(*s.stream_error))
        return where + ": unknown error kind \"" + *s.stream_error + "\"";
    return {};
}

}  // namespace

struct VirtualHost::State {
    std::optional<std::string> broken;  // every host fails with this
    Script script;
    std::vector<std::shared_ptr<VirtualDevice>> wasapi;
    std::vector<std::shared_ptr<VirtualDevice>> asio;
    // Guards loaded alone; the other fields are filled while the host is being made and only read
    // afterwards.
    mutable std::mutex loaded_mutex;
    std::vector<std::string> loaded;
};

// Reading the JSON catches wrong types and values; the loop then checks the words that are later
// looked up without a test. WASAPI entries are checked before ASIO ones, and the first fault ends
// the search.
std::expected<Script, std::string> parse_script(std::string_view text) {
    auto script = json::from_text<Script>(text);
    if (!script) return std::unexpected(script.error().message);
    for (const auto* list : {&script->wasapi, &script->asio_drivers})
        for (const DeviceScript& s : *list)
            if (auto e = check_device(s); !e.empty()) return std::unexpected(e);
    return std::move(*script);
}

// Each device gets a clock of its own, so devices run independently and loopback stays within one
// device.
VirtualHost::VirtualHost(Script script) : state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    for (const DeviceScript& s : state_->script.wasapi)
        state_->wasapi.push_back(
            std::make_shared<VirtualDevice>(sound::HostId::Wasapi, std::make_shared<DeviceClock>(s)));
    for (const DeviceScript& s : state_->script.asio_drivers)
        state_->asio.push_back(std::make_shared<VirtualDevice>(sound::HostId::Asio, std::make_shared<DeviceClock>(s)));
}

VirtualHost::~VirtualHost() = default;

// Makes a host that exists but answers device listings and driver queries with this text, which
// lets a bad script surface through the normal error paths.
std::shared_ptr<VirtualHost> VirtualHost::failing(std::string why) {
    std::shared_ptr<VirtualHost> h(new VirtualHost());
    h->state_ = std::make_shared<State>();
    h->state_->broken = std::move(why);
    return h;
}

// Never returns null: an unreadable file or a faulty script gives a failing host that names the
// path.
std::shared_ptr<VirtualHost> VirtualHost::from_script_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // An empty file passes this test and goes to the parser as empty text.
    if (!in || in.bad())
        return failing("virtual sound script " + path.string() + " cannot be read");
    auto script = parse_script(text.str());
    if (!script) return failing("virtual sound script " + path.string() + ": " + script.error());
    return std::make_shared<VirtualHost>(std::move(*script));
}

std::expected<void, Error> VirtualHost::host_available(sound::HostId) {
    if (state_->broken) return std::unexpected(message_error(ErrorKind::HostNotAvailable, *state_->broken));
    return {};
}

std::expected<std::vector<sound::Device>, Error> VirtualHost::devices(sound::HostId host) {
    if (auto ok = host_available(host); !ok) return std::unexpected(ok.error());
    // One moment serves the whole list, so all devices are judged at the same time.
    const auto now = Clock::now();
    std::vector<sound::Device> out;
    for (const auto& d : host == sound::HostId::Asio ? state_->asio : state_->wasapi)
        if (!d->clock()->unplugged_at(now)) out.push_back(d);
    return out;
}

namespace {
// Finds the device whose script id equals want. A device without an id can't be chosen, and
// neither can one whose default_config fails, for instance while it is unplugged or scripted with
// an error.
std::optional<sound::Device> default_device(VirtualHost& host, sound::HostId id, const std::optional<std::string>& want,
                                            Direction dir) {
    if (!want) return std::nullopt;
    auto all = host.devices(id);
    if (!all) return std::nullopt;
    for (const auto& d : *all) {
        auto full = d->id();
        // Cuts at the first colon, so "Wasapi:{o}" is compared as "{o}" and colons within the id
        // itself survive.
        if (full && full->substr(full->find(':') + 1) == *want && d->default_config(dir)) return d;
    }
    return std::nullopt;
}
}  // namespace

std::optional<sound::Device> VirtualHost::default_output(sound::HostId host) {
    if (host != sound::HostId::Wasapi || state_->broken) return std::nullopt;
    return default_device(*this, host, state_->script.default_output, Direction::Output);
}

std::optional<sound::Device> VirtualHost::default_input(sound::HostId host) {
    if (host != sound::HostId::Wasapi || state_->broken) return std::nullopt;
    return default_device(*this, host, state_->script.default_input, Direction::Input);
}

std::expected<std::vector<std::string>, Error> VirtualHost::asio_driver_names() {
    if (auto ok = host_available(sound::HostId::Asio); !ok) return std::unexpected(ok.error());
    std::vector<std::string> names;
    // Read from the script and not from the live devices, so a driver stays listed while its
    // device is unplugged. The id stands in for a missing name.
    for (const DeviceScript& s : state_->script.asio_drivers) names.push_back(s.name.value_or(s.id.value_or("")));
    return names;
}

// The name must match a listed one exactly. Success only records the name, once per call, so
// loading a driver twice lists it twice.
std::expected<void, std::string> VirtualHost::load_asio_driver(std::string_view name) {
    if (state_->broken) return std::unexpected("InitializationFailed(" + *state_->broken + ")");
    auto names = asio_driver_names();
    if (!names || std::find(names->begin(), names->end(), name) == names->end())
        return std::unexpected(std::string("LoadDriverFailed"));
    std::lock_guard lk(state_->loaded_mutex);
    state_->loaded.emplace_back(name);
    return {};
}

// Sends an error to the streams of every device that matches, paused ones included, and returns
// how many were told. The streams stay alive afterwards. The error callbacks run under the clock's
// mutex, just as they do for an unplug.
std::size_t VirtualHost::report_stream_error(std::string_view device, const Error& error) {
    std::size_t told = 0;
    for (const auto* list : {&state_->wasapi, &state_->asio})
        for (const auto& d : *list) {
            const DeviceScript& s = d->clock()->setup;
            // The name counts only for a device without an id.
            if ((s.id ? *s.id : s.name.value_or("")) != device) continue;
            std::lock_guard lk(d->clock()->m);
            for (VirtualStream* st : d->clock()->streams)
                if (st->error) {
                    st->error(error);
                    ++told;
                }
        }
    return told;
}

std::vector<std::string> VirtualHost::loaded_drivers() const {
    std::lock_guard lk(state_->loaded_mutex);
    return state_->loaded;
}

}  // namespace virtual_sound
