/*
 * Pins the exact bytes of the JSON error body: a compact object with the error before the code,
 * its quotes and newlines escaped.
 */
#include "entrypoints/control/error_body.hpp"

#include <gtest/gtest.h>

namespace control {
namespace {

TEST(ErrorBody, CompactErrorThenCode) {
    EXPECT_EQ(error_body_text({"missing field `studio` at line 1 column 2", "invalid_json"}),
              R"({"error":"missing field `studio` at line 1 column 2","code":"invalid_json"})");
    EXPECT_EQ(error_body_text({"a \"quoted\"\nline", "invalid_request"}),
              R"({"error":"a \"quoted\"\nline","code":"invalid_request"})");
}

}  // namespace
}  // namespace control
