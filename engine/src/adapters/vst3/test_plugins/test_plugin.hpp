/*
 * Builds a complete plug-in module out of two constant descriptions, which each test plug-in
 * supplies through module_spec() and behaviour(). A host starts at the exported entry point, gets
 * the one static factory, reads the class descriptions and asks create_instance for a component or
 * a controller; the controller in turn makes the view. Components and controllers are just
 * pointers to function tables, as their state sits in two function-local statics, model() for
 * parameter values and processing() for audio, so instances within a module share it.
 * component_setup has to run before bus information or activation is asked for, because it fills
 * the list of active flags.
 */
#pragma once
// A small factory for the test plug-ins: one module, its classes given as
// plain texts, a component for each audio class and, when the module asks
// for it, a separate edit controller with parameters, state and an editor
// view that puts an X11 child window into its parent.
//
// With CORVANE_TEST_PLUGIN_LOG set, the calls that tests check from outside
// are appended to that file, one line each.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapters/vst3/plugin_abi.hpp"

#if TEST_PLUGIN_VIEW
#include <X11/Xlib.h>
#endif

namespace test_plugin {
namespace {  // each module keeps its own copy: nothing is shared between loaded modules

// Position in the module's array matters: create_instance hands out a controller only for index 1,
// and component_controller_id reports the id of that same entry.
struct ClassSpec {
    // create_instance compares all 16 bytes, so the classes of one module must differ somewhere;
    // the test plug-ins vary the last byte.
    std::uint8_t cid[16];
    const char* category;
    const char* name;
    const char* sub_categories;
    const char16_t* unicode_name;  // null: no Unicode description
    const char16_t* unicode_sub_categories;
};

struct ModuleSpec {
    const char* vendor;
    const ClassSpec* classes;
    // Must match the length of classes, as spec_at and create_instance have no other bound.
    std::int32_t count;
};

struct ParamSpec {
    std::uint32_t id;
    const char16_t* title;
    std::int32_t flags;
    double default_value;
    double drift;  // added at every listing of the parameters
};

// With none, controller_view returns null; fixed refuses resizing; aspect allows it and lets
// view_check correct the rectangle.
enum class ViewKind { none, fixed, aspect };

// What the module's audio class does beyond describing itself. A separate
// controller is the module's second class.
struct Behaviour {
    // Holds param_count entries. model() copies them once, but the title pointers still lead to
    // the plug-in's own texts.
    const ParamSpec* params = nullptr;
    std::int32_t param_count = 0;
    std::int32_t generated_params = 0;  // ids 1..n after the listed ones, titled "P"
    bool separate_controller = false;
    cv_result controller_get_state = cv_ok;  // cv_ok writes no bytes
    ViewKind view = ViewKind::none;
    std::int32_t width = 400, height = 300;
    bool content_scale = false;
    bool resize_request = false;  // the view asks its frame for 0x5, then 520x390
    // Processing: 0 none, 1 the gain effect (parameter 5 multiplies), 2 an
    // instrument writing a level per output channel while a note is held.
    int processing = 0;
    const std::int32_t* bus_channels = nullptr;  // output buses; the first active
    // Zero leaves the three bus slots of the component table null.
    std::int32_t bus_count = 0;
    // An index into bus_channels; -1 matches no bus.
    std::int32_t failing_bus = -1;  // refuses activation
};

// The definitions follow the include of this header, so the code here reaches both descriptions
// through calls, not constants.
const ModuleSpec& module_spec();  // defined by each plug-in
const Behaviour& behaviour();     // defined by each plug-in

// Clearing the whole field first keeps its last byte zero even when the text is cut, since at most
// N - 1 bytes are copied. A null s gives an empty text.
template <std::size_t N>
void put(char (&field)[N], const char* s) {
    std::memset(field, 0, N);
    if (s) std::strncpy(field, s, N - 1);
}

// Stops one unit short of the end, so a text longer than the field is cut and still ends in zero.
template <std::size_t N>
void put(char16_t (&field)[N], const char16_t* s) {
    // sizeof counts bytes; N would clear only half of these 16-bit units.
    std::memset(field, 0, sizeof field);
    for (std::size_t i = 0; s && s[i] && i + 1 < N; ++i) field[i] = s[i];
}

// Opens, appends and closes on every call, so the line has left this process's buffers on return
// and survives a later crash. With the variable unset or empty, or a file that can't be opened,
// nothing is logged.
void log_call(const std::string& line) {
    const char* path = std::getenv("CORVANE_TEST_PLUGIN_LOG");
    if (!path || !*path) return;
    if (std::FILE* f = std::fopen(path, "a")) {
        std::fputs((line + "\n").c_str(), f);
        std::fclose(f);
    }
}

// The parameter values, shared by the component and its controller as a
// connection between them would keep them.
struct Model {
    // Entry i of params and of values is the same parameter, and index_of leads from an id to that
    // i. The list stays fixed once model() has built it.
    std::vector<ParamSpec> params;
    std::vector<double> values;
    std::unordered_map<std::uint32_t, std::int32_t> index_of;
};

// Built on first use, listed parameters first. With none listed and 1000 generated, ids 1 to 1000
// land on indexes 0 to 999.
Model& model() {
    static Model m = [] {
        Model x;
        const Behaviour& b = behaviour();
        for (std::int32_t i = 0; i < b.param_count; ++i) x.params.push_back(b.params[i]);
        for (std::int32_t i = 0; i < b.generated_params; ++i)
            x.params.push_back({static_cast<std::uint32_t>(i + 1), u"P", cv_param_can_automate, 0.5, 0.0});
        for (const auto& p : x.params) {
            // The size of values before this parameter's push_back equals its index. If an id
            // comes twice, emplace keeps the earlier one.
            x.index_of.emplace(p.id, static_cast<std::int32_t>(x.values.size()));
            x.values.push_back(p.default_value);
        }
        return x;
    }();
    return m;
}

// Drains the stream in pieces of up to 64 KiB. A failed read ends the loop just as the end of the
// data does, and the bytes read so far are returned; load_values then judges them by their length.
std::string read_stream(CvStream* s) {
    std::string out;
    char buf[65536];
    for (;;) {
        std::int32_t got = 0;
        if (s->table->read(s, buf, sizeof buf, &got) != cv_ok || got <= 0) break;
        out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
}

// The values as (id, value) pairs in index order; bytes of another form are
// accepted and change nothing.
void load_values(const std::string& bytes) {
    Model& m = model();
    // A record takes 12 bytes, a 4-byte id and an 8-byte double without padding, so four
    // parameters need exactly 48 bytes.
    if (bytes.size() != m.params.size() * 12) return;
    // All ids are checked before the first value is written, so a mismatch in the last record
    // still leaves the model unchanged.
    for (std::size_t i = 0; i < m.params.size(); ++i) {
        std::uint32_t id;
        std::memcpy(&id, bytes.data() + i * 12, 4);
        if (id != m.params[i].id) return;
    }
    // memcpy is needed because the doubles sit at offsets such as 4 and 28, which aren't multiples
    // of 8.
    for (std::size_t i = 0; i < m.params.size(); ++i) std::memcpy(&m.values[i], bytes.data() + i * 12 + 4, 8);
}

// Produces the layout load_values expects, in the machine's own byte order; the two must change
// together.
std::string stored_values() {
    const Model& m = model();
    std::string out(m.params.size() * 12, '\0');
    for (std::size_t i = 0; i < m.params.size(); ++i) {
        std::memcpy(out.data() + i * 12, &m.params[i].id, 4);
        std::memcpy(out.data() + i * 12 + 4, &m.values[i], 8);
    }
    return out;
}

// For log lines only: units outside ASCII become '?', and at most 128 units are kept.
std::string narrow(const char16_t* s) {
    std::string out;
    for (std::size_t i = 0; s[i] && i < 128; ++i) out += static_cast<char>(s[i] < 0x80 ? s[i] : '?');
    return out;
}

// Logs which details the host attached to the stream without reading its data. A lookup that
// doesn't return cv_ok is left out, so a stream with only the name "a" gives "setState name=a".
void log_stream(const char* what, CvStream* s) {
    char16_t type[64]{}, path[512]{}, name[128]{};
    std::string line = what;
    if (s->table->get_attribute(s, "StateType", type, 64) == cv_ok) line += " type=" + narrow(type);
    if (s->table->get_attribute(s, "FilePathString", path, 512) == cv_ok) line += " path=" + narrow(path);
    if (s->table->get_file_name(s, name) == cv_ok) line += " name=" + narrow(name);
    log_call(line);
}

cv_result factory_info(CvPluginFactory*, CvFactoryInfo* out) {
    std::memset(out, 0, sizeof *out);
    put(out->vendor, module_spec().vendor);
    put(out->url, "https://corvane.invalid/tests");
    return cv_ok;
}

std::int32_t count_classes(CvPluginFactory*) { return module_spec().count; }

// Null for an index outside 0 to count - 1, so callers must test the result before using it.
const ClassSpec* spec_at(std::int32_t i) {
    return i >= 0 && i < module_spec().count ? &module_spec().classes[i] : nullptr;
}

cv_result class_info(CvPluginFactory*, std::int32_t i, CvClassInfo* out) {
    const ClassSpec* c = spec_at(i);
    if (!c) return cv_invalid_argument;
    std::memcpy(out->cid, c->cid, 16);
    out->cardinality = 0x7FFFFFFF;
    put(out->category, c->category);
    put(out->name, c->name);
    return cv_ok;
}

cv_result class_info2(CvPluginFactory*, std::int32_t i, CvClassInfo2* out) {
    const ClassSpec* c = spec_at(i);
    if (!c) return cv_invalid_argument;
    std::memcpy(out->cid, c->cid, 16);
    out->cardinality = 0x7FFFFFFF;
    put(out->category, c->category);
    put(out->name, c->name);
    put(out->sub_categories, c->sub_categories);
    put(out->vendor, module_spec().vendor);
    put(out->version, "1.0.0");
    put(out->sdk_version, "corvane 1");
    return cv_ok;
}

// A bad index and a class without a Unicode name get the same answer here, unlike in the two calls
// above.
cv_result class_info_unicode(CvPluginFactory*, std::int32_t i, CvClassInfoW* out) {
    const ClassSpec* c = spec_at(i);
    if (!c || !c->unicode_name) return cv_not_implemented;
    std::memcpy(out->cid, c->cid, 16);
    out->cardinality = 0x7FFFFFFF;
    put(out->category, c->category);
    put(out->name, c->unicode_name);
    put(out->sub_categories, c->unicode_sub_categories);
    return cv_ok;
}

// ---- the editor view ----

struct View {
    // Must stay the first member: as_view casts the host's CvView pointer back to View, which
    // works only while both share one address.
    CvView base;
    // Borrowed from the host through view_set_frame, which also clears it when given null.
    CvFrame* frame = nullptr;
    std::int32_t width, height;
    // Limits view_idle to one round of size requests per view.
    bool requested = false;
#if TEST_PLUGIN_VIEW
    // Doubles as the sign that a window exists: the view functions test it before they touch
    // child.
    Display* display = nullptr;
    ::Window child = 0;
#endif
};

View* as_view(CvView* v) { return reinterpret_cast<View*>(v); }

void view_release(CvView* v) { delete as_view(v); }
cv_result view_platform(CvView*, const char* type) {
    return std::string_view(type ? type : "") == vst3::abi::kPlatformX11 ? cv_ok : cv_false;
}
cv_result view_attached(CvView* v, std::uintptr_t parent, const char* type) {
    // Checked before logging, so "attached" in the log means the platform matched, not that a
    // window was opened.
    if (view_platform(v, type) != cv_ok) return cv_false;
    log_call("attached");
#if TEST_PLUGIN_VIEW
    View* self = as_view(v);
    // The view opens its own connection. Window ids are valid across connections to one X server,
    // so the host's parent id can be used on it.
    self->display = XOpenDisplay(nullptr);
    if (!self->display) return cv_false;
    self->child = XCreateSimpleWindow(self->display, static_cast<::Window>(parent), 0, 0,
                                      static_cast<unsigned>(self->width), static_cast<unsigned>(self->height), 0,
                                      0, 0x336699);
    XStoreName(self->display, self->child, "TestPluginView");
    XMapWindow(self->display, self->child);
    // Xlib buffers requests; without the flush the window might not appear until something else
    // sends them.
    XFlush(self->display);
#else
    (void)parent;
#endif
    return cv_ok;
}
cv_result view_removed(CvView* v) {
    log_call("removed");
#if TEST_PLUGIN_VIEW
    View* self = as_view(v);
    // Covers a removal without a window. Clearing display afterwards makes a second removal do no
    // more than log.
    if (self->display) {
        XDestroyWindow(self->display, self->child);
        XCloseDisplay(self->display);
        self->display = nullptr;
    }
#else
    (void)v;
#endif
    return cv_ok;
}
cv_result view_get_size(CvView* v, CvRect* r) {
    *r = {0, 0, as_view(v)->width, as_view(v)->height};
    return cv_ok;
}
// Keeps the extent and drops the origin: {10, 20, 410, 320} is stored as 400 by 300, and
// view_get_size then reports it from 0, 0.
cv_result view_on_size(CvView* v, CvRect* r) {
    View* self = as_view(v);
    self->width = r->right - r->left;
    self->height = r->bottom - r->top;
    log_call("onSize " + std::to_string(self->width) + " " + std::to_string(self->height));
#if TEST_PLUGIN_VIEW
    if (self->display) {
        XResizeWindow(self->display, self->child, static_cast<unsigned>(self->width),
                      static_cast<unsigned>(self->height));
        XFlush(self->display);
    }
#endif
    return cv_ok;
}
cv_result view_can_resize(CvView*) { return behaviour().view == ViewKind::aspect ? cv_ok : cv_false; }
// Aspect views keep 4:3, led by the width.
cv_result view_check(CvView*, CvRect* r) {
    if (behaviour().view != ViewKind::aspect) return cv_not_implemented;
    // Just the bottom edge moves. A width of 520 gives 520 * 3 / 4 = 390, and integer division
    // takes 401 down to 300.
    r->bottom = r->top + (r->right - r->left) * 3 / 4;
    return cv_ok;
}
cv_result view_set_frame(CvView* v, CvFrame* f) {
    as_view(v)->frame = f;
    log_call(f ? "setFrame" : "setFrame null");
    return cv_ok;
}
cv_result view_scale(CvView*, float factor) {
    char text[32];
    // %g drops trailing zeros, so a factor of 2.0 is logged as "scale 2".
    std::snprintf(text, sizeof text, "%g", static_cast<double>(factor));
    log_call(std::string("scale ") + text);
    return cv_ok;
}
void view_idle(CvView* v) {
    View* self = as_view(v);
#if TEST_PLUGIN_VIEW
    if (self->display) {
        // Events are taken and dropped to keep the queue of this private connection from growing.
        while (XPending(self->display)) {
            XEvent e;
            XNextEvent(self->display, &e);
        }
    }
#endif
    if (behaviour().resize_request && self->frame && !self->requested) {
        // Set before the frame is called, so an idle call made from within resize_view can't start
        // the requests again.
        self->requested = true;
        // The result of this empty rectangle only goes to the log; the second request follows
        // whatever the frame answers. The stored size changes only when view_on_size is called.
        CvRect bad{0, 0, 0, 5};
        log_call("resizeView 0 5 -> " + std::to_string(self->frame->table->resize_view(self->frame, v, &bad)));
        CvRect good{0, 0, 520, 390};
        log_call("resizeView 520 390 -> " + std::to_string(self->frame->table->resize_view(self->frame, v, &good)));
    }
}

// Filled at run time because the scale slot depends on behaviour(). A null slot is how a view
// without scale support shows that.
const CvViewTable& view_table() {
    static const CvViewTable t{sizeof(CvViewTable), view_release, view_platform, view_attached, view_removed,
                               view_get_size, view_on_size, view_can_resize, view_check, view_set_frame,
                               behaviour().content_scale ? view_scale : nullptr, view_idle};
    return t;
}

// ---- the edit controller ----

std::int32_t param_index(std::uint32_t id) {
    // Gives -1 for an unknown id, which callers must rule out before using it as an index.
    const auto it = model().index_of.find(id);
    return it == model().index_of.end() ? -1 : it->second;
}

void controller_release(CvController* c) { delete c; }
cv_result controller_initialize(CvController*) { return cv_ok; }
cv_result controller_terminate(CvController*) { return cv_ok; }
cv_result controller_set_component_state(CvController*, CvStream* s) {
    log_stream("setComponentState", s);
    // Writes the same shared model as component_set_state, so passing on the component's own bytes
    // stores the same values again.
    load_values(read_stream(s));
    return cv_ok;
}
cv_result controller_set_state(CvController*, CvStream* s) {
    log_stream("controller.setState", s);
    // Read to the end and dropped: the controller has no state apart from the shared model.
    read_stream(s);
    return cv_ok;
}
cv_result controller_get_state(CvController*, CvStream*) { return behaviour().controller_get_state; }
// Counting has a side effect: each call adds every parameter's drift once. A value of 0.1 with
// drift 0.001 reads 0.101 after the first count and 0.102 after the second.
std::int32_t controller_count(CvController*) {
    Model& m = model();
    for (std::size_t i = 0; i < m.params.size(); ++i) m.values[i] += m.params[i].drift;
    return static_cast<std::int32_t>(m.params.size());
}
cv_result controller_info(CvController*, std::int32_t index, CvParameterInfo* out) {
    const Model& m = model();
    if (index < 0 || static_cast<std::size_t>(index) >= m.params.size()) return cv_invalid_argument;
    const ParamSpec& p = m.params[static_cast<std::size_t>(index)];
    out->id = p.id;
    put(out->title, p.title);
    out->flags = p.flags;
    out->default_value = p.default_value;
    return cv_ok;
}
// An unknown id reads as 0.0, just like a real zero; controller_set does report it.
double controller_get(CvController*, std::uint32_t id) {
    const std::int32_t i = param_index(id);
    return i < 0 ? 0.0 : model().values[static_cast<std::size_t>(i)];
}
cv_result controller_set(CvController*, std::uint32_t id, double value) {
    const std::int32_t i = param_index(id);
    if (i < 0) return cv_invalid_argument;
    model().values[static_cast<std::size_t>(i)] = value;
    return cv_ok;
}
CvView* controller_view(CvController*, const char* name) {
    const Behaviour& b = behaviour();
    // The null test must come before the string_view, which can't be built from a null pointer.
    if (b.view == ViewKind::none || !name || std::string_view(name) != vst3::abi::kEditorView) return nullptr;
    // Belongs to the caller until view_release deletes it through the base pointer returned below.
    View* v = new View{};
    v->base.table = &view_table();
    v->width = b.width;
    v->height = b.height;
    return &v->base;
}

cv_result controller_value_text(CvController*, std::uint32_t id, double value, char16_t out[128]) {
    if (param_index(id) < 0) return cv_invalid_argument;
    char text[64];
    // Whole percent without decimals: 0.5 becomes "50%".
    std::snprintf(text, sizeof text, "%.0f%%", value * 100.0);
    std::memset(out, 0, 128 * sizeof(char16_t));
    // The text is ASCII, so each char widens to one unit; the cleared buffer supplies the ending
    // zero.
    for (std::size_t i = 0; text[i] && i < 127; ++i) out[i] = static_cast<char16_t>(text[i]);
    return cv_ok;
}

// Entries are positional and must keep the member order of CvControllerTable.
constexpr CvControllerTable kControllerTable{
    sizeof(CvControllerTable), controller_release, controller_initialize, controller_terminate,
    controller_set_component_state, controller_set_state, controller_get_state, controller_count,
    controller_info, controller_get, controller_set, controller_view, controller_value_text};

// ---- the audio component ----

void component_release(CvComponent* self) { delete self; }
cv_result component_initialize(CvComponent*) { return cv_ok; }
cv_result component_terminate(CvComponent*) { return cv_ok; }
cv_result component_controller_id(CvComponent*, std::uint8_t cid[16]) {
    // The count is tested as well because classes[1] is read next. On cv_false, cid is left
    // untouched.
    if (!behaviour().separate_controller || module_spec().count < 2) return cv_false;
    std::memcpy(cid, module_spec().classes[1].cid, 16);
    return cv_ok;
}
// Null because a controller here is an object of its own, made by create_instance.
CvController* component_as_controller(CvComponent*) { return nullptr; }
// ---- processing ----
// Environment of the gain effect, read at set-up: CORVANE_TEST_GAIN_THROW_AT
// (throw on that process call, counted from 1), CORVANE_TEST_GAIN_LATENCY
// (announced after the first call, with restart flag 8).
struct Processing {
    // Process calls since the last set-up, not since loading.
    long calls = 0;
    // Zero disables the throw.
    long throw_at = 0;
    // A negative number announces nothing, while 0 still raises the restart flag.
    long announce = -1;
    std::int32_t latency = 0;
    std::uint32_t restart = 0;
    // One flag, not a count of notes: any note-off ends the sound, whichever note began it.
    bool held = false;
    // One entry per output bus. The bus calls index it directly, which is why component_setup must
    // come first.
    std::vector<std::int32_t> active;
};
Processing& processing() {
    static Processing p;
    return p;
}
// Unset and empty both give the fallback, whereas text that doesn't start with a number gives 0,
// as strtol does.
long env_number(const char* name, long otherwise) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : otherwise;
}
std::int32_t component_latency(CvComponent*) { return processing().latency; }
// Reads and clears, so each raised flag is handed out once.
std::uint32_t component_restart(CvComponent*) {
    const std::uint32_t f = processing().restart;
    processing().restart = 0;
    return f;
}
std::int32_t component_bus_count(CvComponent*) { return behaviour().bus_count; }
cv_result component_bus_info(CvComponent*, std::int32_t i, CvBusInfo* out) {
    if (i < 0 || i >= behaviour().bus_count) return cv_invalid_argument;
    std::memset(out, 0, sizeof *out);
    out->channel_count = behaviour().bus_channels[i];
    out->active = processing().active[static_cast<std::size_t>(i)];
    put(out->name, u"Out");
    return cv_ok;
}
cv_result component_bus_activate(CvComponent*, std::int32_t i, std::int32_t on) {
    if (i < 0 || i >= behaviour().bus_count) return cv_invalid_argument;
    // Tested after the range, so a bad index and a refusing bus give different results. With
    // failing_bus 3, the fourth bus keeps the inactive state from set-up.
    if (i == behaviour().failing_bus) return cv_false;
    processing().active[static_cast<std::size_t>(i)] = on;
    return cv_ok;
}
cv_result component_process(CvComponent*, const CvProcessData* d) {
    Processing& p = processing();
    // Counted before the tests below, so a throw_at of 1 hits the very first call, before any
    // output is written.
    ++p.calls;
    if (p.throw_at > 0 && p.calls == p.throw_at) throw std::runtime_error("test plug-in failure");
    // The new latency appears in the first call only. The host learns of it by polling
    // component_restart and then component_latency.
    if (p.announce >= 0 && p.calls == 1) {
        p.latency = static_cast<std::int32_t>(p.announce);
        p.restart |= 8;
    }
    if (behaviour().processing == 1) {
        // Read once per block, so a change made during the block counts from the next one. This
        // mode needs a parameter with id 5 in the plug-in's list.
        const double gain = model().values[static_cast<std::size_t>(param_index(5))];
        if (d->input_bus_count < 1 || d->output_bus_count < 1) return cv_invalid_argument;
        // Taking the smaller count keeps both channel arrays within bounds when input and output
        // differ.
        const std::int32_t channels = std::min(d->inputs[0].channel_count, d->outputs[0].channel_count);
        for (std::int32_t c = 0; c < channels; ++c)
            for (std::int32_t f = 0; f < d->frames; ++f)
                d->outputs[0].channels[c][f] = static_cast<float>(d->inputs[0].channels[c][f] * gain);
        return cv_ok;
    }
    // The instrument: level (b + 1) / 10 + c / 100 on channel c of output bus b while held.
    std::int32_t e = 0;
    // Frames form the outer loop because held can change in the middle of a block; it also carries
    // over into the next block.
    for (std::int32_t f = 0; f < d->frames; ++f) {
        // e only moves forward, so events must come sorted by offset. A note-on at offset 10 is
        // taken before frame 10 is written: frames 0 to 9 keep the earlier state and frame 10
        // sounds.
        for (; e < d->event_count && d->events[e].offset <= f; ++e) {
            if (d->events[e].kind == cv_event_note_on) p.held = true;
            if (d->events[e].kind == cv_event_note_off) p.held = false;
        }
        // The level tells a test which channel it is looking at: channel 1 of bus 2 gets 0.3 +
        // 0.01 = 0.31.
        for (std::int32_t b = 0; b < d->output_bus_count; ++b)
            for (std::int32_t c = 0; c < d->outputs[b].channel_count; ++c)
                d->outputs[b].channels[c][f] = p.held ? static_cast<float>((b + 1) / 10.0 + c / 100.0) : 0.0f;
    }
    return cv_ok;
}

cv_result component_setup(CvComponent*, const CvProcessSetup* s) {
    char text[128];
    std::snprintf(text, sizeof text, "setupProcessing %g %d %d %d", s->sample_rate, s->max_block_frames,
                  s->input_channels, s->output_channels);
    log_call(text);
    Processing& p = processing();
    // Starts from scratch: the call count, a held note, the latency and an uncollected restart
    // flag all go. The environment is read again below, so a changed variable takes effect at the
    // next set-up.
    p = Processing{};
    p.throw_at = env_number("CORVANE_TEST_GAIN_THROW_AT", 0);
    p.announce = env_number("CORVANE_TEST_GAIN_LATENCY", -1);
    for (std::int32_t i = 0; i < behaviour().bus_count; ++i) p.active.push_back(i == 0 ? 1 : 0);
    return cv_ok;
}
cv_result component_active(CvComponent*, std::int32_t on) {
    log_call("setActive " + std::to_string(on));
    return cv_ok;
}
cv_result component_processing(CvComponent*, std::int32_t on) {
    log_call("setProcessing " + std::to_string(on));
    return cv_ok;
}
cv_result component_set_state(CvComponent*, CvStream* s) {
    log_stream("setState", s);
    load_values(read_stream(s));
    return cv_ok;
}
cv_result component_get_state(CvComponent*, CvStream* s) {
    const std::string bytes = stored_values();
    std::int32_t done = 0;
    return s->table->write(s, bytes.data(), static_cast<std::int32_t>(bytes.size()), &done);
}
// Filled from behaviour() rather than as a constant expression. Null slots mark what a plug-in
// lacks: the gain effect has a process function but no bus functions, so a host must test these
// slots before calling.
const CvComponentTable kComponentTable{
    sizeof(CvComponentTable), component_release, component_initialize, component_terminate,
    component_controller_id, component_as_controller, component_setup, component_active,
    component_processing, component_set_state, component_get_state, component_latency, component_restart,
    behaviour().bus_count > 0 ? component_bus_count : nullptr, behaviour().bus_count > 0 ? component_bus_info : nullptr,
    behaviour().bus_count > 0 ? component_bus_activate : nullptr,
    behaviour().processing != 0 ? component_process : nullptr};

// Looks up the class by id, then the interface by name. A known class without the wanted interface
// gives cv_no_interface and an unknown id cv_invalid_argument, with out null in both cases.
cv_result create_instance(CvPluginFactory*, const std::uint8_t cid[16], const char* iid, void** out) {
    *out = nullptr;
    const std::string_view want = iid ? iid : "";
    for (std::int32_t i = 0; i < module_spec().count; ++i) {
        if (std::memcmp(module_spec().classes[i].cid, cid, 16) != 0) continue;
        if (want == vst3::abi::kComponentInterface) {
            *out = new CvComponent{&kComponentTable};
            return cv_ok;
        }
        // Index 1 has to agree with component_controller_id, which sends hosts to that class.
        if (want == vst3::abi::kControllerInterface && i == 1 && behaviour().separate_controller) {
            *out = new CvController{&kControllerTable};
            return cv_ok;
        }
        return cv_no_interface;
    }
    return cv_invalid_argument;
}

// Nothing to free: the factory is a static object that lasts as long as the loaded module.
void factory_release(CvPluginFactory*) {}

constexpr CvPluginFactoryTable kFactoryTable{sizeof(CvPluginFactoryTable), factory_release, factory_info,
                                             count_classes, class_info, class_info2, class_info_unicode,
                                             create_instance};
CvPluginFactory factory{&kFactoryTable};

}  // namespace
}  // namespace test_plugin

// Expands to the signature alone; the plug-in adds the body. extern "C" keeps the name unmangled
// and the visibility attribute keeps it exported, so a symbol lookup by name can find it.
#define TEST_PLUGIN_ENTRY extern "C" __attribute__((visibility("default"))) CvPluginFactory* corvane_plugin_factory()
