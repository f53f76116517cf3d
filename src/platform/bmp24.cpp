// The 24-bit BMP file that both BMP writers produce (the platform's BMP encoder and the
// toolkit's 32-bit image and band writer).
#include "platform/bmp24.h"

#include <bit>
#include <cstring>
#include <limits>

#include "platform/le_bytes.h"
#include "platform/types.h"

static_assert(std::endian::native == std::endian::little,
              "the row packing below assumes little-endian words");

namespace platform {

std::optional<Bmp24Layout> Bmp24LayoutFor(int32_t width, int32_t height) {
  if (width < 0 || height < 0) return std::nullopt;
  // Adding 3 and clearing the low two bits rounds up to a multiple of 4: 5 pixels give 15 bytes,
  // stored as 16. The sum is 64-bit because three times a large width exceeds 32 bits.
  const uint64_t rowBytes = (uint64_t{3} * static_cast<uint32_t>(width) + 3) & ~uint64_t{3};
  // Cannot wrap: both factors come from non-negative int32 values, so the product stays below 3 *
  // 2^62.
  const uint64_t imageBytes = rowBytes * static_cast<uint32_t>(height);
  const uint64_t fileBytes = Bmp24Layout::kHeadersSize + imageBytes;
  if (fileBytes > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  Bmp24Layout layout;
  layout.rowBytes = static_cast<uint32_t>(rowBytes);
  layout.imageBytes = static_cast<uint32_t>(imageBytes);
  layout.fileBytes = static_cast<uint32_t>(fileBytes);
  return layout;
}

void WriteBmp24Headers(uint8_t* out, int32_t width, int32_t height, const Bmp24Layout& layout,
                       int32_t pixelsPerMetre) {
  out[0] = 'B';
  out[1] = 'M';
  WriteLe32(out + 2, layout.fileBytes);
  WriteLe16(out + 6, 0);
  WriteLe16(out + 8, 0);
  // The pixels follow the headers directly, as a 24-bit file has no colour table here.
  WriteLe32(out + 10, Bmp24Layout::kHeadersSize);
  WriteLe32(out + 14, 40);
  WriteLe32(out + 18, static_cast<uint32_t>(width));
  WriteLe32(out + 22, static_cast<uint32_t>(height));  // positive: bottom-up
  WriteLe16(out + 26, 1);
  WriteLe16(out + 28, 24);
  WriteLe32(out + 30, kBiRgb);
  WriteLe32(out + 34, layout.imageBytes);
  WriteLe32(out + 38, static_cast<uint32_t>(pixelsPerMetre));
  WriteLe32(out + 42, static_cast<uint32_t>(pixelsPerMetre));
  WriteLe32(out + 46, 0);
  WriteLe32(out + 50, 0);
}

// dst needs room for rowBytes, which must be at least 3 * width. The returned pointer lets the
// caller pack the next row straight after this one.
uint8_t* PackBmp24Row(const uint32_t* src, int32_t width, size_t rowBytes, uint8_t* dst) {
  uint8_t* const end = dst + rowBytes;
  int32_t x = 0;
  // Four pixels become three words.
  for (; x + 4 <= width; x += 4, src += 4, dst += 12) {
    const uint32_t p0 = src[0], p1 = src[1], p2 = src[2], p3 = src[3];
    // Byte 3 of each pixel gives way to the next pixel's data: 0xFF112233 and 0xFF445566 make w0 =
    // 0x66112233, in memory 33 22 11 66, the last being the second pixel's blue.
    const uint32_t w0 = (p0 & 0x00FFFFFFu) | (p1 << 24);
    const uint32_t w1 = ((p1 >> 8) & 0x0000FFFFu) | (p2 << 16);
    const uint32_t w2 = ((p2 >> 16) & 0x000000FFu) | (p3 << 8);
    std::memcpy(dst, &w0, 4);
    std::memcpy(dst + 4, &w1, 4);
    std::memcpy(dst + 8, &w2, 4);
  }
  // The last one to three pixels go byte by byte, since a whole word would spill past the pixel
  // and perhaps the row. For width 5, one pixel fills bytes 12 to 14 and byte 15 becomes padding.
  for (; x < width; ++x, ++src, dst += 3) {
    const uint32_t p = *src;
    dst[0] = static_cast<uint8_t>(p);
    dst[1] = static_cast<uint8_t>(p >> 8);
    dst[2] = static_cast<uint8_t>(p >> 16);
  }
  while (dst < end) *dst++ = 0;
  return dst;
}

}  // namespace platform
