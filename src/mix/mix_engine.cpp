#include "mix/mix_engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "platform/parallel.h"
#include "platform/threads.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLMERE_MIX_X86 1
#endif

namespace mix_detail {

Reciprocal16 MakeReciprocal16(uint32_t n) {
  Reciprocal16 r;
  if (n < 2 || n > kMaxReciprocalCount) return r;
  // The finest shift whose multiplier still fits 16 bits, then checked over every sum.
  int shift = -1;
  uint32_t multiplier = 0;
  for (int s = 0; s < 16; ++s) {
    const uint64_t m = ((uint64_t{1} << (16 + s)) + n - 1) / n;
    if (m > 0xFFFF) break;
    shift = s;
    multiplier = static_cast<uint32_t>(m);
  }
  if (shift < 0) return r;
  for (uint32_t v = 0; v <= 255 * n; ++v) {
    if (((v * multiplier) >> (16 + shift)) != v / n) return r;
  }
  r.multiplier = static_cast<uint16_t>(multiplier);
  r.shift = shift;
  r.exact = true;
  return r;
}

}  // namespace mix_detail

namespace {

using mix_detail::kOpaque;
using mix_detail::Reciprocal16;
using mix_detail::RowSource;

// Divisors met so far in one call, made once each.
class DividerCache {
 public:
  explicit DividerCache(size_t maxCount) : table_(maxCount + 1), made_(maxCount + 1, false) {}
  // Every divisor up front, so that Get only reads and threads may share the cache.
  void MakeAll() {
    const size_t last = std::min(table_.size() - 1, size_t{mix_detail::kMaxReciprocalCount});
    for (size_t n = 2; n <= last; ++n) Get(n);
  }
  const Reciprocal16& Get(size_t n) {
    if (!made_[n]) {
      table_[n] = mix_detail::MakeReciprocal16(static_cast<uint32_t>(n));
      made_[n] = true;
    }
    return table_[n];
  }

 private:
  std::vector<Reciprocal16> table_;
  std::vector<bool> made_;
};

// One position where every row in rows covers x.
template <int Mode>
inline uint32_t MixCovered(const uint32_t* const* rows, size_t n, int32_t x) {
  if constexpr (Mode == kNormalMix) {
    uint32_t r = 0, g = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t p = rows[i][x];
      b += p & 0xFF;
      g += (p >> 8) & 0xFF;
      r += (p >> 16) & 0xFF;
    }
    const uint32_t count = static_cast<uint32_t>(n);
    return kOpaque | (r / count) << 16 | (g / count) << 8 | (b / count);
  } else {
    uint32_t chosen = rows[0][x];
    uint32_t best =
        Mode == kMiddleMix ? mix_detail::GreyDistance(chosen) : mix_detail::ColourSum(chosen);
    for (size_t i = 1; i < n; ++i) {
      const uint32_t p = rows[i][x];
      const uint32_t key =
          Mode == kMiddleMix ? mix_detail::GreyDistance(p) : mix_detail::ColourSum(p);
      if (Mode == kMaximumMix ? key > best : key < best) {
        best = key;
        chosen = p;
      }
    }
    return kOpaque | chosen;
  }
}

template <int Mode>
void SpanScalar(const uint32_t* const* rows, size_t n, uint32_t* out, int32_t x0, int32_t x1) {
  for (int32_t x = x0; x < x1; ++x) out[x] = MixCovered<Mode>(rows, n, x);
}

#if defined(__SSE2__)

