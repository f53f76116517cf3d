// The plain 16-bit span kernels: the reference the vector forms are tested against.
#include <algorithm>

#include "mix/mix_deep_kernels.h"

namespace mix_detail {

namespace {

// n must be at least 1: rows[0] is read unchecked and the average divides by n.
template <int Mode>
inline uint64_t DeepCovered(DeepRowPtrs rows, size_t n, int32_t x) {
  if constexpr (Mode == kNormalMix) {
    uint64_t r = 0, g = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t p = rows[i][x];
      b += p & 0xFFFF;
      g += (p >> 16) & 0xFFFF;
      r += (p >> 32) & 0xFFFF;
    }
    // No quotient exceeds 0xFFFF, so none spills into the next channel.
    return kDeepOpaque | (r / n) << 32 | (g / n) << 16 | (b / n);
  } else {
    uint64_t chosen = rows[0][x];
    uint64_t best = Mode == kMiddleMix ? DeepGreyDistance(chosen) : DeepColourSum(chosen);
    for (size_t i = 1; i < n; ++i) {
      const uint64_t p = rows[i][x];
      const uint64_t key = Mode == kMiddleMix ? DeepGreyDistance(p) : DeepColourSum(p);
      // Strict comparisons keep the earlier row on equal keys.
      if (Mode == kMaximumMix ? key > best : key < best) {
        best = key;
        chosen = p;
      }
    }
    return kDeepOpaque | chosen;
  }
}

template <int Mode>
void DeepSpan(DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1) {
  for (int32_t x = x0; x < x1; ++x) out[x] = DeepCovered<Mode>(rows, n, x);
}

// Reorders v, which must hold at least one value. For 9, 2, 7, 4, k is 1: v[1] becomes 4, the
// least value after it is 7, and the result is 11 / 2 = 5.
uint64_t DeepMedianOf(uint16_t* v, size_t n) {
  const size_t k = (n - 1) / 2;
  std::nth_element(v, v + k, v + n);
  if (n % 2 != 0) return v[k];
  // nth_element leaves the values past k no smaller than v[k] but unsorted, so the upper middle
  // one has to be searched for.
  const uint64_t upper = *std::min_element(v + k + 1, v + n);
  return (v[k] + upper) / 2;
}

struct Sums {
  uint64_t n = 0, sum = 0, squares = 0;
};

Sums DeepSumsWithin(const uint16_t* v, size_t n, int low, int high) {
  Sums s;
  for (size_t i = 0; i < n; ++i) {
    const int value = v[i];
    if (value < low || value > high) continue;
    ++s.n;
    s.sum += static_cast<uint64_t>(value);
    // Widened before multiplying, as 65535 squared does not fit a 32-bit int.
    s.squares += static_cast<uint64_t>(value) * static_cast<uint64_t>(value);
  }
  return s;
}

// Each round recounts all of v within the new bounds instead of removing values, so v stays
// unchanged. low and high move only when the count has changed.
uint64_t DeepSigmaClipOf(const uint16_t* v, size_t n, const StackParams& params) {
  int low = 0, high = 0xFFFF;
  Sums kept = DeepSumsWithin(v, n, low, high);
  for (int round = 0; round < kMaxClipRounds; ++round) {
    int l = low, h = high;
    NarrowClipBounds(params, kept.n, kept.sum, kept.squares, l, h);
    const Sums next = DeepSumsWithin(v, n, l, h);
    if (next.n == kept.n) break;
    kept = next;
    low = l;
    high = h;
  }
  return kept.sum / kept.n;
}

// Channels are handled apart, so the result may match no input pixel: lightening (R 9, G 1) and (R
// 2, G 5) gives R 9, G 5.
template <int Mode>
void DeepStack(DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1,
               const StackParams& params, uint16_t* scratch) {
  for (int32_t x = x0; x < x1; ++x) {
    uint64_t pixel = kDeepOpaque;
    if constexpr (Mode == kLightenMix || Mode == kDarkenMix) {
      uint64_t c[3];
      for (int k = 0; k < 3; ++k) c[k] = (rows[0][x] >> (16 * k)) & 0xFFFF;
      for (size_t i = 1; i < n; ++i) {
        const uint64_t p = rows[i][x];
        for (int k = 0; k < 3; ++k) {
          const uint64_t v = (p >> (16 * k)) & 0xFFFF;
          c[k] = Mode == kLightenMix ? std::max(c[k], v) : std::min(c[k], v);
        }
      }
      pixel |= c[2] << 32 | c[1] << 16 | c[0];
    } else {
      for (size_t i = 0; i < n; ++i) {
        const uint64_t p = rows[i][x];
        // One column is laid out by channel, blue in scratch[0, n), then green, then red, so
        // scratch needs room for 3 n values.
        for (int k = 0; k < 3; ++k) scratch[k * n + i] = static_cast<uint16_t>(p >> (16 * k));
      }
      for (int k = 0; k < 3; ++k) {
        uint16_t* v = scratch + static_cast<size_t>(k) * n;
        const uint64_t value =
            Mode == kMedianMix ? DeepMedianOf(v, n) : DeepSigmaClipOf(v, n, params);
        pixel |= value << (16 * k);
      }
    }
    out[x] = pixel;
  }
}

}  // namespace

// Callers index choose by mode - 1 and stack by mode - kMedianMix, so the entries must stay in
// enum order.
const DeepMixKernels& ScalarDeepMixKernels() {
  static const DeepMixKernels kernels{
      DeepSpan<kNormalMix>,
      {DeepSpan<kMinimumMix>, DeepSpan<kMaximumMix>, DeepSpan<kMiddleMix>},
      {DeepStack<kMedianMix>, DeepStack<kSigmaClipMix>, DeepStack<kLightenMix>,
       DeepStack<kDarkenMix>}};
  return kernels;
}

// The vector kernels pass their leftover columns here. Any mode but the three choosing ones,
// stacking modes included, averages.
void DeepSpanScalar(int mode, DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1) {
  switch (mode) {
    case kMinimumMix:
      return DeepSpan<kMinimumMix>(rows, n, out, x0, x1);
    case kMaximumMix:
      return DeepSpan<kMaximumMix>(rows, n, out, x0, x1);
    case kMiddleMix:
      return DeepSpan<kMiddleMix>(rows, n, out, x0, x1);
    default:
      return DeepSpan<kNormalMix>(rows, n, out, x0, x1);
  }
}

}  // namespace mix_detail
