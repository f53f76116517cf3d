#include "mix/prefix_mix.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>

#include "mix/mix_kernels_plain.h"
#include "platform/kernel_level.h"

namespace mix_detail {

namespace {

using Divisor = PrefixMixer::Divisor;
using Wide = unsigned __int128;

constexpr uint32_t kRgb = 0x00FFFFFFu;

inline uint32_t Channel(uint32_t p, int shift) {
  return (p >> shift) & 0xFF;
}

// The 16-bit samples of the deep rows, read and written in place of their 64-bit pixels.
typedef uint16_t __attribute__((may_alias)) Word;

// The loops below are written plainly over samples and pixels for the compiler to vectorize
// (this file is built for that); (c x w) >> 16 on 16-bit lanes is one multiply-high.
void FadeBytes(uint8_t* bytes, size_t count, uint32_t w) {
  size_t i = 0;
#if defined(__SSE2__)
  // Compilers widen to 32 bits here rather than finding the multiply-high themselves.
  const __m128i weight = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(w)));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= count; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i low = _mm_mulhi_epu16(_mm_unpacklo_epi8(v, zero), weight);
    const __m128i high = _mm_mulhi_epu16(_mm_unpackhi_epi8(v, zero), weight);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(low, high));
  }
#endif
  for (; i < count; ++i) bytes[i] = static_cast<uint8_t>((uint32_t{bytes[i]} * w) >> 16);
}

void FadeWords(Word* words, size_t count, uint32_t w) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i weight = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(w)));
  for (; i + 8 <= count; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words + i), _mm_mulhi_epu16(v, weight));
  }
#endif
  for (; i < count; ++i) words[i] = static_cast<uint16_t>((uint32_t{words[i]} * w) >> 16);
}

template <typename Sample>
void MaxSamples(Sample* state, const Sample* row, size_t count) {
  for (size_t i = 0; i < count; ++i) state[i] = std::max(state[i], row[i]);
}

template <typename Sample>
void MinSamples(Sample* state, const Sample* row, size_t count) {
  for (size_t i = 0; i < count; ++i) state[i] = std::min(state[i], row[i]);
}

// What the rows of either depth differ in. Pixel: one 0xAARRGGBB or 0xAAAARRRRGGGGBBBB word,
// which also holds the mean's sums and counts; Sample: one channel of it.
struct Narrow {
  using Pixel = uint32_t;
  using Sample = uint8_t;
  static constexpr int kBits = 8;
  static constexpr Pixel kRgb = 0x00FFFFFFu;
  static constexpr Pixel kOpaque = 0xFF000000u;
  static uint32_t Sum(Pixel p) { return ColourSum(p); }
  static uint32_t Grey(Pixel p) { return GreyDistance(p); }
  static Sample* Samples(Pixel* p) { return reinterpret_cast<Sample*>(p); }
  static const Sample* Samples(const Pixel* p) { return reinterpret_cast<const Sample*>(p); }
  static void Fade(Pixel* p, size_t pixels, uint32_t w) { FadeBytes(Samples(p), pixels * 4, w); }
  static Pixel Divide(Pixel v, const Divisor& d) {
    return static_cast<Pixel>((v * d.multiplier) >> d.shift);
  }
};

struct Deep {
  using Pixel = uint64_t;
  using Sample = Word;
  static constexpr int kBits = 16;
  static constexpr Pixel kRgb = 0x0000FFFFFFFFFFFFull;
  static constexpr Pixel kOpaque = 0xFFFF000000000000ull;
  static uint64_t Sum(Pixel p) { return PlainPixel<Pixel>::ColourSum(p); }
  static uint64_t Grey(Pixel p) { return PlainPixel<Pixel>::GreyDistance(p); }
  static Sample* Samples(Pixel* p) { return reinterpret_cast<Sample*>(p); }
  static const Sample* Samples(const Pixel* p) { return reinterpret_cast<const Sample*>(p); }
  static void Fade(Pixel* p, size_t pixels, uint32_t w) { FadeWords(Samples(p), pixels * 4, w); }
  static Pixel Divide(Pixel v, const Divisor& d) {
    return static_cast<Pixel>((Wide{v} * d.multiplier) >> d.shift);
  }
};

// floor(v / n) over 0..65535 n as (v x m) >> k in 128 bits, m = ceil(2^k / n) < 2^64 with
// k = 62 + bit_width(n). As for MakeReciprocal32, with e = m n - 2^k < n the product is exact
// when 65535 n e < 2^k, which holds for every n below 2^46 (2^k > 2^62 n); counts of 2^32 or
// more are left to division.
Divisor DeepDivisorOf(size_t n) {
  if (n < 2 || n > 0xFFFFFFFFu) return {};
  const int k = 62 + std::bit_width(n);
  const Wide power = Wide{1} << k;
  const Wide m = (power + n - 1) / n;
  if (Wide{65535} * n * (m * n - power) >= power) return {};
  return {static_cast<uint64_t>(m), k, true};
}

