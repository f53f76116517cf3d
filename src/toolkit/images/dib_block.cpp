/*
 * Writes a bitmap into an archive as a self-describing block and reads it back, giving null for a
 * block it does not accept. Storing describes the bitmap as top-down, packs header and colours
 * into a fixed buffer, then sends the rows. Loading reads the same parts in the same order and
 * works out from the header how many pixel bytes there must be. Both directions share the row
 * length, the colour count and the header offsets, so a change to one of these changes the stored
 * format.
 */
#include "toolkit/images/dib_block.h"

#include <algorithm>
#include <cstdlib>

#include "platform/le_bytes.h"
#include "platform/limits.h"

namespace {

constexpr uint32_t kHeaderSize = 40;
// The header, no colours and the closing 4 bytes; the longest info holds 256 colours.
constexpr uint32_t kMinInfoLength = kHeaderSize + 4;
// This comes to 1068 bytes, the size of the stack buffers below; a longer info must never be read
// into them.
constexpr uint32_t kMaxInfoLength = kMinInfoLength + 4 * 256;

// Rounds a row up to whole 32-bit words: 5 pixels at 24 bits are 120 bits, (120 + 31) / 32 = 4
// words, so 16 bytes. The 64-bit width keeps the product from overflowing.
uint64_t RowLength(int64_t width, int bitsPerPixel) {
  return static_cast<uint64_t>((width * bitsPerPixel + 31) / 32) * 4;
}

bool UsableDepth(int bpp) {
  return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

using platform::ReadLe16;
using platform::ReadLe32;
using platform::ReadLeInt32;
using platform::WriteLe16;
using platform::WriteLe32;

// Each field goes to its fixed little-endian offset, so the 40 bytes depend neither on struct
// padding nor on the host's byte order. GetHeader must use the same offsets.
void PutHeader(uint8_t* at, const platform::BitmapInfoHeader& h) {
  WriteLe32(at, h.biSize);
  WriteLe32(at + 4, static_cast<uint32_t>(h.biWidth));
  WriteLe32(at + 8, static_cast<uint32_t>(h.biHeight));
  WriteLe16(at + 12, h.biPlanes);
  WriteLe16(at + 14, h.biBitCount);
  WriteLe32(at + 16, h.biCompression);
  WriteLe32(at + 20, h.biSizeImage);
  WriteLe32(at + 24, static_cast<uint32_t>(h.biXPelsPerMeter));
  WriteLe32(at + 28, static_cast<uint32_t>(h.biYPelsPerMeter));
  WriteLe32(at + 32, h.biClrUsed);
  WriteLe32(at + 36, h.biClrImportant);
}

platform::BitmapInfoHeader GetHeader(const uint8_t* at) {
  platform::BitmapInfoHeader h;
  h.biSize = ReadLe32(at);
  h.biWidth = ReadLeInt32(at + 4);
  h.biHeight = ReadLeInt32(at + 8);
  h.biPlanes = ReadLe16(at + 12);
  h.biBitCount = ReadLe16(at + 14);
  h.biCompression = ReadLe32(at + 16);
  h.biSizeImage = ReadLe32(at + 20);
  h.biXPelsPerMeter = ReadLeInt32(at + 24);
  h.biYPelsPerMeter = ReadLeInt32(at + 28);
  h.biClrUsed = ReadLe32(at + 32);
  h.biClrImportant = ReadLe32(at + 36);
  return h;
}

// The pixel length N of a block whose info is usable, or 0 when the info is not.
uint64_t ExpectedPixelLength(const platform::BitmapInfoHeader& h, uint32_t infoLength) {
  const int bpp = h.biBitCount;
  if (h.biSize != kHeaderSize || h.biPlanes != 1 || !UsableDepth(bpp) ||
      h.biCompression != platform::kBiRgb) {
    return 0;
  }
  // The length has to match the depth exactly: 1068 at 8 bits, 108 at 4 bits, 44 at 24 bits. This
  // also guarantees that the colours read later lie within the bytes that were loaded.
  if (infoLength != kMinInfoLength + 4 * static_cast<uint32_t>(DibColorCount(bpp))) return 0;
  const int64_t width = h.biWidth;
  // Widened before the sign is dropped, because the absolute value of the lowest 32-bit height
  // does not fit in 32 bits.
  const int64_t height = std::llabs(int64_t{h.biHeight});
  if (!platform::ImageSizeAllowed(width, height)) return 0;
  return RowLength(width, bpp) * static_cast<uint64_t>(height);
}

}  // namespace

int DibColorCount(int bitsPerPixel) {
  // The range test also keeps the shift count small; 4 bits give 16 colours, 24 bits give 0.
  return bitsPerPixel >= 1 && bitsPerPixel <= 8 ? 1 << bitsPerPixel : 0;
}

DibDescription DescribeTopDown(const platform::Bitmap& bitmap, int width, int height) {
  const platform::BitmapInfo info = bitmap.Query();
  DibDescription d;
  d.header.biSize = kHeaderSize;
  d.header.biWidth = width;
  d.header.biHeight = -height;
  d.header.biPlanes = info.planes;
  d.header.biBitCount = info.bitsPerPixel;
  d.colors.resize(static_cast<size_t>(DibColorCount(info.bitsPerPixel)));
  bitmap.GetColorTable(0, static_cast<int>(d.colors.size()), d.colors.data());
  return d;
}

void StoreDibBlock(platform::Archive& ar, const platform::Bitmap* bitmap) {
  if (bitmap == nullptr) {
    ar.WriteInt32(0);
    return;
  }
  ar.WriteInt32(1);
  const platform::BitmapInfo query = bitmap->Query();
  const DibDescription d = DescribeTopDown(*bitmap, query.width, query.height);

  const uint32_t infoLength = kMinInfoLength + 4 * static_cast<uint32_t>(d.colors.size());
  // Starting from zeros supplies each colour's fourth byte and the closing 4 bytes, which are not
  // written separately.
  uint8_t info[kMaxInfoLength] = {};
  PutHeader(info, d.header);
  for (size_t i = 0; i < d.colors.size(); ++i) {
    uint8_t* entry = info + kHeaderSize + 4 * i;
    entry[0] = d.colors[i].rgbBlue;
    entry[1] = d.colors[i].rgbGreen;
    entry[2] = d.colors[i].rgbRed;
  }
  ar.WriteUInt32(infoLength);
  ar.WriteBytes(info, infoLength);

  // The bitmap's own rows are already R bytes long in its format, so they go out as they are.
  const uint64_t rowLength = RowLength(query.width, query.bitsPerPixel);
  ar.WriteUInt32(static_cast<uint32_t>(rowLength * static_cast<uint64_t>(query.height)));
  // Rows go out from y = 0 to match the negative height in the header.
  for (int y = 0; y < query.height; ++y) {
    ar.WriteBytes(bitmap->Row(y), static_cast<size_t>(rowLength));
  }
}

std::unique_ptr<platform::Bitmap> LoadDibBlock(platform::Archive& ar) {
  if (ar.ReadInt32() == 0) return nullptr;

  const uint32_t infoLength = ar.ReadUInt32();
  // Checked even for a length that will be refused, since those bytes are skipped and must exist
  // too.
  ar.Require(infoLength);
  uint8_t info[kMaxInfoLength] = {};
  // Stays 0 unless the info is usable. The header is filled in only on the path that can change
  // it, so it is not used while this is 0.
  uint64_t expected = 0;
  platform::BitmapInfoHeader header;
  if (infoLength >= kMinInfoLength && infoLength <= kMaxInfoLength) {
    ar.ReadBytes(info, infoLength);
    header = GetHeader(info);
    expected = ExpectedPixelLength(header, infoLength);
  } else {
    ar.Skip(infoLength);
  }

  const uint32_t pixelLength = ar.ReadUInt32();
  ar.Require(pixelLength);
  std::unique_ptr<platform::Bitmap> bitmap;
  // For an 8-bit bitmap of 5 x 2 a row takes 8 bytes, so only a pixelLength of 16 is accepted.
  if (expected != 0 && pixelLength == expected) {
    std::vector<platform::RgbQuad> colors(static_cast<size_t>(DibColorCount(header.biBitCount)));
    for (size_t i = 0; i < colors.size(); ++i) {
      const uint8_t* entry = info + kHeaderSize + 4 * i;
      colors[i] = platform::RgbQuad{entry[0], entry[1], entry[2], 0};
    }
    bitmap =
        platform::Bitmap::CreateDibSection(header, colors.data(), static_cast<int>(colors.size()));
  }
  // The store made from the header holds exactly N bytes, in its own row order.
  if (bitmap && bitmap->StoreSize() == pixelLength) {
    ar.ReadBytes(bitmap->Bits(), pixelLength);
    return bitmap;
  }
  // Reached by each refused block, including one whose bitmap was made with another size; skipping
  // the pixels leaves the archive at the next record.
  ar.Skip(pixelLength);
  return nullptr;
}
