#include "platform/canvas.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "platform/argb_image.h"
#include "platform/bitmap.h"
#include "platform/region.h"
#include "platform/surface.h"
#include "platform/types.h"

namespace platform {
namespace {

// The documented source-over: dst = src + round(dst * (255 - srcA) / 255), per channel.
uint32_t ReferenceOver(uint32_t src, uint32_t dst) {
  const uint32_t ia = 255 - (src >> 24);
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const uint32_t d = (dst >> shift) & 0xFF;
    const uint32_t s = (src >> shift) & 0xFF;
    const uint32_t scaled = (d * ia * 2 + 255) / 510;  // round half up; 255 is odd, no ties
    out |= (s + scaled) << shift;
  }
  return out;
}

std::unique_ptr<ArgbImage> Filled(int w, int h, uint32_t pixel) {
  auto image = ArgbImage::Create(w, h);
  for (int i = 0; i < w * h; ++i) image->Pixels()[i] = pixel;
  return image;
}

TEST(CanvasTest, SourceOverOnAnImageFollowsTheFormula) {
  const uint32_t sources[] = {0xFF102030u, 0x00000000u, 0x80400000u, 0x01010101u,
                              0xFE7F00FEu, 0x40202020u, 0xC0C00000u};
  const uint32_t targets[] = {0xFFFFFFFFu, 0x00000000u, 0x80808080u, 0xFF0000FFu, 0x20100804u};
  for (uint32_t s : sources) {
    for (uint32_t d : targets) {
      auto src = Filled(3, 2, s);
      auto dst = Filled(3, 2, d);
      Canvas canvas(*dst);
      ASSERT_TRUE(canvas.DrawImage(*src, 0, 0));
      for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(dst->Pixels()[i], ReferenceOver(s, d)) << std::hex << s << " over " << d;
      }
    }
  }
  // Pinned by hand: half red over opaque blue.
  auto src = Filled(1, 1, Premultiply(0x80FF0000u));  // 0x80800000
  auto dst = Filled(1, 1, 0xFF0000FFu);
  Canvas(*dst).DrawImage(*src, 0, 0);
  EXPECT_EQ(dst->Pixels()[0], 0xFF80007Fu);  // blue 255 * 127 / 255 = 127
}

TEST(CanvasTest, DrawImageClipsToTheTargetAndMixesRowKinds) {
  // Row 0 opaque, row 1 transparent, row 2 mixed.
  auto src = ArgbImage::Create(3, 3);
  for (int x = 0; x < 3; ++x) src->Row(0)[x] = 0xFF00FF00u;
  src->Row(2)[0] = 0xFF0000FFu;
  src->Row(2)[2] = 0x80000080u;
  const uint32_t back = 0xFF202020u;

  struct Case {
    int x, y;
  } cases[] = {{0, 0}, {2, 1}, {-1, -1}, {3, 3}, {-3, 0}, {4, 0}};
  for (const Case& c : cases) {
    auto dst = Filled(4, 4, back);
    Canvas canvas(*dst);
    ASSERT_TRUE(canvas.DrawImage(*src, c.x, c.y));
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        const int sx = x - c.x, sy = y - c.y;
        uint32_t expect = back;
        if (sx >= 0 && sy >= 0 && sx < 3 && sy < 3) expect = ReferenceOver(src->Row(sy)[sx], back);
        ASSERT_EQ(dst->Row(y)[x], expect) << c.x << "," << c.y << " at " << x << "," << y;
      }
    }
  }
}

