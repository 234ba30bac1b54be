#pragma once
// Vector helpers of the library's inner loops (GCC vector extensions). On
// x86-64 ELF targets the functions marked DSP_TARGETS are built twice, for
// the baseline and for AVX2, and the better one is picked at load time.
// Only the kernels of this library include this header.

#include <cstring>

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__ELF__)
#define DSP_TARGETS __attribute__((target_clones("avx2", "default")))
#else
#define DSP_TARGETS
#endif
#define DSP_INLINE inline __attribute__((always_inline))

// The 8-wide helpers are always inlined, so no vector value crosses a call
// whose ABI the AVX2 clone would change.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace dsp::simd {

using V4 = float __attribute__((vector_size(16)));
using V8 = float __attribute__((vector_size(32)));
using I4 = int __attribute__((vector_size(16)));

template <class V>
DSP_INLINE V load(const float* p) noexcept {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
DSP_INLINE void store(float* p, V v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace dsp::simd
