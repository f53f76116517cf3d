// The 24-bit BMP writer of the 32-bit image: the whole file is built in one buffer of its exact
// length and written in one call.
#include <cstdint>
#include <optional>

#include "platform/codecs/bmp.h"
#include "platform/types.h"
#include "toolkit/core/byte_buffer.h"
#include "toolkit/images/bmp_alpha32.h"

int CKVR_BmpAlpha32::SaveBmp24(const char* path) {
  const int32_t width = m_pBits != nullptr ? m_nWidth : 0;
  const int32_t height = m_pBits != nullptr ? m_nHeight : 0;
  const std::optional<platform::Bmp24Layout> layout = platform::Bmp24LayoutFor(width, height);
  if (!layout) return 0;

  CKVR_ByteBuffer buffer;
  if (buffer.SetSize(layout->fileBytes) == 0) {
    platform::SetLastError("out of memory");
    return 0;
  }
  uint8_t* out = buffer.m_pData;
  platform::WriteBmp24Headers(out, width, height, *layout, /*pixelsPerMetre=*/0);

  // Rows in store order (bottom row first), as the file keeps them.
  uint8_t* dst = out + platform::Bmp24Layout::kHeadersSize;
  const uint32_t* src = m_pBits;
  for (int32_t row = 0; row < height; ++row, src += width) {
    dst = platform::PackBmp24Row(src, width, layout->rowBytes, dst);
  }
  return buffer.WriteToFile(path);
}
