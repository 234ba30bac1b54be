#pragma once
// The plevik console tool: one request from the whole of standard input, or
// with --serve one request per line, each answered as compact JSON.

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "application/plevik/core/edit.hpp"

namespace plevik::tool {

using Runner = std::function<std::expected<EditResponse, std::string>(EditRequest)>;

// The answer of one request text, or its error text ("bad request: ..." for
// a text that is not one EditRequest).
std::expected<EditResponse, std::string> run_request_text(std::string_view text, const Runner& run);

bool wants_serve(int argc, const char* const* argv);

// Both return the exit status.
int one_shot(std::istream& in, std::ostream& out, std::ostream& err, const Runner& run);
int serve(std::istream& in, std::ostream& out, std::ostream& err, const Runner& run);

// True when the text holds nothing but white space in the Unicode sense.
bool is_blank(std::string_view text);

}  // namespace plevik::tool