inline __m128i Load(const uint32_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
inline void Store(uint32_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// r + g + b of four pixels, one per 32-bit lane.
inline __m128i ColourSum4(__m128i p) {
  const __m128i rb = _mm_and_si128(p, _mm_set1_epi32(0x00FF00FF));
  const __m128i g = _mm_and_si128(_mm_srli_epi32(p, 8), _mm_set1_epi32(0x000000FF));
  return _mm_madd_epi16(_mm_add_epi16(rb, g), _mm_set1_epi16(1));
}

// |r - 128| + |g - 128| + |b - 128| of four pixels.
inline __m128i GreyDistance4(__m128i p) {
  const __m128i mid = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i d = _mm_or_si128(_mm_subs_epu8(p, mid), _mm_subs_epu8(mid, p));
  return ColourSum4(d);  // ignores byte 3, so the alpha's distance never counts
}

template <int Mode>
inline __m128i Key4(__m128i p) {
  if constexpr (Mode == kMiddleMix) {
    return GreyDistance4(p);
  } else {
    return ColourSum4(p);
  }
}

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
    for (; x + 4 <= x1; x += 4) {
      __m128i p = Load(rows[0] + x);
      __m128i lo = _mm_unpacklo_epi8(p, zero);
      __m128i hi = _mm_unpackhi_epi8(p, zero);
      for (size_t i = 1; i < count; ++i) {
        p = Load(rows[i] + x);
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
        const __m128i key = Key4<Mode>(p);
        // Strict comparisons: on a tie the earlier input stays.
        const __m128i better =
            Mode == kMaximumMix ? _mm_cmpgt_epi32(key, best) : _mm_cmplt_epi32(key, best);
        best = Select(better, key, best);
        chosen = Select(better, p, chosen);
      }
      Store(out + x, _mm_or_si128(chosen, alpha));
    }
  }
  SpanScalar<Mode>(rows, count, out, x, x1);
}

#endif  // __SSE2__

#if defined(QUILLMERE_MIX_X86)

// The same kernels eight pixels at a time, for processors that have AVX2 (chosen at run time).
#define QUILLMERE_AVX2 __attribute__((target("avx2")))

QUILLMERE_AVX2 inline __m256i Load8(const uint32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Byte weights 1, 1, 1, 0: blue + green and red + 0 in 16 bits, then both added in 32 bits.
QUILLMERE_AVX2 inline __m256i ColourSum8(__m256i p) {
  const __m256i sums = _mm256_maddubs_epi16(p, _mm256_set1_epi32(0x00010101));
  return _mm256_madd_epi16(sums, _mm256_set1_epi16(1));
}

QUILLMERE_AVX2 inline __m256i GreyDistance8(__m256i p) {
  const __m256i mid = _mm256_set1_epi8(static_cast<char>(0x80));
  return ColourSum8(_mm256_or_si256(_mm256_subs_epu8(p, mid), _mm256_subs_epu8(mid, p)));
}

template <int Mode, int Kinputs>
QUILLMERE_AVX2 void SpanAvx2(const uint32_t* const* rowsIn, size_t n, uint32_t* out, int32_t x0,
                             int32_t x1, const Reciprocal16& div) {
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
        lo = _mm256_add_epi16(lo, _mm256_unpacklo_epi8(p, zero));
        hi = _mm256_add_epi16(hi, _mm256_unpackhi_epi8(p, zero));
      }
      lo = _mm256_srl_epi16(_mm256_mulhi_epu16(lo, multiplier), shift);
      hi = _mm256_srl_epi16(_mm256_mulhi_epu16(hi, multiplier), shift);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x),
                          _mm256_or_si256(_mm256_packus_epi16(lo, hi), alpha));
    }
  } else {
    for (; x + 8 <= x1; x += 8) {
      __m256i chosen = Load8(rows[0] + x);
      __m256i best = Mode == kMiddleMix ? GreyDistance8(chosen) : ColourSum8(chosen);
      for (size_t i = 1; i < count; ++i) {
        const __m256i p = Load8(rows[i] + x);
        const __m256i key = Mode == kMiddleMix ? GreyDistance8(p) : ColourSum8(p);
        // Strict comparisons: on a tie the earlier input stays.
        const __m256i better =
            Mode == kMaximumMix ? _mm256_cmpgt_epi32(key, best) : _mm256_cmpgt_epi32(best, key);
        best = Mode == kMaximumMix ? _mm256_max_epi32(best, key) : _mm256_min_epi32(best, key);
        chosen = _mm256_blendv_epi8(chosen, p, better);
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_or_si256(chosen, alpha));
    }
  }
  SpanScalar<Mode>(rows, count, out, x, x1);
}

#undef QUILLMERE_AVX2

bool CpuHasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

#endif  // QUILLMERE_MIX_X86