// Rows longer than a few pixels are scanned and copied in blocks with a tail: a single pixel
// that is not opaque, or not transparent, anywhere in the row must still be seen.
TEST(CanvasTest, LongRowsAreClassifiedWhereverTheOddPixelLies) {
  const int w = 11;  // two blocks of four and a tail of three
  for (const uint32_t base : {0xFF336699u, 0x00000000u}) {
    for (const uint32_t odd : {0x80402010u, 0x00000000u, 0xFF00FF00u}) {
      if (odd == base) continue;
      auto src = Filled(w, w, base);
      for (int y = 0; y < w; ++y) src->Row(y)[y] = odd;  // row y has its odd pixel at y
      auto bitmap = Bitmap::CreateDeviceBitmap(w, w, 1, 32);
      ASSERT_NE(bitmap, nullptr);
      Surface surface;
      surface.SelectBitmap(bitmap.get());
      surface.FillSolidRect(Rect{0, 0, w, w}, Rgb(0x20, 0x40, 0x80));
      const uint32_t back = 0xFF204080u;  // the fill colour as opaque ARGB
      auto image = Filled(w, w, back);
      ASSERT_TRUE(Canvas(surface).DrawImage(*src, 0, 0));
      ASSERT_TRUE(Canvas(*image).DrawImage(*src, 0, 0));
      for (int y = 0; y < w; ++y) {
        for (int x = 0; x < w; ++x) {
          const uint32_t expect = ReferenceOver(src->Row(y)[x], back);
          ASSERT_EQ(image->Row(y)[x], expect) << std::hex << base << " " << odd << " " << x;
          ASSERT_EQ(reinterpret_cast<uint32_t*>(bitmap->Row(y))[x], expect & 0x00FFFFFFu)
              << std::hex << base << " " << odd << " " << x;
        }
      }
    }
  }
}

TEST(CanvasTest, FillRectPremultipliesThenBlends) {
  auto dst = Filled(4, 3, 0xFF0000FFu);
  Canvas canvas(*dst);
  ASSERT_TRUE(canvas.FillRect(1, 1, 10, 10, 0x7FFF0000u));  // clipped to the image
  const uint32_t expect = ReferenceOver(Premultiply(0x7FFF0000u), 0xFF0000FFu);
  EXPECT_EQ(expect, 0xFF7F0080u);
  EXPECT_EQ(dst->Row(1)[1], expect);
  EXPECT_EQ(dst->Row(2)[3], expect);
  EXPECT_EQ(dst->Row(0)[1], 0xFF0000FFu);
  EXPECT_EQ(dst->Row(1)[0], 0xFF0000FFu);

  ASSERT_TRUE(canvas.FillRect(0, 0, 1, 1, 0xFF00FF00u));  // opaque: a plain store
  EXPECT_EQ(dst->Row(0)[0], 0xFF00FF00u);
  ASSERT_TRUE(canvas.FillRect(0, 0, 4, 3, 0x00FFFFFFu));  // transparent: nothing
  EXPECT_EQ(dst->Row(0)[0], 0xFF00FF00u);
  EXPECT_TRUE(canvas.FillRect(-5, -5, 0, 3, 0xFF000000u));
}

// A 32-bit bottom-up device bitmap: the target is opaque RGB and byte 3 is written as 0.
TEST(CanvasTest, DrawsOntoA32BitSurfaceAsOpaqueRgbWithinTheClip) {
  auto bitmap = Bitmap::CreateDeviceBitmap(4, 3, 1, 32);
  ASSERT_NE(bitmap, nullptr);
  ASSERT_FALSE(bitmap->IsTopDown());
  Surface surface;
  surface.SelectBitmap(bitmap.get());
  surface.FillSolidRect(Rect{0, 0, 4, 3}, Rgb(0, 0, 255));
  Region clip = Region::FromRect(0, 0, 3, 3);
  surface.SelectClipRegion(&clip);

  auto src = ArgbImage::Create(4, 2);
  for (int x = 0; x < 4; ++x) {
    src->Row(0)[x] = 0xFFFF0000u;               // opaque red
    src->Row(1)[x] = Premultiply(0x80FF0000u);  // half red
  }
  Canvas canvas(surface);
  ASSERT_TRUE(canvas.DrawImage(*src, 0, 1));
  auto pixel = [&](int x, int y) { return reinterpret_cast<uint32_t*>(bitmap->Row(y))[x]; };
  EXPECT_EQ(pixel(0, 0), 0x000000FFu);  // not covered
  EXPECT_EQ(pixel(0, 1), 0x00FF0000u);  // opaque row copied, byte 3 as the surface writes it
  EXPECT_EQ(pixel(2, 2), 0x0080007Fu);  // 0x80 red + blue 255 * 127 / 255
  EXPECT_EQ(pixel(3, 1), 0x000000FFu);  // outside the clip region
  EXPECT_EQ(pixel(3, 2), 0x000000FFu);

  ASSERT_TRUE(canvas.FillRect(0, 0, 4, 1, 0x80FFFFFFu));
  EXPECT_EQ(pixel(1, 0), 0x008080FFu);
  EXPECT_EQ(pixel(3, 0), 0x000000FFu);

  surface.SelectBitmap(nullptr);
  EXPECT_FALSE(canvas.DrawImage(*src, 0, 0));
  EXPECT_FALSE(canvas.FillRect(0, 0, 1, 1, 0xFF000000u));
}

