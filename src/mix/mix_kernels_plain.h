// The plain span kernels written once over the pixel type, 0xAARRGGBB (uint32_t) or
// 0xAAAARRRRGGGGBBBB (uint64_t), for the two plain kernel files (mix_kernels_scalar.cpp,
// mix_deep_kernels_scalar.cpp) to fill their tables with; prefix_mix.cpp takes the 16-bit keys
// of the choices from PlainPixel. Only files built without instruction-set flags include it; its
// anonymous namespace gives each file its own copy in any case, so no other file's build of
// these functions can stand in for them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "mix/mix_kernels.h"

namespace mix_detail {
namespace {

// A pixel's four channels of Value (blue lowest, alpha highest) and the keys of the choices.
template <typename Pixel>
struct PlainPixel {
  using Value = std::conditional_t<sizeof(Pixel) == 4, uint8_t, uint16_t>;
  static constexpr int kBits = 8 * sizeof(Value);
  static constexpr Pixel kMax = std::numeric_limits<Value>::max();
  static constexpr Pixel kOpaque = kMax << (3 * kBits);
  static constexpr Pixel kMid = 128 * (kMax / 255);  // 128, or 128 x 257 at 16 bits

  static Pixel Channel(Pixel p, int c) { return (p >> (kBits * c)) & kMax; }
  // r + g + b.
  static uint64_t ColourSum(Pixel p) { return Channel(p, 0) + Channel(p, 1) + Channel(p, 2); }
  // |r - mid| + |g - mid| + |b - mid|.
  static uint64_t GreyDistance(Pixel p) {
    uint64_t d = 0;
    for (int c = 0; c < 3; ++c) {
      const Pixel v = Channel(p, c);
      d += v >= kMid ? v - kMid : kMid - v;
    }
    return d;
  }
};

// One position where every row covers x: the mean floor(sum / n) per channel, or the whole
// pixel with the least or greatest key, the earlier input on a tie.
template <int Mode, typename Pixel>
inline Pixel PlainCovered(const Pixel* const* rows, size_t n, int32_t x) {
  using P = PlainPixel<Pixel>;
  if constexpr (Mode == kNormalMix) {
    uint64_t b = 0, g = 0, r = 0;
    for (size_t i = 0; i < n; ++i) {
      const Pixel p = rows[i][x];
      b += P::Channel(p, 0);
      g += P::Channel(p, 1);
      r += P::Channel(p, 2);
    }
    return P::kOpaque | static_cast<Pixel>(r / n) << (2 * P::kBits) |
           static_cast<Pixel>(g / n) << P::kBits | static_cast<Pixel>(b / n);
  } else {
    const auto key = [](Pixel p) {
      return Mode == kMiddleMix ? P::GreyDistance(p) : P::ColourSum(p);
    };
    Pixel chosen = rows[0][x];
    uint64_t best = key(chosen);
    for (size_t i = 1; i < n; ++i) {
      const Pixel p = rows[i][x];
      const uint64_t k = key(p);
      if (Mode == kMaximumMix ? k > best : k < best) {
        best = k;
        chosen = p;
      }
    }
    return P::kOpaque | chosen;
  }
}

template <int Mode, typename Pixel>
void PlainSpan(const Pixel* const* rows, size_t n, Pixel* out, int32_t x0, int32_t x1) {
  for (int32_t x = x0; x < x1; ++x) out[x] = PlainCovered<Mode>(rows, n, x);
}

// The average (any mode outside 1..3) or one of the choices.
template <typename Pixel>
void PlainSpanOf(int mode, const Pixel* const* rows, size_t n, Pixel* out, int32_t x0, int32_t x1) {
  switch (mode) {
    case kMinimumMix:
      return PlainSpan<kMinimumMix>(rows, n, out, x0, x1);
    case kMaximumMix:
      return PlainSpan<kMaximumMix>(rows, n, out, x0, x1);
    case kMiddleMix:
      return PlainSpan<kMiddleMix>(rows, n, out, x0, x1);
    default:
      return PlainSpan<kNormalMix>(rows, n, out, x0, x1);
  }
}

// The median of one channel's n values (reordered): for an even count the mean of the two
// middle values, rounded down.
template <typename Value>
uint64_t PlainMedianOf(Value* v, size_t n) {
  const size_t k = (n - 1) / 2;
  std::nth_element(v, v + k, v + n);
  if (n % 2 != 0) return v[k];
  const uint64_t upper = *std::min_element(v + k + 1, v + n);
  return (v[k] + upper) / 2;
}

struct PlainClipSums {
  uint64_t n = 0, sum = 0, squares = 0;
};

template <typename Value>
PlainClipSums PlainSumsWithin(const Value* v, size_t n, int low, int high) {
  PlainClipSums s;
  for (size_t i = 0; i < n; ++i) {
    const int value = v[i];
    if (value < low || value > high) continue;
    ++s.n;
    s.sum += static_cast<uint64_t>(value);
    s.squares += static_cast<uint64_t>(value) * static_cast<uint64_t>(value);
  }
  return s;
}

// Rounds of NarrowClipBounds until one drops nothing (at most kMaxClipRounds), then the kept
// values' mean, rounded down.
template <typename Value>
uint64_t PlainSigmaClipOf(const Value* v, size_t n, const StackParams& params) {
  int low = 0, high = std::numeric_limits<Value>::max();
  PlainClipSums kept = PlainSumsWithin(v, n, low, high);
  for (int round = 0; round < kMaxClipRounds; ++round) {
    int l = low, h = high;
    NarrowClipBounds(params, kept.n, kept.sum, kept.squares, l, h);
    const PlainClipSums next = PlainSumsWithin(v, n, l, h);
    if (next.n == kept.n) break;
    kept = next;
    low = l;
    high = h;
  }
  return kept.sum / kept.n;
}

// The per-channel modes: median, sigma-clipped mean, lighten (the greatest value) and darken
// (the least). scratch holds 3 n values.
template <int Mode, typename Pixel>
void PlainStack(const Pixel* const* rows, size_t n, Pixel* out, int32_t x0, int32_t x1,
                const StackParams& params, typename PlainPixel<Pixel>::Value* scratch) {
  using P = PlainPixel<Pixel>;
  using Value = typename P::Value;
  for (int32_t x = x0; x < x1; ++x) {
    Pixel pixel = P::kOpaque;
    if constexpr (Mode == kLightenMix || Mode == kDarkenMix) {
      Pixel c[3];
      for (int k = 0; k < 3; ++k) c[k] = P::Channel(rows[0][x], k);
      for (size_t i = 1; i < n; ++i) {
        for (int k = 0; k < 3; ++k) {
          const Pixel v = P::Channel(rows[i][x], k);
          c[k] = Mode == kLightenMix ? std::max(c[k], v) : std::min(c[k], v);
        }
      }
      for (int k = 0; k < 3; ++k) pixel |= c[k] << (P::kBits * k);
    } else {
      for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k)
          scratch[k * n + i] = static_cast<Value>(P::Channel(rows[i][x], k));
      }
      for (int k = 0; k < 3; ++k) {
        Value* v = scratch + static_cast<size_t>(k) * n;
        const uint64_t value =
            Mode == kMedianMix ? PlainMedianOf(v, n) : PlainSigmaClipOf(v, n, params);
        pixel |= static_cast<Pixel>(value) << (P::kBits * k);
      }
    }
    out[x] = pixel;
  }
}

}  // namespace
}  // namespace mix_detail
