#pragma once
// A fake plug-in editor helper: records its arguments, pid and input lines
// under names carrying its --title, answers a first line and then reacts to
// "close" and "capture" lines as a test asks.

#include <string>

#include "application/service/plugins/tests/fake_helper.hpp"

namespace fake_helper {

struct EditorScript {
    std::string first = "echo 'ready 1'";  // commands that print the first line
    std::string after_first;               // run once after it
    std::string on_close;                  // run on "close" before exit 0
    std::string on_capture = "echo 'capture ok'";
    std::string on_eof;                    // run at the end of input
};

inline fs::path write_editor(const fs::path& dir, const EditorScript& s, const std::string& name = "ostrel") {
    const std::string d = dir.string();
    std::string body;
    body += "dir='" + d + "'\n";
    body += "title=''; prev=''\n";
    body += "for a in \"$@\"; do [ \"$prev\" = '--title' ] && title=\"$a\"; prev=\"$a\"; done\n";
    body += "echo $$ > \"$dir/pid-$title\"\n";
    body += "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$dir/args-$title\"\n";
    body += "echo start >> \"$dir/starts-$title\"\n";
    body += s.first + "\n";
    body += s.after_first + "\n";
    body += "while IFS= read -r line; do\n";
    body += "  printf '%s\\n' \"$line\" >> \"$dir/input-$title\"\n";
    body += "  case \"$line\" in\n";
    body += "    close) " + (s.on_close.empty() ? std::string(":") : s.on_close) + "; exit 0;;\n";
    body += "    capture*) " + s.on_capture + ";;\n";
    body += "  esac\n";
    body += "done\n";
    body += s.on_eof + "\n";
    return write_script(dir, name, body);
}

}  // namespace fake_helper
