// The fading trails' span kernel eight pixels at a time (AVX2); built with that instruction set's
// flags.
#include "mix/avx2_pixels.h"
#include "mix/mix_kernels.h"
#include "mix/prefix_mix.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace mix_detail {

namespace {

// One step of the recurrence for eight pixels: the older result faded, against the new pixels.
template <bool Lighten>
inline __m256i Step(__m256i acc, __m256i p, __m256i weight) {
  const __m256i zero = _mm256_setzero_si256();
  // (c x w) >> 16 for every byte; unpacking and packing stay within 128-bit halves.
  const __m256i low = _mm256_mulhi_epu16(_mm256_unpacklo_epi8(acc, zero), weight);
  const __m256i high = _mm256_mulhi_epu16(_mm256_unpackhi_epi8(acc, zero), weight);
  const __m256i faded = _mm256_packus_epi16(low, high);
  if constexpr (Lighten) {
    return _mm256_max_epu8(faded, p);
  } else {
    // The new pixel only when strictly brighter: the faded older one keeps a tie.
    const __m256i brighter = _mm256_cmpgt_epi32(ColourSum8(p), ColourSum8(faded));
    return _mm256_blendv_epi8(faded, p, brighter);
  }
}

// Each step waits for the one before it, so Lanes groups of eight pixels go side by side.
template <bool Lighten, int Lanes>
int32_t FadeSpans(const uint32_t* const* rows, size_t n, uint32_t* out, int32_t x, int32_t x1,
                  __m256i weight) {
  const __m256i rgb = _mm256_set1_epi32(0x00FFFFFF);
  for (; x + 8 * Lanes <= x1; x += 8 * Lanes) {
    __m256i acc[Lanes];
    for (int l = 0; l < Lanes; ++l) acc[l] = _mm256_and_si256(Load8(rows[0] + x + 8 * l), rgb);
    for (size_t k = 1; k < n; ++k) {
      QUILLMERE_PREFETCH_AHEAD(rows[k] + x, kPrefetchBytes);
      for (int l = 0; l < Lanes; ++l) {
        const __m256i p = _mm256_and_si256(Load8(rows[k] + x + 8 * l), rgb);
        acc[l] = Step<Lighten>(acc[l], p, weight);
      }
    }
    for (int l = 0; l < Lanes; ++l) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x + 8 * l),
                          _mm256_or_si256(acc[l], _mm256_set1_epi32(static_cast<int>(kOpaque))));
    }
  }
  return x;
}

template <bool Lighten>
void FadeSpan8(const uint32_t* const* rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
               uint32_t fadeWeight) {
  const __m256i weight = _mm256_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(fadeWeight)));
  int32_t x = FadeSpans<Lighten, 2>(rows, n, out, x0, x1, weight);
  x = FadeSpans<Lighten, 1>(rows, n, out, x, x1, weight);
  FadeSpanScalar(rows, n, out, x, x1, fadeWeight, Lighten);
}

void FadeSpanAvx2Kernel(const uint32_t* const* rows, size_t n, uint32_t* out, int32_t x0,
                        int32_t x1, uint32_t fadeWeight, bool lighten) {
  if (lighten) {
    FadeSpan8<true>(rows, n, out, x0, x1, fadeWeight);
  } else {
    FadeSpan8<false>(rows, n, out, x0, x1, fadeWeight);
  }
}

}  // namespace

FadeSpanKernel FadeSpanAvx2() {
  return FadeSpanAvx2Kernel;
}

}  // namespace mix_detail

#else

namespace mix_detail {

FadeSpanKernel FadeSpanAvx2() {
  return nullptr;
}

}  // namespace mix_detail

#endif