// The whole-pixel choices: the input's pixel replaces the one kept when its key is strictly
// better. The state starts at a colour that no input can beat except by a different colour
// (white for the minimum, black for the maximum and for the middle), so the first input that
// reaches a column needs no test of its own.
template <typename T, int Mode>
void AddChoice(typename T::Pixel* state, const typename T::Pixel* row, int width) {
  for (int x = 0; x < width; ++x) {
    const typename T::Pixel p = row[x] & T::kRgb;
    const typename T::Pixel a = state[x];
    bool take;
    if constexpr (Mode == kMinimumMix) {
      take = T::Sum(p) < T::Sum(a);
    } else if constexpr (Mode == kMaximumMix) {
      take = T::Sum(p) > T::Sum(a);
    } else {
      take = T::Grey(p) < T::Grey(a);
    }
    state[x] = take ? p : a;
  }
}

// The rows' work at either depth. state: the row's state, of rowWidth columns.
template <typename T>
struct RowRules {
  using Pixel = typename T::Pixel;

  static void Reset(int mode, std::vector<Pixel>& state) {
    std::fill(state.begin(), state.end(),
              mode == kMinimumMix || mode == kDarkenMix ? T::kRgb : Pixel{0});
  }

  static void Add(const PrefixRule& rule, std::vector<Pixel>& state, int rowWidth, const Pixel* row,
                  int width) {
    Pixel* s = state.data();
    const size_t samples = static_cast<size_t>(width) * 4;
    switch (rule.mode) {
      case kNormalMix: {
        Pixel* b = s;
        Pixel* g = s + rowWidth;
        Pixel* r = s + 2 * static_cast<size_t>(rowWidth);
        Pixel* n = s + 3 * static_cast<size_t>(rowWidth);
        constexpr Pixel kMask = (Pixel{1} << T::kBits) - 1;
        for (int x = 0; x < width; ++x) {
          const Pixel p = row[x];
          b[x] += p & kMask;
          g[x] += (p >> T::kBits) & kMask;
          r[x] += (p >> 2 * T::kBits) & kMask;
          n[x] += 1;
        }
        return;
      }
      case kMinimumMix:
        AddChoice<T, kMinimumMix>(s, row, width);
        return;
      case kMiddleMix:
        AddChoice<T, kMiddleMix>(s, row, width);
        return;
      case kDarkenMix:
        MinSamples(T::Samples(s), T::Samples(row), samples);  // alpha is never looked at
        return;
      case kMaximumMix:
        Skip(rule, state);
        AddChoice<T, kMaximumMix>(s, row, width);  // the faded older pixel stays on a tie
        return;
      case kLightenMix:
        Skip(rule, state);
        MaxSamples(T::Samples(s), T::Samples(row), samples);
        return;
      default:
        return;
    }
  }

  static void Skip(const PrefixRule& rule, std::vector<Pixel>& state) {
    if (rule.fadeWeight != 0) T::Fade(state.data(), state.size(), rule.fadeWeight);
  }

  static void Emit(const PrefixRule& rule, const std::vector<Pixel>& state, int rowWidth,
                   int coveredSoFar, const std::vector<Divisor>& divisors, Pixel* out) {
    const Pixel* s = state.data();
    // Where no input has reached: black.
    const int covered = rule.fadeWeight != 0 ? rowWidth : coveredSoFar;
    std::fill(out + covered, out + rowWidth, T::kOpaque);
    if (rule.mode != kNormalMix) {
      for (int x = 0; x < covered; ++x) out[x] = (s[x] & T::kRgb) | T::kOpaque;
      return;
    }
    const Pixel* b = s;
    const Pixel* g = s + rowWidth;
    const Pixel* r = s + 2 * static_cast<size_t>(rowWidth);
    const Pixel* count = s + 3 * static_cast<size_t>(rowWidth);
    const auto pixel = [](Pixel rv, Pixel gv, Pixel bv) {
      return T::kOpaque | rv << 2 * T::kBits | gv << T::kBits | bv;
    };
    // Each input covers the row from its left end, so the counts only fall along it: runs of
    // one count, each with one divisor.
    for (int x = 0; x < covered;) {
      const Pixel n = count[x];
      int end = x + 1;
      while (end < covered && count[end] == n) ++end;
      if (n <= 1) {
        for (; x < end; ++x) out[x] = pixel(r[x], g[x], b[x]);
        continue;
      }
      const Divisor d = divisors[n];
      if (d.exact) {
        const auto div = [&](Pixel v) { return T::Divide(v, d); };
        for (; x < end; ++x) out[x] = pixel(div(r[x]), div(g[x]), div(b[x]));
      } else {
        for (; x < end; ++x) out[x] = pixel(r[x] / n, g[x] / n, b[x] / n);
      }
    }
  }
};

