/*
 * Reads a free-text key and gives back its canonical form. The text is first folded to lower-case
 * ASCII and cut into words; the first word must give the root, and the remaining words must name a
 * scale. Word pairs are looked up before single words, because a pair can mean something its words
 * do not mean alone. Text without words is a valid empty key, while a word that is not understood
 * refuses the whole text, which is returned as given. For example, "Fa♯ mineur" folds to "fa#
 * mineur", gives the root "F#" and the scale "minor", and ends as "F#m".
 */
#include "domain/music_keys.hpp"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace music_keys {
namespace {

struct Pair {
    std::string_view from;
    std::string_view to;
};

// Single words in folded form: lower case and without accents, since lookup compares them exactly.
// An entry with a capital or an accent would never match.
constexpr Pair kScaleWords[] = {
    {"m", "minor"},
    {"min", "minor"},
    {"minor", "minor"},
    {"mineur", "minor"},
    {"mineure", "minor"},
    {"eolien", "minor"},
    {"aeolian", "minor"},
    {"maj", "major"},
    {"major", "major"},
    {"majeur", "major"},
    {"ionian", "major"},
    {"ionien", "major"},
    {"harmonic", "harmonic_minor"},
    {"harmonique", "harmonic_minor"},
    {"harmonic_minor", "harmonic_minor"},
    {"melodic", "melodic_minor"},
    {"melodique", "melodic_minor"},
    {"melodic_minor", "melodic_minor"},
    {"dorian", "dorian"},
    {"dorien", "dorian"},
    {"phrygian", "phrygian"},
    {"phrygien", "phrygian"},
    {"lydian", "lydian"},
    {"lydien", "lydian"},
    {"mixolydian", "mixolydian"},
    {"mixolydien", "mixolydian"},
    {"locrian", "locrian"},
    {"locrien", "locrian"},
    {"phrygian_dominant", "phrygian_dominant"},
    {"hijaz", "phrygian_dominant"},
    {"hidjaz", "phrygian_dominant"},
    {"freygish", "phrygian_dominant"},
    {"double_harmonic", "double_harmonic"},
    {"byzantin", "double_harmonic"},
    {"byzantine", "double_harmonic"},
    {"hungarian_minor", "hungarian_minor"},
    {"hongrois", "hungarian_minor"},
    {"major_pentatonic", "major_pentatonic"},
    {"minor_pentatonic", "minor_pentatonic"},
    {"pentatonic", "minor_pentatonic"},
    {"pentatonique", "minor_pentatonic"},
    {"blues", "blues"},
    {"chromatic", "chromatic"},
};

struct Phrase {
    std::string_view first;
    std::string_view second;
    std::string_view scale;
};

// The pairs are matched in this word order only, against the first two words after the root.
constexpr Phrase kPhrases[] = {
    {"phrygian", "dominant", "phrygian_dominant"},
    {"phrygien", "majeur", "phrygian_dominant"},
    {"double", "harmonic", "double_harmonic"},
    {"double", "harmonique", "double_harmonic"},
    {"hungarian", "minor", "hungarian_minor"},
    {"mineur", "hongrois", "hungarian_minor"},
    {"harmonic", "minor", "harmonic_minor"},
    {"mineur", "harmonique", "harmonic_minor"},
    {"melodic", "minor", "melodic_minor"},
    {"mineur", "melodique", "melodic_minor"},
    {"major", "pentatonic", "major_pentatonic"},
    {"pentatonique", "majeure", "major_pentatonic"},
    {"minor", "pentatonic", "minor_pentatonic"},
    {"pentatonique", "mineure", "minor_pentatonic"},
};

// French syllables in the order they are tried.
constexpr Pair kSyllables[] = {
    {"DO", "C"},
    {"RE", "D"},
    {"MI", "E"},
    {"FA", "F"},
    {"SOL", "G"},
    {"LA", "A"},
    {"SI", "B"},
};

// Base letter of a Latin-1 letter with a diacritic (and of Ÿ), else 0.
char base_letter(std::uint32_t cp) {
    // The ranges leave out code points such as 0xD7 and 0xF7, which are signs and not letters, so
    // these fall through to 0 and are dropped.
    if (cp >= 0xC0 && cp <= 0xC5) return 'A';
    if (cp == 0xC7) return 'C';
    if (cp >= 0xC8 && cp <= 0xCB) return 'E';
    if (cp >= 0xCC && cp <= 0xCF) return 'I';
    if (cp == 0xD1) return 'N';
    if (cp >= 0xD2 && cp <= 0xD6) return 'O';
    if (cp >= 0xD9 && cp <= 0xDC) return 'U';
    if (cp == 0xDD || cp == 0x178) return 'Y';
    if (cp >= 0xE0 && cp <= 0xE5) return 'a';
    if (cp == 0xE7) return 'c';
    if (cp >= 0xE8 && cp <= 0xEB) return 'e';
    if (cp >= 0xEC && cp <= 0xEF) return 'i';
    if (cp == 0xF1) return 'n';
    if (cp >= 0xF2 && cp <= 0xF6) return 'o';
    if (cp >= 0xF9 && cp <= 0xFC) return 'u';
    if (cp == 0xFD || cp == 0xFF) return 'y';
    // The flat sign becomes the letter b, so that "B♭" and "Bb" fold to the same "bb".
    if (cp == 0x266D) return 'b';  // ♭
    if (cp == 0x266F) return '#';  // ♯
    return 0;
}

// Length of the UTF-8 sequence starting at s[i] and its code point; a
// malformed byte counts as a sequence of one that maps to nothing.
std::pair<std::size_t, std::uint32_t> decode(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The high bits of the first byte give the length, and its remaining bits start the code
    // point; each following byte adds six bits.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return {1, 0};
    }
    // A sequence cut off by the end of the text moves on by one byte only, which keeps the reads
    // inside the view.
    if (i + len > s.size()) return {1, 0};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        // Only the first byte is skipped here, so a normal character that follows a broken start
        // is still read.
        if ((b & 0xC0) != 0x80) return {1, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {len, cp};
}

char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char to_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Accents folded, signs made ASCII, other non-ASCII dropped, lower-cased.
std::string fold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out += to_lower(text[i]);
            ++i;
            continue;
        }
        auto [len, cp] = decode(text, i);
        // An accent written as a separate combining mark has no base letter and is dropped, so "e"
        // plus a combining acute also ends as "e".
        if (char c = base_letter(cp)) out += to_lower(c);
        i += len;
    }
    return out;
}

