// The mix engine's span kernels eight pixels at a time (AVX2); built with that instruction set's
// flags.
#include "mix/avx2_pixels.h"
#include "mix/mix_kernels.h"
#include "mix/mix_stack_simd.h"

#if defined(__AVX2__)
#include <immintrin.h>

namespace mix_detail {

namespace {

inline __m256i GreyDistance8(__m256i p) {
  const __m256i mid = _mm256_set1_epi8(static_cast<char>(0x80));
  return ColourSum8(_mm256_or_si256(_mm256_subs_epu8(p, mid), _mm256_subs_epu8(mid, p)));
}

// A Kinputs of 2 or 3 fixes the row count at compile time in place of n, so n must equal it; 0
// takes the count from n. Only the average reads div, so the choosing modes may pass an empty one.
template <int Mode, int Kinputs>
void SpanAvx2(const uint32_t* const* rowsIn, size_t n, uint32_t* out, int32_t x0, int32_t x1,
              const Reciprocal16& div) {
  const size_t count = Kinputs != 0 ? static_cast<size_t>(Kinputs) : n;
  const uint32_t* local[Kinputs != 0 ? Kinputs : 1];
  const uint32_t* const* rows = rowsIn;
  if constexpr (Kinputs != 0) {
    for (size_t i = 0; i < count; ++i) local[i] = rowsIn[i];
    rows = local;
  }
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(kOpaque));
  int32_t x = x0;
  if constexpr (Mode == kNormalMix) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i multiplier = _mm256_set1_epi16(static_cast<short>(div.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(div.shift);
    for (; x + 8 <= x1; x += 8) {
      // Unpacking and packing both stay within 128-bit halves, so the pixel order holds.
      __m256i p = Load8(rows[0] + x);
      __m256i lo = _mm256_unpacklo_epi8(p, zero);
      __m256i hi = _mm256_unpackhi_epi8(p, zero);
      for (size_t i = 1; i < count; ++i) {
        p = Load8(rows[i] + x);
        if constexpr (Kinputs == 0) QUILLMERE_PREFETCH_AHEAD(rows[i] + x, kPrefetchBytes);
        lo = _mm256_add_epi16(lo, _mm256_unpacklo_epi8(p, zero));
        hi = _mm256_add_epi16(hi, _mm256_unpackhi_epi8(p, zero));
      }
      // The high half of the product, shifted, is the floored quotient. For three rows a pair such
      // as 43691 and 1 turns the sum 765 into 510 and then 255.
      lo = _mm256_srl_epi16(_mm256_mulhi_epu16(lo, multiplier), shift);
      hi = _mm256_srl_epi16(_mm256_mulhi_epu16(hi, multiplier), shift);
      // Quotients stay within 255, so the packing does not saturate. The alpha lanes were averaged
      // along with the colours, and the OR overwrites that result with 255.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                          _mm256_or_si256(_mm256_packus_epi16(lo, hi), alpha));
    }
  } else {
    for (; x + 8 <= x1; x += 8) {
      __m256i chosen = Load8(rows[0] + x);
      __m256i best = Mode == kMiddleMix ? GreyDistance8(chosen) : ColourSum8(chosen);
      for (size_t i = 1; i < count; ++i) {
        const __m256i p = Load8(rows[i] + x);
        if constexpr (Kinputs == 0) QUILLMERE_PREFETCH_AHEAD(rows[i] + x, kPrefetchBytes);
        const __m256i key = Mode == kMiddleMix ? GreyDistance8(p) : ColourSum8(p);
        // Strict comparisons: on a tie the earlier input stays.
        const __m256i better =
            Mode == kMaximumMix ? _mm256_cmpgt_epi32(key, best) : _mm256_cmpgt_epi32(best, key);
        // Signed comparisons are enough, as keys run no higher than 765. Equal keys leave the
        // maximum or minimum unchanged, so best stays in step with the mask in better.
        best = Mode == kMaximumMix ? _mm256_max_epi32(best, key) : _mm256_min_epi32(best, key);
        // The mask is all ones or all zeros across a 32-bit lane, so the byte blend moves whole
        // pixels and never mixes the channels of two inputs.
        chosen = _mm256_blendv_epi8(chosen, p, better);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_or_si256(chosen, alpha));
    }
  }
  MixSpanScalar(Mode, rows, count, out, x, x1);
}

// The multiply reads just the low 32 bits of each 64-bit lane, so odd lanes are moved down first
// and their quotients moved back up. With a shift of 32 or more each quotient fits in 32 bits, so
// the two halves do not overlap in the OR.
inline __m256i Divide8(__m256i v, __m256i multiplier, __m128i shift) {
  const __m256i even = _mm256_srl_epi64(_mm256_mul_epu32(v, multiplier), shift);
  const __m256i odd =
      _mm256_srl_epi64(_mm256_mul_epu32(_mm256_srli_epi64(v, 32), multiplier), shift);
  return _mm256_or_si256(even, _mm256_slli_epi64(odd, 32));
}

// Averages more rows than 16-bit sums can hold: rows are added in runs of at most 257, each run's
// totals are widened into 32-bit sums, and the division comes once at the end. Dividing per run
// would lose remainders and differ from the plain form.
void SpanWideAvx2(const uint32_t* const* rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                  const Reciprocal32& div) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(kOpaque));
  const __m256i multiplier = _mm256_set1_epi32(static_cast<int>(div.multiplier));
  const __m128i shift = _mm_cvtsi32_si128(div.shift);
  int32_t x = x0;
  for (; x + 8 <= x1; x += 8) {
    // Within each 128-bit half: pixels 0..3 of that half, as in the 16-bit kernel.
    __m256i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
    for (size_t g = 0; g < n; g += kMaxReciprocalCount) {
      const size_t end = n - g < kMaxReciprocalCount ? n : g + kMaxReciprocalCount;
      __m256i lo = zero, hi = zero;
      for (size_t i = g; i < end; ++i) {
        const __m256i p = Load8(rows[i] + x);
        QUILLMERE_PREFETCH_AHEAD(rows[i] + x, kPrefetchBytes);
        lo = _mm256_add_epi16(lo, _mm256_unpacklo_epi8(p, zero));
        hi = _mm256_add_epi16(hi, _mm256_unpackhi_epi8(p, zero));
      }
      // Widening again splits the pixels further: s0 gathers pixels 0 and 4, s1 1 and 5, s2 2 and
      // 6, s3 3 and 7.
      s0 = _mm256_add_epi32(s0, _mm256_unpacklo_epi16(lo, zero));
      s1 = _mm256_add_epi32(s1, _mm256_unpackhi_epi16(lo, zero));
      s2 = _mm256_add_epi32(s2, _mm256_unpacklo_epi16(hi, zero));
      s3 = _mm256_add_epi32(s3, _mm256_unpackhi_epi16(hi, zero));
    }
    const __m256i q01 =
        _mm256_packs_epi32(Divide8(s0, multiplier, shift), Divide8(s1, multiplier, shift));
    const __m256i q23 =
        _mm256_packs_epi32(Divide8(s2, multiplier, shift), Divide8(s3, multiplier, shift));
    // The two packings undo the two unpackings in reverse order, which brings the pixels back to 0
    // to 7.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                        _mm256_or_si256(_mm256_packus_epi16(q01, q23), alpha));
  }
  MixSpanScalar(kNormalMix, rows, n, out, x, x1);
}

