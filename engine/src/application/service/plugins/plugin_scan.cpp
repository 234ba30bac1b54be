/*
 * Runs the plug-in scan in a separate helper process and turns what it prints into the list the
 * engine answers. Both listing calls locate the helper, start it, read its two output pipes to
 * their ends, wait for its exit and parse its standard output as a scan cache. A usable cache
 * first replaces what the service's scan gate allows, then becomes the answer; a failure gives an
 * empty list and leaves the gate as it was. The calls block until the helper ends, as no step has
 * a time limit.
 */
#include "application/service/plugins/plugin_scan.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "adapters/process/child_process.hpp"
#include "adapters/vst3/hosted_plugin.hpp"
#include "adapters/vst3/texts.hpp"
#include "application/service/engine_log.hpp"
#include "application/service/engine_service.hpp"
#include "application/service/plugins/helper_paths.hpp"

namespace fs = std::filesystem;

namespace vst3_scan {

namespace {

struct Collected {
    std::string out;
    std::string err;
};

// Reads both pipes to their ends at once, so neither can fill and stall the helper.
std::expected<Collected, process::IoError> collect(process::Fd out, process::Fd err) {
    Collected c;
    pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
    std::string* sinks[2] = {&c.out, &c.err};
    // Counts the pipes not yet at their end; the loop stops when both are done.
    int open = 2;
    char buf[8192];
    while (open > 0) {
        const int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(process::IoError{errno});
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up also sets revents without POLLIN, so any event leads to a read, which then
            // reports the end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            // One read per wake-up takes at most 8192 bytes; poll reports the rest again, so 20000
            // waiting bytes need at least three rounds.
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors, so a finished pipe no longer wakes the loop. A
                // read error other than an interruption ends the pipe the same way and keeps the
                // text read so far.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    return c;
}

}  // namespace

std::optional<vst3::ScanCache> scan_with_helper(const std::optional<fs::path>& helper,
                                                const std::vector<std::string>& folders, bool force) {
    if (!helper) {
        engine_log::line("tarnel not found: no VST3 plugins listed");
        return std::nullopt;
    }
    std::vector<std::string> args{"--scan"};
    if (force) args.emplace_back("--force");
    for (const auto& f : folders) {
        args.emplace_back("--folder");
        args.push_back(f);
    }
    process::SpawnOptions options;
    options.stdin_mode = process::Stream::null;
    options.stdout_mode = process::Stream::pipe;
    options.stderr_mode = process::Stream::pipe;
    auto child = process::Child::spawn(*helper, args, options);
    if (!child) {
        engine_log::line("VST3 scan could not start: " + child.error().text());
        return std::nullopt;
    }
    // Draining comes before the wait: a helper blocked on a full pipe would never exit. Both
    // streams were requested as pipes above, which the dereferences rely on.
    auto collected = collect(*child->take_stdout(), *child->take_stderr());
    auto status = child->wait();
    if (!collected || !status) {
        engine_log::line("VST3 scan could not start: " + (!status ? status.error() : collected.error()).text());
        return std::nullopt;
    }
    // The helper's error text is used only here; after a successful exit it is dropped.
    if (!status->success()) {
        std::string text = vst3::lossy_utf8(collected->err);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        engine_log::line("VST3 scan failed: " + text);
        return std::nullopt;
    }
    auto cache = vst3::ScanCache::deserialize(collected->out);
    if (!cache) {
        engine_log::line("VST3 scan produced no usable cache: " + cache.error().text());
        return std::nullopt;
    }
    return std::move(*cache);
}

std::vector<control::PluginScan> scan_answer(const vst3::ScanCache& cache) {
    std::vector<control::PluginScan> out;
    out.reserve(cache.entries.size());
    // An empty reason becomes an absent one.
    for (const auto& e : cache.entries)
        out.push_back({e.name, e.vendor, e.path, e.kind, e.status,
                       e.reason.empty() ? std::nullopt : std::optional<std::string>(e.reason)});
    return out;
}

std::vector<control::PluginScan> run_scan_helper_at(const std::optional<fs::path>& helper,
                                                    const std::vector<std::string>& folders, bool force,
                                                    vst3::ScanGate* gate) {
    auto cache = scan_with_helper(helper, folders, force);
    // Returning here keeps the gate's earlier contents when a scan fails.
    if (!cache) return {};
    if (gate != nullptr) gate->replace(*cache);
    return scan_answer(*cache);
}

std::vector<control::PluginScan> run_scan_helper(const std::vector<std::string>& folders, bool force) {
    // Without a gate, this scan changes nothing about which modules may load.
    return run_scan_helper_at(paths::locate_helper_binary("tarnel"), folders, force, nullptr);
}

}  // namespace vst3_scan

namespace plugins {

std::vector<control::PluginScan> list_plugins(service::EngineService& service, const std::vector<std::string>& folders) {
    return vst3_scan::run_scan_helper_at(paths::locate_helper_binary("tarnel"), folders, false,
                                         service.scan_gate().get());
}

std::vector<control::PluginScan> rescan_plugins(service::EngineService& service,
                                                const std::vector<std::string>& folders) {
    return vst3_scan::run_scan_helper_at(paths::locate_helper_binary("tarnel"), folders, true,
                                         service.scan_gate().get());
}

}  // namespace plugins