// The words are views into the given text and stay valid only as long as it does.
std::vector<std::string_view> split_words(std::string_view s) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !is_space(s[j])) ++j;
        if (j > i) words.push_back(s.substr(i, j - i));
        i = j;
    }
    return words;
}

// The canonical root of one lower-case word, or nothing.
std::optional<std::string> root_of(std::string_view word) {
    std::string up;
    for (char c : word) up += to_upper(c);
    for (const auto& syl : kSyllables) {
        if (!up.starts_with(syl.from)) continue;
        const std::string_view rest = std::string_view(up).substr(syl.from.size());
        // A syllable counts only when nothing, a sharp or a flat follows it. "sib" becomes "SIB",
        // matches "SI" with "B" left over, and turns into "Bb"; "six" matches no syllable this way
        // and fails the root check below.
        if (rest.empty() || rest == "#" || rest == "B") {
            std::string letter(syl.to);
            if (!rest.empty()) letter += to_lower(rest.front());
            up = std::move(letter);
            break;
        }
    }
    std::string root;
    for (std::size_t i = 0; i < up.size(); ++i) root += i == 0 ? to_upper(up[i]) : to_lower(up[i]);
    // The root check expects a flat as a capital B, while the result keeps it small, so a second,
    // upper-cased copy is tested.
    std::string upper;
    for (char c : root) upper += to_upper(c);
    if (!is_root_note(upper)) return std::nullopt;
    return root;
}

// The scale named by the words after the root: nothing when there are none,
// an empty view when they do not form a recognised scale.
std::optional<std::string_view> scale_of(std::span<const std::string_view> words) {
    if (words.empty()) return std::nullopt;
    // Pairs come first because the single-word pass would take "minor pentatonic" as plain minor
    // and refuse "phrygian dominant", as "dominant" is not a scale word.
    if (words.size() >= 2) {
        for (const auto& p : kPhrases) {
            if (words[0] != p.first || words[1] != p.second) continue;
            // Words after the pair do not change the scale, but one that is unknown still makes
            // the whole text unrecognised.
            for (std::size_t i = 2; i < words.size(); ++i)
                if (!canonical_scale(words[i])) return std::string_view{};
            return p.scale;
        }
    }
    std::optional<std::string_view> first;
    bool harmonic = false;
    for (auto w : words) {
        auto s = canonical_scale(w);
        if (!s) return std::string_view{};
        if (!first) first = s;
        if (*s == "harmonic_minor") harmonic = true;
    }
    // The first scale word decides, except that a harmonic one wins wherever it stands: "minor
    // harmonic" is not in the pair table, yet gives harmonic_minor.
    return harmonic ? std::string_view("harmonic_minor") : *first;
}

}  // namespace

// Accepts a sharp or flat on any of the seven letters, so E# and BB pass as well.
bool is_root_note(std::string_view candidate) {
    if (candidate.empty() || candidate.size() > 2) return false;
    if (candidate[0] < 'A' || candidate[0] > 'G') return false;
    return candidate.size() == 1 || candidate[1] == '#' || candidate[1] == 'B';
}

std::optional<std::string_view> canonical_scale(std::string_view word) {
    if (word.empty()) return std::nullopt;
    for (const auto& p : kScaleWords)
        if (p.from == word) return p.to;
    return std::nullopt;
}

std::expected<std::string, KeyRefusal> parse_key(std::string_view text) {
    auto refuse = [&] { return std::unexpected(KeyRefusal{std::string(text)}); };
    // This string must outlive the words, which are views into it.
    const std::string folded = fold(text);
    const auto words = split_words(folded);
    if (words.empty()) return std::string();

    const std::string_view first = words.front();
    bool minor = false;
    std::optional<std::string> root;
    // Handles a minor sign joined to the root: "f#m" is tried as "f#". The length check keeps a
    // lone "m" from leaving an empty root.
    if (first.size() > 1 && first.back() == 'm') {
        root = root_of(first.substr(0, first.size() - 1));
        minor = root.has_value();
    }
    if (!root) root = root_of(first);
    if (!root) return refuse();

    const auto scale = scale_of(std::span(words).subspan(1));
    // An empty view means the words were not recognised, unlike no value, which means that no
    // scale was given and the key is major.
    if (scale && scale->empty()) return refuse();

    // Chromatic is a known scale word but is not accepted as a key.
    if (scale == "chromatic") return refuse();
    // A joined "m" may be repeated as a scale, as in "Am minor", but contradicts any other: "Am
    // dorian" is refused.
    if (minor && scale && *scale != "minor") return refuse();
    if (minor || scale == "minor") return *root + "m";
    if (!scale || *scale == "major") return *root;
    // The scale name keeps its underscore, as in "A harmonic_minor".
    return *root + " " + std::string(*scale);
}

}  // namespace music_keys
