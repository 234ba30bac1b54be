/*
 * Makes keys and signatures with the real minisign tool, so tests work on its own output. A
 * KeyPair keeps only paths: the tool writes the key files and puts each signature beside the
 * signed file, and the texts are read from disk on each call, so the folder must outlive the pair.
 * A failing tool is recorded as a test failure without stopping the caller.
 */
#pragma once
// A minisign key pair made by the minisign tool in a temp folder, and
// signatures of files made by it too.

#include <gtest/gtest.h>

#include <string>

#include "minisign.hpp"
#include "testing/support.hpp"
#include "tool_run.hpp"

namespace shell_test {

inline const std::string kMinisign = MINISIGN_BIN;

inline std::string base64_of(std::string_view bytes) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended into the other bits. A lone
        // last byte is padded below: "M" is 0x4D, giving indexes 19 and 16, hence "TQ==".
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
    }
    if (bytes.size() - i == 1) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
    }
    return out;
}

class KeyPair {
public:
    explicit KeyPair(const std::filesystem::path& dir, const std::string& name = "key") : dir_(dir) {
        pub_ = dir / (name + ".pub");
        sec_ = dir / (name + ".key");
        // -W makes a key without a password, so signing never stops to ask for one; -f overwrites
        // a pair of the same name.
        auto r = run_tool({kMinisign, "-G", "-W", "-f", "-p", pub_.string(), "-s", sec_.string()});
        if (r.status != 0) ADD_FAILURE() << "minisign -G: " << r.out;
    }
    // A pair already on disk.
    static KeyPair existing(std::filesystem::path pub, std::filesystem::path sec) {
        KeyPair k;
        k.dir_ = pub.parent_path();
        k.pub_ = std::move(pub);
        k.sec_ = std::move(sec);
        return k;
    }
    std::string public_file() const { return testing_support::read_all(pub_); }
    // The 152-character settings form.
    std::string public_base64() const { return base64_of(public_file()); }
    const std::filesystem::path& public_path() const { return pub_; }
    // Signs file with trusted comment; legacy signs the file itself ("Ed").
    std::string sign(const std::filesystem::path& file, const std::string& trusted, bool legacy = false) const {
        std::filesystem::path sig = file;
        // += appends to the name itself: "app.tar" becomes "app.tar.minisig", where /= would make
        // a path below it.
        sig += ".minisig";
        std::vector<std::string> argv{kMinisign, "-S", "-s", sec_.string(), "-m", file.string(), "-x", sig.string(),
                                      "-t", trusted};
        if (legacy) argv.push_back("-l");
        auto r = run_tool(argv);
        if (r.status != 0) ADD_FAILURE() << "minisign -S: " << r.out;
        return testing_support::read_all(sig);
    }

private:
    // For existing() only, which must not run the tool and overwrite the keys it is given.
    KeyPair() = default;
    std::filesystem::path dir_, pub_, sec_;
};

}  // namespace shell_test