mix_detail::KernelLevel BestKernelLevel() {
#if defined(QUILLMERE_MIX_X86)
  if (CpuHasAvx2()) return mix_detail::KernelLevel::Avx2;
#endif
#if defined(__SSE2__)
  return mix_detail::KernelLevel::Sse2;
#else
  return mix_detail::KernelLevel::Scalar;
#endif
}

// -1 until a test lowers the level.
std::atomic<int> g_levelLimit{-1};

mix_detail::KernelLevel CurrentKernelLevel() {
  static const mix_detail::KernelLevel best = BestKernelLevel();
  const int limit = g_levelLimit.load(std::memory_order_relaxed);
  return limit >= 0 && limit < static_cast<int>(best) ? static_cast<mix_detail::KernelLevel>(limit)
                                                      : best;
}

// Columns [x0, x1) of one output row from the n rows given, all of which cover those columns.
template <int Mode>
void MixSpan(const uint32_t* const* rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
             DividerCache& divs, mix_detail::KernelLevel level) {
  if (n == 0) {
    std::fill(out + x0, out + x1, kOpaque);
    return;
  }
  if (n == 1) {
    const uint32_t* row = rows[0];
    for (int32_t x = x0; x < x1; ++x) out[x] = row[x] | kOpaque;
    return;
  }
  Reciprocal16 div;
  if constexpr (Mode == kNormalMix) {
    // Sums of more inputs than the reciprocal covers, or without an exact one, divide.
    if (n <= mix_detail::kMaxReciprocalCount) div = divs.Get(n);
    if (!div.exact) level = mix_detail::KernelLevel::Scalar;
  } else {
    (void)divs;
  }
  switch (level) {
#if defined(QUILLMERE_MIX_X86)
    case mix_detail::KernelLevel::Avx2:
      if (n == 2) return SpanAvx2<Mode, 2>(rows, n, out, x0, x1, div);
      if (n == 3) return SpanAvx2<Mode, 3>(rows, n, out, x0, x1, div);
      return SpanAvx2<Mode, 0>(rows, n, out, x0, x1, div);
#endif
#if defined(__SSE2__)
    case mix_detail::KernelLevel::Sse2:
      if (n == 2) return SpanSse2<Mode, 2>(rows, n, out, x0, x1, div);
      if (n == 3) return SpanSse2<Mode, 3>(rows, n, out, x0, x1, div);
      return SpanSse2<Mode, 0>(rows, n, out, x0, x1, div);
#endif
    default:
      return SpanScalar<Mode>(rows, n, out, x0, x1);
  }
}

// One output row from the row sources, split where an input ends; each piece mixes the inputs
// that reach across it.
template <int Mode>
void MixSourcesRow(const RowSource* sources, size_t n, const uint32_t** rows, uint32_t* out,
                   int32_t width, DividerCache& divs, mix_detail::KernelLevel level) {
  int32_t x0 = 0;
  while (x0 < width) {
    int32_t x1 = width;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      if (sources[i].width > x0) {
        rows[k++] = sources[i].row;
        x1 = std::min(x1, sources[i].width);
      }
    }
    MixSpan<Mode>(rows, k, out, x0, x1, divs, level);
    x0 = x1;
  }
}

template <int Mode>
void MixRowsMode(MixInputs inputs, CKVR_BmpAlpha32& output, int yBegin, int yEnd) {
  const int32_t width = output.m_nWidth;
  const size_t count = inputs.size();
  std::vector<RowSource> sources(count + 1);
  std::vector<const uint32_t*> rows(count + 1);
  DividerCache divs(count);
  const mix_detail::KernelLevel level = CurrentKernelLevel();
  uint32_t* out = output.m_pBits + static_cast<ptrdiff_t>(output.m_nHeight - 1 - yBegin) * width;
  for (int y = yBegin; y < yEnd; ++y, out -= width) {
    const size_t n = mix_detail::GatherRows(inputs, y, sources.data());
    MixSourcesRow<Mode>(sources.data(), n, rows.data(), out, width, divs, level);
  }
}

bool HasPixels(const CKVR_BmpAlpha32& image) {
  return image.m_pBits != nullptr && image.m_nWidth > 0 && image.m_nHeight > 0;
}

// Below this many output pixels a second band (and thread) costs more than it saves.
constexpr int64_t kPixelsPerThread = int64_t{1} << 19;
constexpr int kMinRowsPerThread = 16;

}  // namespace

