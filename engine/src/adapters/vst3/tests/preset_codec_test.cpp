/*
 * Checks the .vstpreset codec in both directions, the limits on state sizes and the two rules for
 * matching class ids. Valid files come from build_preset and faulty ones from file_with, which
 * lays out a file by hand so that single fields can be wrong. The last test loads TestSynth and
 * applies files from disk, where the engine's rule is stricter than same_class.
 */
#include "adapters/vst3/preset_codec.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "adapters/vst3/plugin.hpp"
#include "adapters/vst3/tests/vst3_test_support.hpp"

namespace vst3 {
namespace {

// TestGain's id in GUID order and uppercase, which is the form the codec writes.
constexpr const char* kId = "69614754006E00000000000000000001";

// Overwrites bytes in place and grows the string if the value reaches past its end. With the
// current size as position it therefore appends.
template <class T>
void put(std::string& bytes, std::size_t at, T v) {
    if (bytes.size() < at + sizeof v) bytes.resize(at + sizeof v);
    std::memcpy(bytes.data() + at, &v, sizeof v);
}

// Exactly four characters of the id are copied into the file, so it must not be shorter. Offsets
// count from the start of the file.
struct Chunk {
    const char* id;
    std::int64_t offset, size;
};

// A file of `body` payload bytes after the header and a list of chunks.
std::string file_with(std::vector<Chunk> chunks, std::size_t body = 16, std::int32_t count = -1) {
    // The header takes 48 bytes: magic at 0, version at 4, class id at 8 and list offset at 40.
    // With the default body of 16 the payload is 48..64, "List" stands at 64, the count at 68 and
    // the first entry at 72.
    std::string b = "VST3";
    put<std::int32_t>(b, 4, 1);
    b += kId;
    put<std::int64_t>(b, 40, static_cast<std::int64_t>(48 + body));
    b.append(body, 'p');
    b += "List";
    // A negative count means the true number of chunks. Another value lets the list claim more
    // entries than it has.
    put<std::int32_t>(b, b.size(), count < 0 ? static_cast<std::int32_t>(chunks.size()) : count);
    for (const Chunk& c : chunks) {
        b.append(c.id, 4);
        put<std::int64_t>(b, b.size(), c.offset);
        put<std::int64_t>(b, b.size(), c.size);
    }
    return b;
}

TEST(PresetCodec, BuildsWhatItReads) {
    // An empty controller part and no controller part are different states, and both must survive
    // the round trip.
    for (const PluginState& s : {PluginState{"component", std::nullopt}, PluginState{"component", std::string()},
                                 PluginState{"", std::string("controller")}}) {
        const std::string bytes = build_preset("69614754006e00000000000000000001", s);
        auto back = read_preset(bytes);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back->class_id, kId);  // written in uppercase
        EXPECT_EQ(back->component, s.component);
        EXPECT_EQ(back->controller, s.controller);
        // The list takes 8 bytes for its magic and count, and each entry 4 + 8 + 8 = 20. The first
        // state gives 48 + 9 + 0 + 8 + 20 = 85 bytes.
        EXPECT_EQ(bytes.size(), 48 + s.component.size() + (s.controller ? s.controller->size() : 0) + 8 +
                                    20 * (s.controller ? 2 : 1));
    }
}

TEST(PresetCodec, RefusesAsTabledInCheckOrder) {
    std::string magic = file_with({{"Comp", 48, 4}});
    magic[3] = '2';
    std::string version = file_with({{"Comp", 48, 4}});
    put<std::int32_t>(version, 4, -3);
    std::string not_utf8 = file_with({{"Comp", 48, 4}});
    // Byte 10 of the file is byte 2 of the class id, hence the index in the message. 0xC3 opens a
    // two-byte character, but an ASCII digit follows it.
    not_utf8[10] = '\xC3';
    std::string not_hex = file_with({{"Comp", 48, 4}});
    not_hex[10] = 'g';
    std::string far_list = file_with({{"Comp", 48, 4}});
    put<std::int64_t>(far_list, 40, 9000);
    std::string no_list = file_with({{"Comp", 48, 4}});
    // The list starts at 48 + 16 = 64, so this damages the first letter of "List".
    no_list[64] = 'X';
    std::string negative = file_with({{"Comp", 48, 4}}, 16, -1);
    // file_with takes -1 as "count the chunks", so a negative count has to be written into the
    // finished file, at 64 + 4 = 68.
    put<std::int32_t>(negative, 68, -1);
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    };
    // Payloads must lie within 48..64: offset 60 with size 5 ends at 65 and is refused. In the
    // overflow case the end is twice the largest signed 64-bit value, which must be added without
    // wrapping, or it could pass for a small number. An overlap is refused even when one of the
    // chunks is of a kind the codec does not use.
    const std::vector<Case> cases = {
        {"short", std::string(47, 'x'), "vstpreset too short for header"},
        {"magic", magic, "bad vstpreset magic: expected [86, 83, 84, 51], got [86, 83, 84, 50]"},
        {"version", version, "unsupported vstpreset version -3 (expected 1)"},
        {"utf8", not_utf8, "vstpreset class id not UTF-8: invalid utf-8 sequence from index 2"},
        {"hex", not_hex, "vstpreset class id is not 32 ASCII hex characters"},
        {"list offset", far_list, "vstpreset chunk-list offset 9000 out of bounds (len " +
                                      std::to_string(far_list.size()) + ")"},
        {"list magic", no_list, "vstpreset chunk list missing or malformed"},
        {"negative count", negative, "vstpreset negative entry count"},
        {"truncated list", file_with({{"Comp", 48, 4}}, 16, 2), "vstpreset chunk-list entry truncated"},
        {"offset in header", file_with({{"Comp", 47, 4}}), "vstpreset chunk has invalid offset/size"},
        {"negative size", file_with({{"Comp", 48, -1}}), "vstpreset chunk has invalid offset/size"},
        {"past the body", file_with({{"Comp", 60, 5}}), "vstpreset chunk [60..65] is outside the payload body [48..64]"},
        {"no overflow", file_with({{"Comp", 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF}}),
         "vstpreset chunk [9223372036854775807..18446744073709551614] is outside the payload body [48..64]"},
        {"overlap", file_with({{"Comp", 48, 8}, {"Info", 52, 4}}), "vstpreset chunk payloads overlap"},
        {"two Comp", file_with({{"Comp", 48, 4}, {"Comp", 52, 4}}), "vstpreset has duplicate component chunks"},
        {"two Cont", file_with({{"Comp", 48, 4}, {"Cont", 52, 4}, {"Cont", 56, 4}}),
         "vstpreset has duplicate controller chunks"},
        {"no Comp", file_with({{"Cont", 48, 4}}), "vstpreset has no component (\"Comp\") chunk"},
    };
    for (const Case& c : cases) {
        auto r = read_preset(c.bytes);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(PresetCodec, OtherChunksAreSkippedAfterTheirChecks) {
    // The entries are not in payload order, and Info comes first, so the reader must not rely on
    // either. Cont has size 0 at offset 52, which yields an empty controller part, not a missing
    // one.
    auto r = read_preset(file_with({{"Info", 56, 8}, {"Comp", 48, 4}, {"Cont", 52, 0}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->component, "pppp");
    EXPECT_EQ(r->controller, std::string());
}

TEST(PresetCodec, StateSizesStopAtTheCombinedLimit) {
    EXPECT_TRUE(check_state_sizes(67108864, 0));
    // The two parts add up to 40000000 + 27108864 = 67108864, exactly the limit. One byte more is
    // refused.
    EXPECT_TRUE(check_state_sizes(40000000, 27108864));
    EXPECT_EQ(check_state_sizes(40000000, 27108865).error(),
              "combined plugin state payload is too large (67108865 bytes, maximum 67108864)");
    // A part of 2^32 bytes does not fit a 32-bit size and gets its own message, ahead of the
    // combined check.
    EXPECT_EQ(check_state_sizes(std::uint64_t{1} << 32, 0).error(), "component state is too large");
    EXPECT_EQ(check_state_sizes(0, std::uint64_t{1} << 32).error(), "controller state is too large");
}

TEST(PresetCodec, ClassRuleAsTabled) {
    const std::string plain = "544761696E0000000000000000000001";  // kId in plain byte order
    struct Case {
        std::string a, b;
        bool same;
    };
    // Ids match regardless of case and in either byte order, whichever side has which. Two equal
    // texts still do not match if they are not 32 hex digits, as the rows with "G" and with empty
    // ids show.
    for (const Case& c : std::vector<Case>{{kId, kId, true},
                                           {kId, "69614754006e00000000000000000001", true},
                                           {kId, plain, true},
                                           {plain, kId, true},
                                           {kId, "69614754006E00000000000000000002", false},
                                           {kId, std::string(kId) + "0", false},
                                           {"69614754006E0000000000000000000G", "69614754006E0000000000000000000G", false},
                                           {"", "", false}}) {
        EXPECT_EQ(same_class(c.a, c.b), c.same) << c.a << " " << c.b;
    }
    const std::vector<Compatibility> compat = {{plain, {"0123456789abcdef0123456789abcdef"}}};
    // The entry names its current class in plain byte order and the old id in lowercase, so both
    // comparisons have to use the tolerant rule.
    EXPECT_TRUE(preset_accepted(kId, "0123456789ABCDEF0123456789ABCDEF", compat));
    EXPECT_FALSE(preset_accepted(kId, "0123456789ABCDEF0123456789ABCDEE", compat));
    // The old id is listed, but under another class, so this plug-in may not claim it.
    EXPECT_FALSE(preset_accepted("6E795354687400000000000000000001", "0123456789ABCDEF0123456789ABCDEF", compat));
}

// The engine's rule: the plug-in's id as written, or an older id of its own entry.
TEST(PresetCodec, TheEngineAppliesPresetsWithItsOwnRule) {
    testing_support::TempDir dir;
    auto setup = validate(HostSetup{});
    ASSERT_TRUE(setup);
    auto synth = Plugin::load(*setup, vst3_test::plugin("TestSynth"));
    ASSERT_TRUE(synth) << synth.error();
    struct Case {
        std::string id;
        std::string error;
    };
    // The lowercase forms are refused here, although same_class would accept them: this rule
    // compares the id as written.
    for (const Case& c : std::vector<Case>{
             {"6E795354687400000000000000000001", ""},
             {"0123456789ABCDEF0123456789ABCDEF", ""},
             {"6e795354687400000000000000000001",
              ".vstpreset is for a different plugin (class id 6e795354687400000000000000000001, expected "
              "6E795354687400000000000000000001)"},
             {"0123456789abcdef0123456789abcdef",
              ".vstpreset is for a different plugin (class id 0123456789abcdef0123456789abcdef, expected "
              "6E795354687400000000000000000001)"}}) {
        std::string bytes = build_preset(c.id, PluginState{"state", std::nullopt});
        // build_preset writes the id in uppercase. Copying the original text over bytes 8 to 39
        // makes sure the lowercase cases reach the reader unchanged.
        std::memcpy(bytes.data() + 8, c.id.data(), 32);
        const auto path = dir.path() / "p.vstpreset";
        testing_support::write_text(path, bytes);
        auto r = apply_vstpreset(**synth, path);
        // An empty text in the table stands for success.
        EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.id;
    }
    auto missing = apply_vstpreset(**synth, dir.path() / "none.vstpreset");
    EXPECT_EQ(missing.error(), "read vstpreset: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vst3
