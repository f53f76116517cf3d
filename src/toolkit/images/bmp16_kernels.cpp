#include "toolkit/images/bmp16_kernels.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMERE_PIXELS_X86 1
#endif

namespace toolkit_detail {

namespace {

uint16_t Pack(uint32_t red, uint32_t green, uint32_t blue) {
  return static_cast<uint16_t>((red << 10) + (green << 5) + blue);
}

uint16_t BlendPixel(uint32_t d, uint32_t s, uint32_t a) {
  const uint32_t ia = 255 - a;
  return Pack(Div255((d >> 10) * ia + (s >> 10) * a),
              Div255(((d >> 5) & 31) * ia + ((s >> 5) & 31) * a),
              Div255((d & 31) * ia + (s & 31) * a));
}

uint16_t DarkenPixel(uint32_t p, uint32_t k) {
  return Pack(Div255((p >> 10) * k), Div255(((p >> 5) & 31) * k), Div255((p & 31) * k));
}

void CopySkippingScalar(uint16_t* d, const uint16_t* s, size_t n, uint16_t skip) {
  for (size_t i = 0; i < n; ++i) d[i] = s[i] != skip ? s[i] : d[i];  // no branch to mispredict
}

void PunchBlackScalar(uint16_t* d, const uint16_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i) d[i] = s[i] != 0 ? d[i] : 0;
}

void BlendAlphaScalar(uint16_t* d, const uint16_t* s, const uint8_t* a, size_t n) {
  for (size_t i = 0; i < n; ++i) d[i] = BlendPixel(d[i], s[i], a[i]);
}

void DarkenScalar(uint16_t* d, size_t n, unsigned k) {
  for (size_t i = 0; i < n; ++i) d[i] = DarkenPixel(d[i], k);
}

#if defined(QUILLMERE_PIXELS_X86)

// Vector forms of the same. Every channel product and sum stays below 64 x 255, so 16-bit
// lanes hold them, and the high half of x * 0x8081 shifted right by 7 is Div255(x).

#define QUILLMERE_SSE2 __attribute__((target("sse2")))
#define QUILLMERE_AVX2 __attribute__((target("avx2")))

QUILLMERE_SSE2 inline __m128i Div255x8(__m128i x) {
  return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(static_cast<short>(0x8081))), 7);
}

QUILLMERE_SSE2 inline __m128i Mix8(__m128i cd, __m128i cs, __m128i ia, __m128i a) {
  return Div255x8(_mm_add_epi16(_mm_mullo_epi16(cd, ia), _mm_mullo_epi16(cs, a)));
}

QUILLMERE_SSE2 inline __m128i Blend8(__m128i d, __m128i s, __m128i a) {
  const __m128i ia = _mm_sub_epi16(_mm_set1_epi16(255), a);
  const __m128i m5 = _mm_set1_epi16(31);
  const __m128i r = Mix8(_mm_srli_epi16(d, 10), _mm_srli_epi16(s, 10), ia, a);
  const __m128i g =
      Mix8(_mm_and_si128(_mm_srli_epi16(d, 5), m5), _mm_and_si128(_mm_srli_epi16(s, 5), m5), ia, a);
  const __m128i b = Mix8(_mm_and_si128(d, m5), _mm_and_si128(s, m5), ia, a);
  return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(r, 10), _mm_slli_epi16(g, 5)), b);
}

QUILLMERE_SSE2 inline __m128i Darken8(__m128i p, __m128i k) {
  const __m128i m5 = _mm_set1_epi16(31);
  const __m128i r = Div255x8(_mm_mullo_epi16(_mm_srli_epi16(p, 10), k));
  const __m128i g = Div255x8(_mm_mullo_epi16(_mm_and_si128(_mm_srli_epi16(p, 5), m5), k));
  const __m128i b = Div255x8(_mm_mullo_epi16(_mm_and_si128(p, m5), k));
  return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(r, 10), _mm_slli_epi16(g, 5)), b);
}

