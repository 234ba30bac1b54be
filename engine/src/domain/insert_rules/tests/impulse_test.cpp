/*
 * Pins how the path of an impulse is read: the text is trimmed, then matched against the builtin
 * names, accepted as a file path, or refused. The table cases compare one line made by shown(),
 * either the accepted path itself or the refusal key with its JSON params, so param order counts
 * too.
 */
#include "domain/insert_rules/impulse.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domain/insert_rules/tests/rules_test_support.hpp"

namespace insert_rules {
namespace {

using test::shown;

// Trimming comes first, and blank text falls back to builtin:room. The prefix match is
// case-sensitive, so "Builtin:room" passes as a file path. Relative paths are judged by depth:
// "irs/../a.wav" ends level, while "irs/../../x.wav" drops to -1 and is refused.
TEST(ImpulsePath, BuiltinsFilesAndRefusals) {
    const std::string known = R"("known":"builtin:room, builtin:plate, builtin:hall"})";
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"  builtin:hall \t", "builtin:hall"},
        {"", "builtin:room"},
        {" \n ", "builtin:room"},
        {"\u3000builtin:plate\u00a0", "builtin:plate"},
        {"builtin:Room", R"(inserts.impulse_unknown {"path":"builtin:Room",)" + known},
        {"builtin:", R"(inserts.impulse_unknown {"path":"builtin:",)" + known},
        {" builtin:room2 ", R"(inserts.impulse_unknown {"path":"builtin:room2",)" + known},
        {"  irs/Big Hall.wav ", "irs/Big Hall.wav"},
        {"irs/../a.wav", "irs/../a.wav"},
        {"./irs/./x.wav", "./irs/./x.wav"},
        {"/home/me/irs/../x.wav", "/home/me/irs/../x.wav"},
        {"C:\\IRs\\..\\..\\x.wav", "C:\\IRs\\..\\..\\x.wav"},
        {"\\\\server\\irs\\x.wav", "\\\\server\\irs\\x.wav"},
        {"Builtin:room", "Builtin:room"},
        // Relative paths may not climb above the studio folder.
        {"../x.wav", R"(inserts.impulse_path_invalid {"path":"../x.wav"})"},
        {" irs/../../x.wav ", R"(inserts.impulse_path_invalid {"path":"irs/../../x.wav"})"},
        {"irs\\..\\..\\x.wav", R"(inserts.impulse_path_invalid {"path":"irs\\..\\..\\x.wav"})"},
        {"..", R"(inserts.impulse_path_invalid {"path":".."})"},
        // Control characters inside the path.
        {"irs/a\nb.wav", R"(inserts.impulse_path_invalid {"path":"irs/a\nb.wav"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(shown(impulse_path(c.path)), c.expected) << c.path;
}

TEST(ImpulsePath, AnyControlCharacterIsRefused) {
    // The length 7 keeps the bytes after the NUL; without it the string would end at "a".
    for (const std::string& path : {std::string("a\0b.wav", 7), std::string("a\x7f.wav"), std::string("a\u0085b.wav"),
                                    std::string("a\u009fb.wav"), std::string("\tirs/\x1b.wav")}) {
        auto r = impulse_path(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().key, "inserts.impulse_path_invalid");
        EXPECT_EQ(*r.error().params.find("path"), json::Value(trim_space(path)));
    }
    // U+00A0 is the first code point past the C1 controls, so it is allowed inside a path.
    EXPECT_TRUE(impulse_path("caf\u00e9/\u00a0x.wav"));
}

TEST(ImpulsePath, TrimLeavesBrokenBytesInPlace) {
    EXPECT_EQ(trim_space(" \xff "), "\xff");
    // These are the first two bytes of U+3000 (e3 80 80); a cut-off space is not trimmed.
    EXPECT_EQ(trim_space("\xe3\x80"), "\xe3\x80");
    EXPECT_EQ(trim_space("\u2003x\u2029"), "x");
    EXPECT_EQ(trim_space("\u200bx"), "\u200bx");  // zero width space is not white space
}

}  // namespace
}  // namespace insert_rules
