/*
 * Checks by table how key names typed in French or English become one canonical key. The cases
 * show text being split at spaces and tabs, folded in case and accents, stripped of other
 * non-ASCII characters, then read as a root note followed by scale words. parse_key yields either
 * the canonical string or a refusal that carries the input. The two narrower functions,
 * is_root_note and canonical_scale, are tested on their own with text that is already folded, so
 * their rules are stricter than those of parse_key.
 */
#include "domain/music_keys.hpp"

#include <gtest/gtest.h>

#include <string>

namespace music_keys {
namespace {

// Blank text is accepted and gives an empty key, not a refusal. A bare root means major, which is
// written without a scale word, and minor shrinks to a trailing m. Case carries no meaning, so
// "C#M" is C sharp minor. Spelling is kept: "E#" does not become "F".
TEST(ParseKey, CanonicalKeys) {
    struct Case {
        const char* text;
        const char* key;
    };
    // Accented letters are spelled as UTF-8 bytes. The last literal is cut in two because b is a
    // hex digit and would otherwise be read as part of the \x80 escape.
    const Case cases[] = {
        {"", ""},
        {"   \t ", ""},
        {"R\xC3\xA9 mineur", "Dm"},  // Ré
        {"re m", "Dm"},
        {"Dm", "Dm"},
        {"d minor", "Dm"},
        {"D\tmin", "Dm"},
        {"  d   aeolian  ", "Dm"},
        {"la majeur", "A"},
        {"A major", "A"},
        {"a", "A"},
        {"A ionian", "A"},
        {"Do dorien", "C dorian"},
        {"Si\xE2\x99\xAD majeur", "Bb"},  // Si♭
        {"fa\xE2\x99\xAFm", "F#m"},       // fa♯m
        {"MIB", "Eb"},
        {"sol#", "G#"},
        {"SOLB", "Gb"},
        {"dom", "Cm"},
        {"lab mineur", "Abm"},
        {"db", "Db"},
        {"C#M", "C#m"},
        {"bbm", "Bbm"},
        {"Am minor", "Am"},
        {"Am m", "Am"},
        {"E#", "E#"},
        {"Fb", "Fb"},
        {"B#", "B#"},
        {"Cb", "Cb"},
        {"A harmonic minor", "A harmonic_minor"},
        {"la mineur harmonique", "A harmonic_minor"},
        {"A minor harmonic", "A harmonic_minor"},
        {"A harmonic", "A harmonic_minor"},
        {"A melodic harmonic", "A harmonic_minor"},
        {"A minor melodic", "Am"},
        {"A major minor", "A"},
        {"A melodic minor", "A melodic_minor"},
        {"A mineur m\xC3\xA9lodique", "A melodic_minor"},  // mélodique
        {"C pentatonic", "C minor_pentatonic"},
        {"C pentatonique majeure", "C major_pentatonic"},
        {"C pentatonique mineure", "C minor_pentatonic"},
        {"C major pentatonic", "C major_pentatonic"},
        {"C minor pentatonic", "C minor_pentatonic"},
        {"E phrygian dominant", "E phrygian_dominant"},
        {"mi phrygien majeur", "E phrygian_dominant"},
        {"E hijaz", "E phrygian_dominant"},
        {"E double harmonic", "E double_harmonic"},
        {"E double harmonique", "E double_harmonic"},
        {"E byzantine", "E double_harmonic"},
        {"A hungarian minor", "A hungarian_minor"},
        {"la mineur hongrois", "A hungarian_minor"},
        {"F# phrygian_dominant", "F# phrygian_dominant"},
        {"G mixolydien", "G mixolydian"},
        {"B locrian", "B locrian"},
        {"F lydien", "F lydian"},
        {"E phrygien", "E phrygian"},
        {"A blues", "A blues"},
        // After a phrase, further recognised words change nothing.
        {"A harmonic minor major", "A harmonic_minor"},
        {"C major pentatonic blues", "C major_pentatonic"},
        // Accents and other characters.
        {"\xC3\x89 mineur", "Em"},                  // É
        {"r\xC3\xA9\xE2\x80\x8B mineur", "Dm"},     // zero-width space is dropped
        {"C\xC3\x86", "C"},                         // Æ is dropped
        {"C\xFF minor", "Cm"},                      // a stray byte is dropped
        {"\xC3\x9F \xC3\x98", ""},                  // ß Ø: nothing is left
        {"\xC3\x80" "b", "Ab"},                     // Àb
    };
    for (const Case& c : cases) {
        auto k = parse_key(c.text);
        // The assertion ends the test on a refusal, since the next line reads the value and there
        // would be none.
        ASSERT_TRUE(k) << c.text;
        EXPECT_EQ(*k, c.key) << c.text;
    }
}

// A root that already ends in m accepts only a repeated minor: "Am minor" passes above, while "Am
// dorian" and "Am major" are refused here. "C chromatic" is refused although canonical_scale knows
// the word, so a known scale is not enough for a valid key.
TEST(ParseKey, RefusesWithTheTextAsGiven) {
    const char* cases[] = {
        "C chromatic",
        "Am dorian",
        "Am major",
        "Am harmonic minor",
        "H minor",
        "C foo",
        "C minor foo",
        "C harmonic minor foo",
        "m",
        "M",
        "  H  minor ",
        "Cmin",
        "dox",
        "Cbb",
        "C##",
        "do#m major",
        "C\xC2\xA0minor",  // a non-breaking space is dropped, not a separator
        "\xC3\x8E\xC3\xB1",
        "\xC5\xB8",        // Ÿ folds to Y, no root
        "C dominant",
        "C phrygian dominant foo",
    };
    for (const char* text : cases) {
        auto k = parse_key(text);
        // The streamed message is evaluated only when the assertion fails, which is when k holds a
        // value to print.
        ASSERT_FALSE(k) << text << " gave " << *k;
        // The refusal keeps the text untouched, outer and doubled spaces included, as "  H  minor
        // " shows.
        EXPECT_EQ(k.error().text, text);
        EXPECT_EQ(KeyRefusal::kind, "session");
        EXPECT_EQ(KeyRefusal::key, "session.key_invalid");
    }
}

// The candidate must be upper-cased beforehand, flat sign included: "FB" is a root but "Cb" and
// "c" are not. At most one accidental may follow the letter, so "C##" and "AB#" fail.
TEST(IsRootNote, UpperCasedCandidates) {
    struct Case {
        const char* candidate;
        bool root;
    };
    const Case cases[] = {
        {"A", true},   {"G", true},   {"C#", true}, {"EB", true}, {"B#", true}, {"FB", true},
        {"H", false},  {"", false},   {"Cb", false}, {"c", false}, {"C##", false}, {"C+", false},
        {"#", false},  {"AB#", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_root_note(c.candidate), c.root) << c.candidate;
}

// Looks up one word at a time, already in lower case and without accents. Words that mean
// something only inside a phrase are refused here: "dominant" needs phrygian before it, and
// "majeure" is understood by parse_key after pentatonique.
TEST(CanonicalScale, FrenchAndEnglishWordsOfEachScale) {
    struct Case {
        const char* word;
        const char* scale;
    };
    // One or two words of each scale, the French forms among them.
    const Case cases[] = {
        {"m", "minor"},
        {"mineure", "minor"},
        {"majeur", "major"},
        {"ionian", "major"},
        {"harmonique", "harmonic_minor"},
        {"melodic", "melodic_minor"},
        {"dorien", "dorian"},
        {"phrygian", "phrygian"},
        {"lydien", "lydian"},
        {"mixolydian", "mixolydian"},
        {"locrien", "locrian"},
        {"hidjaz", "phrygian_dominant"},
        {"byzantin", "double_harmonic"},
        {"hongrois", "hungarian_minor"},
        {"major_pentatonic", "major_pentatonic"},
        {"pentatonique", "minor_pentatonic"},
        {"blues", "blues"},
        {"chromatic", "chromatic"},
    };
    for (const Case& c : cases) {
        auto s = canonical_scale(c.word);
        ASSERT_TRUE(s) << c.word;
        EXPECT_EQ(*s, c.scale) << c.word;
    }
    // "Minor" and the accented word fail because this function does no folding of its own.
    for (const char* word : {"", "Minor", "dominant", "double", "majeure", "hungarian", "mélodique", "ma"})
        EXPECT_FALSE(canonical_scale(word)) << word;
}

}  // namespace
}  // namespace music_keys
