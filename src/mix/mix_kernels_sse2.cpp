// The mix engine's span kernels four pixels at a time (SSE2); built with that instruction set's
// flags.
#include "mix/mix_kernels.h"
#include "mix/mix_stack_simd.h"

#if defined(__SSE2__)
#include <immintrin.h>

namespace mix_detail {

namespace {

inline __m128i Load(const uint32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint32_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// r + g + b of four pixels, one per 32-bit lane.
inline __m128i ColourSum4(__m128i p) {
  // Blue and red sit in separate 16-bit halves, green joins blue (at most 510 together), and
  // multiplying by ones adds the halves into one 32-bit lane. For 0xFF102030 the halves are 0x0010
  // and 0x0050, which sum to 96.
  const __m128i rb = _mm_and_si128(p, _mm_set1_epi32(0x00FF00FF));
  const __m128i g = _mm_and_si128(_mm_srli_epi32(p, 8), _mm_set1_epi32(0x000000FF));
  return _mm_madd_epi16(_mm_add_epi16(rb, g), _mm_set1_epi16(1));
}

// |r - 128| + |g - 128| + |b - 128| of four pixels.
inline __m128i GreyDistance4(__m128i p) {
  const __m128i mid = _mm_set1_epi8(static_cast<char>(0x80));
  // For a channel of 200 the saturating subtractions give 72 and 0, for 100 they give 0 and 28;
  // the OR keeps the one that is not 0.
  const __m128i d = _mm_or_si128(_mm_subs_epu8(p, mid), _mm_subs_epu8(mid, p));
  return ColourSum4(d);  // ignores byte 3, so the alpha's distance never counts
}

// The key the choosing modes compare. Minimum and maximum share the colour sum and differ just in
// the direction of the comparison.
template <int Mode>
inline __m128i Key4(__m128i p) {
  if constexpr (Mode == kMiddleMix) {
    return GreyDistance4(p);
  } else {
    return ColourSum4(p);
  }
}

// SSE2 has no blend instruction, so the choice is made bit by bit; mask lanes must be all ones or
// all zeros.
inline __m128i Select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}

// Kinputs rows known at compile time (2, 3) or 0 for a count given at run time.
template <int Mode, int Kinputs>
void SpanSse2(const uint32_t* const* rowsIn, size_t n, uint32_t* out, int32_t x0, int32_t x1,
              const Reciprocal16& div) {
  const size_t count = Kinputs != 0 ? static_cast<size_t>(Kinputs) : n;
  const uint32_t* local[Kinputs != 0 ? Kinputs : 1];
  const uint32_t* const* rows = rowsIn;
  // With the count fixed the row loops can be unrolled, and pointers in a local copy need not be
  // reread from the caller's array after each store to out.
  if constexpr (Kinputs != 0) {
    for (size_t i = 0; i < count; ++i) local[i] = rowsIn[i];
    rows = local;
  }
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(kOpaque));
  int32_t x = x0;
  if constexpr (Mode == kNormalMix) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i multiplier = _mm_set1_epi16(static_cast<short>(div.multiplier));
    const __m128i shift = _mm_cvtsi32_si128(div.shift);
    // Runs while four columns remain. For columns 0 to 9 it handles blocks at 0 and 4 and leaves x
    // at 8 for the tail.
    for (; x + 4 <= x1; x += 4) {
      __m128i p = Load(rows[0] + x);
      // Bytes widen to 16-bit lanes before adding. A lane holds the sum of up to 257 rows, as 257
      // x 255 = 65535; one more row could wrap it.
      __m128i lo = _mm_unpacklo_epi8(p, zero);
      __m128i hi = _mm_unpackhi_epi8(p, zero);
      for (size_t i = 1; i < count; ++i) {
        p = Load(rows[i] + x);
        // The prefetch is a hint that changes no result; the two- and three-row forms go without
        // it.
        if constexpr (Kinputs == 0) QUILLMERE_PREFETCH_AHEAD(rows[i] + x, kPrefetchBytes);
        lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(p, zero));
        hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(p, zero));
      }
      // floor(sum / n) as a multiply-high and a shift, exact over 0..255 n.
      lo = _mm_srl_epi16(_mm_mulhi_epu16(lo, multiplier), shift);
      hi = _mm_srl_epi16(_mm_mulhi_epu16(hi, multiplier), shift);
      Store(out + x, _mm_or_si128(_mm_packus_epi16(lo, hi), alpha));
    }
  } else {
    for (; x + 4 <= x1; x += 4) {
      __m128i chosen = Load(rows[0] + x);
      __m128i best = Key4<Mode>(chosen);
      for (size_t i = 1; i < count; ++i) {
        const __m128i p = Load(rows[i] + x);
        if constexpr (Kinputs == 0) QUILLMERE_PREFETCH_AHEAD(rows[i] + x, kPrefetchBytes);
        const __m128i key = Key4<Mode>(p);
        // Strict comparisons: on a tie the earlier input stays.
        const __m128i better =
            Mode == kMaximumMix ? _mm_cmpgt_epi32(key, best) : _mm_cmplt_epi32(key, best);
        // SSE2 lacks 32-bit minimum and maximum, so the mask that picks the pixel also picks its
        // key, which keeps the two in step.
        best = Select(better, key, best);
        chosen = Select(better, p, chosen);
      }
      Store(out + x, _mm_or_si128(chosen, alpha));
    }
  }
  // The plain form finishes the last 0 to 3 columns from x on; a span shorter than four columns is
  // done entirely here.
  MixSpanScalar(Mode, rows, count, out, x, x1);
}

