#pragma once
// One plug-in hosted in this process: the host set-up, the load sequence
// (factory, audio component, edit controller, state hand-over, processing
// set-up, activation), parameters, state over memory streams with their
// attributes, and the editor view with the host's frame.
//
// Not thread-safe, except for the frame's pending resize request, which the
// view may set from its own window code under the plug-in's lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapters/vst3/module.hpp"
#include "adapters/vst3/plugin_abi.hpp"

namespace vst3 {

struct HostSetup {
    double sample_rate = 48000.0;
    std::int32_t max_block_frames = 512;
    std::int32_t input_channels = 2;
    std::int32_t output_channels = 2;
    double tempo = 120.0;
    std::int32_t time_sig_numerator = 4;
    std::int32_t time_sig_denominator = 4;
    bool in_process = true;
};

// A set-up the hosting layer accepted.
class ValidSetup {
public:
    const HostSetup& setup() const { return setup_; }

private:
    friend std::expected<ValidSetup, std::string> validate(const HostSetup&);
    explicit ValidSetup(const HostSetup& s) : setup_(s) {}
    HostSetup setup_;
};

std::expected<ValidSetup, std::string> validate(const HostSetup& setup);

struct Parameter {
    std::uint32_t id = 0;
    std::string title;
    double value = 0.0;
    bool read_only = false;
};

// Component state and an optional controller state; an empty controller
// state is not an absent one.
struct PluginState {
    std::string component;
    std::optional<std::string> controller;
};

struct Compatibility {
    std::string new_cid;
    std::vector<std::string> old_cids;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// "0x" and lowercase hexadecimal digits of a result code.
std::string code_text(cv_result code);

// A class id as 32 uppercase digits in the textual order of a GUID.
std::string guid_text(const std::uint8_t cid[16]);

class Plugin {
public:
    // Loads the module at path (bundle or binary) and prepares its first
    // audio class with the set-up.
    static std::expected<std::unique_ptr<Plugin>, std::string> load(const ValidSetup& setup,
                                                                     const std::filesystem::path& path);
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    ~Plugin();

    bool active() const { return active_; }
    bool processing() const { return processing_; }

    const std::string& class_id() const { return class_id_; }
    const std::vector<Compatibility>& compatibility() const { return compatibility_; }

    bool has_editor();
    std::expected<std::vector<Parameter>, std::string> parameters();
    // Refuses NaN and values outside 0..1 before calling the controller.
    std::expected<void, std::string> set_parameter(std::uint32_t id, double value);
    // The same checks answered with a result code and no text:
    // cv_invalid_argument for a value outside 0..1, cv_false without a
    // controller.
    cv_result set_parameter_code(std::uint32_t id, double value);

    // Audio processing. Errors are texts; calls are not contained here.
    std::int32_t latency_samples();
    std::uint32_t take_restart_flags();
    // Channel counts of the active output buses, activating inactive ones
    // first; `log` receives each bus that would not activate and its error.
    std::expected<std::vector<std::int32_t>, std::string> activate_output_buses(
        const std::function<void(std::int32_t, const std::string&)>& log);
    cv_result process(const CvProcessData& data);
    std::string value_text(std::uint32_t id, double value);
    // Stops processing and deactivates; the destructor then only releases.
    void deactivate();

    std::expected<PluginState, std::string> take_state();
    std::expected<void, std::string> apply_state(const PluginState& state, const std::string& path_text);

    // The editor view.
    std::expected<void, std::string> attach_editor(std::uintptr_t parent);
    std::optional<Size> view_size();
    bool view_can_resize();
    std::optional<Size> take_view_resize_request();
    std::optional<Size> resize_view(std::uint32_t width, std::uint32_t height);
    std::expected<void, std::string> set_view_scale(double factor);
    void view_idle();
    void close_editor_view();

private:
    struct HostFrame {
        CvFrame base;
        Plugin* owner;
    };
    static cv_result frame_resize(CvFrame* self, CvView* view, CvRect* rect);

    Plugin() = default;
    std::expected<void, std::string> restore_lifecycle(bool reactivate, bool resume);

    std::optional<Factory> factory_;
    CvComponent* component_ = nullptr;
    CvController* controller_ = nullptr;
    bool separate_controller_ = false;
    bool initialized_ = false;
    bool active_ = false;
    bool processing_ = false;
    std::string class_id_;
    std::vector<Compatibility> compatibility_;

    CvView* view_ = nullptr;
    HostFrame frame_{};
    float scale_ = 1.0f;
    std::mutex request_lock_;
    std::optional<Size> resize_request_;
};

}  // namespace vst3
