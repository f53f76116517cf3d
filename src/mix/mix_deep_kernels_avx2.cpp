// The 16-bit span kernels four pixels at a time (AVX2); built with that instruction set's flags.
#include "mix/mix_deep_kernels.h"
#include "mix/mix_deep_kernels_simd.h"

#if defined(__AVX2__)
#include <immintrin.h>

#include <algorithm>

namespace mix_detail {

namespace {

// Fills spans of 16-bit pixels four at a time and hands the columns left over to the plain
// kernels, so both must agree to the last bit. Averages, choices and the per-channel maximum and
// minimum are written out here; the median and sigma-clipped mean are DeepStackSimd instantiated
// over Avx2Lanes. Callers reach them through the table from Avx2DeepMixKernels. Loads and stores
// are unaligned, so a span may begin at any column, and each pixel is written with alpha 0xFFFF.
inline __m256i Load(const uint64_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store(uint64_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}
inline __m256i Opaque() {
  return _mm256_set1_epi64x(static_cast<long long>(kDeepOpaque));
}

// The value a pixel is chosen by, in its 64-bit lane: the sum of its three colour samples, alpha
// masked out. For the middle mode each sample first becomes its distance from 32896: one of the
// two saturating differences is 0, so their OR is the absolute value (32000 gives 0 | 896).
template <int Mode>
inline __m256i Key4(__m256i p) {
  if constexpr (Mode == kMiddleMix) {
    const __m256i mid = _mm256_set1_epi16(static_cast<short>(kDeepMid));
    p = _mm256_or_si256(_mm256_subs_epu16(p, mid), _mm256_subs_epu16(mid, p));
  }
  const __m256i low = _mm256_set1_epi64x(0xFFFF);
  return _mm256_add_epi64(
      _mm256_add_epi64(_mm256_and_si256(p, low), _mm256_and_si256(_mm256_srli_epi64(p, 16), low)),
      _mm256_and_si256(_mm256_srli_epi64(p, 32), low));
}

template <int Mode>
void ChooseAvx2(DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1) {
  int32_t x = x0;
  for (; x + 4 <= x1; x += 4) {
    __m256i chosen = Load(rows[0] + x);
    __m256i best = Key4<Mode>(chosen);
    for (size_t i = 1; i < n; ++i) {
      const __m256i p = Load(rows[i] + x);
      const __m256i key = Key4<Mode>(p);
      // Strict comparisons keep the earlier row on a tie. Keys are at most 3 x 65535 = 196605, so
      // the signed compare orders them rightly, and its 64-bit mask moves a pixel's samples
      // together.
      const __m256i take =
          Mode == kMaximumMix ? _mm256_cmpgt_epi64(key, best) : _mm256_cmpgt_epi64(best, key);
      best = _mm256_blendv_epi8(best, key, take);
      chosen = _mm256_blendv_epi8(chosen, p, take);
    }
    Store(out + x, _mm256_or_si256(chosen, Opaque()));
  }
  if (x < x1) DeepSpanScalar(Mode, rows, n, out, x, x1);
}

// floor(sum / n) of one pixel's four 32-bit sums (each below 2^31), as in the SSE2 form.
inline __m128i Quotients(__m128i sums, __m256d n) {
  // Truncating the double is exact: a quotient that is not whole lies at least 1/n >= 2^-15 below
  // the next integer, far more than the rounding error of the division.
  return _mm256_cvttpd_epi32(_mm256_div_pd(_mm256_cvtepi32_pd(sums), n));
}

// Four opaque pixels of means from their 32-bit sums: pixels 0 and 1 in s01, 2 and 3 in s23.
inline void StoreMeans(uint64_t* out, __m256i s01, __m256i s23, __m256d n) {
  const __m128i q0 = Quotients(_mm256_castsi256_si128(s01), n);
  const __m128i q1 = Quotients(_mm256_extracti128_si256(s01, 1), n);
  const __m128i q2 = Quotients(_mm256_castsi256_si128(s23), n);
  const __m128i q3 = Quotients(_mm256_extracti128_si256(s23, 1), n);
  // Packing each pair as 128 bits keeps the pixels in order; means are at most 65535, so the
  // saturation changes nothing.
  const __m256i packed = _mm256_set_m128i(_mm_packus_epi32(q2, q3), _mm_packus_epi32(q0, q1));
  Store(out, _mm256_or_si256(packed, Opaque()));
}

// The sums of 8-bit samples times 257: the sums of the samples widened.
inline __m256i Times257(__m256i sums) {
  return _mm256_add_epi32(_mm256_slli_epi32(sums, 8), sums);
}

void AverageAvx2(DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1) {
  // 32768 rows of 65535 sum to 2147450880, just below 2^31; one row more could turn negative in
  // the signed conversion in Quotients.
  if (n > kMaxDeepVectorCount) return DeepSpanScalar(kNormalMix, rows, n, out, x0, x1);
  const __m256d count = _mm256_set1_pd(static_cast<double>(n));
  int32_t x = x0;
  for (; x + 4 <= x1; x += 4) {
    __m256i s01 = _mm256_setzero_si256(), s23 = _mm256_setzero_si256();
    for (size_t i = 0; i < n; ++i) {
      const __m256i p = Load(rows[i] + x);
      s01 = _mm256_add_epi32(s01, _mm256_cvtepu16_epi32(_mm256_castsi256_si128(p)));
      s23 = _mm256_add_epi32(s23, _mm256_cvtepu16_epi32(_mm256_extracti128_si256(p, 1)));
    }
    StoreMeans(out + x, s01, s23, count);
  }
  if (x < x1) DeepSpanScalar(kNormalMix, rows, n, out, x, x1);
}

// As AverageAvx2 of the rows widened: the 8-bit sums times 257 are the widened rows' sums.
// Eight pixels at a time, their 8-bit sums kept in 16-bit lanes for up to 257 rows (257 x 255
// is 65535) and then added to 32-bit ones; four at a time for the rest.
void AverageNarrowAvx2(NarrowRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1) {
  // The same limit as for 16-bit rows, since a sample of 255 counts as 65535 once multiplied.
  if (n > kMaxDeepVectorCount) return NarrowAverageScalar(rows, n, out, x0, x1);
  const __m256d count = _mm256_set1_pd(static_cast<double>(n));
  const __m256i zero = _mm256_setzero_si256();
  int32_t x = x0;
  for (; x + 8 <= x1; x += 8) {
    // Pixels (0 | 4), (1 | 5), (2 | 6), (3 | 7): the 128-bit halves of the unpacked bytes.
    __m256i s04 = zero, s15 = zero, s26 = zero, s37 = zero;
    // The 16-bit lanes are emptied into the 32-bit sums before they can wrap: 600 rows go as 257,
    // 257 and 86.
    for (size_t i0 = 0; i0 < n; i0 += 257) {
      const size_t end = std::min(n, i0 + 257);
      __m256i lo = zero, hi = zero;
      for (size_t i = i0; i < end; ++i) {
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[i] + x));
        lo = _mm256_add_epi16(lo, _mm256_unpacklo_epi8(p, zero));
        hi = _mm256_add_epi16(hi, _mm256_unpackhi_epi8(p, zero));
      }
      s04 = _mm256_add_epi32(s04, _mm256_unpacklo_epi16(lo, zero));
      s15 = _mm256_add_epi32(s15, _mm256_unpackhi_epi16(lo, zero));
      s26 = _mm256_add_epi32(s26, _mm256_unpacklo_epi16(hi, zero));
      s37 = _mm256_add_epi32(s37, _mm256_unpackhi_epi16(hi, zero));
    }
    s04 = Times257(s04);
    s15 = Times257(s15);
    s26 = Times257(s26);
    s37 = Times257(s37);
    // 0x20 joins the low halves, giving pixels 0 to 3 in order; 0x31 below joins the high halves
    // for pixels 4 to 7.
    StoreMeans(out + x, _mm256_permute2x128_si256(s04, s15, 0x20),
               _mm256_permute2x128_si256(s26, s37, 0x20), count);
    StoreMeans(out + x + 4, _mm256_permute2x128_si256(s04, s15, 0x31),
               _mm256_permute2x128_si256(s26, s37, 0x31), count);
  }
  for (; x + 4 <= x1; x += 4) {
    __m256i s01 = _mm256_setzero_si256(), s23 = _mm256_setzero_si256();
    for (size_t i = 0; i < n; ++i) {
      const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[i] + x));
      s01 = _mm256_add_epi32(s01, _mm256_cvtepu8_epi32(p));
      // The widening reads only the low 8 bytes, so pixels 2 and 3 are moved down first.
      s23 = _mm256_add_epi32(s23, _mm256_cvtepu8_epi32(_mm_unpackhi_epi64(p, p)));
    }
    StoreMeans(out + x, Times257(s01), Times257(s23), count);
  }
  if (x < x1) NarrowAverageScalar(rows, n, out, x, x1);
}

