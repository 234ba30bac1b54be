#pragma once
// A JSON number with its kind kept apart: unsigned, negative and floating
// point, so that 1 and 1.0 differ.

#include <cstdint>

namespace json {

struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 };
    Kind kind = Kind::u64;
    union {
        std::uint64_t u;
        std::int64_t i;
        double d;
    };
    Number() : u(0) {}
    static Number from_u64(std::uint64_t v) { Number n; n.kind = Kind::u64; n.u = v; return n; }
    static Number from_i64(std::int64_t v) {
        if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
        Number n; n.kind = Kind::i64; n.i = v; return n;
    }
    static Number from_f64(double v) { Number n; n.kind = Kind::f64; n.d = v; return n; }
    double as_double() const {
        switch (kind) {
            case Kind::u64: return static_cast<double>(u);
            case Kind::i64: return static_cast<double>(i);
            case Kind::f64: return d;
        }
        return 0;
    }
    friend bool operator==(const Number& a, const Number& b) {
        if (a.kind != b.kind) return false;
        switch (a.kind) {
            case Kind::u64: return a.u == b.u;
            case Kind::i64: return a.i == b.i;
            case Kind::f64: return a.d == b.d;
        }
        return false;
    }
};

// Equal as deep_equal counts numbers: both integers of one value, or both
// floating point and equal.
inline bool same_number(const Number& a, const Number& b) {
    const bool ai = a.kind != Number::Kind::f64;
    const bool bi = b.kind != Number::Kind::f64;
    if (ai != bi) return false;
    if (!ai) return a.d == b.d;
    return a == b;  // integers keep one kind per value
}

}  // namespace json
