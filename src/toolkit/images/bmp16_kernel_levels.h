// The 16-bit image kernels of each instruction-set level, one table per level, each built in a
// file of its own with that level's flags. The vector forms give exactly the plain forms'
// results and finish their rows' tails with them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace toolkit_detail {

struct Bmp16Kernels {
  void (*copySkipping)(uint16_t* d, const uint16_t* s, size_t n, uint16_t skip);
  void (*punchBlack)(uint16_t* d, const uint16_t* s, size_t n);
  void (*blendAlpha)(uint16_t* d, const uint16_t* s, const uint8_t* a, size_t n);
  void (*darken)(uint16_t* d, size_t n, unsigned k);
};

const Bmp16Kernels& ScalarBmp16Kernels();
// Null where the build has no such level (another processor family).
const Bmp16Kernels* Sse2Bmp16Kernels();
const Bmp16Kernels* Avx2Bmp16Kernels();

}  // namespace toolkit_detail
