// The 16-bit span kernels two pixels at a time (SSE2); built with that instruction set's flags.
#include "mix/mix_deep_kernels.h"
#include "mix/mix_deep_kernels_simd.h"

#if defined(__SSE2__)
#include <immintrin.h>

namespace mix_detail {

namespace {

inline __m128i Load(const uint64_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint64_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}
inline __m128i Select(__m128i mask, __m128i yes, __m128i no) {
  return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
}
inline __m128i Opaque() {
  return _mm_set1_epi64x(static_cast<long long>(kDeepOpaque));
}

// The key of two pixels, one per 64-bit lane: r + g + b, or for the middle their distances from
// mid-grey.
template <int Mode>
inline __m128i Key2(__m128i p) {
  if constexpr (Mode == kMiddleMix) {
    const __m128i mid = _mm_set1_epi16(static_cast<short>(kDeepMid));
    p = _mm_or_si128(_mm_subs_epu16(p, mid), _mm_subs_epu16(mid, p));
  }
  const __m128i low = _mm_set1_epi64x(0xFFFF);
  return _mm_add_epi64(
      _mm_add_epi64(_mm_and_si128(p, low), _mm_and_si128(_mm_srli_epi64(p, 16), low)),
      _mm_and_si128(_mm_srli_epi64(p, 32), low));
}

// a > b for keys below 2^31, across each whole 64-bit lane.
inline __m128i Greater(__m128i a, __m128i b) {
  return _mm_shuffle_epi32(_mm_cmpgt_epi32(a, b), _MM_SHUFFLE(2, 2, 0, 0));
}

template <int Mode>
void ChooseSse2(DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1) {
  int32_t x = x0;
  for (; x + 2 <= x1; x += 2) {
    __m128i chosen = Load(rows[0] + x);
    __m128i best = Key2<Mode>(chosen);
    for (size_t i = 1; i < n; ++i) {
      const __m128i p = Load(rows[i] + x);
      const __m128i key = Key2<Mode>(p);
      const __m128i take = Mode == kMaximumMix ? Greater(key, best) : Greater(best, key);
      best = Select(take, key, best);
      chosen = Select(take, p, chosen);
    }
    Store(out + x, _mm_or_si128(chosen, Opaque()));
  }
  if (x < x1) DeepSpanScalar(Mode, rows, n, out, x, x1);
}

// floor(sum / n) of one pixel's four 32-bit sums (each below 2^31): the quotient of doubles is
// correctly rounded, and a mean of 16-bit values lies too far from the next whole number for the
// rounding to reach it.
inline __m128i Quotients(__m128i sums, __m128d n) {
  const __m128i low = _mm_cvttpd_epi32(_mm_div_pd(_mm_cvtepi32_pd(sums), n));
  const __m128i high = _mm_cvttpd_epi32(
      _mm_div_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(sums, _MM_SHUFFLE(3, 2, 3, 2))), n));
  return _mm_unpacklo_epi64(low, high);
}

// Two opaque pixels of means from their 32-bit sums (pixel 0 in s0, 1 in s1), back to 16 bits
// through the signed pack, shifted by half the range.
inline void StoreMeans(uint64_t* out, __m128i s0, __m128i s1, __m128d n) {
  const __m128i bias = _mm_set1_epi32(32768);
  const __m128i q0 = _mm_sub_epi32(Quotients(s0, n), bias);
  const __m128i q1 = _mm_sub_epi32(Quotients(s1, n), bias);
  const __m128i packed = _mm_xor_si128(_mm_packs_epi32(q0, q1), _mm_set1_epi16(-32768));
  Store(out, _mm_or_si128(packed, Opaque()));
}

// The mean of 16-bit rows, or of 8-bit rows taken at 16 bits (their sums times 257 are the
// widened rows' sums), two pixels at a time.
template <typename Pixel>
void MeanSse2(const Pixel* const* rows, size_t n, uint64_t* out, int32_t x0, int32_t x1) {
  constexpr bool kNarrow = sizeof(Pixel) == 4;
  auto plain = [&](int32_t from) {
    if constexpr (kNarrow) {
      NarrowAverageScalar(rows, n, out, from, x1);
    } else {
      DeepSpanScalar(kNormalMix, rows, n, out, from, x1);
    }
  };
  if (n > kMaxDeepVectorCount) return plain(x0);
  const __m128d count = _mm_set1_pd(static_cast<double>(n));
  const __m128i zero = _mm_setzero_si128();
  int32_t x = x0;
  for (; x + 2 <= x1; x += 2) {
    __m128i s0 = zero, s1 = zero;
    for (size_t i = 0; i < n; ++i) {
      __m128i p;
      if constexpr (kNarrow) {
        p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows[i] + x)), zero);
      } else {
        p = Load(rows[i] + x);
      }
      s0 = _mm_add_epi32(s0, _mm_unpacklo_epi16(p, zero));
      s1 = _mm_add_epi32(s1, _mm_unpackhi_epi16(p, zero));
    }
    if constexpr (kNarrow) {
      s0 = _mm_add_epi32(_mm_slli_epi32(s0, 8), s0);
      s1 = _mm_add_epi32(_mm_slli_epi32(s1, 8), s1);
    }
    StoreMeans(out + x, s0, s1, count);
  }
  if (x < x1) plain(x);
}