// floor(v / n) of four 32-bit lanes: the 64-bit products of the even and the odd lanes, shifted.
inline __m128i Divide4(__m128i v, __m128i multiplier, __m128i shift) {
  // The multiply reads lanes 0 and 2, so lanes 1 and 3 are shifted down for the second one. A
  // multiplier of 2^31 with a shift of 32, for instance, halves: 7 gives 3.
  const __m128i even = _mm_srl_epi64(_mm_mul_epu32(v, multiplier), shift);
  const __m128i odd = _mm_srl_epi64(_mm_mul_epu32(_mm_srli_epi64(v, 32), multiplier), shift);
  return _mm_or_si128(even, _mm_slli_epi64(odd, 32));
}

// The average of any number of rows: 16-bit sums over runs of up to kMaxReciprocalCount rows
// (which cannot overflow), added into 32-bit sums, then divided by the wide reciprocal.
void SpanWideSse2(const uint32_t* const* rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                  const Reciprocal32& div) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(kOpaque));
  const __m128i multiplier = _mm_set1_epi32(static_cast<int>(div.multiplier));
  const __m128i shift = _mm_cvtsi32_si128(div.shift);
  int32_t x = x0;
  for (; x + 4 <= x1; x += 4) {
    __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;  // pixels 0..3, four channels each
    // For 300 rows the runs are 0 to 256 and 257 to 299. The 16-bit sums restart at zero for each
    // run.
    for (size_t g = 0; g < n; g += kMaxReciprocalCount) {
      const size_t end = n - g < kMaxReciprocalCount ? n : g + kMaxReciprocalCount;
      __m128i lo = zero, hi = zero;
      for (size_t i = g; i < end; ++i) {
        const __m128i p = Load(rows[i] + x);
        QUILLMERE_PREFETCH_AHEAD(rows[i] + x, kPrefetchBytes);
        lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(p, zero));
        hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(p, zero));
      }
      // Interleaving with zero widens without a sign, so run sums above 32767 stay positive.
      s0 = _mm_add_epi32(s0, _mm_unpacklo_epi16(lo, zero));
      s1 = _mm_add_epi32(s1, _mm_unpackhi_epi16(lo, zero));
      s2 = _mm_add_epi32(s2, _mm_unpacklo_epi16(hi, zero));
      s3 = _mm_add_epi32(s3, _mm_unpackhi_epi16(hi, zero));
    }
    // Quotients are at most 255, so the signed packing keeps them.
    const __m128i q01 =
        _mm_packs_epi32(Divide4(s0, multiplier, shift), Divide4(s1, multiplier, shift));
    const __m128i q23 =
        _mm_packs_epi32(Divide4(s2, multiplier, shift), Divide4(s3, multiplier, shift));
    Store(out + x, _mm_or_si128(_mm_packus_epi16(q01, q23), alpha));
  }
  MixSpanScalar(kNormalMix, rows, n, out, x, x1);
}

