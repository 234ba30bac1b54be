/*
 * Drives one plug-in through C-style function tables, testing most optional entries with CV_HAS
 * before use. Loading builds the object step by step and records progress in pointers and flags;
 * the destructor reads the same fields, so a load that fails half-way is undone by destroying the
 * partly built object. State travels through in-memory streams that the plug-in reads or writes by
 * callback. Restoring state stops and deactivates the component first and then brings back what
 * was running. The editor view is attached with a frame that leads its resize requests back to the
 * owning object.
 */
#include "adapters/vst3/plugin.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "adapters/vst3/module_info.hpp"
#include "adapters/vst3/preset_codec.hpp"
#include "adapters/vst3/texts.hpp"
#include "json/utf8.hpp"

namespace vst3 {

namespace fs = std::filesystem;

namespace {

// A read or write stream over bytes in memory, with text attributes.
struct MemoryStream {
    // Must stay the first member: the plug-in is given a pointer to base, and of() casts that
    // pointer back to the whole stream.
    CvStream base;
    std::string bytes;
    // Read position. It never passes bytes.size(), which keeps the subtraction in read() from
    // wrapping. Writes append and leave it alone.
    std::size_t pos = 0;
    std::vector<std::pair<std::string, std::u16string>> attributes;
    // Set for preset streams only; without it get_file_name() answers cv_false.
    std::optional<std::u16string> file_name;

    static MemoryStream* of(CvStream* s) { return reinterpret_cast<MemoryStream*>(s); }

