/*
 * Does the child's side of a probe: loads the description of one module, fills a ProbeMeta and
 * prints it as one line. The exit status is 0 only when the whole line was written.
 */
#include "bin/tarnel/probe_mode.hpp"

#include "adapters/vst3/module_description.hpp"
#include "adapters/vst3/scan_records.hpp"
#include "adapters/vst3/texts.hpp"
#include "bin/tarnel/output.hpp"

namespace tarnel {

// "Fx|Instrument" gives "instrument" at its second segment. "Instru|ment" gives "effect", since
// the word may not span a bar, and so does an empty text, whose single segment is empty.
std::string classify_kind(std::string_view sub_categories) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = sub_categories.find('|', start);
        std::string segment(sub_categories.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        for (char& c : segment)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (segment.find("instrument") != std::string::npos) return "instrument";
        if (bar == std::string_view::npos) return "effect";
        start = bar + 1;
    }
}

int run_probe_mode(const std::filesystem::path& module) {
    auto d = vst3::describe_module(module);
    if (!d) {
        print_stderr_line("probe failed for " + vst3::lossy_utf8(module.native()) + ": " + d.error());
        return 1;
    }
    vst3::ProbeMeta meta;
    if (!d->name.empty()) {
        meta.name = d->name;
    } else {
        // A module without a name is called after its file stem, or "Unknown" when it has no stem.
        auto stem = vst3::file_stem_bytes(module);
        meta.name = stem ? vst3::lossy_utf8(*stem) : "Unknown";
    }
    meta.vendor = !d->factory_vendor.empty() ? d->factory_vendor : d->vendor;
    meta.kind = classify_kind(d->subcategories);
    std::string line;
    line.reserve(128);
    meta.serialize(line);
    line += '\n';
    return print_line(line) ? 0 : 1;
}

}  // namespace tarnel
