/*
 * Wraps a loaded module as the renderer's hosted plug-in and builds the two loaders that make such
 * wrappers. A loader checks that the path exists, that the gate allows it and that the host set-up
 * is valid before it loads the module. The wrapper then turns the renderer's buffers and events
 * into the C structures of the module interface, and result codes and exceptions into a status.
 * The instrument loader also applies a preset and leaves the outcome of bus activation in the
 * wrapper. A gate is shared by pointer, so a new scan takes effect on loaders already built.
 */
#include "adapters/vst3/hosted_plugin.hpp"

#include <array>
#include <cstdio>
#include <system_error>

#include "adapters/vst3/preset_codec.hpp"

namespace vst3 {

namespace fs = std::filesystem;

namespace {

// An empty result stands for a path that cannot be resolved, such as one that does not exist; both
// gate methods test for it.
std::string canonical_text(const fs::path& p) {
    std::error_code ec;
    const fs::path c = fs::canonical(p, ec);
    return ec ? std::string() : c.string();
}

// The library's text of a failure's detail, matching Plugin::set_parameter.
std::string failure_detail(hosted::FailedCall call, std::uint32_t param, double value, hosted::Status s) {
    if (call == hosted::FailedCall::set_param) {
        // One code covers two cases, told apart by the value. With cv_invalid_argument, 1.5 gives
        // "parameter value out of range: 1.500000", while 0.5 falls through to the text that names
        // the parameter. The negated test also counts NaN as out of range.
        if (s.code == cv_invalid_argument && !(value >= 0.0 && value <= 1.0))
            return "parameter value out of range: " + std::to_string(value);
        return "Failed to set parameter " + std::to_string(param) + ": " + code_text(s.code);
    }
    return "process call failed: " + code_text(s.code);
}

class Hosted final : public hosted::Plugin {
public:
    Hosted(std::unique_ptr<vst3::Plugin> p, std::string name, std::int32_t max_block)
        : plugin_(std::move(p)), name_(std::move(name)) {
        // Reserved once so that call() can fill the list without allocating; the capacity is also
        // the limit on events in one call.
        events_.reserve(1024);
        (void)max_block;
    }
    // An exception leaving a destructor ends the process, so deactivation is caught here. The
    // separate blocks let the release go ahead even after deactivation has thrown.
    ~Hosted() override {
        try {
            plugin_->deactivate();
        } catch (...) {
        }
        try {
            plugin_.reset();
        } catch (...) {
        }
    }
    const std::string& name() const override { return name_; }
    std::expected<std::vector<hosted::Param>, std::string> parameters() override {
        try {
            auto list = plugin_->parameters();
            if (!list) return std::unexpected(list.error());
            std::vector<hosted::Param> out;
            // 0.0 and 1.0 are the same bounds that set_param enforces; p.value fills two of the
            // fields.
            for (const auto& p : *list) out.push_back({p.id, p.title, "", p.value, 0.0, 1.0, p.value, p.read_only});
            return out;
        } catch (...) {
            return std::unexpected(std::string("plugin panicked"));
        }
    }
    std::int32_t latency_samples() noexcept override {
        try {
            return plugin_->latency_samples();
        } catch (...) {
            // The return type has no room for an error, so an exception reads as zero latency.
            return 0;
        }
    }
    hosted::Status set_param(std::uint32_t id, double value) noexcept override {
        // Both ends of the range are accepted. NaN fails both comparisons, so the negated form
        // refuses it before the module is called.
        if (!(value >= 0.0 && value <= 1.0)) return {hosted::Outcome::error, cv_invalid_argument};
        try {
            // The checks of Plugin::set_parameter, without building its text.
            const cv_result r = plugin_->set_parameter_code(id, value);
            return r == cv_ok ? hosted::Status{} : hosted::Status{hosted::Outcome::error, r};
        } catch (...) {
            return {hosted::Outcome::panicked, 0};
        }
    }
    hosted::Status process(const hosted::StereoBuffers& b, std::span<const hosted::NoteEvent> events) noexcept override {
        // The C interface takes non-const channel pointers, hence the casts. The array and both
        // bus structures live in this stack frame, so their addresses hold only for the duration
        // of the call.
        float* in[2] = {const_cast<float*>(b.inputs[0]), const_cast<float*>(b.inputs[1])};
        CvAudioBus input{2, in};
        CvAudioBus output{2, const_cast<float**>(b.outputs)};
        return call(b.frames, &input, 1, &output, 1, events);
    }
    // The loader fills buses_ or buses_error_ after construction, and a stored error wins over the
    // list. An insert sets neither and so reports an empty list.
    std::expected<std::vector<std::uint32_t>, std::string> output_buses() override {
        std::vector<std::uint32_t> out;
        for (auto c : buses_) out.push_back(static_cast<std::uint32_t>(c));
        if (!buses_error_.empty()) return std::unexpected(buses_error_);
        return out;
    }
    hosted::Status process_buses(std::uint32_t frames, std::span<const hosted::BusBuffers> buses,
                                 std::span<const hosted::NoteEvent> events) noexcept override {
        // A fixed array needs no allocation. Buses past its size are dropped: 20 buses give an n
        // of 16, and the last four are not passed on.
        std::array<CvAudioBus, 16> outs{};
        const std::size_t n = std::min<std::size_t>(buses.size(), outs.size());
        for (std::size_t i = 0; i < n; ++i)
            outs[i] = {static_cast<std::int32_t>(buses[i].channel_count), const_cast<float**>(buses[i].channels)};
        // No input is offered on this path: the bus list is null and its count is 0.
        return call(frames, nullptr, 0, outs.data(), static_cast<std::int32_t>(n), events);
    }
    std::uint32_t take_restart_flags() noexcept override {
        try {
            return plugin_->take_restart_flags();
        } catch (...) {
            return 0;
        }
    }
    std::string value_text(std::uint32_t id, double value) override {
        try {
            return plugin_->value_text(id, value);
        } catch (...) {
            return {};
        }
    }
    // Handing out a function lets the caller build the message later from the status code, so the
    // noexcept calls need not create strings.
    hosted::FailureText failure_text() const override { return &failure_detail; }

