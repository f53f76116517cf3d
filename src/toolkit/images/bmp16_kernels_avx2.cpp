// The 16-bit image kernels 16 pixels at a time (AVX2); built with that instruction set's flags.
#include "toolkit/images/bmp16_kernel_levels.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace toolkit_detail {

namespace {

// Every channel product and sum stays below 64 x 255, so 16-bit lanes hold them, and the high
// half of x * 0x8081 shifted right by 7 is Div255(x).

inline __m256i Div255x16(__m256i x) {
  // The multiply must be the unsigned one: as a signed 16-bit number 0x8081 is negative and the
  // high half would be wrong.
  return _mm256_srli_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(static_cast<short>(0x8081))), 7);
}

inline __m256i Mix16(__m256i cd, __m256i cs, __m256i ia, __m256i a) {
  return Div255x16(_mm256_add_epi16(_mm256_mullo_epi16(cd, ia), _mm256_mullo_epi16(cs, a)));
}

inline __m256i Blend16(__m256i d, __m256i s, __m256i a) {
  const __m256i ia = _mm256_sub_epi16(_mm256_set1_epi16(255), a);
  const __m256i m5 = _mm256_set1_epi16(31);
  // The logical shift brings in zeros, so red needs no mask and keeps bit 15 exactly as BlendPixel
  // does.
  const __m256i r = Mix16(_mm256_srli_epi16(d, 10), _mm256_srli_epi16(s, 10), ia, a);
  const __m256i g = Mix16(_mm256_and_si256(_mm256_srli_epi16(d, 5), m5),
                          _mm256_and_si256(_mm256_srli_epi16(s, 5), m5), ia, a);
  const __m256i b = Mix16(_mm256_and_si256(d, m5), _mm256_and_si256(s, m5), ia, a);
  // The mixed green and blue are at most 31, so the shifted fields do not overlap and OR equals
  // the scalar form's addition.
  return _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(r, 10), _mm256_slli_epi16(g, 5)), b);
}

// A product is at most 63 x 255 = 16065, so the low half that mullo keeps is the whole product.
inline __m256i Darken16(__m256i p, __m256i k) {
  const __m256i m5 = _mm256_set1_epi16(31);
  const __m256i r = Div255x16(_mm256_mullo_epi16(_mm256_srli_epi16(p, 10), k));
  const __m256i g = Div255x16(_mm256_mullo_epi16(_mm256_and_si256(_mm256_srli_epi16(p, 5), m5), k));
  const __m256i b = Div255x16(_mm256_mullo_epi16(_mm256_and_si256(p, m5), k));
  return _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(r, 10), _mm256_slli_epi16(g, 5)), b);
}

// Unaligned access is needed because a clipped row can start at any pixel.
inline __m256i Load16(const uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store16(uint16_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

void CopySkippingAvx2(uint16_t* d, const uint16_t* s, size_t n, uint16_t skip) {
  const __m256i key = _mm256_set1_epi16(static_cast<short>(skip));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i sv = Load16(s + i);
    // Where the mask is set, blendv takes its second operand, the old destination. The compare
    // fills whole 16-bit lanes, so both bytes of a pixel come from the same side.
    Store16(d + i, _mm256_blendv_epi8(sv, Load16(d + i), _mm256_cmpeq_epi16(sv, key)));
  }
  // Handles the last 0 to 15 pixels: with n = 35, two vector steps cover 32 and 3 are left.
  ScalarBmp16Kernels().copySkipping(d + i, s + i, n - i, skip);
}

void PunchBlackAvx2(uint16_t* d, const uint16_t* s, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i black = _mm256_cmpeq_epi16(Load16(s + i), _mm256_setzero_si256());
    // andnot inverts its first operand, so lanes with a black source become 0 and the others keep
    // the destination.
    Store16(d + i, _mm256_andnot_si256(black, Load16(d + i)));
  }
  ScalarBmp16Kernels().punchBlack(d + i, s + i, n - i);
}

void BlendAlphaAvx2(uint16_t* d, const uint16_t* s, const uint8_t* a, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    // Loads exactly 16 alpha bytes and widens them with zeros in order, so byte i + j lines up
    // with pixel i + j and 255 stays positive.
    const __m256i av =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    Store16(d + i, Blend16(Load16(d + i), Load16(s + i), av));
  }
  ScalarBmp16Kernels().blendAlpha(d + i, s + i, a + i, n - i);
}

void DarkenAvx2(uint16_t* d, size_t n, unsigned k) {
  // k is 0..255, so narrowing it to a 16-bit lane loses nothing.
  const __m256i kv = _mm256_set1_epi16(static_cast<short>(k));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) Store16(d + i, Darken16(Load16(d + i), kv));
  ScalarBmp16Kernels().darken(d + i, n - i, k);
}

}  // namespace

// A non-null table says that the build contains these kernels; which level runs is decided in
// Kernels().
const Bmp16Kernels* Avx2Bmp16Kernels() {
  static const Bmp16Kernels kernels{CopySkippingAvx2, PunchBlackAvx2, BlendAlphaAvx2, DarkenAvx2};
  return &kernels;
}

}  // namespace toolkit_detail

#else

namespace toolkit_detail {
// Defined in this branch too, so that Kernels() links in builds without AVX2.
const Bmp16Kernels* Avx2Bmp16Kernels() {
  return nullptr;
}
}  // namespace toolkit_detail

#endif
