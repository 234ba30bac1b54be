/*
 * Turns page commands into window plans and close jobs for the window layer behind ctx.windows. An
 * open command reads its arguments, fills a plan and passes it to open_plan, which does the URL
 * check, the label check and the geometry before the host is called. Insert windows take their id,
 * state key and default size from the page, while mix and voice go through open_fixed with
 * built-in values. Close commands pass a label or prefix straight to the host. Failures come back
 * as text in the Outcome, and success is an empty JSON value.
 */
#include "effect_windows.hpp"

#include <algorithm>
#include <thread>

#include "live_relay.hpp"
#include "permissions.hpp"

namespace windows {

namespace {

constexpr int kMaxSide = 32767;

struct Kind {
    std::string_view state_key;
    std::uint32_t width;
    std::uint32_t height;
};
constexpr Kind kMix{"mix-console", 1180, 440};
constexpr Kind kVoice{"voice-midi", 1060, 640};

// Clamps before the cast to int, so 0 becomes 1, 40000 becomes 32767, and no unsigned value can
// turn negative.
int side(std::uint32_t v) { return static_cast<int>(std::clamp<std::uint32_t>(v, 1, kMaxSide)); }

commands::Outcome fail(std::string text) { return std::unexpected(std::move(text)); }

// The checks every open makes before a window is touched.
std::optional<std::string> refuse_url(std::string_view url, const commands::CommandContext& ctx) {
    // An address without a readable origin is reported as invalid first, so the second message is
    // kept for well-formed addresses of a foreign origin.
    if (!permissions::origin_of(url)) return ctx.command + ": invalid URL: " + std::string(url);
    // With no engine origin known, every URL is refused; the empty test comes first, so
    // same_origin is never asked to compare with an empty origin.
    if (ctx.engine_origin.empty() || !permissions::same_origin(url, ctx.engine_origin))
        return ctx.command + ": " + std::string(url) + " is not a page of " +
               (ctx.engine_origin.empty() ? std::string("the engine") : ctx.engine_origin);
    return std::nullopt;
}

// The shared end of all open commands. The width and height are only defaults: a rectangle stored
// under the plan's state key replaces them.
commands::Outcome open_plan(WindowPlan plan, std::uint32_t width, std::uint32_t height,
                            commands::CommandContext& ctx) {
    if (auto refused = refuse_url(plan.url, ctx)) return fail(*refused);
    if (!valid_label(plan.label)) return fail(invalid_label_text(plan.label));
    if (ctx.windows == nullptr) return fail(ctx.command + ": no window system");
    // The stored rectangles are loaded on each open, so a rectangle saved when a window was closed
    // can take effect the next time it is opened.
    apply_geometry(plan, width, height, effect_windows::load_window_states());
    auto opened = ctx.windows->open(std::move(plan));
    if (!opened) return fail(opened.error());
    return json::Value();
}

// Posts from a detached thread because the close action runs on the window layer's thread, which
// would otherwise wait up to 3000 ms for the engine. The thread owns a shared_ptr, so the live
// state outlasts the request.
void disable_voice_tracking(std::shared_ptr<live::LiveState> live) {
    // The answer is of no use; a failure leaves the engine as it was.
    std::thread([live = std::move(live)] {
        (void)live->client.post("/transport/voice_by_song", R"({"enabled":false})", std::chrono::milliseconds(3000));
    }).detach();
}

commands::Outcome handed(std::expected<void, std::string> r) {
    if (!r) return fail(r.error());
    return json::Value();
}

}  // namespace

bool valid_label(std::string_view label) {
    if (label.empty()) return false;
    return std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '/' || c == ':' || c == '_';
    });
}

std::string invalid_label_text(std::string_view label) {
    return "invalid window label \"" + std::string(label) +
           "\": only letters, digits, \"-\", \"/\", \":\" and \"_\" are allowed";
}

void apply_geometry(WindowPlan& plan, std::uint32_t default_width, std::uint32_t default_height,
                    const effect_windows::WindowStates& stored) {
    auto it = stored.windows.find(plan.state_key);
    // Without a stored rectangle the position is cleared too, so the plan carries no place of its
    // own. For the mix console this gives 1180 by 440 and no position.
    if (it == stored.windows.end()) {
        plan.width = side(default_width);
        plan.height = side(default_height);
        plan.position.reset();
        return;
    }
    plan.width = side(it->second.width);
    plan.height = side(it->second.height);
    plan.position = std::make_pair(static_cast<int>(it->second.x), static_cast<int>(it->second.y));
}

