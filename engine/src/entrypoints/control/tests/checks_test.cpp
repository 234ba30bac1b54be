/*
 * Runs the request checks and the parsing helpers against tables of inputs: Host and Origin rules,
 * the engine token, the browser key derived from it, percent-decoding, the limit query parameter
 * and UTF-8 validation. head_of wraps a row's headers in a request head for the auth functions. In
 * the two tables with a status, 0 means the request is accepted and another number is the error
 * status expected.
 */
#include <gtest/gtest.h>

#include <set>

#include "entrypoints/control/access.hpp"
#include "config/engine_token.hpp"
#include "entrypoints/control/url_decode.hpp"

namespace {

using control::Header;
using control::RequestHead;

RequestHead head_of(std::string method, std::vector<Header> headers) {
    return RequestHead{std::move(method), "/x", std::move(headers)};
}

TEST(LocalHost, Table) {
    struct Case {
        std::string_view text;
        bool local;
    } cases[] = {
        {"[::1]:47616", true}, {"LOCALHOST:47616", true}, {" 127.0.0.1 ", true}, {"[0:0:0:0:0:0:0:1]", true},
        {"localhost", true},   {"::1", false},            {"localhost.", false}, {"127.0.0.2", false},
        {"", false},           {"[]", false},             {"evil.example:80", false},
        // Spaces of any kind at the ends do not count; others do.
        {"\xC2\xA0localhost\xE3\x80\x80", true}, {"\tlocalhost:1", true}, {"localhost\xC2\xA0", true},
        {"local\xC2\xA0host", false},
    };
    for (const auto& c : cases) EXPECT_EQ(auth::is_local_host(c.text), c.local) << c.text;
}

TEST(SameSecret, RefusesPrefixesAndLongerTexts) {
    EXPECT_TRUE(auth::same_secret("abcd", "abcd"));
    EXPECT_FALSE(auth::same_secret("abc", "abcd"));
    EXPECT_FALSE(auth::same_secret("abcde", "abcd"));
    // The explicit length 5 keeps the NUL in the view; built from the literal alone, the view
    // would end at "abcd" and compare equal.
    EXPECT_FALSE(auth::same_secret(std::string_view("abcd\0", 5), "abcd"));
    EXPECT_FALSE(auth::same_secret("", "abcd"));
}

// The row with a bad token and no Host expects 401, not 400, which fixes the order: the token is
// judged before the Host. An Origin header is refused for being there, even with an empty value.
TEST(TokenCheck, Table) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::vector<Header> headers;
        int status;
        std::string_view code, message;
    } cases[] = {
        {{{"x-engine-token", token}, {"Host", "127.0.0.1:1"}}, 0, "", ""},
        {{{"Host", "127.0.0.1"}}, 401, "unauthorized", "invalid engine token"},
        {{{"X-Engine-Token", token.substr(1)}}, 401, "unauthorized", "invalid engine token"},
        {{{"X-Engine-Token", token + "0"}, {"Host", "localhost"}}, 401, "unauthorized", "invalid engine token"},
        // Only the first header of a name counts.
        {{{"X-Engine-Token", "bad"}, {"X-Engine-Token", token}, {"Host", "localhost"}}, 401, "unauthorized",
         "invalid engine token"},
        {{{"X-Engine-Token", token}}, 400, "invalid_host", "Host header is required"},
        {{{"X-Engine-Token", token}, {"Host", ""}}, 400, "invalid_host", "the Host must be local"},
        {{{"X-Engine-Token", token}, {"Host", "example.com"}}, 400, "invalid_host", "the Host must be local"},
        {{{"X-Engine-Token", token}, {"Host", "localhost"}, {"Origin", ""}}, 403, "origin_forbidden",
         "browser origins are refused"},
    };
    for (const auto& c : cases) {
        auto r = auth::check_engine_token(head_of("GET", c.headers), token);
        if (c.status == 0) {
            EXPECT_TRUE(r.has_value());
        } else {
            // ASSERT rather than EXPECT: r.error() must not be read when r holds a value, so the
            // test has to stop here.
            ASSERT_FALSE(r.has_value()) << c.message;
            EXPECT_EQ(r.error().status, c.status);
            EXPECT_EQ(r.error().code, c.code);
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

TEST(BrowserCheck, Table) {
    struct Case {
        std::string method;
        std::vector<Header> headers;
        int status;
    } cases[] = {
        {"GET", {}, 400},
        {"GET", {{"Host", "example.com"}}, 400},
        {"GET", {{"Host", "localhost:5"}, {"Origin", "https://evil.example"}}, 0},
        {"POST", {{"Host", "localhost:5"}, {"Origin", "https://evil.example"}}, 403},
        {"POST", {{"Host", "localhost:47616"}, {"Origin", "http://LOCALHOST:47616"}}, 0},
        {"POST", {{"Host", "localhost:47616"}, {"Origin", "http://127.0.0.1:47616"}}, 403},
        {"POST", {{"Host", "localhost"}, {"Sec-Fetch-Site", "same-origin"}}, 0},
        {"POST", {{"Host", "localhost"}}, 0},
        {"POST", {{"Host", "localhost"}, {"Sec-Fetch-Site", "Cross-Site"}}, 0},
        {"POST", {{"Host", "localhost"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
        {"POST", {{"Host", "localhost"}, {"Origin", "null"}}, 403},
        {"PUT", {{"Host", "localhost:1"}, {"Origin", "http://evil:1"}, {"Origin", "http://localhost:1"}}, 403},
        {"PUT", {{"Host", "localhost:1"}, {"Origin", "http://localhost:1"}, {"Origin", "http://evil:1"}}, 0},
        {"FROB", {{"Host", "localhost:1"}, {"Origin", "http://localhost:2"}}, 403},
    };
    for (const auto& c : cases) {
        auto r = auth::check_browser_request(head_of(c.method, c.headers));
        if (c.status == 0) {
            EXPECT_TRUE(r.has_value()) << c.method;
        } else {
            ASSERT_FALSE(r.has_value()) << c.method;
            EXPECT_EQ(r.error().status, c.status);
            EXPECT_EQ(r.error().code, c.status == 400 ? "web.host" : "web.origin");
            EXPECT_EQ(r.error().message, c.status == 400 ? "Host not allowed" : "Origin not allowed");
        }
    }
}

// Thirty-two hex digits hold 128 bits, so a repeat among 64 random tokens is practically
// impossible; a set smaller than 64 means the generator repeats itself.
TEST(EngineToken, ThirtyTwoLowercaseHexDigitsAndNewEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto t = control::new_engine_token();
        ASSERT_TRUE(t.has_value());
        ASSERT_EQ(t->size(), 32u);
        EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(*t);
    }
    EXPECT_EQ(seen.size(), 64u);
}

TEST(BrowserKey, IsTheKeyedDigestOfTheToken) {
    // RFC 4231, test case 2.
    EXPECT_EQ(control::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    const std::string token = "00112233445566778899aabbccddeeff";
    // The token is the HMAC key and the fixed label the message, so the browser key can be
    // recomputed from the token alone. The next check changes only the token's last digit.
    EXPECT_EQ(auth::browser_key(token), control::hmac_sha256_hex(token, "corvane browser"));
    EXPECT_NE(auth::browser_key(token), auth::browser_key("00112233445566778899aabbccddeef0"));
}

// Key and token are not interchangeable: each is refused in the other's header. In the socket
// protocol list the key's entry may stand first or last, with or without a space after the comma,
// but its prefix must match from the first character.
TEST(BrowserKey, KeyHeaderSocketProtocolOrTokenHeaderButNeverACookie) {
    const std::string token = "00112233445566778899aabbccddeeff";
    const std::string key = auth::browser_key(token);
    const Header upgrade{"Upgrade", "websocket"};
    struct Case {
        std::vector<Header> headers;
        bool keyed;
    } cases[] = {
        {{{"X-Corvane-Key", key}}, true},
        {{{"x-corvane-key", key}}, true},
        {{{"X-Engine-Token", token}}, true},
        {{upgrade, {"Sec-WebSocket-Protocol", "corvane, corvane-key." + key}}, true},
        {{upgrade, {"Sec-WebSocket-Protocol", "corvane-key." + key + ",corvane"}}, true},
        // A cookie, the key's old carrier, no longer counts.
        {{{"Cookie", "corvane_browser=" + key}}, false},
        {{{"Cookie", "a=1; corvane_browser=" + key + "; b=2"}}, false},
        {{{"X-Corvane-Key", key.substr(1)}}, false},
        {{{"X-Corvane-Key", key + "0"}}, false},
        {{{"X-Corvane-Key", ""}}, false},
        {{{"X-Corvane-Key", token}}, false},
        {{{"X-Engine-Token", key}}, false},
        // Only the first key header counts; a protocol counts only on an upgrade.
        {{{"X-Corvane-Key", "0"}, {"X-Corvane-Key", key}}, false},
        {{{"Sec-WebSocket-Protocol", "corvane, corvane-key." + key}}, false},
        {{upgrade, {"Sec-WebSocket-Protocol", "corvane, xcorvane-key." + key}}, false},
        {{}, false},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& h : c.headers) shown += h.name + ": " + h.value + "; ";
        EXPECT_EQ(auth::has_browser_key(head_of("GET", c.headers), key, token), c.keyed) << shown;
    }
    // An empty expected key must match nothing, or a request with an empty key header would pass.
    EXPECT_FALSE(auth::has_browser_key(head_of("GET", {{"X-Corvane-Key", ""}}), "", token));
}

// A "%" that starts no valid escape is kept and decoding goes on right after it: "%%41" keeps the
// first "%" and turns "%41" into "A". A plus sign is accepted before a hex digit, so "%+a" is byte
// 0x0A, while "%-1" is kept. A byte that is not valid UTF-8 becomes U+FFFD.
TEST(PercentDecode, Table) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"a%20b", "a b"},      {"100%", "100%"},   {"%4", "%4"},         {"%zz", "%zz"},
        {"%+a", "\n"},         {"a+b", "a+b"},     {"%C3%A9", "\xC3\xA9"}, {"%ff", "\xEF\xBF\xBD"},
        {"%2e%2E", ".."},      {"%-1", "%-1"},     {"%%41", "%A"},       {"my%20file.png", "my file.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(control::percent_decode(c.in), c.out) << c.in;
    EXPECT_EQ(control::decode_query_value("%C3%A9t%C3%A9"), "\xC3\xA9t\xC3\xA9");  // UTF-8 kept as such
}

// The first limit decides even when empty, so "limit=&limit=3" gives none. 18446744073709551615 is
// the largest 64-bit value; one more gives none instead of wrapping to 0. A leading "+" needs
// digits after it.
TEST(QueryLimit, Table) {
    struct Case {
        std::string_view target;
        std::optional<std::uint64_t> limit;
    } cases[] = {
        {"/api/events?limit=5", 5},
        {"/api/events?a=1&limit=+7", 7},
        {"/api/events?limit=&limit=3", std::nullopt},
        {"/api/events?limit=-1", std::nullopt},
        {"/api/events", std::nullopt},
        {"/api/events?xlimit=3", std::nullopt},
        {"/api/events?limit=18446744073709551615", 18446744073709551615ull},
        {"/api/events?limit=18446744073709551616", std::nullopt},
        {"/api/events?limit=+", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(routes::query_limit(c.target), c.limit) << c.target;
}

// The result is the offset where the bad sequence starts, so a three-byte character cut after two
// bytes reports 0, not the end of the text.
TEST(Utf8, FirstInvalidByte) {
    EXPECT_EQ(control::first_invalid_utf8("ok \xC3\xA9"), std::nullopt);
    EXPECT_EQ(control::first_invalid_utf8("ab\xFF"), 2u);
    EXPECT_EQ(control::first_invalid_utf8("\xE2\x82"), 0u);
}

}  // namespace
