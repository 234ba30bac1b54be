/*
 * Implements the sound layer's backend, device and stream interfaces on PortAudio. PaBackend
 * starts the library on first use and hands out PaDevice objects, which hold just a host and a
 * name and look up the current index on each query. build_stream opens a one-way stream inside a
 * PaStreamBox, whose static callback passes PortAudio's buffers to the caller's data callback. The
 * opened stream stays silent until play is called. Initialisation and its result are shared by the
 * whole process, whatever number of backends is made.
 */
#include "adapters/device/portaudio_host.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

namespace portaudio_host {

namespace {

using sound::Direction;
using sound::Error;
using sound::ErrorKind;
using sound::HostId;
using sound::SampleFormat;

// Has the variadic signature that ALSA's error handler type requires; the empty body drops the
// message.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}
void quiet_jack(const char*) {}

// Silences JACK's handlers when PortAudio has it loaded.
void quiet_jack_handlers() {
    using Setter = void (*)(void (*)(const char*));
    // Looks the setters up among libraries already loaded, so this code needs no link to JACK. A
    // name that is not found gives null and is skipped.
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"})
        if (auto set = reinterpret_cast<Setter>(::dlsym(RTLD_DEFAULT, name))) set(quiet_jack);
}

// Sorts PortAudio codes into the sound layer's error kinds. Codes without a case stay
// BackendError, and PortAudio's own text is kept in each of them.
Error pa_error(PaError e) {
    ErrorKind kind = ErrorKind::BackendError;
    switch (e) {
        case paDeviceUnavailable: kind = ErrorKind::DeviceNotAvailable; break;
        case paInvalidChannelCount:
        case paInvalidSampleRate:
        case paSampleFormatNotSupported:
        case paBadIODeviceCombination: kind = ErrorKind::UnsupportedConfig; break;
        case paInsufficientMemory: kind = ErrorKind::ResourceLimit; break;
        case paInvalidDevice:
        case paBadStreamPtr: kind = ErrorKind::InvalidArgument; break;
        case paHostApiNotFound: kind = ErrorKind::HostNotAvailable; break;
        default: break;
    }
    return Error{kind, std::string(Pa_GetErrorText(e))};
}

// The process-wide initialisation state. The mutex guards both fields, so threads arriving
// together wait for one Pa_Initialize and then read the same status.
struct Library {
    std::mutex mutex;
    bool tried = false;
    PaError status = paNoError;
};
Library& library() {
    static Library lib;
    return lib;
}

std::expected<void, Error> ensure_initialised() {
    Library& lib = library();
    std::lock_guard lock(lib.mutex);
    if (!lib.tried) {
        // Set before the attempt, so a failed start is not repeated: later calls return the stored
        // error.
        lib.tried = true;
        // The handlers go in before Pa_Initialize because that call probes the devices, which is
        // when ALSA and JACK would print their diagnostics.
        snd_lib_error_set_handler(quiet_alsa);
        quiet_jack_handlers();
        lib.status = Pa_Initialize();
    }
    if (lib.status != paNoError) return std::unexpected(pa_error(lib.status));
    return {};
}

PaHostApiTypeId api_of(HostId h) { return h == HostId::Asio ? paJACK : paALSA; }

std::optional<PaHostApiIndex> api_index(HostId h) {
    const PaHostApiIndex i = Pa_HostApiTypeIdToHostApiIndex(api_of(h));
    // PortAudio returns a negative error code here when the host API is absent, so a valid index
    // is 0 or more.
    if (i < 0) return std::nullopt;
    return i;
}

// Formats other than I16 and I32 fall through to float, so build_stream must refuse unsupported
// ones before calling this.
PaSampleFormat pa_format(SampleFormat f) {
    if (f == SampleFormat::I16) return paInt16;
    if (f == SampleFormat::I32) return paInt32;
    return paFloat32;
}
std::size_t bytes_of(SampleFormat f) { return f == SampleFormat::I16 ? 2 : 4; }

// Owns one PortAudio stream and the two callbacks it serves. PortAudio keeps the object's address
// as user data, so the box must stay at the same place on the heap while the stream is open.
class PaStreamBox final : public sound::Stream {
public:
    PaStreamBox(SampleFormat f, std::size_t channels, sound::DataCallback d, sound::ErrorCallback e)
        : format_(f), channels_(channels), data_(std::move(d)), error_(std::move(e)) {}
    ~PaStreamBox() override {
        if (stream_ != nullptr) Pa_CloseStream(stream_);  // stops the callbacks first
    }
    std::expected<void, Error> play() override {
        // PortAudio reports an error when a running stream is started again; this check makes a
        // repeated play succeed. A negative result falls through to Pa_StartStream.
        if (Pa_IsStreamActive(stream_) == 1) return {};
        if (PaError e = Pa_StartStream(stream_); e != paNoError) return std::unexpected(pa_error(e));
        return {};
    }
    std::expected<void, Error> pause() override {
        // The same guard for pause: a stream that is already stopped, or was never started, counts
        // as success.
        if (Pa_IsStreamStopped(stream_) == 1) return {};
        if (PaError e = Pa_StopStream(stream_); e != paNoError) return std::unexpected(pa_error(e));
        return {};
    }
    std::uint32_t buffer_frames() const override { return frames_; }

