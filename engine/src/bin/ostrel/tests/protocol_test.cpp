/*
 * Pins down the text protocol in both directions: command lines are parsed into an OstrelCommand
 * variant, and values and reply text are formatted for output. The number parsers and the value
 * formatter are checked alone first, and the command table then meets the same numbers inside
 * param lines. The last stage sends raw bytes through a real pipe into read_commands, which fills
 * a CommandChannel that is drained after the reader has returned. Commands are compared by variant
 * index first, then by their fields.
 */
#include "bin/ostrel/protocol.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

TEST(OstrelProtocol, IdsAreUnsigned32BitDecimals) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> id;
    };
    // 4294967295 is the largest std::uint32_t, so 4294967296 must give no id instead of wrapping
    // to 0. One leading plus and leading zeros are accepted; a sign without digits or a second
    // sign is not.
    for (const Case& c : std::vector<Case>{{"7", 7}, {"+7", 7}, {"007", 7}, {"4294967295", 4294967295u},
                                           {"-7", std::nullopt}, {"4294967296", std::nullopt}, {"7x", std::nullopt},
                                           {"0x7", std::nullopt}, {"+", std::nullopt}, {"++7", std::nullopt}}) {
        EXPECT_EQ(parse_id(c.text), c.id) << c.text;
    }
}

TEST(OstrelProtocol, ValuesFollowTheDecimalGrammar) {
    struct Case {
        const char* text;
        std::optional<double> value;
    };
    const double inf = HUGE_VAL;
    // Overflow and underflow are results, not failures: 1e999 reads as infinity and 1e-999 as 0.0.
    for (const Case& c : std::vector<Case>{{".5", 0.5}, {"5.", 5.0}, {"1e-1", 0.1}, {"+0.25", 0.25},
                                           {"1.5", 1.5}, {"INF", inf}, {"-Infinity", -inf}, {"1e999", inf},
                                           {"1e-999", 0.0}, {".", std::nullopt}, {"1e", std::nullopt},
                                           {"0x1p3", std::nullopt}, {"1_000", std::nullopt},
                                           {"nan(1)", std::nullopt}, {"+-1", std::nullopt}, {"", std::nullopt}}) {
        EXPECT_EQ(parse_value(c.text), c.value) << c.text;
    }
    // Since -0.0 == 0.0 holds, the table's comparison could not see a lost sign; signbit can.
    auto minus_zero = parse_value("-0");
    ASSERT_TRUE(minus_zero);
    EXPECT_TRUE(*minus_zero == 0.0 && std::signbit(*minus_zero));
    // NaN is unequal even to itself, so these inputs cannot sit in the table above.
    for (const char* n : {"NaN", "nan", "NAN", "-nan"}) {
        auto v = parse_value(n);
        ASSERT_TRUE(v) << n;
        EXPECT_TRUE(std::isnan(*v)) << n;
    }
}

TEST(OstrelProtocol, ValuesAreWrittenShortestWithoutExponent) {
    struct Case {
        double v;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{1.0, "1"}, {0.0, "0"}, {-0.0, "-0"}, {0.5, "0.5"}, {0.1, "0.1"},
                                           {0.0000001, "0.0000001"}, {0.30000000000000004, "0.30000000000000004"},
                                           {1e21, "1000000000000000000000"}, {-HUGE_VAL, "-inf"}, {HUGE_VAL, "inf"},
                                           {std::nan(""), "NaN"}}) {
        EXPECT_EQ(format_value(c.v), c.text);
        // NaN would fail the round trip by its own comparison rule. For finite values the text
        // must read back as the same double, which is why 0.30000000000000004 keeps its 17 digits.
        if (std::isfinite(c.v)) {
            EXPECT_EQ(parse_value(format_value(c.v)), c.v);
        }
    }
}

