// The 16-bit image kernels 8 pixels at a time (SSE2); built with that instruction set's flags.
#include "toolkit/images/bmp16_kernel_levels.h"

#if defined(__SSE2__)
#include <immintrin.h>

namespace toolkit_detail {

namespace {

// Every channel product and sum stays below 64 x 255, so 16-bit lanes hold them, and the high
// half of x * 0x8081 shifted right by 7 is Div255(x).

inline __m128i Div255x8(__m128i x) {
  // The constant goes in as a bit pattern: as a short it is negative, and the unsigned high
  // multiply reads it as 32897. For x = 31 x 255 = 7905 the product is 260050785, its high half
  // 3968, and 3968 >> 7 gives 31.
  return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(static_cast<short>(0x8081))), 7);
}

// Weights cd by ia and cs by a, rounding down. The two weights must add up to 255: then a = 0
// returns cd exactly and a = 255 returns cs exactly.
inline __m128i Mix8(__m128i cd, __m128i cs, __m128i ia, __m128i a) {
  return Div255x8(_mm_add_epi16(_mm_mullo_epi16(cd, ia), _mm_mullo_epi16(cs, a)));
}

inline __m128i Blend8(__m128i d, __m128i s, __m128i a) {
  const __m128i ia = _mm_sub_epi16(_mm_set1_epi16(255), a);
  const __m128i m5 = _mm_set1_epi16(31);
  // Red is shifted but not masked, so bit 15 rides along as a sixth bit and the value can reach
  // 63, hence the bound of 64 x 255.
  const __m128i r = Mix8(_mm_srli_epi16(d, 10), _mm_srli_epi16(s, 10), ia, a);
  const __m128i g =
      Mix8(_mm_and_si128(_mm_srli_epi16(d, 5), m5), _mm_and_si128(_mm_srli_epi16(s, 5), m5), ia, a);
  const __m128i b = Mix8(_mm_and_si128(d, m5), _mm_and_si128(s, m5), ia, a);
  return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(r, 10), _mm_slli_epi16(g, 5)), b);
}

// Scales each channel by k / 255, rounding down: 31 at k = 128 gives 3968 / 255, so 15. The 16-bit
// bound relies on k being at most 255.
inline __m128i Darken8(__m128i p, __m128i k) {
  const __m128i m5 = _mm_set1_epi16(31);
  const __m128i r = Div255x8(_mm_mullo_epi16(_mm_srli_epi16(p, 10), k));
  const __m128i g = Div255x8(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(p, 5), m5), k));
  const __m128i b = Div255x8(_mm_mullo_epi16(_mm_and_si128(p, m5), k));
  return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(r, 10), _mm_slli_epi16(g, 5)), b);
}

inline __m128i Load8(const uint16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store8(uint16_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

void CopySkippingSse2(uint16_t* d, const uint16_t* s, size_t n, uint16_t skip) {
  const __m128i key = _mm_set1_epi16(static_cast<short>(skip));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i sv = Load8(s + i);
    const __m128i keep = _mm_cmpeq_epi16(sv, key);
    // Lanes equal to skip get back the destination they had; the others take the source.
    Store8(d + i, _mm_or_si128(_mm_and_si128(keep, Load8(d + i)), _mm_andnot_si128(keep, sv)));
  }
  // The scalar kernel finishes what is left: for n = 19 the loop covers pixels 0 to 15 and 3
  // remain.
  ScalarBmp16Kernels().copySkipping(d + i, s + i, n - i, skip);
}

void PunchBlackSse2(uint16_t* d, const uint16_t* s, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i black = _mm_cmpeq_epi16(Load8(s + i), _mm_setzero_si128());
    Store8(d + i, _mm_andnot_si128(black, Load8(d + i)));
  }
  ScalarBmp16Kernels().punchBlack(d + i, s + i, n - i);
}

void BlendAlphaSse2(uint16_t* d, const uint16_t* s, const uint8_t* a, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Loads exactly 8 alpha bytes and widens them with zeros; a 16-byte load could run past the
    // end of a.
    const __m128i av = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i)),
                                         _mm_setzero_si128());
    Store8(d + i, Blend8(Load8(d + i), Load8(s + i), av));
  }
  ScalarBmp16Kernels().blendAlpha(d + i, s + i, a + i, n - i);
}

void DarkenSse2(uint16_t* d, size_t n, unsigned k) {
  const __m128i kv = _mm_set1_epi16(static_cast<short>(k));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) Store8(d + i, Darken8(Load8(d + i), kv));
  ScalarBmp16Kernels().darken(d + i, n - i, k);
}

}  // namespace

const Bmp16Kernels* Sse2Bmp16Kernels() {
  static const Bmp16Kernels kernels{CopySkippingSse2, PunchBlackSse2, BlendAlphaSse2, DarkenSse2};
  return &kernels;
}

}  // namespace toolkit_detail

#else

namespace toolkit_detail {
// Null tells the caller that this build has no SSE2 kernels.
const Bmp16Kernels* Sse2Bmp16Kernels() {
  return nullptr;
}
}  // namespace toolkit_detail

#endif