uint32_t MixPixel(MixInputs inputs, int mode, int x, int y) {
  constexpr size_t kOnStack = 16;
  RowSource onStack[kOnStack + 1];
  std::vector<RowSource> onHeap;
  RowSource* src = onStack;
  if (inputs.size() > kOnStack) {
    onHeap.resize(inputs.size() + 1);
    src = onHeap.data();
  }
  if (x < 0 || y < 0) return kOpaque;
  const size_t n = mix_detail::GatherRows(inputs, y, src);
  switch (mix_detail::NormaliseMode(mode)) {
    case kMinimumMix:
      return mix_detail::MixAt<kMinimumMix>(src, n, x);
    case kMaximumMix:
      return mix_detail::MixAt<kMaximumMix>(src, n, x);
    case kMiddleMix:
      return mix_detail::MixAt<kMiddleMix>(src, n, x);
    default:
      return mix_detail::MixAt<kNormalMix>(src, n, x);
  }
}

void MixRows(MixInputs inputs, int mode, CKVR_BmpAlpha32& output, int yBegin, int yEnd) {
  if (!HasPixels(output)) return;
  yBegin = std::clamp(yBegin, 0, output.m_nHeight);
  yEnd = std::clamp(yEnd, yBegin, output.m_nHeight);
  if (yBegin == yEnd) return;
  switch (mix_detail::NormaliseMode(mode)) {
    case kMinimumMix:
      MixRowsMode<kMinimumMix>(inputs, output, yBegin, yEnd);
      break;
    case kMaximumMix:
      MixRowsMode<kMaximumMix>(inputs, output, yBegin, yEnd);
      break;
    case kMiddleMix:
      MixRowsMode<kMiddleMix>(inputs, output, yBegin, yEnd);
      break;
    default:
      MixRowsMode<kNormalMix>(inputs, output, yBegin, yEnd);
      break;
  }
}

void MixImages(MixInputs inputs, int mode, CKVR_BmpAlpha32& output) {
  if (!HasPixels(output)) return;
  const int height = output.m_nHeight;
  const int64_t pixels = int64_t{output.m_nWidth} * height;
  const int64_t cores = static_cast<int64_t>(platform::UsableCores());
  const int64_t bands = std::max<int64_t>(
      1, std::min({cores, pixels / kPixelsPerThread, int64_t{height / kMinRowsPerThread}}));
  // Each task fills its own band of rows; no two bands share a row.
  auto bandStart = [&](size_t b) {
    return static_cast<int>(height * static_cast<int64_t>(b) / bands);
  };
  platform::ParallelFor(static_cast<size_t>(bands), [&](size_t b) {
    MixRows(inputs, mode, output, bandStart(b), bandStart(b + 1));
  });
}

struct MixRowKernel::State {
  State(int m, size_t maxInputs) : mode(m), divs(maxInputs) { divs.MakeAll(); }
  int mode;
  DividerCache divs;
};

MixRowKernel::MixRowKernel(int mode, size_t maxInputs)
    : state_(std::make_unique<State>(mix_detail::NormaliseMode(mode), maxInputs)) {}

MixRowKernel::~MixRowKernel() = default;

void MixRowKernel::MixRow(const RowSource* sources, size_t n, const uint32_t** scratch,
                          uint32_t* out, int32_t width) const {
  State& s = *state_;
  const mix_detail::KernelLevel level = CurrentKernelLevel();
  switch (s.mode) {
    case 1:
      return MixSourcesRow<1>(sources, n, scratch, out, width, s.divs, level);
    case 2:
      return MixSourcesRow<2>(sources, n, scratch, out, width, s.divs, level);
    case 3:
      return MixSourcesRow<3>(sources, n, scratch, out, width, s.divs, level);
    default:
      return MixSourcesRow<0>(sources, n, scratch, out, width, s.divs, level);
  }
}

namespace mix_detail {

KernelLevel SetKernelLevel(KernelLevel level) {
  const KernelLevel previous = CurrentKernelLevel();
  g_levelLimit.store(static_cast<int>(level), std::memory_order_relaxed);
  return previous;
}

}  // namespace mix_detail
