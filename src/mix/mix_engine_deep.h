// The mix engine at 16 bits a sample: output rows from input rows of 0xAAAARRRRGGGGBBBB pixels,
// by the rules of MixRowKernel on 16-bit values (see mix_deep_kernels.h). For 8-bit inputs
// widened by 257, each output pixel divided by 257 (rounded down) is the 8-bit kernel's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "mix/mix_deep_kernels.h"
#include "mix/mix_engine.h"

namespace mix_detail {

// One input's 16-bit row at the current y and how many columns it covers.
struct DeepRowSource {
  const uint64_t* row;
  int32_t width;
};

}  // namespace mix_detail

class DeepMixRowKernel {
 public:
  // Any rule; a mode outside 0..7 mixes as kNormalMix.
  DeepMixRowKernel(const MixRule& rule, size_t maxInputs);
  ~DeepMixRowKernel();
  DeepMixRowKernel(const DeepMixRowKernel&) = delete;
  DeepMixRowKernel& operator=(const DeepMixRowKernel&) = delete;

  // As MixRowKernel::MixRow: sources in input order, n at most maxInputs, scratch room for
  // n + 1 pointers; fills out[0, width), opaque black where no input reaches.
  void MixRow(const mix_detail::DeepRowSource* sources, size_t n, const uint64_t** scratch,
              uint64_t* out, int32_t width) const;
  // True when MixNarrowRow takes this rule's rows (the mean).
  bool MixesNarrowRows() const { return mode_ == kNormalMix; }
  // MixRow of 8-bit rows each widened by 257 (WidenPixel), without widening them first; only
  // when MixesNarrowRows().
  void MixNarrowRow(const mix_detail::RowSource* sources, size_t n, const uint32_t** scratch,
                    uint64_t* out, int32_t width) const;

 private:
  int mode_;
  mix_detail::StackParams stack_;
};