    vst3::Plugin& plugin() { return *plugin_; }
    std::vector<std::int32_t> buses_;
    std::string buses_error_;

private:
    hosted::Status call(std::uint32_t frames, CvAudioBus* in, std::int32_t nin, CvAudioBus* out, std::int32_t nout,
                        std::span<const hosted::NoteEvent> events) noexcept {
        // clear() keeps the capacity, so the vector goes on using the storage reserved in the
        // constructor.
        events_.clear();
        for (const auto& e : events) {
            // Stops at the capacity instead of growing, since growth would allocate and could
            // throw in a noexcept method; the remaining events are dropped.
            if (events_.size() == events_.capacity()) break;
            events_.push_back({static_cast<std::int32_t>(e.kind), static_cast<std::int32_t>(e.offset), e.channel,
                               e.number, e.value});
        }
        CvProcessData d{sizeof(CvProcessData), static_cast<std::int32_t>(frames), nin, in, nout, out,
                        static_cast<std::int32_t>(events_.size()), events_.data()};
        try {
            const cv_result r = plugin_->process(d);
            return r == cv_ok ? hosted::Status{} : hosted::Status{hosted::Outcome::error, r};
        } catch (...) {
            return {hosted::Outcome::panicked, 0};
        }
    }

    std::unique_ptr<vst3::Plugin> plugin_;
    std::string name_;
    std::vector<CvEvent> events_;
};

// Two channels each way match the stereo buses that process() passes.
HostSetup setup_for(std::uint32_t rate, std::uint32_t block) {
    HostSetup s;
    s.tempo = 120.0;
    s.sample_rate = static_cast<double>(rate);
    s.max_block_frames = static_cast<std::int32_t>(block);
    s.input_channels = 2;
    s.output_channels = 2;
    return s;
}

// Both loaders share this; missing and activating are the openings of their own error texts. The
// gate is asked before Plugin::load, so a refused path is not loaded, and a null gate refuses
// every path.
std::expected<std::unique_ptr<Hosted>, std::string> load_hosted(const ScanGate* gate, const std::string& path,
                                                                 std::uint32_t rate, std::uint32_t block,
                                                                 std::string_view missing, std::string_view activating) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::unexpected(std::string(missing) + path);
    if (!gate || !gate->allows(path)) return std::unexpected("loading " + path + ": not a scanned VST3 module");
    auto setup = validate(setup_for(rate, block));
    if (!setup) return std::unexpected("VST3 host setup: " + setup.error());
    try {
        auto p = Plugin::load(*setup, path);
        if (!p) {
            // Activation failures are recognised by how their text begins, so these two phrases
            // must stay in step with the errors Plugin::load returns. Other failures get the
            // general "loading" prefix.
            if (p.error().starts_with("Failed to activate") || p.error().starts_with("Failed to start processing"))
                return std::unexpected(std::string(activating) + p.error());
            return std::unexpected("loading " + path + ": " + p.error());
        }
        const std::string name = fs::path(path).stem().string();
        return std::make_unique<Hosted>(std::move(*p), name, static_cast<std::int32_t>(block));
    } catch (...) {
        return std::unexpected("loading " + path + ": plugin panicked");
    }
}

}  // namespace

