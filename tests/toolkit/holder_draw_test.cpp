/*
 * Tests what drawing, filling and recolouring through a CKVR_BitmapGeneric leave in the pixels. A
 * test sets up a holder with FillArgbHolder, which gives a type-9 holder over a
 * platform::ArgbImage, or with Create(4, ...), whose held object is read as a CKVR_BmpAlpha32. It
 * then compares the int result and the pixels, through GetPixelColor or straight from the held
 * memory. The expected values depend on how the two kinds store pixels: ArgbImage rows run from
 * the top and are premultiplied, while m_pBits starts with the bottom row.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "platform/argb_image.h"
#include "platform/canvas.h"
#include "toolkit/holder/bitmap_generic.h"

namespace {

// A type-9 holder over an image of straight ARGB pixels, row by row from the top.
void FillArgbHolder(CKVR_BitmapGeneric& h, int width, int height,
                    const std::vector<uint32_t>& pixels) {
  auto image = platform::ArgbImage::Create(width, height);
  // A fatal assertion returns from this helper alone, so the calling test carries on after a
  // failure here with the holder as it stood.
  ASSERT_NE(image, nullptr);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image->SetPixel(x, y, pixels[y * width + x]);
  }
  ASSERT_EQ(h.CopyFromImage(*image), 1);
}

// The reference is valid while the holder keeps this object. The cast checks nothing at run time,
// so the holder must be of type 9.
platform::ArgbImage& HeldImage(CKVR_BitmapGeneric& h) {
  return *static_cast<platform::ArgbImage*>(h.GetHeldObject());
}

// The position is the argument plus the holder's offset, and the cut to an int comes after the
// sum: 10.0 - 1.5 = 8.5 lands on row 8, where cutting both parts first would give 9.
TEST(HolderDrawTest, DrawTruncatesOffsetPositions) {
  struct Case {
    double x, y, offsetX, offsetY;
    int px, py;
  };
  const Case cases[] = {
      {10.0, 10.0, 2.7, -1.5, 12, 8},  // 12.7 and 8.5
      {-0.5, 0.9, 0.0, 0.0, 0, 0},     // toward zero, not down
      {-1.7, 3.0, 0.0, 0.0, -1, 3},
  };
  for (const Case& c : cases) {
    CKVR_BitmapGeneric source;
    // Left column red, right column green, both opaque.
    FillArgbHolder(source, 2, 2, {0xFFFF0000, 0xFF00FF00, 0xFFFF0000, 0xFF00FF00});
    source.SetOffsetX(c.offsetX);
    source.SetOffsetY(c.offsetY);
    CKVR_BitmapGeneric target;
    ASSERT_EQ(target.Create(4, 20, 20, 0), 1);
    EXPECT_EQ(source.DrawOnto(&target, c.x, c.y), 1);
    // The whole target is compared, so a stray pixel fails too. In the -1 case the red column
    // falls off the left edge and column 0 must show the green one.
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < 20; ++x) {
        platform::ColorRef expected = 0;
        if (x >= c.px && x < c.px + 2 && y >= c.py && y < c.py + 2) {
          expected = x == c.px ? platform::Rgb(255, 0, 0) : platform::Rgb(0, 255, 0);
        }
        ASSERT_EQ(target.GetPixelColor(x, y), expected) << x << "," << y << " case px " << c.px;
      }
    }
  }
}

// Large images are drawn in bands; the result must be the single canvas draw's, pixel for
// pixel, wherever the image lands.
TEST(HolderDrawTest, LargeImageDrawsLikeOneCanvasPass) {
  const int w = 1100, h = 1000;
  std::minstd_rand rng(3);
  std::vector<uint32_t> pixels(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < pixels.size(); ++i) {
    const int row = static_cast<int>(i) / w;
    // Opaque, transparent and mixed rows.
    const uint32_t alpha = row % 3 == 0 ? 0xFF : row % 3 == 1 ? 0 : rng() & 0xFF;
    pixels[i] = (alpha << 24) | (rng() & 0xFFFFFF);
  }
  CKVR_BitmapGeneric source;
  FillArgbHolder(source, w, h, pixels);
  struct Case {
    double x, y;
  };
  // The 1100 x 1000 image overhangs the 1200 x 900 target at the bottom in the first three cases,
  // at the top and left as well in the second, and misses it altogether at y = 999.
  for (const Case& c : {Case{0, 0}, Case{-5, -37}, Case{17, 300}, Case{0, 999}}) {
    CKVR_BitmapGeneric target;
    ASSERT_EQ(target.Create(4, 1200, 900, 0), 1);
    target.FillSolid(platform::Rgb(40, 80, 120));
    // The reference has the target's size and background, but gets the image by one direct
    // DrawImage call on its memory surface.
    CKVR_BmpAlpha32 reference;
    ASSERT_EQ(reference.SetSize(1200, 900), 1);
    reference.m_dcMem->FillSolidRect(platform::Rect{0, 0, 1200, 900}, platform::Rgb(40, 80, 120));
    platform::Canvas(*reference.m_dcMem)
        .DrawImage(HeldImage(source), static_cast<int>(c.x), static_cast<int>(c.y));

    EXPECT_EQ(source.DrawOnto(&target, c.x, c.y), 1);
    const auto* drawn = static_cast<CKVR_BmpAlpha32*>(target.GetHeldObject());
    int mismatches = 0;
    // Both buffers have the same size and row order, so equal indices are the same pixel, and all
    // 32 bits count. Summing gives one message instead of up to 1,080,000.
    for (int i = 0; i < 1200 * 900; ++i) mismatches += drawn->m_pBits[i] != reference.m_pBits[i];
    EXPECT_EQ(mismatches, 0) << c.x << "," << c.y;
  }
}

TEST(HolderDrawTest, DrawOfA32BitImageCopiesColoursWhateverTheAlpha) {
  CKVR_BitmapGeneric source;
  ASSERT_EQ(source.Create(4, 3, 2, 0), 1);
  auto* image = static_cast<CKVR_BmpAlpha32*>(source.GetHeldObject());
  // A blend at alpha 0x12 would leave mostly background. The largest colour, 0x102030 * 6 =
  // 0x60C120, stays within 24 bits, so the alpha byte is not disturbed.
  for (int i = 0; i < 6; ++i) image->m_pBits[i] = 0x12000000u | (0x102030u * (i + 1));
  CKVR_BitmapGeneric target;
  ASSERT_EQ(target.Create(4, 5, 5, 0), 1);
  target.FillSolid(platform::Rgb(9, 9, 9));
  EXPECT_EQ(source.DrawOnto(&target, 1, 2), 1);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      const uint32_t pixel = image->m_pBits[(1 - y) * 3 + x];
      const platform::ColorRef expected =
          platform::Rgb(pixel >> 16 & 0xFF, pixel >> 8 & 0xFF, pixel & 0xFF);
      EXPECT_EQ(target.GetPixelColor(1 + x, 2 + y), expected) << x << "," << y;
    }
  }
  EXPECT_EQ(target.GetPixelColor(0, 2), platform::Rgb(9, 9, 9));
  EXPECT_EQ(target.GetPixelColor(4, 4), platform::Rgb(9, 9, 9));
}

TEST(HolderDrawTest, RegionIsTintedWhiteAtHalfOpacityAndReturnsZero) {
  CKVR_BitmapGeneric region;
  ASSERT_EQ(region.CreateEmpty(6), 1);
  static_cast<CKVR_BitmapGeneric::RegionObject*>(region.GetHeldObject())->region =
      platform::Region::FromRect(0, 0, 10, 10);
  CKVR_BitmapGeneric target;
  ASSERT_EQ(target.Create(4, 20, 20, 0), 1);
  platform::Surface* dc = target.GetSurfaceDC();

  // The return value is 0 even though the tint lands, so 0 from Draw does not mean an untouched
  // target.
  EXPECT_EQ(region.Draw(dc, 5.0, 5.0), 0);
  // No clip may stay behind on the surface, or later drawing there would be cut to the region.
  EXPECT_EQ(dc->ClipRegion(), nullptr);
  const platform::ColorRef tint = platform::Rgb(128, 128, 128);  // white at 0x80 over black
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 20; ++x) {
      // The rectangle's right and bottom edges are exclusive: 0 to 10 moved by 5 covers pixels 5
      // to 14.
      const bool inside = x >= 5 && x <= 14 && y >= 5 && y <= 14;
      ASSERT_EQ(target.GetPixelColor(x, y), inside ? tint : 0u) << x << "," << y;
    }
  }
  // The region itself has not moved.
  EXPECT_EQ(region.GetRegion()->Box(), (platform::Rect{0, 0, 10, 10}));
}

TEST(HolderDrawTest, NothingToDrawReturnsZero) {
  CKVR_BitmapGeneric target;
  ASSERT_EQ(target.Create(4, 4, 4, 0), 1);
  platform::Surface* dc = target.GetSurfaceDC();

  CKVR_BitmapGeneric empty;
  EXPECT_EQ(empty.Draw(dc, 0, 0), 0);
  CKVR_BitmapGeneric noRegion;
  noRegion.CreateEmpty(6);
  EXPECT_EQ(noRegion.Draw(dc, 0, 0), 0);
  EXPECT_EQ(target.Draw(nullptr, 0, 0), 0);

  CKVR_BitmapGeneric source;
  FillArgbHolder(source, 1, 1, {0xFFFFFFFF});
  EXPECT_EQ(source.DrawExReserved(dc, 0, 0, 1, 1), 0);
  // Positions far off the target, beyond the int range or not numbers: nothing lands.
  CKVR_BitmapGeneric bmp;
  ASSERT_EQ(bmp.Create(4, 2, 2, 0), 1);
  bmp.FillSolid(0xFFFFFF);
  // Converting such a double to int is undefined behaviour in C++, so the range has to be settled
  // before the conversion. The draw still reports 1: an image that misses the target is not a
  // failure.
  for (double far : {3e9, -3e9, 1e300, std::numeric_limits<double>::quiet_NaN()}) {
    for (CKVR_BitmapGeneric* h : {&source, &bmp}) {
      EXPECT_EQ(h->Draw(dc, far, 0), 1) << far;
      EXPECT_EQ(h->Draw(dc, 0, far), 1) << far;
      EXPECT_EQ(h->Draw(dc, -far, -far), 1) << far;
    }
  }
  // This covers the calls so far, DrawExReserved included. The DrawEx below marks the target, so
  // it has to come after this scan.
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) ASSERT_EQ(target.GetPixelColor(x, y), 0u) << x << "," << y;
  }
  EXPECT_EQ(source.DrawOnto(&empty, 0, 0), 0);
  EXPECT_EQ(source.DrawOnto(nullptr, 0, 0), 0);
  EXPECT_EQ(source.DrawEx(dc, 3, 3, 100, 100), 1);
  EXPECT_EQ(target.GetPixelColor(3, 3), 0xFFFFFFu);
}

TEST(HolderDrawTest, FillAlphaClampsOpacity) {
  struct Case {
    float opacity;
    platform::ColorRef expected;
  };
  // 0.5 * 255 = 127.5 is cut to alpha 127, which leaves 128 of the green. Opacities outside 0 to 1
  // act as the nearer end and NaN as 0, yet the call returns 1 in each case.
  const Case cases[] = {
      {0.5f, platform::Rgb(127, 128, 0)},  // alpha 127 red over green
      {2.0f, platform::Rgb(255, 0, 0)},
      {-1.0f, platform::Rgb(0, 255, 0)},
      // Far outside the int range, and no number at all.
      {1e10f, platform::Rgb(255, 0, 0)},
      {-1e10f, platform::Rgb(0, 255, 0)},
      {std::numeric_limits<float>::quiet_NaN(), platform::Rgb(0, 255, 0)},
  };
  for (const Case& c : cases) {
    CKVR_BitmapGeneric h;
    ASSERT_EQ(h.Create(4, 3, 2, 0), 1);
    ASSERT_EQ(h.FillSolid(platform::Rgb(0, 255, 0)), 1);
    EXPECT_EQ(h.FillAlpha(platform::Rgb(255, 0, 0), c.opacity), 1);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) EXPECT_EQ(h.GetPixelColor(x, y), c.expected) << c.opacity;
    }
  }
}

TEST(HolderDrawTest, FillAlphaFollowsTheHeldImageWhenItIsResized) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.Create(4, 2, 2, 0), 1);
  auto* image = static_cast<CKVR_BmpAlpha32*>(h.GetHeldObject());
  ASSERT_EQ(image->SetSize(3, 3), 1);  // a new memory surface
  // The fill has to reach the surface the image has now. One remembered from before SetSize would
  // belong to the 2 x 2 image, which has no pixel (2, 2).
  EXPECT_EQ(h.FillAlpha(platform::Rgb(255, 0, 0), 1.0f), 1);
  EXPECT_EQ(h.GetPixelColor(2, 2), platform::Rgb(255, 0, 0));
  image->SetSize(0, 0);  // no memory surface at all
  EXPECT_EQ(h.FillAlpha(platform::Rgb(255, 0, 0), 1.0f), 0);
  EXPECT_EQ(h.GetSurface(), nullptr);
}

TEST(HolderDrawTest, FillsNeedTheirSurfaces) {
  CKVR_BitmapGeneric empty;
  EXPECT_EQ(empty.FillAlpha(0xFF, 1.0f), 0);
  EXPECT_EQ(empty.FillSolid(0xFF), 0);

  // A converted image has no drawing surface, but still its device context.
  CKVR_BitmapGeneric converted;
  FillArgbHolder(converted, 2, 2, {0xFF000000, 0xFF000000, 0xFF000000, 0xFF000000});
  ASSERT_EQ(converted.ConvertTo(4), 1);
  // FillAlpha depends on the drawing surface and gives 0 without it, while FillSolid goes through
  // the device context and still works.
  EXPECT_EQ(converted.FillAlpha(0xFF, 1.0f), 0);
  EXPECT_EQ(converted.FillSolid(platform::Rgb(1, 2, 3)), 1);
  EXPECT_EQ(converted.GetPixelColor(1, 1), platform::Rgb(1, 2, 3));
}

TEST(HolderDrawTest, FillSolidAndFillAlphaOnADecodedImage) {
  CKVR_BitmapGeneric h;
  FillArgbHolder(h, 2, 2, {0, 0, 0, 0});
  EXPECT_EQ(h.FillSolid(platform::Rgb(10, 20, 30)), 1);
  uint32_t argb = 0;
  ASSERT_TRUE(HeldImage(h).GetPixel(1, 1, &argb));
  EXPECT_EQ(argb, 0xFF0A141Eu);  // written through the device context: opaque
  EXPECT_EQ(h.GetSurfaceDC()->BackgroundColor(), platform::Rgb(10, 20, 30));

  EXPECT_EQ(h.FillAlpha(platform::Rgb(0, 0, 255), 1.0f), 1);
  ASSERT_TRUE(HeldImage(h).GetPixel(0, 0, &argb));
  EXPECT_EQ(argb, 0xFF0000FFu);
}

TEST(HolderDrawTest, PixelReadAndWrite) {
  CKVR_BitmapGeneric empty;
  EXPECT_EQ(empty.GetPixelColor(0, 0), 0u);
  EXPECT_EQ(empty.SetPixelColor(0, 0, 0xFF), 0);

  CKVR_BitmapGeneric bmp;
  ASSERT_EQ(bmp.Create(4, 4, 3, 0), 1);
  EXPECT_EQ(bmp.SetPixelColor(1, 2, platform::Rgb(10, 20, 30)), 1);
  EXPECT_EQ(bmp.GetPixelColor(1, 2), platform::Rgb(10, 20, 30));
  auto* image = static_cast<CKVR_BmpAlpha32*>(bmp.GetHeldObject());
  // Row 2 from the top of 3 is stored row 3 - 1 - 2 = 0, so the pixel sits at index 1. The mask
  // leaves the alpha byte out of the comparison.
  EXPECT_EQ(image->m_pBits[(3 - 1 - 2) * 4 + 1] & 0xFFFFFFu, 0x0A141Eu);
  EXPECT_EQ(bmp.SetPixelColor(4, 0, 0xFF), 1);  // outside, still 1
  EXPECT_EQ(bmp.GetPixelColor(4, 0), platform::kInvalidColor);
  EXPECT_EQ(bmp.GetPixelColor(-1, 0), platform::kInvalidColor);
  // The result is 0 for a type-4 holder and 1 for the type-9 one below, but even there the surface
  // stays and GetSurfaceDC returns the same pointer again.
  EXPECT_EQ(bmp.ReleaseSurfaceDC(bmp.GetSurfaceDC()), 0);

  CKVR_BitmapGeneric argb;
  FillArgbHolder(argb, 3, 3, std::vector<uint32_t>(9, 0));
  platform::Surface* dc = argb.GetSurfaceDC();
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(argb.GetSurfaceDC(), dc);  // made once, kept
  EXPECT_EQ(argb.ReleaseSurfaceDC(dc), 1);
  EXPECT_EQ(argb.GetSurfaceDC(), dc);
  EXPECT_EQ(argb.SetPixelColor(2, 1, platform::Rgb(200, 100, 50)), 1);
  EXPECT_EQ(argb.GetPixelColor(2, 1), platform::Rgb(200, 100, 50));
  uint32_t value = 0;
  ASSERT_TRUE(HeldImage(argb).GetPixel(2, 1, &value));
  EXPECT_EQ(value, 0xFFC86432u);
}

TEST(HolderDrawTest, MakeColorTransparentClearsOnlyTheKeyColour) {
  CKVR_BitmapGeneric h;
  // The key is compared with the colour alone, so green at alpha 0x40 goes as well, while
  // 0x00FE00, one step off in green, stays.
  FillArgbHolder(h, 4, 1, {0xFF00FF00, 0x4000FF00, 0xFFFF0000, 0xFF00FE00});
  EXPECT_EQ(h.MakeColorTransparent(platform::Rgb(0, 255, 0)), 1);
  const uint32_t* pixels = HeldImage(h).Pixels();
  EXPECT_EQ(pixels[0] >> 24, 0u);
  EXPECT_EQ(pixels[1] >> 24, 0u);
  EXPECT_EQ(pixels[2], 0xFFFF0000u);
  EXPECT_EQ(pixels[3], 0xFF00FE00u);

  CKVR_BitmapGeneric bmp;
  bmp.Create(4, 2, 2, 0);
  EXPECT_EQ(bmp.MakeColorTransparent(0), 0);
  CKVR_BitmapGeneric empty;
  EXPECT_EQ(empty.MakeColorTransparent(0), 0);
}

TEST(HolderDrawTest, ReplaceSimilarColor) {
  struct Case {
    const char* what;
    int key[3];
    int fresh[4];  // red, green, blue, alpha
    // In order, the limits for d, for the darkest channel and for the brightest. In 0xFFFF1414 the
    // darkest channel is 20 away from the key's 0, refused at 10 and taken at 30. In 0xFFC80000
    // the brightest is 255 - 200 = 55 away, refused at 54.
    int tolerances[3];
    uint32_t pixel;
    uint32_t expected;  // straight ARGB written (or the pixel, when left alone)
  };
  // At m 0.28 the result is 0.28 of the old pixel plus 0.72 of the new colour: alpha and red 255 *
  // 0.28 = 71 (0x47), green 128 * 0.28 = 35 (0x23), blue 255 * 0.72 = 183 (0xB7).
  const Case cases[] = {
      {"exact key, new colour",
       {255, 0, 0},
       {0, 0, 255, 0},
       {100, 255, 255},
       0xFFFF0000,
       0x000000FF},
      {"d 128 above tolerance 100",
       {255, 0, 0},
       {0, 0, 255, 0},
       {100, 255, 255},
       0xFFFF8000,
       0xFFFF8000},
      {"edge of tolerance 200: m 0.28",
       {255, 0, 0},
       {0, 0, 255, 0},
       {200, 255, 255},
       0xFFFF8000,
       0x474723B7},
      // At d = T an odd tolerance gives k = T + 1; the old pixel's share stops at all of it
      // instead of wrapping the channels (the pixel would turn 0xFF5404AC).
      {"edge of odd tolerance 3 keeps the pixel",
       {255, 0, 0},
       {0, 0, 255, 0},
       {3, 255, 255},
       0xFFFF0300,
       0xFFFF0300},
      {"tolerance 0 takes the new colour",
       {255, 0, 0},
       {0, 0, 255, 255},
       {0, 255, 255},
       0xFFFF0000,
       0xFF0000FF},
      {"tolerance 0 keeps inexact ones",
       {255, 0, 0},
       {0, 0, 255, 255},
       {0, 255, 255},
       0xFFFF0101,
       0xFFFF0101},
      {"grey key matches any grey",
       {128, 128, 128},
       {0, 0, 255, 255},
       {0, 255, 255},
       0xFF323232,
       0xFF0000FF},
      {"grey key leaves colours",
       {128, 128, 128},
       {0, 0, 255, 255},
       {0, 255, 255},
       0xFF323233,
       0xFF323233},
      {"channel order broken",
       {255, 0, 0},
       {0, 0, 255, 255},
       {1000, 255, 255},
       0xFF00FF00,
       0xFF00FF00},
      {"darkest channel too far",
       {255, 0, 0},
       {0, 0, 255, 255},
       {100, 10, 255},
       0xFFFF1414,
       0xFFFF1414},
      {"darkest channel near enough",
       {255, 0, 0},
       {0, 0, 255, 255},
       {100, 30, 255},
       0xFFFF1414,
       0xFF0000FF},
      {"brightest channel too far",
       {255, 0, 0},
       {0, 0, 255, 255},
       {100, 255, 54},
       0xFFC80000,
       0xFFC80000},
      {"colour arguments use their low byte",
       {0x1FF, 0x100, 0x100},
       {0x100, 0x100, 0x1FF, 0x1FF},
       {100, 255, 255},
       0xFFFF0000,
       0xFF0000FF},
  };
  for (const Case& c : cases) {
    CKVR_BitmapGeneric h;
    FillArgbHolder(h, 1, 1, {c.pixel});
    // The 77 fills the place after the three key channels; no expected value takes it into
    // account.
    EXPECT_EQ(
        h.ReplaceSimilarColor(c.key[0], c.key[1], c.key[2], 77, c.fresh[0], c.fresh[1], c.fresh[2],
                              c.fresh[3], c.tolerances[0], c.tolerances[1], c.tolerances[2]),
        1)
        << c.what;
    // Pixels() holds premultiplied values, while the table has straight ones. The first case's
    // 0x000000FF has alpha 0 and therefore compares as plain 0.
    EXPECT_EQ(HeldImage(h).Pixels()[0], platform::Premultiply(c.expected)) << c.what;
  }

  CKVR_BitmapGeneric bmp;
  bmp.Create(4, 2, 2, 0);
  EXPECT_EQ(bmp.ReplaceSimilarColor(0, 0, 0, 0, 0, 0, 0, 0, 10, 10, 10), 0);
}

TEST(HolderDrawTest, ReplaceSimilarColorScansEveryPixel) {
  CKVR_BitmapGeneric h;
  // The last pixel matches at tolerance 0 despite its alpha of 0x80, because its straight red of
  // 255 is compared, not the premultiplied 128. It comes out opaque, since the new colour brings
  // its own alpha.
  FillArgbHolder(h, 3, 2, {0xFFFF0000, 0xFF0000FF, 0xFFFF0000, 0xFF00FF00, 0xFFFF0000, 0x80FF0000});
  ASSERT_EQ(h.ReplaceSimilarColor(255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 0), 1);
  const uint32_t* p = HeldImage(h).Pixels();
  const uint32_t expected[6] = {0xFF00FF00, 0xFF0000FF, 0xFF00FF00,
                                0xFF00FF00, 0xFF00FF00, 0xFF00FF00};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(p[i], expected[i]) << i;
}

}  // namespace