// The default reciprocal just fills the parameter, as these modes do not divide. Two and three
// rows take the fixed-count forms, with the same results as the general one.
template <int Mode>
void ChooseSse2(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1) {
  const Reciprocal16 none;
  if (n == 2) return SpanSse2<Mode, 2>(rows, n, out, x0, x1, none);
  if (n == 3) return SpanSse2<Mode, 3>(rows, n, out, x0, x1, none);
  return SpanSse2<Mode, 0>(rows, n, out, x0, x1, none);
}

// n may be at most 257 here, with div made for that same n; larger counts belong to SpanWideSse2.
void AverageSse2(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                 const Reciprocal16& div) {
  if (n == 2) return SpanSse2<kNormalMix, 2>(rows, n, out, x0, x1, div);
  if (n == 3) return SpanSse2<kNormalMix, 3>(rows, n, out, x0, x1, div);
  return SpanSse2<kNormalMix, 0>(rows, n, out, x0, x1, div);
}

// The vector type the stacking kernels are written over.
struct Sse2Vec {
  using Vec = __m128i;
  static constexpr int kBytes = 16;
  static Vec Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void Store(void* p, Vec v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  static Vec Zero() { return _mm_setzero_si128(); }
  static Vec Set8(uint8_t v) { return _mm_set1_epi8(static_cast<char>(v)); }
  static Vec Set16(uint16_t v) { return _mm_set1_epi16(static_cast<short>(v)); }
  static Vec Set32(uint32_t v) { return _mm_set1_epi32(static_cast<int>(v)); }
  static Vec And(Vec a, Vec b) { return _mm_and_si128(a, b); }
  static Vec Or(Vec a, Vec b) { return _mm_or_si128(a, b); }
  static Vec Xor(Vec a, Vec b) { return _mm_xor_si128(a, b); }
  static Vec Select(Vec mask, Vec yes, Vec no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
  }
  static Vec MinU8(Vec a, Vec b) { return _mm_min_epu8(a, b); }
  static Vec MaxU8(Vec a, Vec b) { return _mm_max_epu8(a, b); }
  // Rounds up: 3 and 4 give 4, where the plain median of the two is 3.
  static Vec AvgU8(Vec a, Vec b) { return _mm_avg_epu8(a, b); }
  static Vec CmpEq8(Vec a, Vec b) { return _mm_cmpeq_epi8(a, b); }
  static Vec Sub8(Vec a, Vec b) { return _mm_sub_epi8(a, b); }
  static Vec Add8(Vec a, Vec b) { return _mm_add_epi8(a, b); }
  static Vec Add16(Vec a, Vec b) { return _mm_add_epi16(a, b); }
  static Vec Add32(Vec a, Vec b) { return _mm_add_epi32(a, b); }
  static Vec CmpGt16(Vec a, Vec b) { return _mm_cmpgt_epi16(a, b); }
  // Saturates to -128..127, which leaves comparison masks of 0 and -1 intact.
  static Vec Packs16(Vec a, Vec b) { return _mm_packs_epi16(a, b); }
  static Vec UnpackLo8(Vec a, Vec b) { return _mm_unpacklo_epi8(a, b); }
  static Vec UnpackHi8(Vec a, Vec b) { return _mm_unpackhi_epi8(a, b); }
  static Vec Madd16(Vec a, Vec b) { return _mm_madd_epi16(a, b); }
};
using Stack = StackSimd<Sse2Vec>;

}  // namespace

// The static table is built at the first call and lives until the program ends, so the pointer may
// be kept. Its entries follow the same order as the other levels' tables, so one index works for
// each.
const MixKernels* Sse2MixKernels() {
  static const MixKernels kernels{
      AverageSse2,
      SpanWideSse2,
      {ChooseSse2<kMinimumMix>, ChooseSse2<kMaximumMix>, ChooseSse2<kMiddleMix>},
      {Stack::MedianEntry, Stack::SigmaClipEntry, Stack::Extreme<true>, Stack::Extreme<false>}};
  return &kernels;
}

}  // namespace mix_detail

#else

namespace mix_detail {
// Without SSE2 there is no table, and callers must test for null.
const MixKernels* Sse2MixKernels() {
  return nullptr;
}
}  // namespace mix_detail

#endif
