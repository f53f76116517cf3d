// The plain 16-bit span kernels: the reference the vector forms are tested against.
#include "mix/mix_deep_kernels.h"
#include "mix/mix_kernels_plain.h"

namespace mix_detail {

// Supplies the one-pixel-at-a-time kernels, which also finish the vector forms' leftover columns
// and take over when a row count exceeds their limits.
const DeepMixKernels& ScalarDeepMixKernels() {
  static const DeepMixKernels kernels{
      PlainSpan<kNormalMix, uint64_t>,
      NarrowAverageScalar,
      {PlainSpan<kMinimumMix, uint64_t>, PlainSpan<kMaximumMix, uint64_t>,
       PlainSpan<kMiddleMix, uint64_t>},
      {PlainStack<kMedianMix, uint64_t>, PlainStack<kSigmaClipMix, uint64_t>,
       PlainStack<kLightenMix, uint64_t>, PlainStack<kDarkenMix, uint64_t>}};
  return kernels;
}

void DeepSpanScalar(int mode, DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1) {
  PlainSpanOf(mode, rows, n, out, x0, x1);
}

void NarrowAverageScalar(NarrowRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1) {
  for (int32_t x = x0; x < x1; ++x) {
    uint64_t pixel = kDeepOpaque;
    for (int c = 0; c < 3; ++c) {
      uint64_t sum = 0;
      for (size_t i = 0; i < n; ++i) sum += (rows[i][x] >> (8 * c)) & 0xFFu;
      // Multiplying before dividing keeps the fraction that 16 bits can hold: samples 1 and 2 give
      // 771 / 2 = 385, where dividing first would give 257.
      pixel |= (sum * 257 / n) << (16 * c);
    }
    out[x] = pixel;
  }
}

}  // namespace mix_detail
