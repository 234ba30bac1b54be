#pragma once
// Reading a record from text or from a value and showing the outcome as one
// line: the record written back as compact JSON, or the reader's message.

#include <string>
#include <string_view>

#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace records_test {

template <class T>
std::string shown(const json::Result<T>& r) {
    return r ? json::to_compact(json::to_value(*r)) : r.error().message;
}

template <class T>
std::string from_text(std::string_view text) {
    return shown(json::from_text<T>(text));
}

// The same text parsed to a value first; a text that does not parse shows
// its parse error.
template <class T>
std::string from_value(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return "unparsed: " + v.error().message;
    return shown(json::from_value<T>(std::move(*v)));
}

template <class T>
std::string written(const T& record) {
    return json::to_compact(json::to_value(record));
}

struct Case {
    std::string text;
    std::string expected;  // the record written back, or the error
};

}  // namespace records_test
