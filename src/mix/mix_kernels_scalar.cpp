// The plain C++ span kernels: the reference every vector form is tested against.
#include "mix/mix_kernels.h"

#include <algorithm>
#include <cmath>

namespace mix_detail {

namespace {

// One position where every row in rows covers x.
template <int Mode>
inline uint32_t MixCovered(const uint32_t* const* rows, size_t n, int32_t x) {
  // Fractions are dropped per channel. n must be at least 1, as it divides, and the 32-bit sums
  // hold up to kMaxWideCount rows.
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
    // The first row sets the starting key and the strict comparisons keep it on a tie, so the
    // earliest of equal inputs wins.
    uint32_t chosen = rows[0][x];
    uint32_t best = Mode == kMiddleMix ? GreyDistance(chosen) : ColourSum(chosen);
    for (size_t i = 1; i < n; ++i) {
      const uint32_t p = rows[i][x];
      const uint32_t key = Mode == kMiddleMix ? GreyDistance(p) : ColourSum(p);
      if (Mode == kMaximumMix ? key > best : key < best) {
        best = key;
        chosen = p;
      }
    }
    return kOpaque | chosen;
  }
}

// An empty span writes nothing, so the vector kernels can hand over their tail without checking
// that one is left.
template <int Mode>
void SpanScalar(const uint32_t* const* rows, size_t n, uint32_t* out, int32_t x0, int32_t x1) {
  for (int32_t x = x0; x < x1; ++x) out[x] = MixCovered<Mode>(rows, n, x);
}

void AverageScalar(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                   const Reciprocal16&) {
  SpanScalar<kNormalMix>(rows, n, out, x0, x1);
}

void AverageWideScalar(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                       const Reciprocal32&) {
  SpanScalar<kNormalMix>(rows, n, out, x0, x1);
}

// The three colour channels (blue, green, red) of every row at x, each channel's n values side
// by side in values.
void GatherChannels(RowPtrs rows, size_t n, int32_t x, uint8_t* values) {
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = rows[i][x];
    values[i] = static_cast<uint8_t>(p);
    values[n + i] = static_cast<uint8_t>(p >> 8);
    values[2 * n + i] = static_cast<uint8_t>(p >> 16);
  }
}

// Reorders v in place; n must be at least 1. For 10, 20, 25, 90, k is 1, nth_element puts 20 at
// v[1] and the smallest value after it is 25, so the result is 45 / 2 = 22, rounded down.
uint32_t MedianOf(uint8_t* v, size_t n) {
  const size_t k = (n - 1) / 2;
  std::nth_element(v, v + k, v + n);
  if (n % 2 != 0) return v[k];
  const uint32_t upper = *std::min_element(v + k + 1, v + n);
  return (v[k] + upper) / 2;
}

struct ClipSums {
  uint64_t n = 0, sum = 0, squares = 0;
};

ClipSums SumsWithin(const uint8_t* v, size_t n, int low, int high) {
  ClipSums s;
  for (size_t i = 0; i < n; ++i) {
    const int value = v[i];
    if (value < low || value > high) continue;
    ++s.n;
    s.sum += static_cast<uint64_t>(value);
    s.squares += static_cast<uint64_t>(value * value);
  }
  return s;
}

// With K = 2 and the values 10, 10, 10, 10, 10, 100 the first round drops 100 and the second drops
// nothing, so the result is 10 where the plain average is 25.
uint32_t SigmaClipOf(const uint8_t* v, size_t n, const StackParams& params) {
  int low = 0, high = 255;
  ClipSums kept = SumsWithin(v, n, low, high);
  for (int round = 0; round < kMaxClipRounds; ++round) {
    int l = low, h = high;
    NarrowClipBounds(params, kept.n, kept.sum, kept.squares, l, h);
    const ClipSums next = SumsWithin(v, n, l, h);
    // The new bounds lie within the old ones, so an equal count means the same set, and further
    // rounds would change nothing.
    if (next.n == kept.n) break;
    kept = next;
    low = l;
    high = h;
  }
  return static_cast<uint32_t>(kept.sum / kept.n);
}

