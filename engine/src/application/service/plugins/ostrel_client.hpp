#pragma once
// The engine side of the plug-in editor helper (ostrel): one helper process
// per open editor, started with pipes on its standard input and output and
// driven by text lines. A reader thread per helper turns its output into
// parameter changes, capture answers and "saved" notices. The open editors
// and the saved targets are tables with locks of their own, never taken
// under the service lock and never both at once.

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/process/child_process.hpp"
#include "application/service/poisonable_lock.hpp"
#include "application/service/service_error.hpp"

namespace service {
class EngineService;
}

namespace ostrel_client {

using service::ServiceError;
using service::ServiceResult;

inline constexpr std::string_view kNoHelperText = "the plugin editor host binary was not found";
inline constexpr std::string_view kNoAnswerText = "the editor host did not answer";
inline constexpr std::string_view kCaptureTimeoutText = "the editor did not answer in time";

// The plug-in an editor belongs to: an insert of a track (0 is the master)
// or a track's instrument.
struct EditorTarget {
    enum class Kind : std::uint8_t { Insert, Instrument };
    Kind kind = Kind::Instrument;
    std::uint32_t track = 0;
    std::string insert;  // Insert only

    static EditorTarget for_insert(std::uint32_t track, std::string insert_id) {
        return {Kind::Insert, track, std::move(insert_id)};
    }
    static EditorTarget for_instrument(std::uint32_t track) { return {Kind::Instrument, track, {}}; }
    auto operator<=>(const EditorTarget&) const = default;
};

// `Insert { track: 3, insert: "a" }` or `Instrument(3)`.
std::string debug_text(const EditorTarget& target);

// The shortest decimal that reads back as the same double, never in exponent form.
std::string protocol_number(double value);

// Whether `id` reads as an unsigned 32-bit decimal number.
bool is_u32_id(std::string_view id);

using CaptureAnswer = std::expected<void, std::string>;

// Where the reader hands a capture answer. `owed` counts answers of captures
// that gave up waiting: the next that many "capture" lines are theirs and are
// dropped, so a late answer never reaches a newer capture.
struct CaptureSlot {
    std::mutex lock;
    std::shared_ptr<std::promise<CaptureAnswer>> sender;
    std::uint32_t owed = 0;
};

// Set by the reader once the helper's output has ended and each of its
// lines is handled (a last "saved" notice included).
struct OutputEnd {
    std::mutex lock;
    std::condition_variable reached;
    bool ended = false;

    void mark();
    bool wait(std::chrono::milliseconds within);
};

struct EditorInput {
    process::Fd fd;
};
using SharedInput = std::shared_ptr<service::PoisonableLock<EditorInput>>;

// One running helper. Releasing it closes it: "close", up to 1 s for the
// helper to end, then it is killed and reaped.
class EditorSession {
public:
    EditorSession(process::Child child, SharedInput input, std::shared_ptr<CaptureSlot> slot,
                  std::shared_ptr<OutputEnd> output_end = nullptr);
    EditorSession(const EditorSession&) = delete;
    EditorSession& operator=(const EditorSession&) = delete;
    ~EditorSession();

    // True once the process has ended (it is reaped); an error counts as alive.
    bool exited();
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    const SharedInput& input() const { return input_; }
    const std::shared_ptr<CaptureSlot>& slot() const { return slot_; }
    const std::shared_ptr<OutputEnd>& output_end() const { return output_end_; }

private:
    void send_close();
    std::optional<process::Child> child_;
    SharedInput input_;
    std::shared_ptr<CaptureSlot> slot_;
    std::shared_ptr<OutputEnd> output_end_;
};

// A parameter moved in an editor: target, parameter id as text, value.
using ParamSink =
    std::function<void(service::EngineService&, const EditorTarget&, const std::string&, double)>;

struct EditorTables {
    EditorTables() = default;
    EditorTables(const EditorTables&) = delete;
    EditorTables& operator=(const EditorTables&) = delete;
    ~EditorTables();  // closes every editor

    service::PoisonableLock<std::map<EditorTarget, std::unique_ptr<EditorSession>>> editors;
    service::PoisonableLock<std::set<EditorTarget>> saved_editors;

    std::mutex sink_lock;
    ParamSink insert_sink;      // the insert's editor entry
    ParamSink instrument_sink;  // the instrument's editor entry
};

EditorTables& tables(service::EngineService& service);

// Where "param" lines of insert and instrument editors go; without a sink
// they change nothing.
void set_param_sinks(service::EngineService& service, ParamSink insert_sink, ParamSink instrument_sink);

// The same with the insert and instrument families' editor entries (track,
// insert id, parameter id, value) and (track, parameter id, value).
using InsertParamEntry = void (*)(service::EngineService&, std::uint32_t, const std::string&, const std::string&,
                                  double);
using InstrumentParamEntry = void (*)(service::EngineService&, std::uint32_t, const std::string&, double);
void connect_param_entries(service::EngineService& service, InsertParamEntry insert_entry,
                           InstrumentParamEntry instrument_entry);

// The helper's path: CORVANE_OSTREL when set (it must exist), else the
// helper locator's "ostrel".
std::optional<std::filesystem::path> find_helper();

struct OpenRequest {
    EditorTarget target;
    std::string plugin_path;
    std::string preset_path;
    std::string save_on_close;  // empty: none
    std::string title;
    std::vector<std::pair<std::string, double>> initial;
};

// true: the window is up and the session registered; false: no editor window.
ServiceResult<bool> open_editor(const std::shared_ptr<service::EngineService>& service, const OpenRequest& request);

ServiceResult<void> capture_preset(service::EngineService& service, const EditorTarget& target,
                                   const std::filesystem::path& path);

// Whether the editor of `target` runs. One whose helper has ended is removed,
// once the helper's last output is read (at most 2 s), so a status read
// after it sees what the helper said before ending.
bool find_editor(service::EngineService& service, const EditorTarget& target);
bool editor_saved(service::EngineService& service, const EditorTarget& target);
void close_editor(service::EngineService& service, const EditorTarget& target);
void close_track_editors(service::EngineService& service, std::uint32_t track, const std::vector<std::string>& kept);
void close_insert_editors(service::EngineService& service);
void close_every_editor(service::EngineService& service);
void insert_editor_session(service::EngineService& service, const EditorTarget& target,
                           std::unique_ptr<EditorSession> session);
void mark_saved(service::EngineService& service, const EditorTarget& target);

}  // namespace ostrel_client
