// The mix engine's span kernels, one table per instruction-set level, each level built in a
// file of its own with that level's flags (mix_kernels_scalar.cpp, _sse2.cpp, _avx2.cpp). The
// vector forms give exactly the plain forms' results and finish a span's tail with them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mix/mix_engine.h"

namespace mix_detail {

using RowPtrs = const uint32_t* const*;

// Sigma-clip's K as the exact fraction kappaNum / kappaDen (>= 1), in lowest terms.
struct StackParams {
  uint32_t kappaNum = 3;
  uint32_t kappaDen = 1;
};

// K x 100 as a fraction in lowest terms, K held to 1..10 so that a round always keeps a value.
StackParams StackParamsOf(uint32_t kappaHundredths);
// A rule's mode: outside 0..7, kNormalMix.
int RuleMode(int mode);

// The stacking kernels' working room for n rows (the caller provides it, so that no kernel file
// built with other flags allocates).
inline constexpr size_t StackScratchBytes(size_t n) {
  return n * 32 + 64;
}

// Counts up to this the vector stacking kernels keep in 16-bit lanes; more go plain.
inline constexpr size_t kMaxVectorStackCount = 32767;

// One sigma-clip round for one channel: n values kept in [low, high], their sum and sum of
// squares; narrows [low, high] to the values of it the rule keeps (the kept set is always the
// values in an interval around the mean, which holds at least one value when K >= 1).
void NarrowClipBounds(const StackParams& params, uint64_t n, uint64_t sum, uint64_t squares,
                      int& low, int& high);
inline constexpr int kMaxClipRounds = 5;

// With n values, |n v - S|^2 <= (n - 1) (n Q - S^2) for every v (the farthest a value can lie
// from the mean is when all the others are equal), so when K^2 >= n - 1 no round drops
// anything and the sigma-clipped mean is the mean.
inline bool ClipKeepsAll(const StackParams& params, size_t n) {
  return uint64_t{params.kappaNum} * params.kappaNum >=
         uint64_t{params.kappaDen} * params.kappaDen * (n - 1);
}
// The largest count for which that holds with K <= 10.
inline constexpr size_t kMaxKeepAllCount = 101;

// Each fills columns [x0, x1) of out from n >= 2 rows that all cover those columns.
struct MixKernels {
  // The average with 16-bit sums: n <= kMaxReciprocalCount and div exact (the plain form
  // divides and ignores div).
  void (*average)(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                  const Reciprocal16& div);
  // The average with 32-bit sums, any n; div exact.
  void (*averageWide)(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                      const Reciprocal32& div);
  // The whole-pixel choices, by mode - 1: minimum, maximum, middle.
  void (*choose[3])(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1);
  // Per channel, by mode - kMedianMix: median, sigma-clipped mean, lighten, darken. scratch
  // holds StackScratchBytes(n) bytes.
  void (*stack[4])(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                   const StackParams& params, uint8_t* scratch);
};

const MixKernels& ScalarMixKernels();
// Null where the build has no such level (another processor family).
const MixKernels* Sse2MixKernels();
const MixKernels* Avx2MixKernels();

// The plain form of one of the four modes, for the vector forms' tails.
void MixSpanScalar(int mode, RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1);

// Asks for the line `bytes` past p ahead of its use: with hundreds of rows read side by side the
// processor's own prefetching falls behind. Integer arithmetic, as the address may lie past the
// row; a prefetch never faults.
#define QUILLMERE_PREFETCH_AHEAD(p, bytes) \
  __builtin_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + (bytes)), 0, 3)
inline constexpr size_t kPrefetchBytes = 256;

}  // namespace mix_detail
