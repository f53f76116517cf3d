#include "platform/deep_pixel.h"

#include <bit>
#include <cstring>

namespace platform {

void WidenRow(const uint32_t* from, uint64_t* to, size_t count) {
  size_t x = 0;
  if constexpr (std::endian::native == std::endian::little) {
    // A pixel's bytes B, G, R, A become its 16-bit lanes, in the same order.
    using Bytes = uint8_t __attribute__((vector_size(16)));
    using Lanes = uint16_t __attribute__((vector_size(32)));
    for (; x + 4 <= count; x += 4) {
      Bytes bytes;
      std::memcpy(&bytes, from + x, sizeof bytes);
      Lanes lanes = __builtin_convertvector(bytes, Lanes);
      lanes = (lanes << 8) | lanes;
      std::memcpy(to + x, &lanes, sizeof lanes);
    }
  }
  for (; x < count; ++x) to[x] = WidenPixel(from[x]);
}

}  // namespace platform
