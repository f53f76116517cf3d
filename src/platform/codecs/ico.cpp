// ICO/CUR files, on our own BMP reader. An icon entry is either a whole PNG file or a DIB whose
// height counts its colour rows and its 1-bit AND mask together.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/bitmap.h"
#include "platform/bmp_reader.h"
#include "platform/codecs/codec.h"
#include "platform/le_bytes.h"
#include "platform/types.h"

namespace platform::codecs {

namespace {

struct EntryInfo {
  size_t offset = 0;
  size_t size = 0;
  int64_t width = 0;
  int64_t height = 0;
  int bits = 0;
  bool png = false;
};

// What an entry really holds, read from its own data rather than from the directory; data is
// the first size bytes of a file of fileSize. An entry whose own header lies beyond them (a
// probe's head) is taken as the directory describes it.
bool InspectEntry(const uint8_t* data, size_t size, uint64_t fileSize, const uint8_t* dirEntry,
                  EntryInfo* info) {
  info->size = ReadLe32(dirEntry + 8);
  info->offset = ReadLe32(dirEntry + 12);
  if (info->offset >= fileSize || info->size > fileSize - info->offset || info->size < 12) {
    return false;
  }
  if (std::min<size_t>(info->size, 40) > size - std::min(size, info->offset)) {
    info->width = dirEntry[0] ? dirEntry[0] : 256;
    info->height = dirEntry[1] ? dirEntry[1] : 256;
    info->bits = ReadLe16(dirEntry + 6);
    return true;
  }
  const uint8_t* p = data + info->offset;
  if (info->size >= 24 && kPng.looksLike(p, info->size)) {
    info->png = true;
    info->width = (int64_t{p[16]} << 24) | (p[17] << 16) | (p[18] << 8) | p[19];
    info->height = (int64_t{p[20]} << 24) | (p[21] << 16) | (p[22] << 8) | p[23];
    info->bits = 32;
    return info->width > 0 && info->height > 0 && info->width <= INT32_MAX &&
           info->height <= INT32_MAX;
  }
  const uint32_t headerSize = ReadLe32(p);
  if (headerSize < 40 || info->size < 40) return false;
  info->width = ReadLeInt32(p + 4);
  const int64_t stacked = ReadLeInt32(p + 8);
  info->height = (stacked < 0 ? -stacked : stacked) / 2;
  info->bits = ReadLe16(p + 14);
  return info->width > 0 && info->height > 0;
}

// The entry the decoder shows: the largest, then the deepest; false when none is readable.
bool PickEntry(const uint8_t* data, size_t size, uint64_t fileSize, EntryInfo* best) {
  const uint16_t count = ReadLe16(data + 4);
  bool found = false;
  for (uint16_t i = 0; i < count; ++i) {
    EntryInfo info;
    if (!InspectEntry(data, size, fileSize, data + 6 + size_t{i} * 16, &info)) continue;
    const int64_t area = info.width * info.height;
    if (!found || area > best->width * best->height ||
        (area == best->width * best->height && info.bits > best->bits)) {
      *best = info;
      found = true;
    }
  }
  return found;
}

std::unique_ptr<ArgbImage> DecodeDibEntry(const uint8_t* dib, size_t size) {
  const uint32_t headerSize = ReadLe32(dib);
  const int32_t width = ReadLeInt32(dib + 4);
  const int32_t stacked = ReadLeInt32(dib + 8);
  const int bits = ReadLe16(dib + 14);
  const uint32_t compression = ReadLe32(dib + 16);
  const uint32_t colorsUsed = ReadLe32(dib + 32);
  const int64_t height = (stacked < 0 ? -int64_t{stacked} : int64_t{stacked}) / 2;
  if (headerSize > size || width <= 0 || height <= 0) {
    SetLastError("corrupt ICO data");
    return nullptr;
  }
  if (!ImageSizeAllowed(width, height)) {
    SetLastError("image too large");
    return nullptr;
  }
  // Icons hold uncompressed colour rows; a compressed entry is not a valid icon.
  if (compression != kBiRgb && compression != kBiBitfields) {
    SetLastError("unsupported ICO data");
    return nullptr;
  }
  uint64_t tableBytes = 0;
  if (bits <= 8) tableBytes = uint64_t{colorsUsed ? colorsUsed : (1u << bits)} * 4;
  if (compression == kBiBitfields && headerSize == 40) tableBytes += 12;
  const uint64_t pixelOffset = uint64_t{headerSize} + tableBytes;
  const uint64_t colorRowBytes = ((uint64_t{static_cast<uint32_t>(width)} * bits + 31) / 32) * 4;
  if (pixelOffset > size || colorRowBytes * height > size - pixelOffset) {
    SetLastError("truncated ICO data");
    return nullptr;
  }

  // The entry as a BMP file of its colour rows alone.
  std::vector<uint8_t> file;
  try {
    file.resize(14 + size);
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return nullptr;
  }
  file[0] = 'B';
  file[1] = 'M';
  WriteLe32(&file[2], static_cast<uint32_t>(file.size()));
  WriteLe32(&file[10], static_cast<uint32_t>(14 + pixelOffset));
  std::memcpy(&file[14], dib, size);
  WriteLe32(&file[14 + 8], static_cast<uint32_t>(stacked < 0 ? -height : height));
  WriteLe32(&file[14 + 20], 0);  // biSizeImage counted the mask too

  const bool deep = bits == 32;
  auto bitmap = LoadBmpMemory(file.data(), file.size(),
                              deep ? BmpLoadMode::Native : BmpLoadMode::ScreenFormat);
  if (!bitmap || bitmap->BitsPerPixel() != 32) {
    SetLastError("corrupt ICO data");
    return nullptr;
  }
  // 32-bit entries carry their own alpha; old ones that leave it all zero use the mask.
  bool hasAlpha = false;
  if (deep) {
    for (int y = 0; y < bitmap->Height() && !hasAlpha; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(bitmap->Row(y));
      for (int x = 0; x < bitmap->Width(); ++x) {
        if (row[x] >> 24) {
          hasAlpha = true;
          break;
        }
      }
    }
  }
  auto image = FromBitmap32(*bitmap, hasAlpha);
  if (!image || hasAlpha) return image;

  // The AND mask follows the colour rows: 1 bit a pixel, rows padded to 4 bytes, set bits
  // transparent. A mask cut short leaves its missing rows opaque.
  const uint64_t maskRowBytes = ((uint64_t{static_cast<uint32_t>(width)} + 31) / 32) * 4;
  const uint64_t maskOffset = pixelOffset + colorRowBytes * height;
  for (int64_t row = 0; row < height; ++row) {
    const uint64_t at = maskOffset + row * maskRowBytes;
    if (at + maskRowBytes > size) break;
    const uint8_t* mask = dib + at;
    const int y = static_cast<int>(stacked < 0 ? row : height - 1 - row);
    uint32_t* dst = image->Row(y);
    for (int x = 0; x < width; ++x) {
      if (mask[x >> 3] & (0x80 >> (x & 7))) dst[x] = 0;
    }
  }
  return image;
}

bool LooksLikeIco(const uint8_t* data, size_t size) {
  if (size < 6 || ReadLe16(data) != 0) return false;
  const uint16_t type = ReadLe16(data + 2);
  const uint16_t count = ReadLe16(data + 4);
  return (type == 1 || type == 2) && count > 0 && size >= 6 + size_t{count} * 16;
}

std::unique_ptr<ArgbImage> DecodeIco(const uint8_t* data, size_t size) {
  if (!LooksLikeIco(data, size)) {
    SetLastError(size >= 6 && ReadLe16(data) == 0 ? "truncated ICO data" : "not an image file");
    return nullptr;
  }
  EntryInfo best;
  if (!PickEntry(data, size, size, &best)) {
    SetLastError("corrupt ICO data");
    return nullptr;
  }
  if (best.png) return kPng.decode(data + best.offset, best.size);
  return DecodeDibEntry(data + best.offset, best.size);
}

// The size of the entry the decoder shows. An entry whose data the file cannot hold is not
// counted, as the decoder skips it.
bool ProbeIco(const uint8_t* data, size_t size, uint64_t fileSize, ImageHeader* header) {
  EntryInfo best;
  if (!LooksLikeIco(data, size) || !PickEntry(data, size, fileSize, &best)) return true;
  return TakeDeclaredSize(best.width, best.height, header);
}

}  // namespace

constinit const Codec kIco = {LooksLikeIco, DecodeIco, nullptr, nullptr, ProbeIco};

}  // namespace platform::codecs
