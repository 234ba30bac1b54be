#pragma once
// The small self-contained pages the shell shows in its main window when the
// studio cannot be shown (a start-up error, a notice about another copy).

#include <string>
#include <string_view>

namespace shell {

// text with &, < and > written as entities.
std::string html_escaped(std::string_view text);

// A whole page: the heading (plain text) over the body (already HTML).
std::string plain_page(std::string_view heading, std::string_view body_html);

}  // namespace shell
