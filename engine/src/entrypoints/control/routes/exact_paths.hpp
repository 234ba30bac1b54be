#pragma once
// A fixed table of exact paths found without allocating: the candidates are
// the paths of the asked length, compared in 8-byte pieces.

#include <utility>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace routes {

inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
    for (; n >= 8; a += 8, b += 8, n -= 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y) return false;
    }
    for (; n > 0; ++a, ++b, --n)
        if (*a != *b) return false;
    return true;
}

template <class Value>
struct ExactPath {
    std::string_view path;
    Value value;
};

// N paths, none longer than kLongest bytes.
template <class Value, std::size_t N>
class ExactTable {
public:
    static constexpr std::size_t kLongest = 63;

    // Tables are built at compile time; a path too long does not compile.
    consteval explicit ExactTable(std::array<ExactPath<Value>, N> paths) : paths_(paths) {
        for (const auto& p : paths_)
            if (p.path.size() > kLongest) throw "exact path too long";
        for (std::size_t i = 1; i < N; ++i)  // by length, stable
            for (std::size_t j = i; j > 0 && paths_[j].path.size() < paths_[j - 1].path.size(); --j)
                std::swap(paths_[j], paths_[j - 1]);
        std::size_t at = 0;
        for (std::size_t len = 0; len <= kLongest + 1; ++len) {
            while (at < N && paths_[at].path.size() < len) ++at;
            first_[len] = static_cast<std::uint16_t>(at);
        }
    }

    // The value of path, or nullptr.
    const Value* find(std::string_view path) const noexcept {
        if (path.size() > kLongest) return nullptr;
        for (std::size_t i = first_[path.size()]; i < first_[path.size() + 1]; ++i)
            if (same_bytes(paths_[i].path.data(), path.data(), path.size())) return &paths_[i].value;
        return nullptr;
    }

    const std::array<ExactPath<Value>, N>& paths() const noexcept { return paths_; }

private:
    std::array<ExactPath<Value>, N> paths_;
    std::array<std::uint16_t, kLongest + 2> first_{};
};

}  // namespace routes
