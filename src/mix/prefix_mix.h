// Results built in input order, one input at a time: after the k-th input, the mix of inputs
// 1..k. The frame sequence takes every one of them; fading trails are defined only that way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mix/mix_engine.h"

// The largest fade weight: a fade D < 1 given to four decimals rounds below 65536.
inline constexpr uint32_t kMaxFadeWeight = 65535;

// round(65536 x D) for D = tenThousandths / 10000, 1 to 9999 (no such product is a half).
inline constexpr uint32_t FadeWeight(uint32_t tenThousandths) {
  return (tenThousandths * 65536u + 5000u) / 10000u;
}

// The modes whose mix of inputs 1..k follows from that of 1..k-1 and input k: the four
// described ones, lighten and darken.
inline bool HasPrefixResults(int mode) {
  return (mode >= kNormalMix && mode <= kMiddleMix) || mode == kLightenMix || mode == kDarkenMix;
}

// What the prefix results are made by. With a fadeWeight w (maximum or lighten only), every
// channel of the result so far becomes (c x w) >> 16 before the next input comes in: maximum
// then keeps the brighter whole pixel by r + g + b, the faded older one on a tie; lighten the
// larger of each channel. Where an input does not reach, the older result still fades.
struct PrefixRule {
  int mode = kNormalMix;
  uint32_t fadeWeight = 0;  // 0: no fade
};

namespace mix_detail {

// The rule with what every row shares (the divisors of the average at either depth); const, so
// any number of rows may use it at once.
class PrefixMixer {
 public:
  // maxInputs: how many inputs a row may take.
  PrefixMixer(const PrefixRule& rule, size_t maxInputs);
  const PrefixRule& Rule() const { return rule_; }

  // floor(v / n) as a multiplication and a shift, exact over the sums of n samples; exact is
  // false where there is no such pair (the rows divide instead).
  struct Divisor {
    uint64_t multiplier = 0;
    int shift = 0;
    bool exact = false;
  };

 private:
  friend class PrefixRow;
  friend class DeepPrefixRow;
  PrefixRule rule_;
  std::vector<Divisor> divisors_;      // by count, over 0..255 n
  std::vector<Divisor> deepDivisors_;  // by count, over 0..65535 n
};

// One output row's result so far, for the inputs added in order. Outside the covered columns
// the positions no input has reached are black.
class PrefixRow {
 public:
  PrefixRow(const PrefixMixer& mixer, int width);
  // Back to no input.
  void Reset();
  // The next input: its row covers columns [0, width) of this one (width at most the row's).
  void Add(const uint32_t* row, int width);
  // The next input does not reach this row.
  void Skip();
  // The result after the inputs so far, opaque, into out[0, width).
  void Emit(uint32_t* out) const;

 private:
  const PrefixMixer& mixer_;
  int width_;
  // Mean: blue, green and red sums and the counts, each width_ long; else one pixel a column
  // (its alpha byte means nothing).
  std::vector<uint32_t> state_;
  int covered_ = 0;  // the columns some input has reached: [0, covered_)
};

// PrefixRow at 16 bits a sample, on pixels 0xAAAARRRRGGGGBBBB: the same rules on 16-bit values,
// as DeepMixRowKernel mixes them. The mean is floor(sum / count) with sums wide enough for any
// count; minimum and maximum keep the whole pixel by r + g + b, middle by |r - 32896| +
// |g - 32896| + |b - 32896|, the earlier input on a tie; lighten and darken go by channel; a
// fade makes every channel (c x w) >> 16 before each input, as FadeDeepAdd. For 8-bit inputs
// widened by 257, each result without a fade divided by 257 (rounded down) is PrefixRow's.
class DeepPrefixRow {
 public:
  DeepPrefixRow(const PrefixMixer& mixer, int width);
  void Reset();
  void Add(const uint64_t* row, int width);
  void Skip();
  // Opaque: alpha 0xFFFF.
  void Emit(uint64_t* out) const;

 private:
  const PrefixMixer& mixer_;
  int width_;
  // As PrefixRow's, in 64-bit words: the mean's sums and counts, else one pixel a column.
  std::vector<uint64_t> state_;
  int covered_ = 0;
};

// acc(n) of the fading maximum (or lighten) straight from n rows that all cover [x0, x1), one
// column span at a time across all of them, into out[x0, x1), opaque: the run without frames.
using FadeSpanKernel = void (*)(const uint32_t* const* rows, size_t n, uint32_t* out, int32_t x0,
                                int32_t x1, uint32_t fadeWeight, bool lighten);
void FadeSpanScalar(const uint32_t* const* rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                    uint32_t fadeWeight, bool lighten);
// Null where the build has no AVX2 (another processor family).
FadeSpanKernel FadeSpanAvx2();
// The kernel of the instruction-set level in use.
FadeSpanKernel FadeSpan();

// The fading maximum (or lighten) at 16 bits a sample: every channel of acc (accWidth pixels of
// 0xAAAARRRRGGGGBBBB, alpha meaning nothing) becomes (c x w) >> 16, then takes the next input's
// row over its columns [0, width) as PrefixRow does; width 0 for an input that does not reach.
void FadeDeepAdd(uint64_t* acc, int accWidth, const uint64_t* row, int width, uint32_t fadeWeight,
                 bool lighten);

}  // namespace mix_detail