QUILLMERE_SSE2 inline __m128i Load8(const uint16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
QUILLMERE_SSE2 inline void Store8(uint16_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

QUILLMERE_SSE2 void CopySkippingSse2(uint16_t* d, const uint16_t* s, size_t n, uint16_t skip) {
  const __m128i key = _mm_set1_epi16(static_cast<short>(skip));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i sv = Load8(s + i);
    const __m128i keep = _mm_cmpeq_epi16(sv, key);
    Store8(d + i, _mm_or_si128(_mm_and_si128(keep, Load8(d + i)), _mm_andnot_si128(keep, sv)));
  }
  CopySkippingScalar(d + i, s + i, n - i, skip);
}

QUILLMERE_SSE2 void PunchBlackSse2(uint16_t* d, const uint16_t* s, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i black = _mm_cmpeq_epi16(Load8(s + i), _mm_setzero_si128());
    Store8(d + i, _mm_andnot_si128(black, Load8(d + i)));
  }
  PunchBlackScalar(d + i, s + i, n - i);
}

QUILLMERE_SSE2 void BlendAlphaSse2(uint16_t* d, const uint16_t* s, const uint8_t* a, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i av = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + i)),
                                         _mm_setzero_si128());
    Store8(d + i, Blend8(Load8(d + i), Load8(s + i), av));
  }
  BlendAlphaScalar(d + i, s + i, a + i, n - i);
}

QUILLMERE_SSE2 void DarkenSse2(uint16_t* d, size_t n, unsigned k) {
  const __m128i kv = _mm_set1_epi16(static_cast<short>(k));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) Store8(d + i, Darken8(Load8(d + i), kv));
  DarkenScalar(d + i, n - i, k);
}

QUILLMERE_AVX2 inline __m256i Div255x16(__m256i x) {
  return _mm256_srli_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(static_cast<short>(0x8081))), 7);
}

QUILLMERE_AVX2 inline __m256i Mix16(__m256i cd, __m256i cs, __m256i ia, __m256i a) {
  return Div255x16(_mm256_add_epi16(_mm256_mullo_epi16(cd, ia), _mm256_mullo_epi16(cs, a)));
}

QUILLMERE_AVX2 inline __m256i Blend16(__m256i d, __m256i s, __m256i a) {
  const __m256i ia = _mm256_sub_epi16(_mm256_set1_epi16(255), a);
  const __m256i m5 = _mm256_set1_epi16(31);
  const __m256i r = Mix16(_mm256_srli_epi16(d, 10), _mm256_srli_epi16(s, 10), ia, a);
  const __m256i g = Mix16(_mm256_and_si256(_mm256_srli_epi16(d, 5), m5),
                          _mm256_and_si256(_mm256_srli_epi16(s, 5), m5), ia, a);
  const __m256i b = Mix16(_mm256_and_si256(d, m5), _mm256_and_si256(s, m5), ia, a);
  return _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(r, 10), _mm256_slli_epi16(g, 5)), b);
}

QUILLMERE_AVX2 inline __m256i Darken16(__m256i p, __m256i k) {
  const __m256i m5 = _mm256_set1_epi16(31);
  const __m256i r = Div255x16(_mm256_mullo_epi16(_mm256_srli_epi16(p, 10), k));
  const __m256i g = Div255x16(_mm256_mullo_epi16(_mm256_and_si256(_mm256_srli_epi16(p, 5), m5), k));
  const __m256i b = Div255x16(_mm256_mullo_epi16(_mm256_and_si256(p, m5), k));
  return _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi16(r, 10), _mm256_slli_epi16(g, 5)), b);
}

QUILLMERE_AVX2 inline __m256i Load16(const uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
QUILLMERE_AVX2 inline void Store16(uint16_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

QUILLMERE_AVX2 void CopySkippingAvx2(uint16_t* d, const uint16_t* s, size_t n, uint16_t skip) {
  const __m256i key = _mm256_set1_epi16(static_cast<short>(skip));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i sv = Load16(s + i);
    Store16(d + i, _mm256_blendv_epi8(sv, Load16(d + i), _mm256_cmpeq_epi16(sv, key)));
  }
  CopySkippingScalar(d + i, s + i, n - i, skip);
}

QUILLMERE_AVX2 void PunchBlackAvx2(uint16_t* d, const uint16_t* s, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i black = _mm256_cmpeq_epi16(Load16(s + i), _mm256_setzero_si256());
    Store16(d + i, _mm256_andnot_si256(black, Load16(d + i)));
  }
  PunchBlackScalar(d + i, s + i, n - i);
}