// Each channel is picked on its own, so a result can combine rows: red 100, green 900 with red
// 500, green 200 lightens to red 500, green 900. Nothing accumulates, so n needs no limit; params
// and scratch serve only the plain tail.
template <int Mode>
void PickAvx2(DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1,
              const StackParams& params, uint16_t* scratch) {
  int32_t x = x0;
  for (; x + 4 <= x1; x += 4) {
    __m256i v = Load(rows[0] + x);
    for (size_t i = 1; i < n; ++i) {
      const __m256i p = Load(rows[i] + x);
      v = Mode == kLightenMix ? _mm256_max_epu16(v, p) : _mm256_min_epu16(v, p);
    }
    Store(out + x, _mm256_or_si256(v, Opaque()));
  }
  if (x < x1) ScalarDeepMixKernels().stack[Mode - kMedianMix](rows, n, out, x, x1, params, scratch);
}

// The vector type the median and the sigma-clipped mean are written over.
struct Avx2Lanes {
  using Vec = __m256i;
  // Must be the size of Vec: DeepStackSimd derives its 16 lanes and 4 pixels from it, and with
  // them the stride of its working copy.
  static constexpr int kBytes = 32;
  static Vec Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
  static void Store(void* p, Vec v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
  static Vec Zero() { return _mm256_setzero_si256(); }
  static Vec Set16(uint16_t v) { return _mm256_set1_epi16(static_cast<short>(v)); }
  static Vec Set64(uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
  static Vec And(Vec a, Vec b) { return _mm256_and_si256(a, b); }
  static Vec AndNot(Vec a, Vec b) { return _mm256_andnot_si256(a, b); }  // b where a is 0
  static Vec Or(Vec a, Vec b) { return _mm256_or_si256(a, b); }
  static Vec Xor(Vec a, Vec b) { return _mm256_xor_si256(a, b); }
  // The blend looks at the top bit of each byte, so mask lanes must be all ones or all zeros, as
  // CmpGt16 gives; the intrinsic takes the "no" operand first.
  static Vec Select(Vec mask, Vec yes, Vec no) { return _mm256_blendv_epi8(no, yes, mask); }
  static Vec CmpGt16(Vec a, Vec b) { return _mm256_cmpgt_epi16(a, b); }
  static Vec MinS16(Vec a, Vec b) { return _mm256_min_epi16(a, b); }
  // Rounds up: 5 and 8 give 7, which Median corrects to 6 by taking off the odd bit.
  static Vec AvgU16(Vec a, Vec b) { return _mm256_avg_epu16(a, b); }
  static Vec Add16(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
  static Vec Sub16(Vec a, Vec b) { return _mm256_sub_epi16(a, b); }
  static Vec Add32(Vec a, Vec b) { return _mm256_add_epi32(a, b); }
  static Vec Add64(Vec a, Vec b) { return _mm256_add_epi64(a, b); }
  // The unpacks work within each 128-bit half; ClipSums relies on this when it finds a lane's sums
  // again.
  static Vec UnpackLo16(Vec a, Vec b) { return _mm256_unpacklo_epi16(a, b); }
  static Vec UnpackHi16(Vec a, Vec b) { return _mm256_unpackhi_epi16(a, b); }
  static Vec UnpackLo32(Vec a, Vec b) { return _mm256_unpacklo_epi32(a, b); }
  static Vec UnpackHi32(Vec a, Vec b) { return _mm256_unpackhi_epi32(a, b); }
  static Vec Madd16(Vec a, Vec b) { return _mm256_madd_epi16(a, b); }
};
using Stack = DeepStackSimd<Avx2Lanes>;

}  // namespace

const DeepMixKernels* Avx2DeepMixKernels() {
  // The order is the interface: choose is indexed by mode - 1 and stack by mode - kMedianMix.
  static const DeepMixKernels kernels{
      AverageAvx2,
      AverageNarrowAvx2,
      {ChooseAvx2<kMinimumMix>, ChooseAvx2<kMaximumMix>, ChooseAvx2<kMiddleMix>},
      {Stack::MedianEntry, Stack::SigmaClipEntry, PickAvx2<kLightenMix>, PickAvx2<kDarkenMix>}};
  return &kernels;
}

}  // namespace mix_detail

#else

namespace mix_detail {
// Without AVX2 there is no table, so callers must test for null.
const DeepMixKernels* Avx2DeepMixKernels() {
  return nullptr;
}
}  // namespace mix_detail

#endif
