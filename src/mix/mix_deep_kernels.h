// The mix engine's span kernels for 16-bit samples (pixels 0xAAAARRRRGGGGBBBB), one table per
// instruction-set level as for the 8-bit ones (mix_deep_kernels_scalar.cpp, _sse2.cpp, _avx2.cpp).
// Each mode follows its 8-bit rule on 16-bit values: the mean floor(sum / n); minimum and maximum
// by r + g + b, middle by |r - 32896| + |g - 32896| + |b - 32896|, the earlier input on a tie;
// median, sigma-clip, lighten and darken per channel. The vector forms give exactly the plain
// forms' results.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mix/mix_kernels.h"

namespace mix_detail {

using DeepRowPtrs = const uint64_t* const*;
// Rows of 8-bit pixels 0xAARRGGBB, each sample taken at 16 bits as v * 257 (WidenPixel).
using NarrowRowPtrs = const uint32_t* const*;

inline constexpr uint64_t kDeepOpaque = 0xFFFF000000000000ull;
inline constexpr uint64_t kDeepMid = 32896;  // 128 x 257

// The stacking kernels' working room for n rows, in 16-bit values: the plain kernels' three
// channels of n values, or the vector kernels' copy of n rows of up to four pixels.
inline constexpr size_t DeepStackScratchValues(size_t n) {
  return 16 * n + 16;
}

// Counts up to this the vector median and sigma-clip keep in 16-bit lanes (the ranges are in
// mix_deep_kernels_simd.h); more go plain.
inline constexpr size_t kMaxDeepVectorStackCount = 32767;

// The counts the vector averages take: their sums stay in 31 bits.
inline constexpr size_t kMaxDeepVectorCount = 32768;

// Each fills columns [x0, x1) of out from n >= 2 rows that all cover those columns.
struct DeepMixKernels {
  void (*average)(DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1);
  // The same mean of 8-bit rows at 16 bits, floor(257 sum / n), without widening them first.
  void (*averageNarrow)(NarrowRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1);
  // By mode - 1: minimum, maximum, middle.
  void (*choose[3])(DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1);
  // By mode - kMedianMix: median, sigma-clipped mean, lighten, darken. scratch holds
  // DeepStackScratchValues(n) values.
  void (*stack[4])(DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1,
                   const StackParams& params, uint16_t* scratch);
};

const DeepMixKernels& ScalarDeepMixKernels();
// Null where the build has no such level.
const DeepMixKernels* Sse2DeepMixKernels();
const DeepMixKernels* Avx2DeepMixKernels();

// The plain forms of the average and of the choices (mode 1..3), for the vector forms' tails.
void DeepSpanScalar(int mode, DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1);
// The plain form of averageNarrow.
void NarrowAverageScalar(NarrowRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1);

}  // namespace mix_detail
