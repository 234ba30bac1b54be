/*
 * Turns the command line into one action and its exit status. Arguments that parse lead either to
 * probe mode, whose status is passed straight on, or to a scan whose cache is serialized and
 * printed as a single line.
 */
#include "bin/tarnel/tool.hpp"

#include <signal.h>

#include <string>
#include <vector>

#include "bin/tarnel/args.hpp"
#include "bin/tarnel/output.hpp"
#include "bin/tarnel/probe_mode.hpp"
#include "bin/tarnel/scan.hpp"

namespace tarnel {

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);  // a closed output is reported, not fatal
    std::vector<std::string> args;
    // Starts at 1 because argv[0] is the program's own name.
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto parsed = parse_args(args);
    if (!parsed) {
        print_error(parsed.error());
        return 2;
    }
    if (parsed->probe) return run_probe_mode(*parsed->probe);

    ScanOptions options = default_options();
    options.folders = parsed->folders;
    options.timeout = scan_probe::Timeout(parsed->timeout_ms);
    options.force = parsed->force;
    options.no_default = parsed->no_default;
    // The defaults stay in place unless the command line named a replacement.
    if (parsed->cache) options.cache = *parsed->cache;
    if (parsed->probe_exe) options.probe_exe = *parsed->probe_exe;

    const vst3::ScanCache cache = scan_modules(options);
    std::string line;
    line.reserve(128);
    cache.serialize(line);
    line += '\n';
    return print_line(line) ? 0 : 1;
}

}  // namespace tarnel
