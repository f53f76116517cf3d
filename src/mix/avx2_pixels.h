// Eight 32-bit pixels at a time, for the kernel files built with AVX2's flags only.
#pragma once

#if defined(__AVX2__)
#include <immintrin.h>

#include <cstdint>

namespace mix_detail {

inline __m256i Load8(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Byte weights 1, 1, 1, 0: blue + green and red + 0 in 16 bits, then both added in 32 bits.
inline __m256i ColourSum8(__m256i p) {
  const __m256i sums = _mm256_maddubs_epi16(p, _mm256_set1_epi32(0x00010101));
  return _mm256_madd_epi16(sums, _mm256_set1_epi16(1));
}

}  // namespace mix_detail

#endif
