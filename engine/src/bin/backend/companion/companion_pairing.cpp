/*
 * Trades a short-lived code for a secret of each phone and later recognises that secret. The code,
 * the time it was given and the secrets share one mutex. pair can succeed only after new_code, and
 * once for each code.
 */
#include "bin/backend/companion/companion_pairing.hpp"

#include <openssl/rand.h>

#include "entrypoints/control/access.hpp"

namespace backend_standin {

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

std::string CompanionPairing::new_code() {
    std::string code = random_hex(16);
    std::lock_guard guard(lock_);
    code_ = code;
    given_ = now_();
    return code;
}

std::optional<std::string> CompanionPairing::pair(std::string_view code) {
    std::lock_guard guard(lock_);
    const bool current = !code_.empty() && auth::same_secret(code, code_) && now_() - given_ < kCodeLife;
    if (!current) return std::nullopt;
    // Cleared before the secret is drawn, so the code is spent even when no random bytes come.
    code_.clear();
    std::string secret = random_hex(32);
    if (secret.empty()) return std::nullopt;
    phones_.push_back(secret);
    return secret;
}

bool CompanionPairing::is_paired(std::string_view secret) const {
    std::lock_guard guard(lock_);
    bool found = false;
    // The comparison stands left of ||, so each stored secret is compared even after a match.
    for (const auto& phone : phones_) found = auth::same_secret(secret, phone) || found;
    return found && !secret.empty();
}

void CompanionPairing::forget() {
    std::lock_guard guard(lock_);
    phones_.clear();
    code_.clear();
}

}  // namespace backend_standin