TEST(CanvasTest, DrawsOntoAnImageSurfaceAsOpaqueColours) {
  auto target = ArgbImage::Create(2, 1);
  auto surface = target->OpenSurface();
  ASSERT_NE(surface, nullptr);
  auto src = Filled(2, 1, Premultiply(0x80FF0000u));
  Canvas canvas(*surface);
  ASSERT_TRUE(canvas.DrawImage(*src, 0, 0));
  // Over transparent black as opaque RGB: the colour, now opaque.
  EXPECT_EQ(target->Row(0)[0], 0xFF800000u);
}

// An image drawn onto itself, directly or through its own surface, at offsets in every
// direction, ends up as if a copy of it had been drawn.
TEST(CanvasTest, DrawingAnImageOntoItselfActsLikeDrawingACopy) {
  const Point offsets[] = {{0, 0}, {1, 1}, {-1, 2}, {2, -1}, {-2, -2}, {3, 0}};
  for (bool throughSurface : {false, true}) {
    for (const Point& at : offsets) {
      auto image = ArgbImage::Create(6, 5);
      auto expected = ArgbImage::Create(6, 5);
      for (int i = 0; i < 30; ++i) {
        // Opaque, transparent and half-transparent pixels mixed in every row.
        const uint32_t a = (i % 3 == 0) ? 0xFF : (i % 3 == 1) ? 0x00 : 0x80;
        const uint32_t c = static_cast<uint32_t>(i * 8) & 0x7F;
        image->Pixels()[i] = expected->Pixels()[i] = (a << 24) | (a ? c << 16 | c : 0);
      }
      if (throughSurface) {
        for (int i = 0; i < 30; ++i) image->Pixels()[i] |= 0xFF000000u;  // as a surface leaves it
        for (int i = 0; i < 30; ++i) expected->Pixels()[i] |= 0xFF000000u;
      }
      auto copy = image->CloneArea(0, 0, 6, 5);
      if (throughSurface) {
        auto surface = image->OpenSurface();
        auto reference = expected->OpenSurface();
        ASSERT_TRUE(Canvas(*surface).DrawImage(*image, at.x, at.y));
        ASSERT_TRUE(Canvas(*reference).DrawImage(*copy, at.x, at.y));
      } else {
        ASSERT_TRUE(Canvas(*image).DrawImage(*image, at.x, at.y));
        ASSERT_TRUE(Canvas(*expected).DrawImage(*copy, at.x, at.y));
      }
      for (int i = 0; i < 30; ++i) {
        ASSERT_EQ(image->Pixels()[i], expected->Pixels()[i])
            << "at " << at.x << "," << at.y << (throughSurface ? " through the surface" : "")
            << ", pixel " << i;
      }
    }
  }
}

TEST(CanvasTest, OtherSurfaceFormatsGoThroughPixelReadsAndWrites) {
  BitmapInfoHeader header;
  header.biWidth = 3;
  header.biHeight = 2;
  header.biBitCount = 24;
  auto bitmap = Bitmap::CreateDibSection(header);
  ASSERT_NE(bitmap, nullptr);
  Surface surface;
  surface.SelectBitmap(bitmap.get());
  surface.FillSolidRect(Rect{0, 0, 3, 2}, Rgb(0, 0, 255));

  auto src = Filled(2, 2, Premultiply(0x80FF0000u));
  src->Row(1)[1] = 0;
  Canvas canvas(surface);
  ASSERT_TRUE(canvas.DrawImage(*src, 1, 0));
  EXPECT_EQ(surface.GetPixel(0, 0), Rgb(0, 0, 255));
  EXPECT_EQ(surface.GetPixel(1, 0), Rgb(128, 0, 127));
  EXPECT_EQ(surface.GetPixel(2, 1), Rgb(0, 0, 255));  // transparent source pixel
  ASSERT_TRUE(canvas.FillRect(0, 1, 1, 1, 0xFF00FF00u));
  EXPECT_EQ(surface.GetPixel(0, 1), Rgb(0, 255, 0));
}

}  // namespace
}  // namespace platform
