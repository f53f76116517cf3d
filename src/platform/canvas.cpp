#include "platform/canvas.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/bitmap.h"
#include "platform/region.h"
#include "platform/types.h"

namespace platform {

// Source-over of premultiplied pixels, per channel (alpha included):
//   dst = src + round(dst * (255 - srcA) / 255)
// where round(x / 255) is exact rounding to the nearest integer, computed as
// (x + 128 + ((x + 128) >> 8)) >> 8. A source channel above its alpha is not a premultiplied
// colour; such pixels give an unspecified (but memory-safe) result.
// Onto a surface the target is opaque RGB: its byte 3 is not read, colour channels blend with the
// same formula and byte 3 is written as the surface's bitmap writes it (0xFF for opaque-write
// views, 0 otherwise).

namespace {

inline uint32_t Div255Lanes(uint32_t x) {
  x += 0x00800080u;
  return ((x + ((x >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
}

// dst * (255 - srcA) / 255 in every channel, for ia = 255 - srcA.
inline uint32_t ScaleRounded(uint32_t dst, uint32_t ia) {
  const uint32_t rb = Div255Lanes((dst & 0x00FF00FFu) * ia);
  const uint32_t ag = Div255Lanes(((dst >> 8) & 0x00FF00FFu) * ia);
  return rb | (ag << 8);
}

inline uint32_t Over(uint32_t src, uint32_t dst) {
  return src + ScaleRounded(dst, 255 - (src >> 24));
}

enum class RowKind { Opaque, Transparent, Mixed };

RowKind Classify(const uint32_t* row, int count) {
  // Four lanes at a time, which the compiler turns into vector operations: short rows (tiles,
  // sprites) are drawn by the thousand, and this scan is half their cost.
  uint32_t all4[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  uint32_t any4[4] = {0, 0, 0, 0};
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    for (int k = 0; k < 4; ++k) {
      all4[k] &= row[i + k];
      any4[k] |= row[i + k];
    }
  }
  uint32_t all = all4[0] & all4[1] & all4[2] & all4[3];
  uint32_t any = any4[0] | any4[1] | any4[2] | any4[3];
  for (; i < count; ++i) {
    all &= row[i];
    any |= row[i];
  }
  if ((all >> 24) == 0xFF) return RowKind::Opaque;
  if ((any >> 24) == 0) return RowKind::Transparent;
  return RowKind::Mixed;
}

// A destination rectangle (in target coordinates) and the matching source origin.
struct Span {
  Rect dst;
  int srcX;
  int srcY;
};

// The rectangles of area that lie inside bounds and, when clip is given, inside the clip region.
std::vector<Rect> ClipRects(const Rect& area, const Rect& bounds, const Region* clip) {
  Rect r{std::max(area.left, bounds.left), std::max(area.top, bounds.top),
         std::min(area.right, bounds.right), std::min(area.bottom, bounds.bottom)};
  std::vector<Rect> out;
  if (r.IsEmpty()) return out;
  if (!clip) {
    out.push_back(r);
    return out;
  }
  for (const Rect& c : clip->Rects()) {
    Rect i{std::max(r.left, c.left), std::max(r.top, c.top), std::min(r.right, c.right),
           std::min(r.bottom, c.bottom)};
    if (!i.IsEmpty()) out.push_back(i);
  }
  return out;
}

// The area an image of width x height covers at (x, y), kept within int range.
Rect PlacedRect(int x, int y, int width, int height) {
  auto clampInt = [](int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  };
  return Rect{x, y, clampInt(int64_t{x} + width), clampInt(int64_t{y} + height)};
}

void DrawRowOntoImage(const uint32_t* src, uint32_t* dst, int count) {
  switch (Classify(src, count)) {
    case RowKind::Opaque:
      // memmove: an image may be drawn onto itself.
      std::memmove(dst, src, static_cast<size_t>(count) * 4);
      return;
    case RowKind::Transparent:
      return;
    case RowKind::Mixed:
      for (int i = 0; i < count; ++i) {
        const uint32_t s = src[i];
        const uint32_t a = s >> 24;
        if (a == 255) {
          dst[i] = s;
        } else if (a != 0) {
          dst[i] = Over(s, dst[i]);
        }
      }
      return;
  }
}

// Onto opaque RGB: the destination is read as if its alpha were 255, byte 3 becomes alphaByte.
void DrawRowOntoRgb(const uint32_t* src, uint32_t* dst, int count, uint32_t alphaByte) {
  switch (Classify(src, count)) {
    case RowKind::Opaque:
      if (alphaByte == 0xFF000000u) {
        std::memcpy(dst, src, static_cast<size_t>(count) * 4);
      } else {
        int i = 0;
        // Four loads before four stores, so the block becomes one vector operation even where
        // the compiler cannot rule out that the rows overlap.
        for (; i + 4 <= count; i += 4) {
          uint32_t block[4];
          for (int k = 0; k < 4; ++k) block[k] = (src[i + k] & 0x00FFFFFFu) | alphaByte;
          std::memcpy(dst + i, block, sizeof block);
        }
        for (; i < count; ++i) dst[i] = (src[i] & 0x00FFFFFFu) | alphaByte;
      }
      return;
    case RowKind::Transparent:
      return;
    case RowKind::Mixed:
      for (int i = 0; i < count; ++i) {
        const uint32_t s = src[i];
        const uint32_t a = s >> 24;
        if (a == 0) continue;
        const uint32_t rgb = (s + ScaleRounded(dst[i] & 0x00FFFFFFu, 255 - a)) & 0x00FFFFFFu;
        dst[i] = rgb | alphaByte;
      }
      return;
  }
}

void FillRowOntoImage(uint32_t* dst, int count, uint32_t color) {
  const uint32_t a = color >> 24;
  if (a == 255) {
    std::fill(dst, dst + count, color);
    return;
  }
  const uint32_t ia = 255 - a;
  for (int i = 0; i < count; ++i) dst[i] = color + ScaleRounded(dst[i], ia);
}

void FillRowOntoRgb(uint32_t* dst, int count, uint32_t color, uint32_t alphaByte) {
  const uint32_t a = color >> 24;
  if (a == 255) {
    std::fill(dst, dst + count, (color & 0x00FFFFFFu) | alphaByte);
    return;
  }
  const uint32_t ia = 255 - a;
  const uint32_t rgb = color & 0x00FFFFFFu;
  for (int i = 0; i < count; ++i) {
    dst[i] = ((rgb + ScaleRounded(dst[i] & 0x00FFFFFFu, ia)) & 0x00FFFFFFu) | alphaByte;
  }
}

// The slow road for surfaces that are not 32 bpp: one pixel read and write at a time.
uint32_t OverColorRef(uint32_t src, ColorRef dst) {
  const uint32_t dstArgb =
      0xFF000000u | (uint32_t{RedOf(dst)} << 16) | (uint32_t{GreenOf(dst)} << 8) | BlueOf(dst);
  return Over(src, dstArgb);
}

ColorRef ToColorRef(uint32_t argb) {
  return Rgb(static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8),
             static_cast<uint8_t>(argb));
}

bool SharesMemory(const ArgbImage& image, const uint8_t* target, size_t targetSize) {
  if (!target) return false;
  const auto a = reinterpret_cast<uintptr_t>(image.Pixels());
  const size_t aSize = static_cast<size_t>(image.Stride()) * image.Height();
  const auto b = reinterpret_cast<uintptr_t>(target);
  return a < b + targetSize && b < a + aSize;
}

}  // namespace

Canvas::Canvas(ArgbImage& target) : image_(&target) {}
Canvas::Canvas(Surface& target) : surface_(&target) {}

bool Canvas::DrawImage(const ArgbImage& image, int x, int y) {
  // An image drawn onto itself (or onto a surface over its own pixels) is read from a copy, so
  // no pixel is read after it has been drawn over.
  const uint8_t* target = nullptr;
  size_t targetSize = 0;
  if (image_) {
    target = reinterpret_cast<const uint8_t*>(image_->Pixels());
    targetSize = static_cast<size_t>(image_->Stride()) * image_->Height();
  } else if (surface_ && surface_->SelectedBitmap()) {
    target = surface_->SelectedBitmap()->Bits();
    targetSize = surface_->SelectedBitmap()->StoreSize();
  }
  if (SharesMemory(image, target, targetSize)) {
    auto copy = image.CloneArea(0, 0, image.Width(), image.Height());
    return copy && DrawImage(*copy, x, y);
  }

  const Rect placed = PlacedRect(x, y, image.Width(), image.Height());
  if (image_) {
    const Rect bounds{0, 0, image_->Width(), image_->Height()};
    for (const Rect& r : ClipRects(placed, bounds, nullptr)) {
      for (int row = r.top; row < r.bottom; ++row) {
        DrawRowOntoImage(image.Row(row - y) + (r.left - x), image_->Row(row) + r.left, r.Width());
      }
    }
    return true;
  }
  Bitmap* bitmap = surface_ ? surface_->SelectedBitmap() : nullptr;
  if (!bitmap) return false;
  const Rect bounds{0, 0, bitmap->Width(), bitmap->Height()};
  const auto rects = ClipRects(placed, bounds, surface_->ClipRegion());
  if (bitmap->BitsPerPixel() == 32) {
    const uint32_t alphaByte = bitmap->OpaqueWrites() ? 0xFF000000u : 0;
    for (const Rect& r : rects) {
      for (int row = r.top; row < r.bottom; ++row) {
        auto* dst = reinterpret_cast<uint32_t*>(bitmap->Row(row)) + r.left;
        DrawRowOntoRgb(image.Row(row - y) + (r.left - x), dst, r.Width(), alphaByte);
      }
    }
    return true;
  }
  for (const Rect& r : rects) {
    for (int row = r.top; row < r.bottom; ++row) {
      const uint32_t* src = image.Row(row - y) + (r.left - x);
      for (int col = r.left; col < r.right; ++col) {
        const uint32_t s = src[col - r.left];
        const uint32_t a = s >> 24;
        if (a == 0) continue;
        const uint32_t out = a == 255 ? s : OverColorRef(s, surface_->GetPixel(col, row));
        surface_->SetPixel(col, row, ToColorRef(out));
      }
    }
  }
  return true;
}

bool Canvas::FillRect(int x, int y, int width, int height, uint32_t argb) {
  if (width <= 0 || height <= 0) return true;
  const uint32_t color = Premultiply(argb);
  const Rect area = PlacedRect(x, y, width, height);
  if (image_) {
    if (color == 0) return true;
    const Rect bounds{0, 0, image_->Width(), image_->Height()};
    for (const Rect& r : ClipRects(area, bounds, nullptr)) {
      for (int row = r.top; row < r.bottom; ++row) {
        FillRowOntoImage(image_->Row(row) + r.left, r.Width(), color);
      }
    }
    return true;
  }
  Bitmap* bitmap = surface_ ? surface_->SelectedBitmap() : nullptr;
  if (!bitmap) return false;
  if (color == 0) return true;
  const Rect bounds{0, 0, bitmap->Width(), bitmap->Height()};
  const auto rects = ClipRects(area, bounds, surface_->ClipRegion());
  if (bitmap->BitsPerPixel() == 32) {
    const uint32_t alphaByte = bitmap->OpaqueWrites() ? 0xFF000000u : 0;
    for (const Rect& r : rects) {
      for (int row = r.top; row < r.bottom; ++row) {
        auto* dst = reinterpret_cast<uint32_t*>(bitmap->Row(row)) + r.left;
        FillRowOntoRgb(dst, r.Width(), color, alphaByte);
      }
    }
    return true;
  }
  for (const Rect& r : rects) {
    for (int row = r.top; row < r.bottom; ++row) {
      for (int col = r.left; col < r.right; ++col) {
        const uint32_t out =
            (color >> 24) == 255 ? color : OverColorRef(color, surface_->GetPixel(col, row));
        surface_->SetPixel(col, row, ToColorRef(out));
      }
    }
  }
  return true;
}

}  // namespace platform
