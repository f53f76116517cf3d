// What the 8-bit and the 16-bit image share, written once: their pixel store (a top-down DIB
// section whose row width is the asked width rounded up to a multiple of 4, so rows have no
// gaps), its creation and release, the loads through a device bitmap, drawing, filling, the
// clipping of copy rectangles, the walk over a clipped rectangle and the archive record.
//
// Each function takes the image class as a template parameter; both classes keep the fields
// m_nRequestedWidth, m_nWidth, m_nHeight, m_dcMem, m_pBits and m_bmpDib and call these from
// their own (virtual) operations, which the functions call back through the virtual table.
#pragma once

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "platform/archive.h"
#include "platform/bitmap.h"
#include "platform/le_bytes.h"
#include "platform/limits.h"
#include "platform/surface.h"
#include "toolkit/images/bitmap.h"

namespace toolkit_detail {

template <class Image>
using DibPixel = std::remove_pointer_t<decltype(Image::m_pBits)>;

// The row width for an asked width: rounded up to a multiple of 4 (0 or less stays so).
constexpr int64_t DibRowWidth(int64_t width) {
  return width > 0 ? (width + 3) / 4 * 4 : width;
}

template <class Image>
int FreeDib(Image& image) {
  if (image.m_bmpDib) {
    image.m_dcMem.SelectBitmap(nullptr);  // never left pointing at a freed store
    image.m_bmpDib.reset();
  }
  image.m_pBits = nullptr;
  image.m_nRequestedWidth = 0;
  image.m_nWidth = 0;
  image.m_nHeight = 0;
  return 1;
}

// Create: a zeroed store of the rounded width, selected into the image's memory surface (an
// 8-bit store's colour table starts black).
template <class Image>
int CreateDib(Image& image, int width, int height) {
  image.Free();
  image.m_nRequestedWidth = width;
  const int64_t rowWidth = DibRowWidth(width);
  if (rowWidth <= 0 || height <= 0 || rowWidth > INT32_MAX) return 0;

  platform::BitmapInfoHeader header;
  header.biSize = 40;
  header.biWidth = static_cast<int32_t>(rowWidth);
  header.biHeight = -height;  // top-down
  header.biPlanes = 1;
  header.biBitCount = static_cast<uint16_t>(8 * sizeof(DibPixel<Image>));
  header.biCompression = platform::kBiRgb;
  std::unique_ptr<platform::Bitmap> store;
  try {
    store = platform::Bitmap::CreateDibSection(header);
  } catch (const std::bad_alloc&) {
    store.reset();
  }
  if (!store || store->Bits() == nullptr) return 0;
  image.m_bmpDib = std::move(store);
  image.m_dcMem.SelectBitmap(image.m_bmpDib.get());
  image.m_pBits = reinterpret_cast<DibPixel<Image>*>(image.m_bmpDib->Bits());
  image.m_nWidth = static_cast<int32_t>(rowWidth);
  image.m_nHeight = height;
  return 1;
}

// The loads: the picture goes into a device bitmap in its own format first, then is copied in
// through the platform's conversion (to 5-5-5, or to the nearest colour-table entry). prepare
// runs between Create and the copy. The columns past the picture's width stay 0.
template <class Image, class LoadPicture, class Prepare>
int LoadDib(Image& image, LoadPicture load, Prepare prepare) {
  image.Free();
  CKVR_Bitmap picture;
  if (load(picture) == 0) return 0;
  if (image.Create(picture.m_nWidth, picture.m_nHeight) == 0) return 0;
  prepare();
  image.m_dcMem.CopyPixels(0, 0, image.m_nWidth, image.m_nHeight, picture.m_dcImage, 0, 0);
  platform::Flush();
  return 1;
}

template <class Image, class Prepare>
int LoadDibFile(Image& image, const char* path, Prepare prepare) {
  return LoadDib(
      image,
      [path](CKVR_Bitmap& picture) { return path != nullptr ? picture.LoadBmpFile(path) : 0; },
      prepare);
}

template <class Image>
int LoadDibResource(Image& image, int id) {
  return LoadDib(
      image, [id](CKVR_Bitmap& picture) { return picture.LoadBmpResource(id, 0); }, [] {});
}

template <class Image>
int DrawDib(Image& image, platform::Surface* dc, int x, int y) {
  if (dc == nullptr) return 0;
  dc->CopyPixels(x, y, image.m_nWidth, image.m_nHeight, image.m_dcMem, 0, 0);
  return platform::Flush();
}

template <class Image>
void FillDib(Image& image, DibPixel<Image> value) {
  if (image.m_pBits == nullptr) return;
  std::fill_n(image.m_pBits, static_cast<size_t>(image.m_nWidth) * image.m_nHeight, value);
}

// Clips the rectangle (sx, sy, w, h) of src going to (dx, dy) of image, in place: 1 when
// something is left to copy. Sums are taken in 64 bits, so extreme values cannot wrap. A source
// without a store is clipped like any other (its size is 0), so nothing is left of it.
template <class Image>
int ClipDibRect(const Image& image, const Image* src, int* sx, int* sy, int* w, int* h, int* dx,
                int* dy) {
  if (src == nullptr || image.m_pBits == nullptr) return 0;
  if (!sx || !sy || !w || !h || !dx || !dy) return 0;
  int64_t x = *sx, y = *sy, cw = *w, ch = *h, tx = *dx, ty = *dy;
  const int64_t srcWidth = src->m_nWidth, srcHeight = src->m_nHeight;
  const int64_t width = image.m_nWidth, height = image.m_nHeight;
  int result = 1;
  if (x < 0) cw += x, x = 0;
  if (y < 0) ch += y, y = 0;
  if (x + cw > srcWidth) cw = srcWidth - x;
  if (y + ch > srcHeight) ch = srcHeight - y;
  if (cw < 1 || ch < 1 || x >= srcWidth || y >= srcHeight) {
    result = 0;
  } else {
    if (tx < 0) cw += tx, x -= tx, tx = 0;
    if (ty < 0) ch += ty, y -= ty, ty = 0;
    if (tx + cw > width) cw = width - tx;
    if (ty + ch > height) ch = height - ty;
    if (cw < 1 || ch < 1 || tx >= width || ty >= height) result = 0;
  }
  const auto put = [](int* out, int64_t v) {
    *out = static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
  };
  put(sx, x), put(sy, y), put(w, cw), put(h, ch), put(dx, tx), put(dy, ty);
  return result;
}

// Clips through the image's (virtual) ClipCopyRect, then calls rowOp(d, s, w, x, y) for each
// clipped row, with d and s the first destination and source pixels of the row and (x, y) the
// position of s in src. Within one image, a source that overlaps the destination is read as it
// was: each row is taken aside first, and rows moving down go bottom row first, so no row is
// read after it was written.
template <class Image, class RowOp>
void ForEachClippedRow(Image& image, const Image* src, int sx, int sy, int w, int h, int dx, int dy,
                       RowOp rowOp) {
  using Pixel = DibPixel<Image>;
  if (image.ClipCopyRect(src, &sx, &sy, &w, &h, &dx, &dy) == 0) return;
  // Pixels are touched only where both stores exist, whatever a replaced clip said.
  if (src->m_pBits == nullptr || image.m_pBits == nullptr) return;
  const Pixel* s = src->m_pBits + static_cast<ptrdiff_t>(sy) * src->m_nWidth + sx;
  Pixel* d = image.m_pBits + static_cast<ptrdiff_t>(dy) * image.m_nWidth + dx;
  const auto sourceRow = [&](int row) { return s + static_cast<ptrdiff_t>(row) * src->m_nWidth; };
  const auto targetRow = [&](int row) { return d + static_cast<ptrdiff_t>(row) * image.m_nWidth; };
  if (src != &image || sx >= dx + w || dx >= sx + w || sy >= dy + h || dy >= sy + h) {
    for (int row = 0; row < h; ++row) rowOp(targetRow(row), sourceRow(row), w, sx, sy + row);
    return;
  }
  std::vector<Pixel> aside(static_cast<size_t>(w));
  for (int i = 0; i < h; ++i) {
    const int row = dy > sy ? h - 1 - i : i;
    std::memcpy(aside.data(), sourceRow(row), aside.size() * sizeof(Pixel));
    rowOp(targetRow(row), aside.data(), w, sx, sy + row);
  }
}

// Copy: each clipped row moves as one block.
template <class Image>
void CopyDibRect(Image& image, const Image* src, int sx, int sy, int w, int h, int dx, int dy) {
  using Pixel = DibPixel<Image>;
  ForEachClippedRow(image, src, sx, sy, w, h, dx, dy,
                    [](Pixel* d, const Pixel* s, int n, int, int) {
                      std::memcpy(d, s, static_cast<size_t>(n) * sizeof(Pixel));
                    });
}

// The record: the row width and the height, then (only with a store) the extra block the class
// writes (extraBytes long; the 8-bit table) and the pixels, rows top-down, each pixel
// little-endian. Loading refuses a size that is not positive (nothing more is read), and one
// whose bytes the archive does not hold (the archive's end-of-file error, before anything is
// allocated). A size beyond kMaxImagePixels, or one that cannot be created, leaves the image
// empty and skips its bytes.
template <class Image, class StoreExtra, class LoadExtra>
int SerializeDib(Image& image, platform::Archive& ar, uint64_t extraBytes, StoreExtra storeExtra,
                 LoadExtra loadExtra) {
  using Pixel = DibPixel<Image>;
  if (ar.IsStoring()) {
    ar.WriteInt32(image.m_nWidth);
    ar.WriteInt32(image.m_nHeight);
    if (image.m_pBits == nullptr) return 1;
    storeExtra(ar);
    const size_t count = static_cast<size_t>(image.m_nWidth) * image.m_nHeight;
    if constexpr (std::endian::native == std::endian::little || sizeof(Pixel) == 1) {
      ar.WriteBytes(image.m_pBits, count * sizeof(Pixel));
    } else {
      for (size_t i = 0; i < count; ++i) ar.WriteUInt16(image.m_pBits[i]);
    }
    return 1;
  }

  image.Free();
  const int32_t width = ar.ReadInt32();
  const int32_t height = ar.ReadInt32();
  if (width <= 0 || height <= 0) return 1;
  const uint64_t rowBytes = uint64_t{static_cast<uint32_t>(width)} * sizeof(Pixel);
  const uint64_t total = extraBytes + rowBytes * static_cast<uint32_t>(height);
  ar.Require(total);
  if (!platform::ImageSizeAllowed(width, height) || image.Create(width, height) == 0) {
    image.Free();
    ar.Skip(total);
    return 1;
  }
  try {
    loadExtra(ar);
    // Row by row at the store's own row width: a stored width that is no multiple of 4 (which
    // no writer makes) still lands with its rows in place and zero in the columns past it.
    for (int32_t y = 0; y < height; ++y) {
      Pixel* row = image.m_pBits + static_cast<ptrdiff_t>(y) * image.m_nWidth;
      ar.ReadBytes(row, static_cast<size_t>(rowBytes));
      if constexpr (std::endian::native != std::endian::little && sizeof(Pixel) == 2) {
        for (int32_t x = 0; x < width; ++x) {
          row[x] = platform::ReadLe16(reinterpret_cast<const uint8_t*>(row + x));
        }
      }
    }
  } catch (...) {
    image.Free();  // data ending early leaves the image empty
    throw;
  }
  return 1;
}

}  // namespace toolkit_detail
