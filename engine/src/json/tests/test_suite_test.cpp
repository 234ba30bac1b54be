// Every file of the shared parsing corpus: y_ files must be accepted, n_ files
// refused with a positioned syntax text, i_ files read either way.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "json/error.hpp"
#include "json/text_reader.hpp"

namespace json {
namespace {

namespace fs = std::filesystem;

struct SuiteFile {
    std::string file;  // name within the corpus folder
    std::string id;    // test name: [A-Za-z0-9_], unique
};

void PrintTo(const SuiteFile& f, std::ostream* os) { *os << f.file; }

std::vector<SuiteFile> suite_files() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(CORVANE_JSON_SUITE_DIR))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());

    std::vector<SuiteFile> out;
    std::map<std::string, int> seen;
    for (auto& name : names) {
        std::string id = name;
        for (char& c : id) {
            const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                              (c >= '0' && c <= '9') || c == '_';
            if (!keep) c = '_';
        }
        // Names that differ only in replaced characters get a counter.
        if (int n = ++seen[id]; n > 1) id += "_" + std::to_string(n);
        out.push_back({std::move(name), std::move(id)});
    }
    return out;
}

std::string read_bytes(const std::string& file) {
    std::ifstream in(fs::path(CORVANE_JSON_SUITE_DIR) / file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr std::array kSyntaxTexts = {
    syntax::kEofValue,          syntax::kEofObject,
    syntax::kEofList,           syntax::kEofString,
    syntax::kExpectedValue,     syntax::kExpectedIdent,
    syntax::kExpectedColon,     syntax::kExpectedObjectCommaOrEnd,
    syntax::kExpectedListCommaOrEnd, syntax::kKeyMustBeString,
    syntax::kInvalidNumber,     syntax::kNumberOutOfRange,
    syntax::kInvalidEscape,     syntax::kInvalidCodePoint,
    syntax::kControlCharacter,  syntax::kLoneLeadingSurrogate,
    syntax::kUnexpectedEndOfHexEscape, syntax::kTrailingComma,
    syntax::kTrailingCharacters, syntax::kRecursionLimit,
};

bool is_positioned_syntax_error(const std::string& message) {
    static const std::regex position(R"( at line \d+ column \d+$)");
    const bool known = std::any_of(kSyntaxTexts.begin(), kSyntaxTexts.end(),
                                   [&](std::string_view t) { return message.starts_with(t); });
    return known && std::regex_search(message, position);
}

class SuiteCorpus : public testing::TestWithParam<SuiteFile> {};

TEST_P(SuiteCorpus, ReadsAsItsPrefixDemands) {
    const SuiteFile& f = GetParam();
    const std::string bytes = read_bytes(f.file);
    const auto result = parse(bytes);
    const std::string message = result ? std::string() : result.error().message;
    if (f.file.starts_with("y_")) {
        EXPECT_TRUE(result) << f.file << ": " << message;
    } else if (f.file.starts_with("n_")) {
        ASSERT_FALSE(result) << f.file << ": accepted";
        EXPECT_TRUE(is_positioned_syntax_error(message)) << f.file << ": " << message;
    } else {
        // Implementation-defined: either outcome, but a refusal is a positioned syntax error.
        if (!result) {
            EXPECT_TRUE(is_positioned_syntax_error(message)) << f.file << ": " << message;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Suite, SuiteCorpus, testing::ValuesIn(suite_files()),
                         [](const testing::TestParamInfo<SuiteFile>& info) { return info.param.id; });

TEST(SuiteCorpusFolder, HoldsFilesOfAllThreeKinds) {
    std::map<char, int> kinds;
    for (const auto& f : suite_files()) ++kinds[f.file[0]];
    EXPECT_GT(kinds['y'], 0);
    EXPECT_GT(kinds['n'], 0);
    EXPECT_GT(kinds['i'], 0);
}

}  // namespace
}  // namespace json
