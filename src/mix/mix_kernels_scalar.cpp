// The plain C++ span kernels: the reference every vector form is tested against.
#include "mix/mix_kernels.h"

#include <algorithm>
#include <cmath>

#include "mix/mix_kernels_plain.h"

namespace mix_detail {

namespace {

void AverageScalar(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                   const Reciprocal16&) {
  PlainSpan<kNormalMix>(rows, n, out, x0, x1);
}

void AverageWideScalar(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                       const Reciprocal32&) {
  PlainSpan<kNormalMix>(rows, n, out, x0, x1);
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
      {PlainSpan<kMinimumMix, uint32_t>, PlainSpan<kMaximumMix, uint32_t>,
       PlainSpan<kMiddleMix, uint32_t>},
      {PlainStack<kMedianMix, uint32_t>, PlainStack<kSigmaClipMix, uint32_t>,
       PlainStack<kLightenMix, uint32_t>, PlainStack<kDarkenMix, uint32_t>}};
  return kernels;
}

void MixSpanScalar(int mode, RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1) {
  PlainSpanOf(mode, rows, n, out, x0, x1);
}

}  // namespace mix_detail
