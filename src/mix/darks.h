// Dark frames (shot with the lens capped): their per-channel median at each pixel is the master
// dark, taken off every light frame before it is mixed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mix/mix_engine.h"
#include "mix/mix_engine_deep.h"

// The master dark of a fixed number of darks, row by row; any number of threads may use it at
// once.
class MasterDark {
 public:
  explicit MasterDark(size_t darks);

  // The master dark's row from the darks' rows at one y (0xAARRGGBB, width pixels each): each of
  // red, green and blue is the median of that channel over the darks at that pixel; for an even
  // count the mean of the two middle values, rounded down (the median mode's rule). The alpha
  // byte is 0, so that SubtractDarkRow leaves a light's alpha as it was.
  void Row(const uint32_t* const* darks, uint32_t* out, int width) const;

 private:
  size_t count_;
  MixRowKernel median_;
};

// Each of red, green and blue of row becomes max(v - d, 0) in out (which may be row), d the
// master dark's value at that pixel (alpha is taken off too, and is 0 in a master dark).
void SubtractDarkRow(const uint32_t* row, const uint32_t* masterDark, uint32_t* out, int width);

// MasterDark at 16 bits a sample: rows of 0xAAAARRRRGGGGBBBB pixels, the same median rule on
// 16-bit values, alpha 0.
class DeepMasterDark {
 public:
  explicit DeepMasterDark(size_t darks);

  void Row(const uint64_t* const* darks, uint64_t* out, int width) const;

 private:
  size_t count_;
  DeepMixRowKernel median_;
};

// SubtractDarkRow on 16-bit samples.
void SubtractDeepDarkRow(const uint64_t* row, const uint64_t* masterDark, uint64_t* out, int width);