    static int callback(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags flags, void* user) {
        auto* self = static_cast<PaStreamBox*>(user);
        // A dropout is reported first, and the buffer is still delivered afterwards. Both
        // callbacks run on PortAudio's audio thread, so they must not block.
        if ((flags & (paOutputUnderflow | paInputOverflow | paOutputOverflow | paInputUnderflow)) != 0 && self->error_)
            self->error_(Error{ErrorKind::Xrun, std::nullopt});
        // Streams are opened in one direction, so just one of the two pointers is set. The cast
        // lets input share the Buffer type; the data callback should only read it then.
        void* data = out != nullptr ? out : const_cast<void*>(in);
        // The size is in samples, not frames: 256 frames of 2 channels give 512.
        self->data_(sound::Buffer{data, frames * self->channels_, self->format_});
        return paContinue;
    }

    // Public because build_stream fills in both fields after constructing the box.
    PaStream* stream_ = nullptr;
    std::uint32_t frames_ = 0;

private:
    SampleFormat format_;
    std::size_t channels_;
    sound::DataCallback data_;
    sound::ErrorCallback error_;
};

class PaDevice final : public sound::DeviceImpl {
public:
    PaDevice(HostId host, std::string name) : host_(host), name_(std::move(name)) {}
    HostId host() const override { return host_; }

    std::expected<sound::Description, Error> describe() const override {
        auto i = index();
        if (!i) return std::unexpected(Error{ErrorKind::DeviceNotAvailable, std::nullopt});
        // index() returns only devices whose info was non-null, so the pointer is used without
        // another check.
        const PaDeviceInfo* info = Pa_GetDeviceInfo(*i);
        sound::Description d{name_, std::nullopt, std::nullopt};
        if (host_ == HostId::Asio) d.driver = name_;
        if (info->maxInputChannels > 0 && info->maxOutputChannels > 0) d.direction = sound::DeviceDirection::Both;
        else if (info->maxOutputChannels > 0) d.direction = sound::DeviceDirection::Output;
        else d.direction = sound::DeviceDirection::Input;
        return d;
    }
    std::optional<std::string> id() const override { return std::string(sound::host_id_text(host_)) + ":" + name_; }

    std::expected<sound::Config, Error> default_config(Direction dir) const override {
        auto i = index();
        if (!i) return std::unexpected(Error{ErrorKind::DeviceNotAvailable, std::nullopt});
        const PaDeviceInfo* info = Pa_GetDeviceInfo(*i);
        const int channels = dir == Direction::Output ? info->maxOutputChannels : info->maxInputChannels;
        if (channels <= 0)
            return std::unexpected(Error{ErrorKind::UnsupportedConfig, dir == Direction::Output
                                                                           ? "Device does not support output"
                                                                           : "Device does not support input"});
        // The channel count is capped to fit 16 bits and the rate loses any fraction. F32 is
        // offered for each device because PortAudio converts to the hardware's format. The buffer
        // range is left unknown.
        return sound::Config{static_cast<std::uint16_t>(std::min(channels, 65535)),
                             static_cast<std::uint32_t>(info->defaultSampleRate), SampleFormat::F32, std::nullopt};
    }

