#pragma once
// Writers: compact text (no whitespace) and pretty text (two-space indent,
// ": " after keys, [] and {} for empties, no final line feed). Strings keep
// their UTF-8 as it is and escape only what JSON requires.

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace json {

// Shortest text that reads back as the same double; a whole value keeps a
// fraction ("120.0"); very large or small magnitudes use an exponent ("1e300").
// Only for finite values.
void append_double(std::string& out, double d);
std::string format_double(double d);

void append_escaped(std::string& out, std::string_view s);  // with the quotes

void write_compact(std::string& out, const Value& v);
void write_pretty(std::string& out, const Value& v);
std::string to_compact(const Value& v);
std::string to_pretty(const Value& v);

// Appends write_pretty's text of v to pretty and write_compact's to compact.
// With threads > 1 a large value is written in parts on up to that many
// threads (the bytes are the same).
void write_pretty_and_compact(std::string& pretty, std::string& compact, const Value& v, unsigned threads);

// Appends the compact text of a value from its text as write_pretty wrote it.
void append_compact_of_pretty(std::string& out, std::string_view pretty);

}  // namespace json