TEST(OstrelProtocol, CommandLinesAsTabled) {
    struct Case {
        const char* line;
        std::optional<OstrelCommand> command;
    };
    auto param = [](std::uint32_t id, double v) { return std::optional<OstrelCommand>(Param{id, v}); };
    auto capture = [](const char* p) { return std::optional<OstrelCommand>(Capture{p}); };
    const std::optional<OstrelCommand> close = Close{}, none;
    // The capture path runs to the end of the line, with inner spaces kept and trailing ones
    // dropped. U+00A0 and U+2003 separate words just as tabs do. A value of 1.5 passes, so parsing
    // sets no upper limit of 1.
    const std::vector<Case> cases = {
        {"", none},
        {" \t ", none},
        {"close", close},
        {"\t close  now", close},
        {"Close", none},
        {"closed", none},
        {"param 5 0.25", param(5, 0.25)},
        {" param\t 5   0.25\t", param(5, 0.25)},
        {"param\u00a05\u20030.25", param(5, 0.25)},
        {"param 5 0.25 extra", param(5, 0.25)},
        {"param 5", none},
        {"param x 0.5", none},
        {"param 5 1.5", param(5, 1.5)},
        {"capture /tmp/a b/c.vstpreset  ", capture("/tmp/a b/c.vstpreset")},
        {"capture", none},
        {"capture \t ", none},
        {"save x", none},
    };
    for (const Case& c : cases) {
        const auto got = parse_command(c.line);
        // Must stop the test on a mismatch, because the lines below dereference c.command whenever
        // got has a value.
        ASSERT_EQ(got.has_value(), c.command.has_value()) << c.line;
        if (!got) continue;
        // std::get throws when the variant holds another alternative, so the indexes have to agree
        // first.
        ASSERT_EQ(got->index(), c.command->index()) << c.line;
        if (const auto* p = std::get_if<Param>(&*got)) {
            EXPECT_EQ(p->id, std::get<Param>(*c.command).id) << c.line;
            EXPECT_EQ(p->value, std::get<Param>(*c.command).value) << c.line;
        }
        if (const auto* p = std::get_if<Capture>(&*got)) {
            EXPECT_EQ(p->path, std::get<Capture>(*c.command).path);
        }
    }
}

// What the reader sends for the bytes written into its input.
std::vector<OstrelCommand> read_all(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The write has its own thread because a pipe buffers a limited amount and a long input could
    // block until the reader drains it. Closing the write end is what gives the reader its end of
    // input.
    std::thread writer([&] {
        [[maybe_unused]] auto n = ::write(fds[1], input.data(), input.size());
        ::close(fds[1]);
    });
    CommandChannel ch;
    read_commands(fds[0], ch);
    // Joined before the read end is closed: a write to a pipe without a reader raises SIGPIPE, and
    // the reader may return at a close command with bytes still to come.
    writer.join();
    ::close(fds[0]);
    std::vector<OstrelCommand> out;
    while (auto c = ch.try_receive()) out.push_back(std::move(*c));
    return out;
}

TEST(OstrelProtocol, TheReaderEndsWithOneClose) {
    struct Case {
        std::string input;
        std::vector<std::size_t> kinds;  // variant indexes sent
    };
    // Index 0 is Param, 1 is Capture and 2 is Close. End of input counts as a close, so empty
    // input still yields {2}, and a last line without a line end is still read. The \xff line and
    // the 20000-byte line yield nothing, yet the lines after them are read.
    const std::vector<Case> cases = {
        {"", {2}},
        {"param 1 0.5\r\nclose\r\nparam 2 0.5\n", {0, 2}},
        {"param 1 0.5\nclose", {0, 2}},
        {"param 1 0.5", {0, 2}},
        {"capture a\n\xff\nparam 1 0.5\n", {1, 2}},
        {std::string(20000, 'x') + "\ncapture b\n", {1, 2}},
    };
    for (const Case& c : cases) {
        const auto got = read_all(c.input);
        std::vector<std::size_t> kinds;
        for (const auto& g : got) kinds.push_back(g.index());
        EXPECT_EQ(kinds, c.kinds) << c.input.substr(0, 40);
    }
}

TEST(OstrelProtocol, RepliesCannotCarryALineEnd) {
    // A raw newline in the path would make the rest look like a second reply, "ready 1: x".
    // Written as the four characters \x0a it stays inside one line.
    EXPECT_EQ(protocol_text("capture err /tmp/a\nready 1: x"), "capture err /tmp/a\\x0aready 1: x");
    EXPECT_EQ(protocol_text("a\rb\x7f\x01"), "a\\x0db\\x7f\\x01");
    EXPECT_EQ(protocol_text("param 0 1"), "param 0 1");
}

}  // namespace
}  // namespace ostrel