template <int Mode>
void StackScalar(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                 const StackParams& params, uint8_t* scratch) {
  for (int32_t x = x0; x < x1; ++x) {
    uint32_t pixel = kOpaque;
    // Channels are picked separately, so the result can be a colour no input has: lightening (200,
    // 10, 10) with (10, 200, 10) gives (200, 200, 10).
    if constexpr (Mode == kLightenMix || Mode == kDarkenMix) {
      uint32_t b = rows[0][x] & 0xFF, g = (rows[0][x] >> 8) & 0xFF, r = (rows[0][x] >> 16) & 0xFF;
      for (size_t i = 1; i < n; ++i) {
        const uint32_t p = rows[i][x];
        const auto pick = [](uint32_t a, uint32_t c) {
          return Mode == kLightenMix ? std::max(a, c) : std::min(a, c);
        };
        b = pick(b, p & 0xFF);
        g = pick(g, (p >> 8) & 0xFF);
        r = pick(r, (p >> 16) & 0xFF);
      }
      pixel |= r << 16 | g << 8 | b;
    } else {
      // Gathered afresh at each column into 3 n bytes of scratch, in the order blue, green, red,
      // so that channel c goes back at bit 8 c.
      GatherChannels(rows, n, x, scratch);
      for (int c = 0; c < 3; ++c) {
        uint8_t* v = scratch + static_cast<size_t>(c) * n;
        const uint32_t value = Mode == kMedianMix ? MedianOf(v, n) : SigmaClipOf(v, n, params);
        pixel |= value << (8 * c);
      }
    }
    out[x] = pixel;
  }
}

}  // namespace

// A value stays when it lies at most K standard deviations from the mean. Both sides are
// multiplied by n and den and squared, so the test is exact in integers. For n = 6, S = 150, Q =
// 10500 and K = 2, limit is 4 x 40500 = 162000; v = 100 gives 450 squared, 202500, and is dropped.
void NarrowClipBounds(const StackParams& params, uint64_t n, uint64_t sum, uint64_t squares,
                      int& low, int& high) {
  using Wide = unsigned __int128;
  if (n == 0) return;
  // Keep v when (den (n v - S))^2 <= num^2 (n Q - S^2); n Q >= S^2 always.
  const Wide limit =
      Wide{params.kappaNum} * params.kappaNum * (Wide{n} * squares - Wide{sum} * sum);
  const auto keeps = [&](int v) {
    const int64_t d = static_cast<int64_t>(n) * v - static_cast<int64_t>(sum);
    const Wide e = Wide{static_cast<uint64_t>(d < 0 ? -d : d)} * params.kappaDen;
    return e * e <= limit;
  };
  // Floating point only for a first guess, which the exact test then corrects.
  const double mean = static_cast<double>(sum) / static_cast<double>(n);
  const double half = std::sqrt(static_cast<double>(limit)) /
                      (static_cast<double>(params.kappaDen) * static_cast<double>(n));
  // Rounding can put the guess off the true edge, so the loops move it out while the next value
  // passes, then in while it fails. Clamping as a double first keeps the conversion to int in
  // range.
  int hi = static_cast<int>(std::clamp(std::floor(mean + half), double(low), double(high)));
  while (hi < high && keeps(hi + 1)) ++hi;
  while (hi >= low && !keeps(hi)) --hi;
  int lo = static_cast<int>(std::clamp(std::ceil(mean - half), double(low), double(high)));
  while (lo > low && keeps(lo - 1)) --lo;
  while (lo <= high && !keeps(lo)) ++lo;
  if (lo > hi) return;  // keeps nothing: cannot happen with K >= 1; the bounds stay
  low = lo;
  high = hi;
}

const MixKernels& ScalarMixKernels() {
  static const MixKernels kernels{
      AverageScalar,
      AverageWideScalar,
      {SpanScalar<kMinimumMix>, SpanScalar<kMaximumMix>, SpanScalar<kMiddleMix>},
      {StackScalar<kMedianMix>, StackScalar<kSigmaClipMix>, StackScalar<kLightenMix>,
       StackScalar<kDarkenMix>}};
  return kernels;
}

// Turns the run-time mode into a template argument; a value other than the three choices averages.
void MixSpanScalar(int mode, RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1) {
  switch (mode) {
    case kMinimumMix:
      return SpanScalar<kMinimumMix>(rows, n, out, x0, x1);
    case kMaximumMix:
      return SpanScalar<kMaximumMix>(rows, n, out, x0, x1);
    case kMiddleMix:
      return SpanScalar<kMiddleMix>(rows, n, out, x0, x1);
    default:
      return SpanScalar<kNormalMix>(rows, n, out, x0, x1);
  }
}

}  // namespace mix_detail
