// The 24-bit BMP writer of the 32-bit image: the whole file is built in one buffer of its exact
// length and written in one call.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/bmp24.h"
#include "platform/types.h"
#include "toolkit/core/byte_buffer.h"
#include "toolkit/images/bmp_alpha32.h"
#include "toolkit/images/bmp_band_writer.h"

int CKVR_BmpAlpha32::SaveBmp24(const char* path) {
  // An image without a store is written as 0 x 0: the row loop does not run and the null src is
  // never read.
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
    // PackBmp24Row returns where the next row starts, so dst moves by a file row while src moves
    // by width pixels.
    dst = platform::PackBmp24Row(src, width, layout->rowBytes, dst);
  }
  return buffer.WriteToFile(path);
}

std::unique_ptr<Bmp24BandWriter> Bmp24BandWriter::Open(const std::string& path, int32_t width,
                                                       int32_t height) {
  // Negative sizes are refused before the layout is computed; 0 is let through to it.
  const std::optional<platform::Bmp24Layout> layout =
      width >= 0 && height >= 0 ? platform::Bmp24LayoutFor(width, height) : std::nullopt;
  if (!layout) {
    platform::SetLastError("image too large for BMP");
    return nullptr;
  }
  std::unique_ptr<Bmp24BandWriter> writer(new Bmp24BandWriter());
  writer->file_ = platform::AtomicFileWriter::Open(path);
  if (!writer->file_) return nullptr;
  writer->width_ = width;
  writer->height_ = height;
  writer->rowBytes_ = layout->rowBytes;
  uint8_t headers[platform::Bmp24Layout::kHeadersSize];
  platform::WriteBmp24Headers(headers, width, height, *layout, /*pixelsPerMetre=*/0);
  try {
    // Claiming the full length first makes a lack of disk room show up here, before the caller has
    // produced rows.
    writer->file_->Output().Reserve(layout->fileBytes);
    writer->file_->Output().WriteAt(0, headers, sizeof headers);
  } catch (...) {
    writer->file_->Fail();
    throw;
  }
  return writer;
}

void Bmp24BandWriter::WriteRows(int32_t top, int32_t count, const uint32_t* pixels) {
  // A band that is empty or reaches outside the picture is ignored without an error. Comparing
  // count with height_ - top avoids the sum top + count, which could overflow.
  if (top < 0 || count <= 0 || count > height_ - top) return;
  // In the file the band's bottom row comes first.
  std::vector<uint8_t> band(static_cast<size_t>(rowBytes_) * static_cast<uint32_t>(count));
  uint8_t* dst = band.data();
  for (int32_t r = count - 1; r >= 0; --r) {
    dst = platform::PackBmp24Row(pixels + static_cast<ptrdiff_t>(r) * width_, width_,
                                 static_cast<size_t>(rowBytes_), dst);
  }
  // The offset counts the rows below the band. With height 10, the band top = 0, count = 4 has 6
  // rows below it and starts 6 x rowBytes_ after the headers; the band top = 6, count = 4 starts
  // right after them.
  const uint64_t offset = platform::Bmp24Layout::kHeadersSize +
                          rowBytes_ * static_cast<uint32_t>(height_ - top - count);
  try {
    file_->Output().WriteAt(offset, band.data(), band.size());
  } catch (...) {
    file_->Fail();
    throw;
  }
}

// No count of the written rows is kept here, so all WriteRows calls must have returned before this
// one.
void Bmp24BandWriter::Commit() {
  file_->Commit();
}