    std::expected<std::unique_ptr<sound::Stream>, Error> build_stream(Direction dir, const sound::StreamConfig& config,
                                                                      SampleFormat format, sound::DataCallback data,
                                                                      sound::ErrorCallback error) override {
        auto i = index();
        if (!i) return std::unexpected(Error{ErrorKind::DeviceNotAvailable, std::nullopt});
        if (format != SampleFormat::F32 && format != SampleFormat::I16 && format != SampleFormat::I32)
            return std::unexpected(Error{ErrorKind::UnsupportedConfig, std::nullopt});
        const PaDeviceInfo* info = Pa_GetDeviceInfo(*i);
        PaStreamParameters p{};
        p.device = *i;
        p.channelCount = config.channels;
        p.sampleFormat = pa_format(format);
        p.suggestedLatency = dir == Direction::Output ? info->defaultLowOutputLatency : info->defaultLowInputLatency;
        auto box = std::make_unique<PaStreamBox>(format, config.channels, std::move(data), std::move(error));
        // Passing parameters for one side only makes the stream one-way. With the frame count
        // unspecified, PortAudio may vary the block size between callbacks, so the data callback
        // must rely on the size in each Buffer.
        const PaError e = Pa_OpenStream(&box->stream_, dir == Direction::Input ? &p : nullptr,
                                        dir == Direction::Output ? &p : nullptr, config.rate,
                                        paFramesPerBufferUnspecified, paNoFlag, &PaStreamBox::callback, box.get());
        if (e != paNoError) {
            // Keeps the destructor from closing a stream that was never opened.
            box->stream_ = nullptr;
            return std::unexpected(pa_error(e));
        }
        // Turns the latency in seconds into the nearest whole frame: 0.0107 s at 48000 Hz is
        // 513.6, plus 0.5 and truncated gives 514. Without stream info the value stays 0.
        if (const PaStreamInfo* si = Pa_GetStreamInfo(box->stream_))
            box->frames_ = static_cast<std::uint32_t>(
                (dir == Direction::Output ? si->outputLatency : si->inputLatency) * config.rate + 0.5);
        (void)bytes_of;
        return std::unique_ptr<sound::Stream>(std::move(box));
    }

private:
    // PortAudio's current index of the device with this name on this host.
    std::optional<PaDeviceIndex> index() const {
        auto api = api_index(host_);
        if (!api) return std::nullopt;
        const PaHostApiInfo* a = Pa_GetHostApiInfo(*api);
        // Walks this host's devices and converts each host-local position to a global index. The
        // name must match exactly, and the first match wins when two devices share one.
        for (int k = 0; k < a->deviceCount; ++k) {
            const PaDeviceIndex d = Pa_HostApiDeviceIndexToDeviceIndex(*api, k);
            if (const PaDeviceInfo* info = Pa_GetDeviceInfo(d); info != nullptr && name_ == info->name) return d;
        }
        return std::nullopt;
    }

    HostId host_;
    std::string name_;
};

class PaBackend final : public sound::Backend {
public:
    std::expected<void, Error> host_available(HostId host) override {
        // Any initialisation failure becomes HostNotAvailable, with PortAudio's text kept as the
        // message.
        if (auto ok = ensure_initialised(); !ok) return std::unexpected(Error{ErrorKind::HostNotAvailable, ok.error().message});
        if (!api_index(host)) return std::unexpected(Error{ErrorKind::HostNotAvailable, std::nullopt});
        return {};
    }

    std::expected<std::vector<sound::Device>, Error> devices(HostId host) override {
        if (auto ok = host_available(host); !ok) return std::unexpected(ok.error());
        std::vector<sound::Device> out;
        // host_available has just found this index, so the optional holds a value.
        const PaHostApiIndex api = *api_index(host);
        const PaHostApiInfo* a = Pa_GetHostApiInfo(api);
        for (int k = 0; k < a->deviceCount; ++k)
            if (const PaDeviceInfo* info = Pa_GetDeviceInfo(Pa_HostApiDeviceIndexToDeviceIndex(api, k)))
                out.push_back(std::make_shared<PaDevice>(host, info->name));
        return out;
    }

    std::optional<sound::Device> default_output(HostId host) override { return default_device(host, true); }
    std::optional<sound::Device> default_input(HostId host) override { return default_device(host, false); }

    std::expected<std::vector<std::string>, Error> asio_driver_names() override {
        std::vector<std::string> names;
        if (!host_available(HostId::Asio)) return names;  // no JACK server: nothing installed
        auto all = devices(HostId::Asio);
        if (!all) return names;
        for (const auto& d : *all)
            if (auto desc = d->describe()) names.push_back(desc->name);
        return names;
    }

    // Loads nothing: it succeeds when the name exactly matches a listed JACK device, and fails for
    // every name when that list is empty.
    std::expected<void, std::string> load_asio_driver(std::string_view name) override {
        auto names = asio_driver_names();
        if (!names || std::find(names->begin(), names->end(), name) == names->end())
            return std::unexpected(std::string("LoadDriverFailed"));
        return {};
    }

private:
    std::optional<sound::Device> default_device(HostId host, bool output) {
        if (!host_available(host)) return std::nullopt;
        const PaHostApiInfo* a = Pa_GetHostApiInfo(*api_index(host));
        const PaDeviceIndex d = output ? a->defaultOutputDevice : a->defaultInputDevice;
        // A host can exist without a default device in this direction.
        if (d == paNoDevice) return std::nullopt;
        return std::make_shared<PaDevice>(host, Pa_GetDeviceInfo(d)->name);
    }
};

}  // namespace

std::shared_ptr<sound::Backend> make_backend() { return std::make_shared<PaBackend>(); }

}  // namespace portaudio_host
