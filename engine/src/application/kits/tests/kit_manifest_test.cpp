/*
 * Feeds manifest texts to parse_kit_manifest and compares the note count or the exact error text.
 * One test covers JSON shape, note numbers and extensions, the other which file names count as
 * inside the kit folder.
 */
#include "application/kits/kit_manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(KitManifest, WhatReads) {
    struct Case {
        std::string text;
        std::string result;  // the note count, or the error
    };
    // A repeated note counts once, so the second text gives 1. Notes 0 and 255 are the ends of the
    // accepted range, and 256 is refused by the JSON reader with its position.
    for (const Case& c : std::vector<Case>{
             {R"({"notes":{"36":"kick.wav","38":"Snare.WAV"}})", "2"},
             {R"({"notes":{"36":"a.wav","36":"b.wav"}, "name": "x"})", "1"},
             {R"({"notes":{"0":"a.wav","255":"b.Wav"}})", "2"},
             {R"({"notes":{}})", "no notes mapped"},
             {R"({"notes":{"40":"tom.mp3"}})", "note 40: tom.mp3 is not a .wav file"},
             {R"({"notes":{"41":".wav","40":"a.wav"}})", "note 41: .wav is not a .wav file"},
             {R"({"notes":{"256":"a.wav"}})", "invalid value: integer `256`, expected u8 at line 1 column 15"},
             {R"({"notes":{"x":"a.wav"}})", "invalid value: expected key to be a number in quotes at line 1 column 13"},
             {R"({"notes":{"36":5}})", "invalid type: integer `5`, expected a string at line 1 column 16"},
             {R"({"samples":{}})", "missing field `notes` at line 1 column 14"},
             {R"([])", "invalid length 0, expected struct KitFile with 1 element at line 1 column 2"},
         }) {
        auto m = sampler::parse_kit_manifest(c.text);
        EXPECT_EQ(m ? std::to_string(m->size()) : m.error(), c.result) << c.text;
    }
    EXPECT_FALSE(sampler::parse_kit_manifest(R"({"notes":{"36":"a.wav"}} x)"));  // trailing characters
    EXPECT_FALSE(sampler::parse_kit_manifest(""));
}

TEST(KitNames, NamesOutsideTheKitFolderAreRefused) {
    struct Case {
        const char* file;
        bool inside;
    };
    // Each pair of backslashes in these strings is a JSON escape for a single one, so the parser
    // sees sub\kick.wav. Except for the empty name, all end in .wav, so only the place decides.
    for (const Case c : {Case{"kick.wav", true}, Case{"sub/kick.wav", true}, Case{"sub/../kick.wav", true},
                         Case{"sub\\\\kick.wav", true}, Case{"../kick.wav", false}, Case{"sub/../../kick.wav", false},
                         Case{"..\\\\kick.wav", false}, Case{"/etc/kick.wav", false}, Case{"\\\\share\\\\k.wav", false},
                         Case{"C:kick.wav", false}, Case{"", false}}) {
        const std::string text = std::string(R"({"notes":{"36":")") + c.file + R"("}})";
        const auto m = sampler::parse_kit_manifest(text);
        if (c.inside) {
            EXPECT_TRUE(m) << c.file;
            continue;
        }
        ASSERT_FALSE(m) << c.file;
        std::string shown = c.file;
        // The error shows the decoded name, so each escaped pair is folded into one backslash
        // before comparing.
        for (std::size_t i; (i = shown.find("\\\\")) != std::string::npos;) shown.replace(i, 2, "\\");
        EXPECT_EQ(m.error(), "note 36: " + shown + " is not a file inside the kit folder");
    }
    EXPECT_FALSE(sampler::parse_kit_manifest(R"({"notes":{"36":"a\u0000.wav"}})"));
}

}  // namespace
