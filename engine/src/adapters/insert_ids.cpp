/*
 * Draws 32-bit values from one Mersenne Twister that all callers share, built on the first call.
 */
#include "adapters/insert_ids.hpp"

#include <mutex>
#include <random>

namespace insert_ids {

namespace {

struct Generator {
    std::mutex mutex;
    std::mt19937 engine;

    Generator() {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device(), device(), device(), device(), device()};
        engine.seed(seed);
    }
};

Generator& generator() {
    static Generator g;
    return g;
}

}  // namespace

std::uint32_t next_value() {
    Generator& g = generator();
    // Each draw changes the engine's state, so the lock has to cover the call below.
    std::lock_guard lock(g.mutex);
    return static_cast<std::uint32_t>(g.engine());
}

}  // namespace insert_ids
