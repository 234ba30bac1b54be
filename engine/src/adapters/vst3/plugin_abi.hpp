#pragma once
// The binary interface between the host and a plug-in module, shared by both
// sides: a module exports one C function, kFactoryEntry, that hands out its
// factory. The factory describes itself and its classes in fixed-size text
// fields (8-bit UTF-8 or 16-bit UTF-16, each ended by the first zero) and
// creates instances of its classes by interface id.
//
// Tables grow by appending members: every table starts with its size in
// bytes, and the host reads a member only when the size covers it and the
// pointer is set. New interfaces (processing, controllers, parameters,
// state, views) get ids of their own for create_instance.

#include <cstddef>
#include <cstdint>
#include <type_traits>

extern "C" {

typedef std::int32_t cv_result;
enum : cv_result {
    cv_ok = 0,
    cv_false = 1,
    cv_invalid_argument = 2,
    cv_not_implemented = 3,
    cv_no_interface = 4,
};

struct CvFactoryInfo {
    char vendor[64];
    char url[256];
    char email[128];
    std::int32_t flags;
};

struct CvClassInfo {
    std::uint8_t cid[16];
    std::int32_t cardinality;
    char category[32];
    char name[64];
};

struct CvClassInfo2 {
    std::uint8_t cid[16];
    std::int32_t cardinality;
    char category[32];
    char name[64];
    std::uint32_t class_flags;
    char sub_categories[128];  // joined by "|"
    char vendor[64];
    char version[64];
    char sdk_version[64];
};

struct CvClassInfoW {
    std::uint8_t cid[16];
    std::int32_t cardinality;
    char category[32];
    char16_t name[64];
    std::uint32_t class_flags;
    char16_t sub_categories[128];
    char16_t vendor[64];
    char16_t version[64];
    char16_t sdk_version[64];
};

struct CvPluginFactory;

struct CvPluginFactoryTable {
    std::uint32_t size;  // sizeof the table as the module built it
    void (*release)(CvPluginFactory* self);
    cv_result (*get_factory_info)(CvPluginFactory* self, CvFactoryInfo* out);
    std::int32_t (*count_classes)(CvPluginFactory* self);
    cv_result (*get_class_info)(CvPluginFactory* self, std::int32_t index, CvClassInfo* out);
    cv_result (*get_class_info2)(CvPluginFactory* self, std::int32_t index, CvClassInfo2* out);           // may be null
    cv_result (*get_class_info_unicode)(CvPluginFactory* self, std::int32_t index, CvClassInfoW* out);    // may be null
    // *out receives an object whose first member is a table pointer of the interface asked for.
    cv_result (*create_instance)(CvPluginFactory* self, const std::uint8_t cid[16], const char* interface_id,
                                 void** out);
};

struct CvPluginFactory {
    const CvPluginFactoryTable* table;
};

typedef CvPluginFactory* (*CvFactoryEntry)(void);

// The base interface of every instance: lifetime and set-up.
struct CvComponent;

// A byte stream of the host, with the attributes of what it carries.
struct CvStream;

struct CvStreamTable {
    std::uint32_t size;
    // *done receives the bytes moved; reading at the end moves none and is ok.
    cv_result (*read)(CvStream* self, void* buffer, std::int32_t count, std::int32_t* done);
    cv_result (*write)(CvStream* self, const void* buffer, std::int32_t count, std::int32_t* done);
    // The stream's file name (UTF-16, zero-ended); cv_false when it has none.
    cv_result (*get_file_name)(CvStream* self, char16_t name[128]);
    // A text attribute ("StateType", "FilePathString") into out, zero-ended
    // and cut to units - 1; cv_false when absent.
    cv_result (*get_attribute)(CvStream* self, const char* key, char16_t* out, std::uint32_t units);
};

struct CvStream {
    const CvStreamTable* table;
};

struct CvProcessSetup {
    std::uint32_t size;
    double sample_rate;
    std::int32_t max_block_frames;
    std::int32_t input_channels;
    std::int32_t output_channels;
    double tempo;
    std::int32_t time_sig_numerator;
    std::int32_t time_sig_denominator;
};

struct CvBusInfo {
    std::int32_t channel_count;
    std::int32_t active;
    char16_t name[128];
};

struct CvAudioBus {
    std::int32_t channel_count;
    float** channels;
};

enum : std::int32_t { cv_event_note_on = 0, cv_event_note_off = 1, cv_event_control = 2, cv_event_pitch_bend = 3,
                      cv_event_pressure = 4 };

struct CvEvent {
    std::int32_t kind;
    std::int32_t offset;  // sample offset in the call
    std::int32_t channel;
    std::int32_t number;  // pitch or controller
    std::int32_t value;   // velocity (0..127) or controller value
};

// One process call: input and output buses of `frames` frames, and the
// events of the call in offset order.
struct CvProcessData {
    std::uint32_t size;
    std::int32_t frames;
    std::int32_t input_bus_count;
    CvAudioBus* inputs;
    std::int32_t output_bus_count;
    CvAudioBus* outputs;
    std::int32_t event_count;
    const CvEvent* events;
};

struct CvRect {
    std::int32_t left, top, right, bottom;
};

// The host's frame around an editor view.
struct CvView;
struct CvFrame;

struct CvFrameTable {
    std::uint32_t size;
    // The view asks for a new size; the host resizes the view through on_size.
    cv_result (*resize_view)(CvFrame* self, CvView* view, CvRect* size);
};

struct CvFrame {
    const CvFrameTable* table;
};

struct CvViewTable {
    std::uint32_t size;
    void (*release)(CvView* self);
    cv_result (*is_platform_type_supported)(CvView* self, const char* type);
    cv_result (*attached)(CvView* self, std::uintptr_t parent, const char* type);
    cv_result (*removed)(CvView* self);
    cv_result (*get_size)(CvView* self, CvRect* size);
    cv_result (*on_size)(CvView* self, CvRect* size);
    cv_result (*can_resize)(CvView* self);  // cv_ok: resizable
    cv_result (*check_size_constraint)(CvView* self, CvRect* size);
    cv_result (*set_frame)(CvView* self, CvFrame* frame);  // null frame: none
    cv_result (*set_content_scale_factor)(CvView* self, float factor);  // null: no content scale
    void (*idle)(CvView* self);  // once per host step, on the host's window thread
};

struct CvView {
    const CvViewTable* table;
};

enum : std::int32_t { cv_param_can_automate = 1, cv_param_read_only = 2 };

struct CvParameterInfo {
    std::uint32_t id;
    char16_t title[128];
    std::int32_t flags;
    double default_value;
};

struct CvController;

struct CvControllerTable {
    std::uint32_t size;
    void (*release)(CvController* self);
    cv_result (*initialize)(CvController* self);
    cv_result (*terminate)(CvController* self);
    cv_result (*set_component_state)(CvController* self, CvStream* state);
    cv_result (*set_state)(CvController* self, CvStream* state);
    cv_result (*get_state)(CvController* self, CvStream* state);
    std::int32_t (*parameter_count)(CvController* self);
    cv_result (*parameter_info)(CvController* self, std::int32_t index, CvParameterInfo* out);
    double (*get_param_normalized)(CvController* self, std::uint32_t id);
    cv_result (*set_param_normalized)(CvController* self, std::uint32_t id, double value);
    CvView* (*create_view)(CvController* self, const char* name);  // null: no such view
    // The plug-in's text of a normalised value (UTF-16, zero-ended).
    cv_result (*param_value_text)(CvController* self, std::uint32_t id, double value, char16_t out[128]);
};

struct CvController {
    const CvControllerTable* table;
};

struct CvComponentTable {
    std::uint32_t size;
    void (*release)(CvComponent* self);
    cv_result (*initialize)(CvComponent* self);
    cv_result (*terminate)(CvComponent* self);
    // Audio processing and state.
    cv_result (*get_controller_class_id)(CvComponent* self, std::uint8_t cid[16]);  // cv_false: none
    // The component's own controller interface (the same object), or null.
    CvController* (*as_controller)(CvComponent* self);
    cv_result (*setup_processing)(CvComponent* self, const CvProcessSetup* setup);
    cv_result (*set_active)(CvComponent* self, std::int32_t active);
    cv_result (*set_processing)(CvComponent* self, std::int32_t processing);
    cv_result (*set_state)(CvComponent* self, CvStream* state);
    cv_result (*get_state)(CvComponent* self, CvStream* state);
    // Audio processing: latency, restart requests, output buses, one call.
    std::int32_t (*latency_samples)(CvComponent* self);
    // The restart flags asked for since the last call, cleared (8: latency).
    std::uint32_t (*take_restart_flags)(CvComponent* self);
    std::int32_t (*output_bus_count)(CvComponent* self);
    cv_result (*output_bus_info)(CvComponent* self, std::int32_t index, CvBusInfo* out);
    cv_result (*activate_output_bus)(CvComponent* self, std::int32_t index, std::int32_t active);
    cv_result (*process)(CvComponent* self, const CvProcessData* data);
};

struct CvComponent {
    const CvComponentTable* table;
};

}  // extern "C"

namespace vst3::abi {

inline constexpr const char* kFactoryEntry = "corvane_plugin_factory";
inline constexpr const char* kComponentInterface = "corvane.component.1";
inline constexpr const char* kControllerInterface = "corvane.controller.1";
inline constexpr const char* kEditorView = "editor";
inline constexpr const char* kPlatformX11 = "X11EmbedWindowID";
inline constexpr const char* kAudioModuleClass = "Audio Module Class";

// Whether a table of `size` bytes holds the member at `offset`.
constexpr bool has_member(std::uint32_t size, std::size_t offset, std::size_t member_size) {
    return offset + member_size <= size;
}

template <class Table, class Member>
bool table_has(const Table* t, Member Table::*m, std::size_t offset) {
    return t && has_member(t->size, offset, sizeof(Member)) && t->*m != nullptr;
}

}  // namespace vst3::abi

// Whether a table pointer's table holds member set: CV_HAS(obj->table, read).
#define CV_HAS(table, member)                                                                        \
    ::vst3::abi::table_has((table), &std::remove_cvref_t<decltype(*(table))>::member,                \
                           offsetof(std::remove_cvref_t<decltype(*(table))>, member))