    // A short read is still cv_ok, so the end shows only in done. With 10 bytes, pos 8 and count
    // 4, it copies 2 and moves pos to 10; the next read reports 0 bytes.
    static cv_result read(CvStream* s, void* buffer, std::int32_t count, std::int32_t* done) {
        MemoryStream* m = of(s);
        if (count < 0) return cv_invalid_argument;
        const std::size_t n = std::min(static_cast<std::size_t>(count), m->bytes.size() - m->pos);
        if (n) std::memcpy(buffer, m->bytes.data() + m->pos, n);
        m->pos += n;
        if (done) *done = static_cast<std::int32_t>(n);
        return cv_ok;
    }
    static cv_result write(CvStream* s, const void* buffer, std::int32_t count, std::int32_t* done) {
        MemoryStream* m = of(s);
        if (count < 0) return cv_invalid_argument;
        // The buffer may grow to one byte more than kStateLimit. A write that would go beyond that
        // is refused whole: nothing is appended and done is left untouched.
        if (m->bytes.size() + static_cast<std::size_t>(count) > kStateLimit + 1) return cv_false;
        m->bytes.append(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
        if (done) *done = count;
        return cv_ok;
    }
    static cv_result get_file_name(CvStream* s, char16_t name[128]) {
        MemoryStream* m = of(s);
        if (!m->file_name) return cv_false;
        // Clearing all 128 units and copying at most 127 leaves the name terminated whatever its
        // length.
        std::memset(name, 0, 128 * sizeof(char16_t));
        std::copy_n(m->file_name->data(), std::min<std::size_t>(m->file_name->size(), 127), name);
        return cv_ok;
    }
    static cv_result get_attribute(CvStream* s, const char* key, char16_t* out, std::uint32_t units) {
        // A zero size must be refused here, because units - 1 below would wrap around to a huge
        // count.
        if (!key || !out || units == 0) return cv_invalid_argument;
        for (const auto& [k, v] : of(s)->attributes) {
            if (k != key) continue;
            // One unit is kept for the terminator and a longer value is cut without an error: with
            // 8 units, "TrackPreset" arrives as "TrackPr" and the result is still cv_ok.
            const std::size_t n = std::min<std::size_t>(v.size(), units - 1);
            std::copy_n(v.data(), n, out);
            out[n] = 0;
            return cv_ok;
        }
        return cv_false;
    }
};

// One constant table serves all the streams, so the pointer stored in each base.table stays valid
// for the life of the program.
constexpr CvStreamTable kStreamTable{sizeof(CvStreamTable), MemoryStream::read, MemoryStream::write,
                                     MemoryStream::get_file_name, MemoryStream::get_attribute};

// Code points above the 16-bit range become a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
// upper bits give 0xD83D and its low ten bits 0xDE00.
std::u16string utf16(std::string_view text) {
    std::u16string out;
    for (char32_t c : utf8::decode(text)) {
        if (c >= 0x10000) {
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// An empty stream marked as project state, used to collect a state and to hand it on. It is freed
// when the caller's pointer goes out of scope, so the plug-in can use it only during the call it
// is passed to.
std::unique_ptr<MemoryStream> project_stream() {
    auto s = std::make_unique<MemoryStream>();
    s->base.table = &kStreamTable;
    s->attributes.emplace_back("StateType", u"Project");
    return s;
}

// A read stream over a preset's state: its type, the path and the file name
// (the last extension removed, cut to 127 units).
std::unique_ptr<MemoryStream> preset_stream(const std::string& bytes, const std::string& path_text) {
    auto s = std::make_unique<MemoryStream>();
    s->base.table = &kStreamTable;
    // A copy, so that one saved state can feed several streams, each starting at position 0.
    s->bytes = bytes;
    s->attributes.emplace_back("StateType", u"TrackPreset");
    s->attributes.emplace_back("FilePathString", utf16(path_text));
    // Only the last extension goes: "/a/Lead.v2.vstpreset" gives "Lead.v2".
    std::u16string name = utf16(fs::path(path_text).stem().string());
    if (name.size() > 127) name.resize(127);
    s->file_name = std::move(name);
    return s;
}

// For calls a plug-in may leave out: an entry that answers cv_not_implemented counts as success.
bool ok_or_unimplemented(cv_result r) { return r == cv_ok || r == cv_not_implemented; }

constexpr const char* kNotInitialized = "Plugin not initialized";

}  // namespace

// The cast to unsigned prints a negative code as its bit pattern, so -1 becomes 0xffffffff. The
// longest text, ten characters and the terminator, fits the buffer.
std::string code_text(cv_result code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(code));
    return buf;
}

std::string guid_text(const std::uint8_t cid[16]) {
    // The first four bytes are stored in reverse, as are the next two pairs; the last eight are in
    // reading order. Leading bytes 78 56 34 12 therefore print as 12345678. No hyphens are added.
    static constexpr int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i : order) {
        out += digits[cid[i] >> 4];
        out += digits[cid[i] & 15];
    }
    return out;
}

// The one way to obtain a ValidSetup from a HostSetup, since the constructor is private;
// Plugin::load therefore needs no range checks of its own. NaN and infinity are refused for rate
// and tempo, while zero channels are allowed.
std::expected<ValidSetup, std::string> validate(const HostSetup& s) {
    if (!std::isfinite(s.sample_rate) || s.sample_rate <= 0) return std::unexpected(std::string("invalid sample rate"));
    if (s.max_block_frames <= 0) return std::unexpected(std::string("invalid maximum block size"));
    if (s.input_channels < 0 || s.output_channels < 0) return std::unexpected(std::string("invalid channel count"));
    if (!std::isfinite(s.tempo) || s.tempo <= 0) return std::unexpected(std::string("invalid tempo"));
    if (s.time_sig_numerator <= 0 || s.time_sig_denominator <= 0)
        return std::unexpected(std::string("invalid time signature"));
    if (!s.in_process) return std::unexpected(std::string("only plug-ins inside this process are supported"));
    return ValidSetup(s);
}

// The steps depend on each other: initialize the component, find and initialize the controller,
// pass it the component's state, set up processing, activate, then start processing. Each early
// return destroys p, and ~Plugin undoes the steps its fields show as done.
std::expected<std::unique_ptr<Plugin>, std::string> Plugin::load(const ValidSetup& setup, const fs::path& path) {
    auto binary = resolve_binary(path);
    if (!binary) return std::unexpected(binary.error());
    auto factory = Factory::load(*binary);
    if (!factory) return std::unexpected(factory.error());
    std::unique_ptr<Plugin> p(new Plugin());
    // The plug-in owns the factory from here on. Members are destroyed after the destructor's
    // body, so the factory outlives the component and controller released there.
    p->factory_.emplace(std::move(*factory));

    std::optional<ClassInfo> audio;
    // Classes whose information cannot be read are passed over; the first audio class found ends
    // the search.
    for (std::int32_t i = 0; i < p->factory_->count_classes() && !audio; ++i)
        if (auto c = p->factory_->class_info(i); c && c->category == abi::kAudioModuleClass) audio = std::move(c);
    if (!audio) return std::unexpected(std::string("VST3 interface error: the module has no audio module class"));
    p->class_id_ = guid_text(audio->cid);

    auto component = p->factory_->create_component(audio->cid);
    if (!component) return std::unexpected(component.error());
    // Stored before it is initialized, so that a failure below still releases it. initialized_ is
    // set only after success, which keeps terminate from being called on a component that never
    // initialized.
    p->component_ = *component;
    const CvComponentTable* ct = p->component_->table;
    if (!CV_HAS(ct, initialize) || ct->initialize(p->component_) != cv_ok)
        return std::unexpected(std::string("VST3 interface error: the component did not initialize"));
    p->initialized_ = true;

    // The edit controller: the component itself, or a class of its own.
    if (CV_HAS(ct, as_controller)) p->controller_ = ct->as_controller(p->component_);
    std::uint8_t ctrl_cid[16]{};
    // Reached when the component is not its own controller. If it names no controller class
    // either, controller_ stays null and loading goes on; parameters() and attach_editor() then
    // report the lack.
    if (!p->controller_ && CV_HAS(ct, get_controller_class_id) &&
        ct->get_controller_class_id(p->component_, ctrl_cid) == cv_ok) {
        auto controller = p->factory_->create_controller(ctrl_cid);
        if (!controller) return std::unexpected(controller.error());
        p->controller_ = *controller;
        // Marks the controller as an object that the destructor must release by itself. Set before
        // initialize, so a controller that fails there is released too.
        p->separate_controller_ = true;
        if (!CV_HAS(p->controller_->table, initialize) || p->controller_->table->initialize(p->controller_) != cv_ok)
            return std::unexpected(std::string("VST3 interface error: the edit controller did not initialize"));
    }
    // The controller starts from the component's state.
    if (p->separate_controller_ && CV_HAS(ct, get_state) && CV_HAS(p->controller_->table, set_component_state)) {
        auto out = project_stream();
        // A component that cannot give its state does not stop the load; the controller then keeps
        // its own starting values.
        if (ct->get_state(p->component_, &out->base) == cv_ok) {
            auto in = project_stream();
            in->bytes = std::move(out->bytes);
            p->controller_->table->set_component_state(p->controller_, &in->base);
        }
    }

    const HostSetup& h = setup.setup();
    if (CV_HAS(ct, setup_processing)) {
        CvProcessSetup ps{sizeof(CvProcessSetup), h.sample_rate, h.max_block_frames, h.input_channels,
                          h.output_channels, h.tempo, h.time_sig_numerator, h.time_sig_denominator};
        // Comes before activation. A component that does not implement the call is accepted; other
        // failures end the load.
        if (const cv_result r = ct->setup_processing(p->component_, &ps); !ok_or_unimplemented(r))
            return std::unexpected("Failed to set up processing: " + code_text(r));
    }
    if (CV_HAS(ct, set_active)) {
        // Stricter than the set-up call: where the entry exists, anything but cv_ok fails the
        // load, cv_not_implemented included. Where it is absent, active_ stays false.
        if (const cv_result r = ct->set_active(p->component_, 1); r != cv_ok)
            return std::unexpected("Failed to activate component: " + code_text(r));
        p->active_ = true;
    }
    if (CV_HAS(ct, set_processing)) {
        const cv_result r = ct->set_processing(p->component_, 1);
        // Only cv_ok sets processing_. With cv_not_implemented the load succeeds but processing()
        // stays false, so nothing later tries to stop it.
        if (r == cv_ok) {
            p->processing_ = true;
        } else if (r != cv_not_implemented) {
            return std::unexpected("Failed to start processing: " + code_text(r));
        }
    }

    // The compatibility list is optional: a missing or unreadable information file leaves it empty
    // and does not fail the load.
    if (auto info = read_module_info(path); info && *info)
        for (auto& c : (*info)->compatibility) p->compatibility_.push_back({c.new_cid, c.old_cids});
    return p;
}

// Tears down in the reverse order of loading: view, processing, activation, controller, component.
// Flags already cleared by deactivate() skip their step.
Plugin::~Plugin() {
    close_editor_view();
    if (component_) {
        const CvComponentTable* ct = component_->table;
        if (processing_ && CV_HAS(ct, set_processing)) ct->set_processing(component_, 0);
        if (active_ && CV_HAS(ct, set_active)) ct->set_active(component_, 0);
    }
    // When the component is its own controller this is skipped, since the same object is
    // terminated and released below.
    if (controller_ && separate_controller_) {
        if (CV_HAS(controller_->table, terminate)) controller_->table->terminate(controller_);
        if (CV_HAS(controller_->table, release)) controller_->table->release(controller_);
    }
    if (component_) {
        if (initialized_ && CV_HAS(component_->table, terminate)) component_->table->terminate(component_);
        if (CV_HAS(component_->table, release)) component_->table->release(component_);
    }
}

// Finds out by creating a real view and releasing it at once, without attaching it, so the
// question is not a cheap one.
bool Plugin::has_editor() {
    if (!controller_ || !CV_HAS(controller_->table, create_view)) return false;
    CvView* v = controller_->table->create_view(controller_, abi::kEditorView);
    if (!v) return false;
    if (CV_HAS(v->table, release)) v->table->release(v);
    return true;
}

std::expected<std::vector<Parameter>, std::string> Plugin::parameters() {
    if (!initialized_) return std::unexpected(std::string(kNotInitialized));
    if (!controller_) return std::unexpected(std::string("No controller available"));
    const CvControllerTable* t = controller_->table;
    if (!CV_HAS(t, parameter_count) || !CV_HAS(t, parameter_info) || !CV_HAS(t, get_param_normalized))
        return std::unexpected(std::string("the controller lists no parameters"));
    const std::int32_t n = t->parameter_count(controller_);
    std::vector<Parameter> out;
    // A negative count becomes 0 here, as the cast would turn it into a huge size; the loop then
    // does not run and the list is empty.
    out.reserve(static_cast<std::size_t>(std::max(0, n)));
    for (std::int32_t i = 0; i < n; ++i) {
        CvParameterInfo info{};
        // One unreadable entry fails the whole list, so a returned list has no gaps.
        if (const cv_result r = t->parameter_info(controller_, i, &info); r != cv_ok)
            return std::unexpected("Failed to get parameter info " + std::to_string(i) + ": " + code_text(r));
        out.push_back({info.id, from_field(info.title), t->get_param_normalized(controller_, info.id),
                       (info.flags & cv_param_read_only) != 0});
    }
    return out;
}

std::expected<void, std::string> Plugin::set_parameter(std::uint32_t id, double value) {
    // Written as a negated range test because comparisons with NaN are false, so NaN is refused
    // along with -0.1 or 1.5.
    if (!(value >= 0.0 && value <= 1.0))
        return std::unexpected("parameter value out of range: " + std::to_string(value));
    if (!initialized_) return std::unexpected(std::string(kNotInitialized));
    if (!controller_ || !CV_HAS(controller_->table, set_param_normalized))
        return std::unexpected(std::string("No controller available"));
    if (const cv_result r = controller_->table->set_param_normalized(controller_, id, value); r != cv_ok)
        return std::unexpected("Failed to set parameter " + std::to_string(id) + ": " + code_text(r));
    return {};
}

// Answers 0 when the component does not report a latency, which callers cannot tell from a true
// latency of 0.
std::int32_t Plugin::latency_samples() {
    const CvComponentTable* ct = component_ ? component_->table : nullptr;
    return ct && CV_HAS(ct, latency_samples) ? ct->latency_samples(component_) : 0;
}

std::uint32_t Plugin::take_restart_flags() {
    const CvComponentTable* ct = component_ ? component_->table : nullptr;
    return ct && CV_HAS(ct, take_restart_flags) ? ct->take_restart_flags(component_) : 0;
}

// The buses are listed, the inactive ones activated, and the list read again, so the result rests
// on what the component reports afterwards and not on the activation codes. With channels 2, 2 and
// 6 where the last stays inactive, the result is 2, 2.
std::expected<std::vector<std::int32_t>, std::string> Plugin::activate_output_buses(
    const std::function<void(std::int32_t, const std::string&)>& log) {
    const CvComponentTable* ct = component_ ? component_->table : nullptr;
    if (!ct || !CV_HAS(ct, output_bus_count) || !CV_HAS(ct, output_bus_info))
        return std::unexpected(std::string("the component lists no buses"));
    auto query = [&]() -> std::expected<std::vector<CvBusInfo>, std::string> {
        std::vector<CvBusInfo> out;
        const std::int32_t n = ct->output_bus_count(component_);
        for (std::int32_t i = 0; i < n; ++i) {
            CvBusInfo info{};
            if (const cv_result r = ct->output_bus_info(component_, i, &info); r != cv_ok)
                return std::unexpected("bus " + std::to_string(i) + ": " + code_text(r));
            out.push_back(info);
        }
        return out;
    };
    auto first = query();
    if (!first) return std::unexpected(first.error());
    for (std::size_t i = 0; i < first->size(); ++i) {
        if ((*first)[i].active) continue;
        const cv_result r = CV_HAS(ct, activate_output_bus)
                                ? ct->activate_output_bus(component_, static_cast<std::int32_t>(i), 1)
                                : cv_not_implemented;
        // A bus that will not activate is only logged; it is left out of the result unless the
        // second listing shows it active.
        if (r != cv_ok && log) log(static_cast<std::int32_t>(i), code_text(r));
    }
    auto again = query();
    if (!again) return std::unexpected("re-query: " + again.error());
    std::vector<std::int32_t> counts;
    for (const auto& b : *again)
        if (b.active) counts.push_back(std::max(0, b.channel_count));
    return counts;
}

cv_result Plugin::process(const CvProcessData& data) {
    const CvComponentTable* ct = component_ ? component_->table : nullptr;
    if (!ct || !CV_HAS(ct, process)) return cv_not_implemented;
    return ct->process(component_, &data);
}

std::string Plugin::value_text(std::uint32_t id, double value) {
    if (!controller_ || !CV_HAS(controller_->table, param_value_text)) return {};
    char16_t text[128]{};
    if (controller_->table->param_value_text(controller_, id, value, text) != cv_ok) return {};
    // Ends the text even if the controller filled all 128 units.
    text[127] = 0;
    return from_field(text, 128);
}

void Plugin::deactivate() {
    if (!component_) return;
    const CvComponentTable* ct = component_->table;
    if (processing_ && CV_HAS(ct, set_processing)) {
        // The flag is cleared before the call and the result ignored, so neither the destructor
        // nor apply_state() stops it a second time. The same holds for active_ below.
        processing_ = false;
        ct->set_processing(component_, 0);
    }
    if (active_ && CV_HAS(ct, set_active)) {
        active_ = false;
        ct->set_active(component_, 0);
    }
}

cv_result Plugin::set_parameter_code(std::uint32_t id, double value) {
    if (!(value >= 0.0 && value <= 1.0)) return cv_invalid_argument;
    // Answers cv_false for an uninitialized plug-in and for a controller without this entry too.
    if (!initialized_ || !controller_ || !CV_HAS(controller_->table, set_param_normalized)) return cv_false;
    return controller_->table->set_param_normalized(controller_, id, value);
}

// The component's state is required, the controller's is optional. initialized_ implies a
// component, and separate_controller_ implies a controller, so neither pointer is tested again.
std::expected<PluginState, std::string> Plugin::take_state() {
    if (!initialized_) return std::unexpected(std::string(kNotInitialized));
    const CvComponentTable* ct = component_->table;
    auto comp = project_stream();
    const cv_result r = CV_HAS(ct, get_state) ? ct->get_state(component_, &comp->base) : cv_not_implemented;
    if (r != cv_ok) return std::unexpected("Plugin does not provide state (getState: " + code_text(r) + ")");
    PluginState state{std::move(comp->bytes), std::nullopt};
    // A component that is its own controller is asked only once, and state.controller stays
    // absent.
    if (separate_controller_) {
        auto ctrl = project_stream();
        const cv_result c = CV_HAS(controller_->table, get_state)
                                ? controller_->table->get_state(controller_, &ctrl->base)
                                : cv_not_implemented;
        // cv_ok stores the state even if it is empty; cv_false and cv_not_implemented mean there
        // is none; any other code fails the whole call.
        if (c == cv_ok) {
            state.controller = std::move(ctrl->bytes);
        } else if (c != cv_false && c != cv_not_implemented) {
            return std::unexpected("Failed to save controller state (getState: " + code_text(c) + ")");
        }
    }
    // An absent controller state counts as 0 bytes in the size check.
    if (auto sizes = check_state_sizes(state.component.size(), state.controller ? state.controller->size() : 0);
        !sizes)
        return std::unexpected(sizes.error());
    return state;
}

// Activates first and resumes second, the reverse of how apply_state() stops. The entries are
// called without a CV_HAS test because the caller passes true only for a step it has just undone
// through the same entry. If activation fails, processing is not resumed.
std::expected<void, std::string> Plugin::restore_lifecycle(bool reactivate, bool resume) {
    const CvComponentTable* ct = component_->table;
    if (reactivate) {
        if (const cv_result r = ct->set_active(component_, 1); r != cv_ok)
            return std::unexpected("Failed to activate component: " + code_text(r));
        active_ = true;
    }
    if (resume) {
        const cv_result r = ct->set_processing(component_, 1);
        if (!ok_or_unimplemented(r))
            return std::unexpected("Failed to resume processing after state restore: " + code_text(r));
        // A component that answers cv_not_implemented is no error, but processing_ then stays
        // false.
        processing_ = r == cv_ok;
    }
    return {};
}

// The order is fixed: stop, deactivate, component state, the same state to a separate controller,
// then the controller's own state, then restart. Each call gets a fresh stream because reading
// moves the position.
std::expected<void, std::string> Plugin::apply_state(const PluginState& state, const std::string& path_text) {
    if (!initialized_) return std::unexpected(std::string(kNotInitialized));
    const CvComponentTable* ct = component_->table;
    bool stopped = false, deactivated = false;
    if (processing_ && CV_HAS(ct, set_processing)) {
        const cv_result r = ct->set_processing(component_, 0);
        if (!ok_or_unimplemented(r))
            return std::unexpected("Failed to stop processing before state restore: " + code_text(r));
        stopped = true;
        processing_ = false;
    }
    if (active_ && CV_HAS(ct, set_active)) {
        if (const cv_result r = ct->set_active(component_, 0); r != cv_ok) {
            std::string e = "Failed to deactivate component before state restore: " + code_text(r);
            // The component is still active here, so only processing has to be resumed. An error
            // in doing so is added to the text and does not replace the first one.
            if (stopped)
                if (auto back = restore_lifecycle(false, true); !back)
                    e += "; additionally failed to restore plugin lifecycle: " + back.error();
            return std::unexpected(e);
        }
        deactivated = true;
        active_ = false;
    }

    // From here a failure is noted and not returned at once: it skips the remaining state calls,
    // but the restart below must still run.
    std::optional<std::string> failure;
    {
        auto s = preset_stream(state.component, path_text);
        const cv_result r = CV_HAS(ct, set_state) ? ct->set_state(component_, &s->base) : cv_not_implemented;
        if (!ok_or_unimplemented(r)) failure = "Failed to restore component state (setState: " + code_text(r) + ")";
    }
    if (!failure && separate_controller_ && CV_HAS(controller_->table, set_component_state)) {
        auto s = preset_stream(state.component, path_text);
        const cv_result r = controller_->table->set_component_state(controller_, &s->base);
        if (!ok_or_unimplemented(r))
            failure = "Failed to sync component state to controller (setComponentState: " + code_text(r) + ")";
    }
    // Tests for any controller, not just a separate one, so a state that carries controller data
    // is also offered to a component that is its own controller.
    if (!failure && controller_ && state.controller && CV_HAS(controller_->table, set_state)) {
        auto s = preset_stream(*state.controller, path_text);
        const cv_result r = controller_->table->set_state(controller_, &s->base);
        if (!ok_or_unimplemented(r)) failure = "Failed to restore controller state (setState: " + code_text(r) + ")";
    }
    // Restarts only what this call stopped; a plug-in that was inactive before stays inactive.
    auto back = restore_lifecycle(deactivated, stopped);
    if (failure && !back) return std::unexpected(*failure + "; additionally failed to restore plugin lifecycle: " + back.error());
    if (failure) return std::unexpected(*failure);
    if (!back) return std::unexpected(back.error());
    return {};
}

// Called by the view through the frame's table. self points to the base member at the start of
// frame_, so the cast gives back the HostFrame and its owner.
cv_result Plugin::frame_resize(CvFrame* self, CvView* view, CvRect* rect) {
    Plugin* p = reinterpret_cast<HostFrame*>(self)->owner;
    if (!rect) return cv_invalid_argument;
    // Computed in 64 bits, since right 2147483647 and left -1 would overflow a 32-bit difference.
    const std::int64_t w = std::int64_t{rect->right} - rect->left, h = std::int64_t{rect->bottom} - rect->top;
    if (w <= 0 || h <= 0 || w > 0xFFFFFFFF || h > 0xFFFFFFFF) return cv_invalid_argument;
    {
        // The lock covers the store alone and is released before on_size: a view that asks for
        // another resize from inside that call would otherwise block on the same mutex. A newer
        // request replaces one not yet taken.
        std::lock_guard lock(p->request_lock_);
        p->resize_request_ = Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    }
    if (!view || !CV_HAS(view->table, on_size)) return cv_not_implemented;
    return view->table->on_size(view, rect);
}

std::expected<void, std::string> Plugin::attach_editor(std::uintptr_t parent) {
    auto fail = [](std::string e) { return std::unexpected("attaching the editor: " + std::move(e)); };
    if (!initialized_) return fail(kNotInitialized);
    if (view_) return fail("Editor already open");
    if (parent == 0) return fail("editor parent window handle is null");
    if (!controller_ || !CV_HAS(controller_->table, create_view)) return fail("No controller available");
    CvView* v = controller_->table->create_view(controller_, abi::kEditorView);
    if (!v) return fail("Failed to create editor view");
    const CvViewTable* t = v->table;
    // Failures between here and the success at the end go through drop, which releases the new
    // view. view_ is still null then, so a later attempt can start afresh.
    auto drop = [&](std::string e) {
        if (CV_HAS(t, release)) t->release(v);
        return fail(std::move(e));
    };
    CvRect r{};
    if (!CV_HAS(t, get_size) || t->get_size(v, &r) != cv_ok) return drop("Failed to get view size");
    if (std::int64_t{r.right} - r.left <= 0) return drop("plugin editor returned an invalid width");
    if (std::int64_t{r.bottom} - r.top <= 0) return drop("plugin editor returned an invalid height");
    // Kept in the plug-in and not on the stack, because the view holds the pointer after this
    // function returns, until set_frame(nullptr).
    frame_ = HostFrame{{nullptr}, this};
    static constexpr CvFrameTable kFrameTable{sizeof(CvFrameTable), &Plugin::frame_resize};
    frame_.base.table = &kFrameTable;
    const cv_result fr = CV_HAS(t, set_frame) ? t->set_frame(v, &frame_.base) : cv_not_implemented;
    if (fr != cv_ok) return drop("Plugin rejected editor plug frame: " + code_text(fr));
    // Passes the scale before attaching, so a factor set while no editor was open takes effect
    // now. The answer is ignored.
    if (CV_HAS(t, set_content_scale_factor)) t->set_content_scale_factor(v, scale_);
    if (!CV_HAS(t, is_platform_type_supported) || t->is_platform_type_supported(v, abi::kPlatformX11) != cv_ok) {
        // No CV_HAS test is needed, as set_frame has already returned cv_ok above. The frame is
        // taken away before the view is released.
        t->set_frame(v, nullptr);
        return drop("Platform type not supported");
    }
    const cv_result ar = CV_HAS(t, attached) ? t->attached(v, parent, abi::kPlatformX11) : cv_not_implemented;
    if (ar != cv_ok) {
        t->set_frame(v, nullptr);
        return drop("Failed to attach view: " + code_text(ar));
    }
    view_ = v;
    return {};
}

// None without a view, when the view does not answer, or when the rectangle has no positive area.
std::optional<Size> Plugin::view_size() {
    if (!view_ || !CV_HAS(view_->table, get_size)) return std::nullopt;
    CvRect r{};
    if (view_->table->get_size(view_, &r) != cv_ok) return std::nullopt;
    const std::int64_t w = std::int64_t{r.right} - r.left, h = std::int64_t{r.bottom} - r.top;
    if (w <= 0 || h <= 0) return std::nullopt;
    return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

bool Plugin::view_can_resize() {
    return view_ && CV_HAS(view_->table, can_resize) && view_->table->can_resize(view_) == cv_ok;
}

// Takes and clears the request under the lock, so each one is delivered at most once.
std::optional<Size> Plugin::take_view_resize_request() {
    std::lock_guard lock(request_lock_);
    return std::exchange(resize_request_, std::nullopt);
}

std::optional<Size> Plugin::resize_view(std::uint32_t width, std::uint32_t height) {
    // The casts refuse 0 and sizes above 2147483647, which would turn negative in the signed
    // rectangle: 3000000000 becomes -1294967296.
    if (static_cast<std::int32_t>(width) <= 0 || static_cast<std::int32_t>(height) <= 0 || !view_)
        return std::nullopt;
    const CvViewTable* t = view_->table;
    // A view of fixed size is left alone and its present size is the answer.
    if (!view_can_resize()) return view_size();
    CvRect r{0, 0, static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
    if (CV_HAS(t, check_size_constraint)) {
        // The view may change r to a size it allows: asked for 801 by 600 it may settle on 800 by
        // 600, and that is what is applied and returned. cv_false and cv_not_implemented do not
        // stop the resize.
        const cv_result c = t->check_size_constraint(view_, &r);
        if (c != cv_ok && c != cv_false && c != cv_not_implemented) return std::nullopt;
    }
    const std::int64_t w = std::int64_t{r.right} - r.left, h = std::int64_t{r.bottom} - r.top;
    if (w <= 0 || h <= 0) return std::nullopt;
    const Size wanted{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    // Skips on_size when the view already has the wanted size.
    if (auto now = view_size(); now && *now == wanted) return wanted;
    if (!CV_HAS(t, on_size) || t->on_size(view_, &r) != cv_ok) return std::nullopt;
    return wanted;
}

std::expected<void, std::string> Plugin::set_view_scale(double factor) {
    const float f = static_cast<float>(factor);
    // Checked after narrowing to float, because a small positive double such as 1e-60 becomes 0
    // there and must be refused.
    if (!std::isfinite(f) || !(f > 0.0f)) return std::unexpected("invalid content scale factor " + std::to_string(factor));
    scale_ = f;
    if (view_ && CV_HAS(view_->table, set_content_scale_factor)) view_->table->set_content_scale_factor(view_, f);
    return {};
}

void Plugin::view_idle() {
    if (view_ && CV_HAS(view_->table, idle)) view_->table->idle(view_);
}

void Plugin::close_editor_view() {
    if (!view_) return;
    // view_ is cleared first, so a call that comes back during the steps below finds no open view.
    // The view is then detached, loses its frame and is released, in that order. A second call
    // does nothing.
    CvView* v = std::exchange(view_, nullptr);
    if (CV_HAS(v->table, removed)) v->table->removed(v);
    if (CV_HAS(v->table, set_frame)) v->table->set_frame(v, nullptr);
    if (CV_HAS(v->table, release)) v->table->release(v);
}

}  // namespace vst3
