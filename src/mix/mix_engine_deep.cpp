/*
 * Mixes rows of 16-bit-a-sample pixels. Each row is cut into spans over which the set of covering
 * inputs is constant, and each span goes to a kernel picked by input count, then by mode. The
 * kernel object is unchanged after construction; the stacking modes' working room belongs to the
 * calling thread.
 */
#include "mix/mix_engine_deep.h"

#include <algorithm>
#include <vector>

#include "mix/mix_deep_kernels.h"
#include "mix/mix_engine_impl.h"
#include "platform/deep_pixel.h"
#include "platform/kernel_level.h"

namespace {

using mix_detail::DeepRowPtrs;
using mix_detail::kDeepOpaque;

const mix_detail::DeepMixKernels& DeepLevelKernels() {
  // The tables are fetched once, on first use, but the level is chosen anew on every call.
  static const mix_detail::DeepMixKernels* const avx2 = mix_detail::Avx2DeepMixKernels();
  static const mix_detail::DeepMixKernels* const sse2 = mix_detail::Sse2DeepMixKernels();
  return platform::KernelsForCurrentLevel(avx2, sse2, mix_detail::ScalarDeepMixKernels());
}

// The stacking kernels' working room, per thread, kept between calls.
uint16_t* DeepStackScratch(size_t n) {
  thread_local std::vector<uint16_t> scratch;
  const size_t values = mix_detail::DeepStackScratchValues(n);
  // Growing may move the buffer, so a pointer from an earlier call on this thread is then dead.
  if (scratch.size() < values) scratch.resize(values);
  return scratch.data();
}

void DeepSpan(int mode, const mix_detail::StackParams& stack, DeepRowPtrs rows, size_t n,
              uint64_t* out, int32_t x0, int32_t x1) {
  if (n == 0) {
    std::fill(out + x0, out + x1, kDeepOpaque);
    return;
  }
  if (n == 1) {
    // Every rule gives a lone input back unchanged, so only alpha is forced.
    for (int32_t x = x0; x < x1; ++x) out[x] = rows[0][x] | kDeepOpaque;
    return;
  }
  const mix_detail::DeepMixKernels& kernels = DeepLevelKernels();
  if (mode == kNormalMix) return kernels.average(rows, n, out, x0, x1);
  if (mode <= kMiddleMix) return kernels.choose[mode - 1](rows, n, out, x0, x1);
  // Where no round can drop a value, the sigma-clipped mean is the mean (see ClipKeepsAll).
  if (mode == kSigmaClipMix && mix_detail::ClipKeepsAll(stack, n)) {
    return kernels.average(rows, n, out, x0, x1);
  }
  kernels.stack[mode - kMedianMix](rows, n, out, x0, x1, stack, DeepStackScratch(n));
}

}  // namespace

// Bounds the mode to 0..7 here, since DeepSpan indexes the kernel tables with it unchecked.
DeepMixRowKernel::DeepMixRowKernel(const MixRule& rule, size_t)
    : mode_(mix_detail::RuleMode(rule.mode)),
      stack_(mix_detail::StackParamsOf(rule.kappaHundredths)) {}

DeepMixRowKernel::~DeepMixRowKernel() = default;

void DeepMixRowKernel::MixRow(const mix_detail::DeepRowSource* sources, size_t n,
                              const uint64_t** rows, uint64_t* out, int32_t width) const {
  // Inputs 5 and 3 wide in a row of 8 give [0, 3) with two rows, [3, 5) with one and [5, 8) with
  // none.
  mix_detail::ForEachInputSpan(sources, n, rows, width, [&](size_t k, int32_t x0, int32_t x1) {
    DeepSpan(mode_, stack_, rows, k, out, x0, x1);
  });
}

void DeepMixRowKernel::MixNarrowRow(const mix_detail::RowSource* sources, size_t n,
                                    const uint32_t** rows, uint64_t* out, int32_t width) const {
  mix_detail::ForEachInputSpan(sources, n, rows, width, [&](size_t k, int32_t x0, int32_t x1) {
    if (k == 0) {
      std::fill(out + x0, out + x1, kDeepOpaque);
    } else if (k == 1) {
      for (int32_t x = x0; x < x1; ++x) out[x] = platform::WidenPixel(rows[0][x]) | kDeepOpaque;
    } else {
      // Keeps the fraction an 8-bit mean would lose: 10 and 11 give 257 x 21 / 2 = 2698, not 2570.
      DeepLevelKernels().averageNarrow(rows, k, out, x0, x1);
    }
  });
}