std::expected<std::unique_ptr<Plugin>, std::string> load_plugin(const HostSetup& setup, const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::unexpected("no such module: " + path.string());
    // The set-up that validate returns is the one used for loading, not the argument.
    auto valid = validate(setup);
    if (!valid) return std::unexpected(valid.error());
    return Plugin::load(*valid, path);
}

void ScanGate::replace(const ScanCache& scan) {
    // The new set is built before the lock is taken, so resolving paths on disk does not hold up
    // allows(), and readers see either the old set or the new one whole. Entries that no longer
    // resolve are left out.
    std::set<std::string> next;
    for (const auto& e : scan.entries)
        if (e.status == scan_status::kOk)
            if (auto c = canonical_text(e.path); !c.empty()) next.insert(std::move(c));
    std::lock_guard g(lock_);
    allowed_ = std::move(next);
}

bool ScanGate::allows(const fs::path& module) const {
    // Resolving first means that a link to a scanned module is accepted, since both sides compare
    // canonical paths.
    const std::string c = canonical_text(module);
    std::lock_guard g(lock_);
    return !c.empty() && allowed_.contains(c);
}

hosted::Loader insert_loader(std::shared_ptr<const ScanGate> gate) {
    // The captured pointer keeps the gate alive as long as the loader, and each load asks it
    // again.
    return [gate](const std::string& path, std::uint32_t rate,
                  std::uint32_t block) -> std::expected<std::unique_ptr<hosted::Plugin>, std::string> {
        auto h = load_hosted(gate.get(), path, rate, block, "plugin not found: ", "activating plugin: ");
        if (!h) return std::unexpected(h.error());
        if (!(*h)->plugin().active()) return std::unexpected(std::string("activating plugin: not active"));
        return std::unique_ptr<hosted::Plugin>(std::move(*h));
    };
}

hosted::Loader instrument_loader(std::shared_ptr<const ScanGate> gate, std::string preset_path,
                                 std::function<void(const std::string&)> log) {
    return [gate, preset_path, log](const std::string& path, std::uint32_t rate, std::uint32_t block)
               -> std::expected<std::unique_ptr<hosted::Plugin>, std::string> {
        auto h = load_hosted(gate.get(), path, rate, block, "instrument not found: ", "activating instrument: ");
        if (!h) return std::unexpected(h.error());
        auto& p = (*h)->plugin();
        try {
            // An empty preset path means that no preset is applied.
            if (!preset_path.empty())
                if (auto r = apply_vstpreset(p, preset_path); !r && log)
                    log("[engine] preset " + preset_path + " could not be loaded (" + r.error() +
                        "); keeping the plugin defaults");
            auto buses = p.activate_output_buses([&](std::int32_t index, const std::string& error) {
                if (log) log("[engine] cannot activate VST3 audio output bus " + std::to_string(index) + ": " + error);
            });
            // A failed activation does not fail the load: its text is kept and output_buses()
            // returns it later. The callback above reports single buses to the log.
            if (buses) (*h)->buses_ = *buses;
            else (*h)->buses_error_ = buses.error();
        } catch (...) {
            return std::unexpected("loading " + path + ": plugin panicked");
        }
        // Checked last, so a preset or bus change that left the plug-in inactive also fails the
        // load.
        if (!p.active()) return std::unexpected(std::string("activating instrument: not active"));
        return std::unique_ptr<hosted::Plugin>(std::move(*h));
    };
}

}  // namespace vst3