template <int Mode>
void ChooseAvx2(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1) {
  const Reciprocal16 none;
  if (n == 2) return SpanAvx2<Mode, 2>(rows, n, out, x0, x1, none);
  if (n == 3) return SpanAvx2<Mode, 3>(rows, n, out, x0, x1, none);
  return SpanAvx2<Mode, 0>(rows, n, out, x0, x1, none);
}

void AverageAvx2(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                 const Reciprocal16& div) {
  if (n == 2) return SpanAvx2<kNormalMix, 2>(rows, n, out, x0, x1, div);
  if (n == 3) return SpanAvx2<kNormalMix, 3>(rows, n, out, x0, x1, div);
  return SpanAvx2<kNormalMix, 0>(rows, n, out, x0, x1, div);
}

// The vector type the stacking kernels are written over.
struct Avx2Vec {
  using Vec = __m256i;
  static constexpr int kBytes = 32;
  static Vec Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void Store(void* p, Vec v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  static Vec Zero() { return _mm256_setzero_si256(); }
  static Vec Set8(uint8_t v) { return _mm256_set1_epi8(static_cast<char>(v)); }
  static Vec Set16(uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  static Vec Set32(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
  static Vec And(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  static Vec Or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  static Vec Xor(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
  // The blend tests the top bit of each byte and takes no before yes, hence the swapped order.
  // Masks must be whole bytes of 0 or 255, as the comparisons give.
  static Vec Select(Vec mask, Vec yes, Vec no) { return _mm256_blendv_epi8(no, yes, mask); }
  static Vec MinU8(Vec a, Vec b) { return _mm256_min_epu8(a, b); }
  static Vec MaxU8(Vec a, Vec b) { return _mm256_max_epu8(a, b); }
  static Vec AvgU8(Vec a, Vec b) { return _mm256_avg_epu8(a, b); }
  static Vec CmpEq8(Vec a, Vec b) { return _mm256_cmpeq_epi8(a, b); }
  static Vec Sub8(Vec a, Vec b) { return _mm256_sub_epi8(a, b); }
  static Vec Add8(Vec a, Vec b) { return _mm256_add_epi8(a, b); }
  static Vec Add16(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
  static Vec Add32(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  // A signed comparison, so counts order correctly up to 32767, the limit in kMaxVectorStackCount.
  static Vec CmpGt16(Vec a, Vec b) { return _mm256_cmpgt_epi16(a, b); }
  static Vec Packs16(Vec a, Vec b) { return _mm256_packs_epi16(a, b); }
  static Vec UnpackLo8(Vec a, Vec b) { return _mm256_unpacklo_epi8(a, b); }
  static Vec UnpackHi8(Vec a, Vec b) { return _mm256_unpackhi_epi8(a, b); }
  static Vec Madd16(Vec a, Vec b) { return _mm256_madd_epi16(a, b); }
};
using Stack = StackSimd<Avx2Vec>;

}  // namespace

// Entry order matters: choose is indexed by mode - 1 and stack by mode - kMedianMix. A table here
// means that the build has this level, not that the running processor supports it; nothing in this
// function tests that.
const MixKernels* Avx2MixKernels() {
  static const MixKernels kernels{
      AverageAvx2,
      SpanWideAvx2,
      {ChooseAvx2<kMinimumMix>, ChooseAvx2<kMaximumMix>, ChooseAvx2<kMiddleMix>},
      {Stack::MedianEntry, Stack::SigmaClipEntry, Stack::Extreme<true>, Stack::Extreme<false>}};
  return &kernels;
}

}  // namespace mix_detail

#else

namespace mix_detail {
// The same symbol exists without AVX2, so callers link either way and must test for null.
const MixKernels* Avx2MixKernels() {
  return nullptr;
}
}  // namespace mix_detail

#endif
