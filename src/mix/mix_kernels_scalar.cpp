// The plain C++ span kernels: the reference every vector form is tested against.
#include "mix/mix_kernels.h"

namespace mix_detail {

namespace {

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

}  // namespace

const MixKernels& ScalarMixKernels() {
  static const MixKernels kernels{
      AverageScalar,
      AverageWideScalar,
      {SpanScalar<kMinimumMix>, SpanScalar<kMaximumMix>, SpanScalar<kMiddleMix>}};
  return kernels;
}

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
