#pragma once
// The phone companion's pairing: a one-time code, given by the studio and
// good for a few minutes, is exchanged once for a random secret of the phone
// that pairs with it. A second phone needs a new code; the studio can forget
// every paired phone. Secrets are kept only in memory, for this run.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace backend_standin {

class CompanionPairing {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::minutes kCodeLife{5};

    explicit CompanionPairing(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

    // A new code (32 hex digits of 16 random bytes) in place of any unused
    // one; empty without random bytes.
    std::string new_code();

    // Spends the code when it is the one given last and younger than
    // kCodeLife: the new phone's secret (64 hex digits of 32 random bytes).
    // Nothing for any other code, or without random bytes.
    std::optional<std::string> pair(std::string_view code);

    // Whether secret is that of a paired phone.
    bool is_paired(std::string_view secret) const;

    // Forgets every paired phone and the unused code.
    void forget();

private:
    std::function<Clock::time_point()> now_;
    mutable std::mutex lock_;
    std::string code_;
    Clock::time_point given_{};
    std::vector<std::string> phones_;
};

// n random bytes (OpenSSL) as 2n lowercase hex digits; empty on failure.
std::string random_hex(std::size_t bytes);

}  // namespace backend_standin
