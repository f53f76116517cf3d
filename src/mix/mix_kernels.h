// The mix engine's span kernels, one table per instruction-set level, each level built in a
// file of its own with that level's flags (mix_kernels_scalar.cpp, _sse2.cpp, _avx2.cpp). The
// vector forms give exactly the plain forms' results and finish a span's tail with them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mix/mix_engine.h"

namespace mix_detail {

using RowPtrs = const uint32_t* const*;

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