QUILLMERE_AVX2 void BlendAlphaAvx2(uint16_t* d, const uint16_t* s, const uint8_t* a, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i av =
        _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    Store16(d + i, Blend16(Load16(d + i), Load16(s + i), av));
  }
  BlendAlphaScalar(d + i, s + i, a + i, n - i);
}

QUILLMERE_AVX2 void DarkenAvx2(uint16_t* d, size_t n, unsigned k) {
  const __m256i kv = _mm256_set1_epi16(static_cast<short>(k));
  size_t i = 0;
  for (; i + 16 <= n; i += 16) Store16(d + i, Darken16(Load16(d + i), kv));
  DarkenScalar(d + i, n - i, k);
}

#undef QUILLMERE_SSE2
#undef QUILLMERE_AVX2

#endif  // QUILLMERE_PIXELS_X86

PixelKernelLevel BestLevel() {
#if defined(QUILLMERE_PIXELS_X86)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return PixelKernelLevel::Avx2;
  if (__builtin_cpu_supports("sse2")) return PixelKernelLevel::Sse2;
#endif
  return PixelKernelLevel::Scalar;
}

// -1 until a test caps the level.
std::atomic<int> g_levelCap{-1};

PixelKernelLevel Level() {
  static const PixelKernelLevel best = BestLevel();
  const int cap = g_levelCap.load(std::memory_order_relaxed);
  if (cap >= 0 && cap < static_cast<int>(best)) return static_cast<PixelKernelLevel>(cap);
  return best;
}

}  // namespace

PixelKernelLevel SetPixelKernelLevel(PixelKernelLevel cap) {
  g_levelCap.store(static_cast<int>(cap), std::memory_order_relaxed);
  return Level();
}

void CopySkippingRow(uint16_t* d, const uint16_t* s, size_t n, uint16_t skip) {
  switch (Level()) {
#if defined(QUILLMERE_PIXELS_X86)
    case PixelKernelLevel::Avx2:
      return CopySkippingAvx2(d, s, n, skip);
    case PixelKernelLevel::Sse2:
      return CopySkippingSse2(d, s, n, skip);
#endif
    default:
      return CopySkippingScalar(d, s, n, skip);
  }
}

void PunchBlackRow(uint16_t* d, const uint16_t* s, size_t n) {
  switch (Level()) {
#if defined(QUILLMERE_PIXELS_X86)
    case PixelKernelLevel::Avx2:
      return PunchBlackAvx2(d, s, n);
    case PixelKernelLevel::Sse2:
      return PunchBlackSse2(d, s, n);
#endif
    default:
      return PunchBlackScalar(d, s, n);
  }
}

void BlendAlphaRow(uint16_t* d, const uint16_t* s, const uint8_t* a, size_t n) {
  switch (Level()) {
#if defined(QUILLMERE_PIXELS_X86)
    case PixelKernelLevel::Avx2:
      return BlendAlphaAvx2(d, s, a, n);
    case PixelKernelLevel::Sse2:
      return BlendAlphaSse2(d, s, a, n);
#endif
    default:
      return BlendAlphaScalar(d, s, a, n);
  }
}

void DarkenRow(uint16_t* d, size_t n, unsigned k) {
  switch (Level()) {
#if defined(QUILLMERE_PIXELS_X86)
    case PixelKernelLevel::Avx2:
      return DarkenAvx2(d, n, k);
    case PixelKernelLevel::Sse2:
      return DarkenSse2(d, n, k);
#endif
    default:
      return DarkenScalar(d, n, k);
  }
}

}  // namespace toolkit_detail