void save_closed_window(std::string_view state_key, int x, int y, int width, int height) {
    // Tested before the casts below, since a width of -1 would become 4294967295. A rectangle
    // without area is dropped and whatever was stored earlier stays.
    if (width <= 0 || height <= 0) return;
    effect_windows::save_window_rect(state_key, effect_windows::WindowRect{x, y, static_cast<std::uint32_t>(width),
                                                                           static_cast<std::uint32_t>(height)});
}

// Arguments are read one by one and the first failure is returned, so a call with several bad
// arguments reports just one. The id becomes part of the label: "eq1" gives "insert-eq1", while
// "eq 1" is refused by valid_label in open_plan because of the space.
commands::Outcome open_effect_window_command(const json::Value& args, commands::CommandContext& ctx) {
    auto insert_id = commands::read_text(args, "insertId", ctx.command);
    if (!insert_id) return fail(insert_id.error());
    auto url = commands::read_text(args, "url", ctx.command);
    if (!url) return fail(url.error());
    auto title = commands::read_text(args, "title", ctx.command);
    if (!title) return fail(title.error());
    auto state_key = commands::read_text(args, "stateKey", ctx.command);
    if (!state_key) return fail(state_key.error());
    auto width = commands::read_u32(args, "width", ctx.command);
    if (!width) return fail(width.error());
    auto height = commands::read_u32(args, "height", ctx.command);
    if (!height) return fail(height.error());
    WindowPlan plan;
    plan.label = std::string(kInsertPrefix) + *insert_id;
    plan.title = std::move(*title);
    plan.url = std::move(*url);
    plan.state_key = std::move(*state_key);
    return open_plan(std::move(plan), *width, *height, ctx);
}

namespace {

// For windows with a fixed label, where the page supplies only URL and title. The label and state
// key are separate: the voice window is labelled "voice" but its rectangle is kept under
// "voice-midi".
commands::Outcome open_fixed(const json::Value& args, commands::CommandContext& ctx, std::string label,
                             const Kind& kind, std::function<void()> close_action) {
    auto url = commands::read_text(args, "url", ctx.command);
    if (!url) return fail(url.error());
    auto title = commands::read_text(args, "title", ctx.command);
    if (!title) return fail(title.error());
    WindowPlan plan;
    plan.label = std::move(label);
    plan.title = std::move(*title);
    plan.url = std::move(*url);
    plan.state_key = std::string(kind.state_key);
    plan.close_action = std::move(close_action);
    return open_plan(std::move(plan), kind.width, kind.height, ctx);
}

}  // namespace

commands::Outcome open_mix_window_command(const json::Value& args, commands::CommandContext& ctx) {
    return open_fixed(args, ctx, "mix", kMix, nullptr);
}

commands::Outcome open_voice_window_command(const json::Value& args, commands::CommandContext& ctx) {
    // Captures the shared live state rather than ctx, because the action runs long after this
    // command has returned. With no live state the action does nothing.
    std::function<void()> action = [live = ctx.live] {
        if (live) disable_voice_tracking(live);
    };
    return open_fixed(args, ctx, "voice", kVoice, std::move(action));
}

commands::Outcome close_effect_window_command(const json::Value& args, commands::CommandContext& ctx) {
    auto label = commands::read_text(args, "label", ctx.command);
    if (!label) return fail(label.error());
    if (ctx.windows == nullptr) return fail(ctx.command + ": no window system");
    return handed(ctx.windows->destroy(std::move(*label), false));
}

// Destroys by prefix, so the mix and voice windows stay open. As no close request is made, this is
// not a user close.
commands::Outcome close_all_effect_windows_command(const json::Value&, commands::CommandContext& ctx) {
    if (ctx.windows == nullptr) return fail(ctx.command + ": no window system");
    return handed(ctx.windows->destroy(std::string(kInsertPrefix), true));
}

commands::Outcome close_mix_window_command(const json::Value&, commands::CommandContext& ctx) {
    if (ctx.windows == nullptr) return fail(ctx.command + ": no window system");
    return handed(ctx.windows->destroy("mix", false));
}

commands::Outcome close_voice_window_command(const json::Value&, commands::CommandContext& ctx) {
    if (ctx.windows == nullptr) return fail(ctx.command + ": no window system");
    // Uses close where the other commands use destroy: a close as by the user runs the window's
    // close action, which switches voice tracking off in the engine. With destroy that post would
    // not be sent.
    return handed(ctx.windows->close("voice"));
}

}  // namespace windows