// Per channel, unsigned 16-bit maximum or minimum through the signed one.
template <int Mode>
void PickSse2(DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1,
              const StackParams& params, uint16_t* scratch) {
  const __m128i flip = _mm_set1_epi16(-32768);
  int32_t x = x0;
  for (; x + 2 <= x1; x += 2) {
    __m128i v = _mm_xor_si128(Load(rows[0] + x), flip);
    for (size_t i = 1; i < n; ++i) {
      const __m128i p = _mm_xor_si128(Load(rows[i] + x), flip);
      v = Mode == kLightenMix ? _mm_max_epi16(v, p) : _mm_min_epi16(v, p);
    }
    Store(out + x, _mm_or_si128(_mm_xor_si128(v, flip), Opaque()));
  }
  if (x < x1) ScalarDeepMixKernels().stack[Mode - kMedianMix](rows, n, out, x, x1, params, scratch);
}

// The vector type the median and the sigma-clipped mean are written over.
struct Sse2Lanes {
  using Vec = __m128i;
  static constexpr int kBytes = 16;
  static Vec Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void Store(void* p, Vec v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  static Vec Zero() { return _mm_setzero_si128(); }
  static Vec Set16(uint16_t v) { return _mm_set1_epi16(static_cast<short>(v)); }
  static Vec Set64(uint64_t v) { return _mm_set1_epi64x(static_cast<long long>(v)); }
  static Vec And(Vec a, Vec b) { return _mm_and_si128(a, b); }
  static Vec AndNot(Vec a, Vec b) { return _mm_andnot_si128(a, b); }  // b where a is 0
  static Vec Or(Vec a, Vec b) { return _mm_or_si128(a, b); }
  static Vec Xor(Vec a, Vec b) { return _mm_xor_si128(a, b); }
  static Vec Select(Vec mask, Vec yes, Vec no) { return mix_detail::Select(mask, yes, no); }
  static Vec CmpGt16(Vec a, Vec b) { return _mm_cmpgt_epi16(a, b); }
  static Vec MinS16(Vec a, Vec b) { return _mm_min_epi16(a, b); }
  static Vec AvgU16(Vec a, Vec b) { return _mm_avg_epu16(a, b); }
  static Vec Add16(Vec a, Vec b) { return _mm_add_epi16(a, b); }
  static Vec Sub16(Vec a, Vec b) { return _mm_sub_epi16(a, b); }
  static Vec Add32(Vec a, Vec b) { return _mm_add_epi32(a, b); }
  static Vec Add64(Vec a, Vec b) { return _mm_add_epi64(a, b); }
  static Vec UnpackLo16(Vec a, Vec b) { return _mm_unpacklo_epi16(a, b); }
  static Vec UnpackHi16(Vec a, Vec b) { return _mm_unpackhi_epi16(a, b); }
  static Vec UnpackLo32(Vec a, Vec b) { return _mm_unpacklo_epi32(a, b); }
  static Vec UnpackHi32(Vec a, Vec b) { return _mm_unpackhi_epi32(a, b); }
  static Vec Madd16(Vec a, Vec b) { return _mm_madd_epi16(a, b); }
};
using Stack = DeepStackSimd<Sse2Lanes>;

}  // namespace

const DeepMixKernels* Sse2DeepMixKernels() {
  static const DeepMixKernels kernels{
      MeanSse2<uint64_t>,
      MeanSse2<uint32_t>,
      {ChooseSse2<kMinimumMix>, ChooseSse2<kMaximumMix>, ChooseSse2<kMiddleMix>},
      {Stack::MedianEntry, Stack::SigmaClipEntry, PickSse2<kLightenMix>, PickSse2<kDarkenMix>}};
  return &kernels;
}

}  // namespace mix_detail

#else

namespace mix_detail {
const DeepMixKernels* Sse2DeepMixKernels() {
  return nullptr;
}
}  // namespace mix_detail

#endif
