/*
 * Runs one plugin's editor window as a process steered by commands on standard input and answered
 * with reply lines. Set-up goes step by step, from options through plugin, preset and surface to
 * the attached view, and a failing step replies with an error and ends the run. After "ready 1" a
 * single loop serves the window, the queued commands and the parameter poll in turn, while a
 * separate thread only reads input into a shared channel. The loop ends on a window close or a
 * close command, and teardown then goes from view to surface to plugin.
 */
#include "bin/ostrel/editor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <utility>

#include "adapters/editor_surface/editor_surface.hpp"
#include "adapters/editor_surface/view_attach.hpp"
#include "bin/ostrel/options.hpp"
#include "bin/ostrel/presets.hpp"
#include "bin/ostrel/protocol.hpp"

namespace ostrel {

namespace {

// With a 15 ms sleep per turn, a poll falls due on about every fourth turn, while the window and
// commands are served on each one.
constexpr auto kPollInterval = std::chrono::milliseconds(60);
constexpr auto kTurnSleep = std::chrono::milliseconds(15);

// stat follows links, so a link to a regular file counts; a path that cannot be examined gives
// false.
bool regular_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::vector<std::string> poll_parameters(vst3::Plugin& plugin,
                                         std::unordered_map<std::uint32_t, double>& last_values) {
    std::vector<std::string> lines;
    auto list = plugin.parameters();
    if (!list) return lines;
    for (const vst3::Parameter& p : *list) {
        if (p.read_only || p.title.starts_with("MIDI CC ")) continue;
        // A parameter seen for the first time only sets its baseline and gives no line.
        auto [it, fresh] = last_values.try_emplace(p.id, p.value);
        if (fresh) continue;
        // The stored value is replaced even when the move is too small to report: 0.5 to 0.50005
        // gives no line, and the next poll compares with 0.50005.
        const double before = std::exchange(it->second, p.value);
        if (std::fabs(p.value - before) >= 1e-4) lines.push_back("param " + std::to_string(p.id) + " " + format_value(p.value));
    }
    return lines;
}

int run(std::span<const std::string> args) {
    auto options = parse_options(args);
    if (!options) {
        reply("error " + options.error());
        return 2;
    }
    const OstrelOptions& o = *options;
    auto setup = vst3::validate(vst3::HostSetup{});
    if (!setup) {
        reply("error host setup: " + setup.error());
        return 1;
    }
    auto loaded = vst3::Plugin::load(*setup, o.plugin);
    if (!loaded) {
        reply("error loading " + o.plugin + ": " + loaded.error());
        return 1;
    }
    std::unique_ptr<vst3::Plugin> plugin = std::move(*loaded);
    // A preset path that names no regular file is passed over without an error, and the plugin
    // keeps its initial state.
    if (!o.preset.empty() && regular_file(o.preset)) {
        if (auto applied = load_preset(*plugin, o.preset); !applied) {
            plugin.reset();
            reply("error loading " + o.preset + ": " + applied.error());
            return 1;
        }
    }
    if (!plugin->has_editor()) {
        reply("ready 0");
        return 0;
    }
    auto opened = editor_surface::open_surface(o.surface, o.title, 880, 560);
    if (!opened) {
        reply("error " + opened.error());
        return 0;
    }
    std::unique_ptr<editor_surface::EditorSurface> surface = std::move(*opened);
    if (auto attached = attach_view(*surface, *plugin); !attached) {
        surface.reset();
        plugin.reset();
        reply("error " + attached.error());
        return 1;
    }
    reply("ready 1");

    // The reader may sit blocked on input and cannot be joined, so it is detached and shares
    // ownership of the channel, which then outlives this function's reset if need be.
    auto channel = std::make_shared<CommandChannel>();
    std::thread([channel] { read_commands(STDIN_FILENO, *channel); }).detach();

    std::unordered_map<std::uint32_t, double> last_values;
    auto next_poll = std::chrono::steady_clock::now();
    for (bool running = true; running;) {
        pump_surface(*surface, *plugin);
        if (surface->close_requested()) {
            if (!o.save_on_close.empty()) report_saved(*plugin, o.save_on_close);
            break;
        }
        // Empties the queue in one turn, so a burst of commands does not wait out a sleep for
        // each.
        while (auto command = channel->try_receive()) {
            if (const auto* p = std::get_if<Param>(&*command)) {
                (void)plugin->set_parameter(p->id, p->value);
            } else if (const auto* c = std::get_if<Capture>(&*command)) {
                auto saved = save_preset(*plugin, c->path);
                reply(saved ? std::string("capture ok") : "capture err " + c->path.string() + ": " + saved.error());
            } else {
                // The engine's close saves like the user's, so an edited patch is kept.
                if (!o.save_on_close.empty()) report_saved(*plugin, o.save_on_close);
                running = false;
                break;
            }
        }
        if (!running) break;
        if (const auto now = std::chrono::steady_clock::now(); now >= next_poll) {
            // Counted from now, not from the missed due time, so a slow turn is not followed by a
            // burst of polls.
            next_poll = now + kPollInterval;
            for (const std::string& line : poll_parameters(*plugin, last_values)) reply(line);
        }
        std::this_thread::sleep_for(kTurnSleep);
    }
    // The order matters: the view is closed while its surface still exists, and the plugin goes
    // last.
    plugin->close_editor_view();
    surface.reset();
    last_values.clear();
    channel.reset();
    plugin.reset();
    return 0;
}

}  // namespace ostrel