size_t StateLength(const PrefixRule& rule, int width) {
  return static_cast<size_t>(width) * (rule.mode == kNormalMix ? 4 : 1);
}

}  // namespace

PrefixMixer::PrefixMixer(const PrefixRule& rule, size_t maxInputs) : rule_(rule) {
  if (rule_.mode != kNormalMix) return;
  divisors_.resize(maxInputs + 1);
  deepDivisors_.resize(maxInputs + 1);
  for (size_t n = 2; n <= maxInputs; ++n) {
    if (n <= kMaxWideCount) {
      const Reciprocal32 r = MakeReciprocal32(static_cast<uint32_t>(n));
      divisors_[n] = {r.multiplier, r.shift, r.exact};
    }
    deepDivisors_[n] = DeepDivisorOf(n);
  }
}

PrefixRow::PrefixRow(const PrefixMixer& mixer, int width)
    : mixer_(mixer), width_(width), state_(StateLength(mixer.rule_, width)) {}

void PrefixRow::Reset() {
  RowRules<Narrow>::Reset(mixer_.rule_.mode, state_);
  covered_ = 0;
}

void PrefixRow::Add(const uint32_t* row, int width) {
  covered_ = std::max(covered_, width);
  RowRules<Narrow>::Add(mixer_.rule_, state_, width_, row, width);
}

void PrefixRow::Skip() {
  RowRules<Narrow>::Skip(mixer_.rule_, state_);
}

void PrefixRow::Emit(uint32_t* out) const {
  RowRules<Narrow>::Emit(mixer_.rule_, state_, width_, covered_, mixer_.divisors_, out);
}

DeepPrefixRow::DeepPrefixRow(const PrefixMixer& mixer, int width)
    : mixer_(mixer), width_(width), state_(StateLength(mixer.rule_, width)) {}

void DeepPrefixRow::Reset() {
  RowRules<Deep>::Reset(mixer_.rule_.mode, state_);
  covered_ = 0;
}

void DeepPrefixRow::Add(const uint64_t* row, int width) {
  covered_ = std::max(covered_, width);
  RowRules<Deep>::Add(mixer_.rule_, state_, width_, row, width);
}

void DeepPrefixRow::Skip() {
  RowRules<Deep>::Skip(mixer_.rule_, state_);
}

void DeepPrefixRow::Emit(uint64_t* out) const {
  RowRules<Deep>::Emit(mixer_.rule_, state_, width_, covered_, mixer_.deepDivisors_, out);
}

void FadeSpanScalar(const uint32_t* const* rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                    uint32_t fadeWeight, bool lighten) {
  const auto fade = [fadeWeight](uint32_t p) {
    return ((Channel(p, 16) * fadeWeight) >> 16) << 16 | ((Channel(p, 8) * fadeWeight) >> 16) << 8 |
           ((Channel(p, 0) * fadeWeight) >> 16);
  };
  for (int32_t x = x0; x < x1; ++x) {
    uint32_t acc = rows[0][x] & kRgb;
    for (size_t k = 1; k < n; ++k) {
      const uint32_t f = fade(acc);
      const uint32_t p = rows[k][x] & kRgb;
      if (lighten) {
        acc = std::max(Channel(f, 16), Channel(p, 16)) << 16 |
              std::max(Channel(f, 8), Channel(p, 8)) << 8 | std::max(Channel(f, 0), Channel(p, 0));
      } else {
        acc = ColourSum(p) > ColourSum(f) ? p : f;
      }
    }
    out[x] = acc | kOpaque;
  }
}

void FadeDeepAdd(uint64_t* acc, int accWidth, const uint64_t* row, int width, uint32_t fadeWeight,
                 bool lighten) {
  Deep::Fade(acc, static_cast<size_t>(accWidth), fadeWeight);
  if (lighten) {
    MaxSamples(Deep::Samples(acc), Deep::Samples(row), static_cast<size_t>(width) * 4);
  } else {
    AddChoice<Deep, kMaximumMix>(acc, row, width);  // the faded older pixel stays on a tie
  }
}

FadeSpanKernel FadeSpan() {
  static const FadeSpanKernel avx2 = FadeSpanAvx2();
  return platform::CurrentKernelLevel() == platform::KernelLevel::Avx2 && avx2 != nullptr
             ? avx2
             : FadeSpanScalar;
}

}  // namespace mix_detail
