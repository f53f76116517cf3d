// Pixels of 16 bits a sample: one 0xAAAARRRRGGGGBBBB word, the 16-bit form of 0xAARRGGBB.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Each 8-bit sample v as v * 257, so that 0 and 255 stay black and full.
inline uint64_t WidenPixel(uint32_t argb) {
  uint64_t v = argb;
  v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
  v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
  return v * 0x101;
}

// WidenPixel over count pixels, several at a time.
void WidenRow(const uint32_t* from, uint64_t* to, size_t count);

// Each 16-bit sample v as floor(v / 257): the inverse of WidenPixel, rounding down between.
inline uint32_t NarrowPixel(uint64_t pixel) {
  uint32_t out = 0;
  for (int c = 0; c < 4; ++c) {
    const uint32_t v = static_cast<uint32_t>(pixel >> (16 * c)) & 0xFFFFu;
    out |= (v / 257) << (8 * c);
  }
  return out;
}

// Straight alpha to premultiplied, each colour c as round(c * a / 65535).
inline uint64_t PremultiplyDeep(uint64_t pixel) {
  const uint64_t a = pixel >> 48;
  if (a == 0xFFFF) return pixel;
  uint64_t out = a << 48;
  for (int c = 0; c < 3; ++c) {
    const uint64_t v = (pixel >> (16 * c)) & 0xFFFFu;
    out |= ((v * a + 32767) / 65535) << (16 * c);
  }
  return out;
}

}  // namespace platform
