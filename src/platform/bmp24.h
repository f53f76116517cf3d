// The 24-bit BMP file that both BMP writers produce (the platform's BMP encoder and the
// toolkit's 32-bit image): its layout, its two headers and its packed rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform {

struct Bmp24Layout {
  static constexpr uint32_t kHeadersSize = 54;  // file header and BITMAPINFOHEADER
  uint32_t rowBytes = 0;                        // 3 bytes a pixel, padded to a multiple of 4
  uint32_t imageBytes = 0;
  uint32_t fileBytes = 0;
};

// The layout for width x height pixels (neither negative); nullopt when the file would not fit
// the format's 32-bit sizes.
std::optional<Bmp24Layout> Bmp24LayoutFor(int32_t width, int32_t height);

// The 54 header bytes of an uncompressed, bottom-up 24-bit file, at out.
void WriteBmp24Headers(uint8_t* out, int32_t width, int32_t height, const Bmp24Layout& layout,
                       int32_t pixelsPerMetre);

// One row of 32-bit pixels (blue in the low byte, byte 3 ignored) as blue, green, red triples,
// then zeros up to rowBytes. Returns the byte after the row.
uint8_t* PackBmp24Row(const uint32_t* src, int32_t width, size_t rowBytes, uint8_t* dst);

}  // namespace platform
