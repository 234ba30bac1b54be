/*
 * Checks the signature code against keys and signatures made by the signing fixture in a temporary
 * folder. A genuine signature is accepted first in both forms; then copies of it, the data or the
 * key are altered one at a time, so that each refusal has a single cause. Parsing and verifying
 * are tested apart: a text can parse well and still fail against the key, the file or its trusted
 * comment.
 */
#include <gtest/gtest.h>

#include "minisign.hpp"
#include "signing_fixture.hpp"

namespace {

using shell_test::KeyPair;

// Members are initialised in this order: the key pair and the file path both need the folder to
// exist first.
struct Signed {
    testing_support::TempDir dir{"shellwin-minisign"};
    KeyPair key{dir.path()};
    std::filesystem::path file = dir.path() / "package.tar.gz";
    std::string data;
    Signed() {
        data = std::string(100000, 'a') + "payload";
        testing_support::write_text(file, data);
    }
};

TEST(Minisign, KeysSignedByTheToolVerifyInBothForms) {
    Signed s;
    auto key_b64 = s.key.public_base64();
    // The base64 wraps the text of the key file, comment line included, which is why it is far
    // longer than the key alone.
    EXPECT_EQ(key_b64.size(), 152u);
    auto key = minisign::parse_public_key_base64(key_b64);
    ASSERT_TRUE(key.has_value()) << key.error();
    // The key id as the tool prints it in the comment.
    EXPECT_NE(s.key.public_file().find(minisign::key_id_text(key->key_id)), std::string::npos);
    // The legacy form signs the file's bytes directly, the other one a hash of them; prehashed
    // tells verify which was used.
    for (bool legacy : {false, true}) {
        auto sig = minisign::parse_signature(s.key.sign(s.file, "version:0.2.0", legacy));
        ASSERT_TRUE(sig.has_value()) << sig.error();
        EXPECT_EQ(sig->prehashed, !legacy);
        EXPECT_EQ(sig->trusted_comment, "version:0.2.0");
        EXPECT_TRUE(minisign::verify(*key, *sig, s.data).has_value()) << legacy;
    }
}

TEST(Minisign, RefusalsOfKeysAndSignatures) {
    Signed s;
    auto key = *minisign::parse_public_key(s.key.public_file());
    const std::string sig_text = s.key.sign(s.file, "version:0.2.0");
    // Splits the text so that single lines can be spoiled: index 1 holds the signature and index 2
    // the trusted comment.
    auto lines = [&] {
        std::vector<std::string> out;
        std::string line;
        std::istringstream in(sig_text);
        while (std::getline(in, line)) out.push_back(line);
        return out;
    }();
    ASSERT_EQ(lines.size(), 4u);
    auto join = [](const std::vector<std::string>& l) {
        std::string t;
        for (auto& x : l) t += x + "\n";
        return t;
    };

    // Texts that do not parse.
    struct Case {
        std::string text;
        std::string error_part;
    };
    std::vector<std::string> bad_b64 = lines;
    bad_b64[1][5] = '*';
    std::vector<std::string> short_sig = lines;
    // Still valid base64, but 40 characters decode to at most 30 bytes.
    short_sig[1] = short_sig[1].substr(0, 40);
    std::vector<std::string> no_trusted = lines;
    no_trusted[2] = "comment: version:0.2.0";
    const Case unreadable[] = {
        {join(bad_b64), "invalid base64"},
        {join(short_sig), "bytes instead of 74"},
        {join(no_trusted), "trusted comment"},
        {sig_text.substr(0, sig_text.size() / 2), "four lines"},  // truncated
        {"", "four lines"},
    };
    for (const auto& c : unreadable) {
        auto r = minisign::parse_signature(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
    EXPECT_FALSE(minisign::parse_signature_base64("@@@@").has_value());
    // "RWQ=" is valid base64 too, yet gives only two bytes, so the length is what refuses it.
    EXPECT_FALSE(minisign::parse_public_key_base64(shell_test::base64_of("untrusted comment: x\nRWQ=\n")).has_value());
    EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nnot-base64!\n").has_value());

    // Parsed, but not ours or not matching.
    auto sig = *minisign::parse_signature(sig_text);
    testing_support::TempDir other_dir("shellwin-minisign-other");
    KeyPair other(other_dir.path());
    auto other_key = *minisign::parse_public_key(other.public_file());
    auto wrong_key = minisign::verify(other_key, sig, s.data);
    ASSERT_FALSE(wrong_key.has_value());
    // The error names the key that made the signature, not the one it was checked with.
    EXPECT_NE(wrong_key.error().find("made with key " + minisign::key_id_text(key.key_id)), std::string::npos);

    std::string changed = s.data;
    changed[10] = 'b';
    auto bad_data = minisign::verify(key, sig, changed);
    ASSERT_FALSE(bad_data.has_value());
    EXPECT_NE(bad_data.error().find("does not match the file"), std::string::npos);
    EXPECT_FALSE(minisign::verify(key, sig, std::string_view(s.data).substr(0, s.data.size() - 1)).has_value());

    // The file's own signature still matches here; the trusted comment is covered by a second
    // signature, and that one fails.
    auto forged = sig;
    forged.trusted_comment = "version:9.9.9";
    auto bad_comment = minisign::verify(key, forged, s.data);
    ASSERT_FALSE(bad_comment.has_value());
    EXPECT_NE(bad_comment.error().find("trusted comment"), std::string::npos);

    auto flipped = sig;
    // One changed bit is enough; the data and the key are the right ones.
    flipped.signature[0] ^= 1;
    EXPECT_FALSE(minisign::verify(key, flipped, s.data).has_value());
}

}  // namespace
