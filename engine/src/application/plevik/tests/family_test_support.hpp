#pragma once
// Helpers shared by the tests of the edit families: read an edit family from
// text or buffered content and show what was read, or check its error.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/record.hpp"
#include "json/text_reader.hpp"
#include "json/write.hpp"

namespace plevik::family_test {

// The operation's index and its body written back as compact JSON.
template <class U>
std::string show(const U& e) {
    return std::to_string(e.value.index()) + " " +
           std::visit([](const auto& body) { return json::to_compact(json::to_value(body)); }, e.value);
}

template <class U>
std::string from_text(std::string_view text) {
    auto r = json::from_text<U>(text);
    return r ? show(*r) : r.error().message;
}

template <class U>
std::string from_content(std::string_view text) {
    auto c = json::parse_content(text);
    if (!c) return "bad test text: " + c.error().message;
    auto r = json::from_content<U>(std::move(*c));
    return r ? show(*r) : r.error().message;
}

// The operation Op read from text; a test failure when it reads otherwise.
template <class U, class Op>
Op read_op(std::string_view text) {
    auto r = json::from_text<U>(text);
    if (!r) {
        ADD_FAILURE() << text << ": " << r.error().message;
        return Op{};
    }
    if (!std::holds_alternative<Op>(r->value)) {
        ADD_FAILURE() << text << ": read as op " << r->value.index();
        return Op{};
    }
    return std::get<Op>(std::move(r->value));
}

// A body error points just after the object from text and carries no
// position from buffered content.
template <class U>
void expect_refused(std::string_view text, const std::string& error) {
    auto t = json::from_text<U>(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().message, error + " at line 1 column " + std::to_string(text.size())) << text;
    auto b = json::from_content<U>(*json::parse_content(text));
    ASSERT_FALSE(b) << text;
    EXPECT_EQ(b.error().message, error) << text;
}

}  // namespace plevik::family_test
