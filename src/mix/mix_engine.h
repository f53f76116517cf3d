// The mix engine: N 32-bit images into one, position by position, in one of four modes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "toolkit/images/bmp_alpha32.h"

enum MixMode : int {
  kNormalMix = 0,   // per-channel integer average
  kMinimumMix = 1,  // smallest colour sum, earlier input on a tie
  kMaximumMix = 2,  // largest colour sum, earlier input on a tie
  kMiddleMix = 3,   // smallest distance from mid-grey, earlier input on a tie
};

// The command line's stacking modes, each per channel over the inputs that cover a position.
// Only MixRowKernel given a MixRule computes them; everywhere else a mode outside 0..3 mixes as
// kNormalMix.
enum StackMode : int {
  kMedianMix = 4,  // the median; of an even count the mean of the two middle values, rounded down
  kSigmaClipMix = 5,  // the mean, rounded down, of what the sigma-clipping rounds keep
  kLightenMix = 6,    // the largest value
  kDarkenMix = 7,     // the smallest value
};

inline bool IsStackMode(int mode) {
  return mode >= kMedianMix && mode <= kDarkenMix;
}

// What a row kernel computes: a mode (0..3 or a StackMode) and sigma-clip's K, kept exactly as
// K x 100 (1.00 to 10.00 in steps of 0.01). Each round drops every value v of the n kept ones
// (sum S, sum of squares Q) with (n v - S)^2 > K^2 (n Q - S^2), decided in integers; at most
// five rounds, and none after a round that drops nothing.
struct MixRule {
  int mode = kNormalMix;
  uint32_t kappaHundredths = 300;
};

using MixInputs = std::span<const CKVR_BmpAlpha32* const>;

// The output pixel at (x, y) from the top-left: 0xFF000000 | R << 16 | G << 8 | B. Inputs that
// do not cover the position are left out; no input covering it gives opaque black. A mode
// outside 0..3 mixes as kNormalMix.
uint32_t MixPixel(MixInputs inputs, int mode, int x, int y);

// Fills every pixel of output, rows from the top, columns from the left; after each store calls
// onPixel(x, y, colour) with colour = R | G << 8 | B << 16. (Template defined in
// mix_engine_impl.h.)
template <typename OnPixel>
void MixImages(MixInputs inputs, int mode, CKVR_BmpAlpha32& output, OnPixel&& onPixel);

// The same without a callback: the fast path, free to spread rows over threads.
void MixImages(MixInputs inputs, int mode, CKVR_BmpAlpha32& output);

// Rows [yBegin, yEnd) of output (from the top) on the calling thread, without a callback.
void MixRows(MixInputs inputs, int mode, CKVR_BmpAlpha32& output, int yBegin, int yEnd);

// The same two by any rule (a stacking mode too), for runs that hold their inputs whole.
void MixImages(MixInputs inputs, const MixRule& rule, CKVR_BmpAlpha32& output);
void MixRows(MixInputs inputs, const MixRule& rule, CKVR_BmpAlpha32& output, int yBegin, int yEnd);

namespace mix_detail {
struct RowSource;
}

// Output rows mixed from input rows the caller holds (bands of decoded rows rather than whole
// images), by the rules of MixPixel with the engine's fast kernels. Its divisors are made once,
// when it is constructed; then any number of threads may use it at once.
class MixRowKernel {
 public:
  // One of the described modes (outside 0..3: kNormalMix).
  MixRowKernel(int mode, size_t maxInputs);
  // Any rule; a mode outside 0..7 mixes as kNormalMix.
  MixRowKernel(const MixRule& rule, size_t maxInputs);
  ~MixRowKernel();
  MixRowKernel(const MixRowKernel&) = delete;
  MixRowKernel& operator=(const MixRowKernel&) = delete;

  // sources: the row at this y of every input that reaches it, in input order, each with the
  // number of columns it covers; n is at most maxInputs, and scratch has room for n + 1
  // pointers. Fills out[0, width).
  void MixRow(const mix_detail::RowSource* sources, size_t n, const uint32_t** scratch,
              uint32_t* out, int32_t width) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

#include "mix/mix_engine_impl.h"
