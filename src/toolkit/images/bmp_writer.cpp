// The 24-bit BMP writer of the 32-bit image: the whole file is built in one buffer of its exact
// length and written in one call.
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "platform/types.h"
#include "toolkit/core/byte_buffer.h"
#include "toolkit/images/bmp_alpha32.h"
#include "toolkit/images/bmp_band_writer.h"

static_assert(std::endian::native == std::endian::little,
              "the pixel packing below assumes little-endian words");

namespace {

constexpr uint32_t kHeadersSize = 54;

void Put16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
  at[2] = static_cast<uint8_t>(v >> 16);
  at[3] = static_cast<uint8_t>(v >> 24);
}

// One row of 32-bit pixels to blue, green, red triples; returns the byte after the last one.
uint8_t* PackRow(const uint32_t* src, int32_t width, uint8_t* dst) {
  int32_t x = 0;
  // Four pixels become three words.
  for (; x + 4 <= width; x += 4, src += 4, dst += 12) {
    const uint32_t p0 = src[0], p1 = src[1], p2 = src[2], p3 = src[3];
    const uint32_t w0 = (p0 & 0x00FFFFFFu) | (p1 << 24);
    const uint32_t w1 = ((p1 >> 8) & 0x0000FFFFu) | (p2 << 16);
    const uint32_t w2 = ((p2 >> 16) & 0x000000FFu) | (p3 << 8);
    std::memcpy(dst, &w0, 4);
    std::memcpy(dst + 4, &w1, 4);
    std::memcpy(dst + 8, &w2, 4);
  }
  for (; x < width; ++x, ++src, dst += 3) {
    const uint32_t p = *src;
    dst[0] = static_cast<uint8_t>(p);
    dst[1] = static_cast<uint8_t>(p >> 8);
    dst[2] = static_cast<uint8_t>(p >> 16);
  }
  return dst;
}

// The file length for a picture, 0 when it does not fit a BMP file's 32-bit sizes.
uint64_t FileBytes(int32_t width, int32_t height, uint64_t* rowBytes) {
  *rowBytes = (uint64_t{3} * static_cast<uint32_t>(width) + 3) & ~uint64_t{3};
  const uint64_t fileBytes = kHeadersSize + *rowBytes * static_cast<uint32_t>(height);
  return fileBytes > std::numeric_limits<uint32_t>::max() ? 0 : fileBytes;
}

// The 14-byte file header and the 40-byte information header.
void PutHeaders(uint8_t* out, int32_t width, int32_t height, uint64_t rowBytes) {
  const uint64_t imageBytes = rowBytes * static_cast<uint32_t>(height);
  const uint64_t fileBytes = kHeadersSize + imageBytes;
  out[0] = 'B';
  out[1] = 'M';
  Put32(out + 2, static_cast<uint32_t>(fileBytes));
  Put16(out + 6, 0);
  Put16(out + 8, 0);
  Put32(out + 10, kHeadersSize);
  Put32(out + 14, 40);
  Put32(out + 18, static_cast<uint32_t>(width));
  Put32(out + 22, static_cast<uint32_t>(height));  // positive: bottom-up, as in the store
  Put16(out + 26, 1);
  Put16(out + 28, 24);
  Put32(out + 30, 0);
  Put32(out + 34, static_cast<uint32_t>(imageBytes));
  Put32(out + 38, 0);
  Put32(out + 42, 0);
  Put32(out + 46, 0);
  Put32(out + 50, 0);
}

// Rows of 32-bit pixels to padded file rows.
void PackRows(const uint32_t* src, int32_t width, int32_t count, ptrdiff_t srcStep, size_t rowBytes,
              uint8_t* dst) {
  const size_t padding = rowBytes - size_t{3} * static_cast<uint32_t>(width);
  for (int32_t row = 0; row < count; ++row, src += srcStep) {
    dst = PackRow(src, width, dst);
    for (size_t i = 0; i < padding; ++i) *dst++ = 0;
  }
}

}  // namespace

int CKVR_BmpAlpha32::SaveBmp24(const char* path) {
  const int32_t width = m_pBits != nullptr ? m_nWidth : 0;
  const int32_t height = m_pBits != nullptr ? m_nHeight : 0;
  uint64_t rowBytes = 0;
  const uint64_t fileBytes = FileBytes(width, height, &rowBytes);
  if (fileBytes == 0) return 0;

  CKVR_ByteBuffer buffer;
  if (buffer.SetSize(static_cast<uint32_t>(fileBytes)) == 0) return 0;
  uint8_t* out = buffer.m_pData;

  PutHeaders(out, width, height, rowBytes);

  // Rows in store order (bottom row first), each padded with zeros to a multiple of 4.
  PackRows(m_pBits, width, height, width, static_cast<size_t>(rowBytes), out + kHeadersSize);
  return buffer.WriteToFile(path);
}

std::unique_ptr<Bmp24BandWriter> Bmp24BandWriter::Open(const std::string& path, int32_t width,
                                                       int32_t height) {
  uint64_t rowBytes = 0;
  const uint64_t fileBytes = width >= 0 && height >= 0 ? FileBytes(width, height, &rowBytes) : 0;
  if (fileBytes == 0) {
    platform::SetLastError("image too large for BMP");
    return nullptr;
  }
  std::unique_ptr<Bmp24BandWriter> writer(new Bmp24BandWriter());
  writer->file_ = platform::AtomicFileWriter::Open(path);
  if (!writer->file_) return nullptr;
  writer->width_ = width;
  writer->height_ = height;
  writer->rowBytes_ = rowBytes;
  uint8_t headers[kHeadersSize];
  PutHeaders(headers, width, height, rowBytes);
  try {
    writer->file_->Output().Reserve(fileBytes);
    writer->file_->Output().WriteAt(0, headers, kHeadersSize);
  } catch (...) {
    writer->file_->Fail();
    throw;
  }
  return writer;
}

void Bmp24BandWriter::WriteRows(int32_t top, int32_t count, const uint32_t* pixels) {
  if (top < 0 || count <= 0 || count > height_ - top) return;
  // In the file the band's bottom row comes first.
  std::vector<uint8_t> band(static_cast<size_t>(rowBytes_) * static_cast<uint32_t>(count));
  PackRows(pixels + static_cast<ptrdiff_t>(count - 1) * width_, width_, count, -width_,
           static_cast<size_t>(rowBytes_), band.data());
  const uint64_t offset = kHeadersSize + rowBytes_ * static_cast<uint32_t>(height_ - top - count);
  try {
    file_->Output().WriteAt(offset, band.data(), band.size());
  } catch (...) {
    file_->Fail();
    throw;
  }
}

void Bmp24BandWriter::Commit() {
  file_->Commit();
}
