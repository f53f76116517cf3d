/*
 * Exercises the 8-bit and 16-bit memory images: creating, clipping, copying, storing, loading and
 * drawing, then what each format adds. The typed tests run once per image class, so their
 * expectations must hold for both pixel sizes. They build small images with Create, write pixels
 * through At or m_pBits, run an operation and compare the pixels; Store turns an image into record
 * bytes that Serialize can load again. The last part calls the row kernels directly at several
 * processor levels and compares them with plain integer formulas. Its fixture changes a
 * process-wide level and must put it back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "platform/bitmap.h"
#include "platform/kernel_level.h"
#include "platform/le_bytes.h"
#include "platform/surface.h"
#include "support/support.h"
#include "toolkit/images/bitmap.h"
#include "toolkit/images/bmp16.h"
#include "toolkit/images/bmp16_kernels.h"
#include "toolkit/images/bmp8.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Fixture(const std::string& name) {
  return std::string(QUILLMERE_FIXTURES) + "/bmp/" + name;
}

// Rows are m_nWidth pixels apart, the rounded width and not the requested one, so an image created
// 3 wide can be addressed at x = 3. Nothing checks the position, and the reference is good until
// the store is replaced.
template <class Image>
auto& At(Image& image, int x, int y) {
  return image.m_pBits[y * image.m_nWidth + x];
}

template <class Image>
Bytes Store(Image& image) {
  Bytes out;
  platform::Archive ar = platform::Archive::ForStoring(out);
  EXPECT_EQ(image.Serialize(ar), 1);
  return out;
}

template <class Image>
void ExpectEmpty(const Image& image) {
  EXPECT_EQ(image.m_pBits, nullptr);
  EXPECT_EQ(image.m_nWidth, 0);
  EXPECT_EQ(image.m_nHeight, 0);
}

template <class Image>
class DibImageTest : public ::testing::Test {};
using DibImages = ::testing::Types<CKVR_Bmp8, CKVR_Bmp16>;
TYPED_TEST_SUITE(DibImageTest, DibImages);

TYPED_TEST(DibImageTest, CreateRoundsTheWidthUp) {
  struct Case {
    int width, height, result, rowWidth, rowHeight;
  };
  // Widths go up to a multiple of 4: (5 + 3) / 4 * 4 = 8. Rounding alone cannot catch bad widths,
  // since -3 would round to 0 and INT32_MAX + 3 overflows. 65536 x 8192 is 2^29 pixels, refused
  // for both formats.
  const Case cases[] = {{5, 3, 1, 8, 3},         {8, 3, 1, 8, 3},
                        {1, 1, 1, 4, 1},         {0, 3, 0, 0, 0},
                        {4, 0, 0, 0, 0},         {-4, 3, 0, 0, 0},
                        {4, -1, 0, 0, 0},        {-3, 2, 0, 0, 0},
                        {INT32_MAX, 1, 0, 0, 0}, {1 << 16, 1 << 13, 0, 0, 0}};
  for (const Case& c : cases) {
    TypeParam image;
    ASSERT_EQ(image.Create(9, 9), 1);  // something to be replaced
    EXPECT_EQ(image.Create(c.width, c.height), c.result) << c.width << "x" << c.height;
    EXPECT_EQ(image.m_nWidth, c.rowWidth) << c.width;
    EXPECT_EQ(image.m_nHeight, c.rowHeight) << c.width;
    // The requested width is kept even when Create refuses, while the old 9 x 9 store is gone by
    // then.
    EXPECT_EQ(image.m_nRequestedWidth, c.width) << c.width;
    EXPECT_EQ(image.m_pBits != nullptr, c.result == 1) << c.width;
    EXPECT_EQ(image.m_dcMem.SelectedBitmap() != nullptr, c.result == 1) << c.width;
    if (c.result == 1) {
      // Top-down, no gaps: the store is exactly rows x row width pixels.
      const platform::Bitmap& store = *image.m_dcMem.SelectedBitmap();
      EXPECT_TRUE(store.IsTopDown());
      EXPECT_EQ(store.RowBytes(), c.rowWidth * static_cast<int>(sizeof(image.m_pBits[0])));
      EXPECT_EQ(store.Bits(), reinterpret_cast<uint8_t*>(image.m_pBits));
    }
  }
  TypeParam image;
  ASSERT_EQ(image.Create(5, 3), 1);
  EXPECT_EQ(image.Free(), 1);
  ExpectEmpty(image);
  EXPECT_EQ(image.m_nRequestedWidth, 0);
  EXPECT_EQ(image.m_dcMem.SelectedBitmap(), nullptr);
}

TYPED_TEST(DibImageTest, CopyAllClipsAgainstBothImages) {
  TypeParam src, dst;
  ASSERT_EQ(src.Create(16, 16), 1);
  ASSERT_EQ(dst.Create(8, 12), 1);
  for (int y = 0; y < 16; ++y) {
    // The values run from 1 to 255 and wrap to 0 at the last pixel, so no two source pixels are
    // alike and a copy from the wrong place shows.
    for (int x = 0; x < 16; ++x) At(src, x, y) = static_cast<uint8_t>(1 + x + 16 * y);
  }
  dst.CopyAll(&src, -4, 10);
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Placed at -4, the source loses its first four columns: destination (0, 10) gets source (4,
      // 0), which is 1 + 4 = 5. The rows above 10 still hold the zeros that Create left.
      const unsigned expected = y >= 10 ? 1 + (x + 4) + 16 * (y - 10) : 0;
      EXPECT_EQ(At(dst, x, y), expected) << x << "," << y;
    }
  }

  // sx beyond the source: nothing to copy, nothing copied.
  int sx = 20, sy = 0, w = 4, h = 4, dx = 0, dy = 0;
  EXPECT_EQ(dst.ClipCopyRect(&src, &sx, &sy, &w, &h, &dx, &dy), 0);
  dst.Fill(0);
  dst.Copy(&src, 20, 0, 4, 4, 0, 0);
  dst.CopyTransparent(&src, 20, 0, 4, 4, 0, 0);
  for (int i = 0; i < dst.m_nWidth * dst.m_nHeight; ++i) ASSERT_EQ(dst.m_pBits[i], 0u);
  // A null source or an empty image copies nothing.
  EXPECT_EQ(dst.ClipCopyRect(nullptr, &sx, &sy, &w, &h, &dx, &dy), 0);
  TypeParam empty;
  // The first clip wrote back w = 16 - 20 = -4, so both values are set again; otherwise the
  // rectangle alone would explain the 0.
  sx = 0, w = 4;
  EXPECT_EQ(empty.ClipCopyRect(&src, &sx, &sy, &w, &h, &dx, &dy), 0);
  empty.CopyAll(&src, 0, 0);
  dst.CopyAll(&empty, 0, 0);
}

TYPED_TEST(DibImageTest, ClipCopyRectAdjustsInPlace) {
  // The six values go in and come back changed. In the second row sx = -2 becomes 0 and w shrinks
  // to 6 - 2 = 4, while dx stays 1: a cut at the left of the source does not move the target. In
  // the third row w is cut to the 16 - 14 = 2 columns that remain.
  struct Case {
    int sx, sy, w, h, dx, dy;
    int result;
    int csx, csy, cw, ch, cdx, cdy;
  };
  // Source 16 x 16, destination 8 x 12.
  const Case cases[] = {
      {0, 0, 16, 16, 0, 0, 1, 0, 0, 8, 12, 0, 0},
      {-2, -3, 6, 6, 1, 1, 1, 0, 0, 4, 3, 1, 1},
      {14, 0, 10, 2, 0, 0, 1, 14, 0, 2, 2, 0, 0},
      {0, 0, 4, 4, -5, -1, 0, 5, 1, -1, 3, 0, 0},
      {0, 0, 4, 4, 8, 0, 0, 0, 0, 0, 4, 8, 0},
      {0, 16, 4, 4, 0, 0, 0, 0, 16, 4, 0, 0, 0},
      {INT32_MIN, 0, INT32_MAX, 1, 0, 0, 0, 0, 0, INT32_MIN, 1, 0, 0},
  };
  TypeParam src, dst;
  ASSERT_EQ(src.Create(16, 16), 1);
  ASSERT_EQ(dst.Create(8, 12), 1);
  for (const Case& c : cases) {
    int sx = c.sx, sy = c.sy, w = c.w, h = c.h, dx = c.dx, dy = c.dy;
    EXPECT_EQ(dst.ClipCopyRect(&src, &sx, &sy, &w, &h, &dx, &dy), c.result) << c.sx << c.dx;
    if (c.result == 1) {
      EXPECT_EQ(std::vector<int>({sx, sy, w, h, dx, dy}),
                std::vector<int>({c.csx, c.csy, c.cw, c.ch, c.cdx, c.cdy}));
    }
  }
}

// Only a null source or a destination without a store stop the clipping at once. A source
// without a store is clipped in place like any other, as 0 x 0, and nothing is left of it.
TYPED_TEST(DibImageTest, ClipCopyRectOfASourceWithoutAStore) {
  struct Case {
    std::vector<int> in, out;  // sx, sy, w, h, dx, dy
  };
  // In the second row w becomes 0 - 5 = -5 and h becomes 0 - 2 = -2. dx and dy keep their -1, so
  // the clipping ends after the source side and does not reach the destination side.
  const Case cases[] = {
      {{-2, -3, 6, 6, 1, 1}, {0, 0, 0, 0, 1, 1}},
      {{5, 2, 3, 3, -1, -1}, {5, 2, -5, -2, -1, -1}},
  };
  TypeParam empty, dst;
  ASSERT_EQ(dst.Create(8, 12), 1);
  for (const Case& c : cases) {
    std::vector<int> v = c.in;
    EXPECT_EQ(dst.ClipCopyRect(&empty, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    EXPECT_EQ(v, c.out);
    v = c.in;
    EXPECT_EQ(empty.ClipCopyRect(&dst, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    EXPECT_EQ(empty.ClipCopyRect(nullptr, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), 0);
    EXPECT_EQ(v, c.in);
  }
}

TYPED_TEST(DibImageTest, CopiesWithinOneImageReadTheOldPixels) {
  TypeParam image;
  ASSERT_EQ(image.Create(8, 4), 1);
  for (int x = 0; x < 8; ++x) At(image, x, 0) = static_cast<uint8_t>(x + 1);
  image.Copy(&image, 0, 0, 6, 1, 2, 0);
  image.CopyTransparent(&image, 0, 0, 8, 1, 0, 1);
  // Six pixels move right by two. A plain forward loop would read pixels it had just written and
  // give 1 2 1 2 1 2 1 2.
  const unsigned expected[] = {1, 2, 1, 2, 3, 4, 5, 6};
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(At(image, x, 0), expected[x]) << x;
    EXPECT_EQ(At(image, x, 1), expected[x]) << x;
  }
}

TYPED_TEST(DibImageTest, OverlappingMovesDownAndUpReadTheOldRows) {
  for (const int shift : {1, -1, 2}) {
    TypeParam image;
    ASSERT_EQ(image.Create(4, 8), 1);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 4; ++x) At(image, x, y) = static_cast<uint8_t>(1 + x + 4 * y);
    }
    // The target starts at column 1 of a 4 wide image, so three of the four columns fit. With
    // shift 1, row 3 is both source and target and has to be read before row 2 is written over it.
    // With shift -1 the order turns round: row 2 must be read before row 3 lands on it.
    image.Copy(&image, 0, 2, 4, 3, 1, 2 + shift);
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(At(image, x + 1, 2 + shift + y), 1u + x + 4 * (2 + y)) << shift;
      }
    }
  }
}

TYPED_TEST(DibImageTest, TransparentCopySkipsZeroAndFillCoversTheRowWidth) {
  TypeParam src, dst;
  ASSERT_EQ(src.Create(3, 1), 1);
  ASSERT_EQ(dst.Create(3, 1), 1);
  dst.Fill(0x107);  // only the pixel's own bits count
  const unsigned fill = sizeof(dst.m_pBits[0]) == 1 ? 0x07 : 0x107;
  for (int x = 0; x < 4; ++x) ASSERT_EQ(At(dst, x, 0), fill);
  // Pixels 0 and 2 keep the zero from Create and must leave the fill alone. Pixel 3 lies past the
  // requested width of 3 but belongs to the row, so it is copied as well.
  At(src, 1, 0) = 9;
  At(src, 3, 0) = 5;
  dst.CopyTransparentAll(&src, 0, 0);
  const unsigned expected[] = {fill, 9, fill, 5};
  for (int x = 0; x < 4; ++x) EXPECT_EQ(At(dst, x, 0), expected[x]) << x;
}

TYPED_TEST(DibImageTest, EmptyImageStoresTwoZeros) {
  TypeParam image;
  // An empty image writes its two sizes and nothing more, not even a colour table for the 8-bit
  // class.
  EXPECT_EQ(Store(image), Bytes(8, 0));
  const Bytes zeros(8, 0);
  TypeParam back;
  ASSERT_EQ(back.Create(4, 4), 1);
  platform::Archive ar = platform::Archive::ForLoading(zeros.data(), zeros.size());
  EXPECT_EQ(back.Serialize(ar), 1);
  ExpectEmpty(back);
  EXPECT_EQ(ar.Remaining(), 0u);
}

TYPED_TEST(DibImageTest, RecordsRoundTripAndRefuseWhatTheyCannotHold) {
  TypeParam image;
  ASSERT_EQ(image.Create(5, 3), 1);
  for (int i = 0; i < 8 * 3; ++i) image.m_pBits[i] = static_cast<uint8_t>(3 * i + 1);
  const Bytes record = Store(image);
  const size_t pixelBytes = sizeof(image.m_pBits[0]);
  // The 8-bit record carries 256 table entries of 4 bytes beside the pixels. That makes 8 + 1024 +
  // 24 = 1056 bytes for this image, against 8 + 48 = 56 for the 16-bit one.
  const size_t extra = pixelBytes == 1 ? 1024 : 0;
  ASSERT_EQ(record.size(), 8 + extra + 8 * 3 * pixelBytes);
  EXPECT_EQ(platform::ReadLeInt32(record.data()), 8);
  EXPECT_EQ(platform::ReadLeInt32(record.data() + 4), 3);
  {
    TypeParam back;
    platform::Archive ar = platform::Archive::ForLoading(record.data(), record.size());
    ASSERT_EQ(back.Serialize(ar), 1);
    EXPECT_EQ(ar.Remaining(), 0u);
    EXPECT_EQ(back.m_nWidth, 8);
    EXPECT_EQ(back.m_nHeight, 3);
    EXPECT_EQ(std::memcmp(back.m_pBits, image.m_pBits, record.size() - 8 - extra), 0);
    EXPECT_EQ(Store(back), record);
  }
  // Truncated anywhere after the size: the archive's error, and an empty image.
  for (size_t cut : {size_t{4}, size_t{9}, record.size() - 1}) {
    // A cut of 4 leaves only the width, 9 ends one byte after the sizes, and the last cut lacks a
    // single byte. A half-read image must not survive the exception.
    TypeParam back;
    platform::Archive ar = platform::Archive::ForLoading(record.data(), cut);
    EXPECT_THROW(back.Serialize(ar), platform::ArchiveError) << cut;
    ExpectEmpty(back);
  }

  struct Case {
    // A size of zero or less ends the record after its two numbers, so the 16 bytes stay for the
    // next reader. 2^20 x 2^20 is 2^40 pixels, which would wrap to 0 in 32 bits and look like a
    // small record.
    int32_t width, height;
    bool throws;
    size_t remaining;
  };
  // 16 bytes follow the sizes in each record.
  const Case cases[] = {
      {0, 5, false, 16},
      {-8, 2, false, 16},
      {4, -1, false, 16},
      {1 << 20, 1 << 20, true, 0},  // far more than the archive holds: refused before allocating
      {INT32_MAX, INT32_MAX, true, 0},
  };
  for (const Case& c : cases) {
    Bytes b(8, 0);
    platform::WriteLe32(b.data(), static_cast<uint32_t>(c.width));
    platform::WriteLe32(b.data() + 4, static_cast<uint32_t>(c.height));
    b.resize(b.size() + 16, 0xAB);
    TypeParam back;
    platform::Archive ar = platform::Archive::ForLoading(b.data(), b.size());
    if (c.throws) {
      EXPECT_THROW(back.Serialize(ar), platform::ArchiveError) << c.width;
    } else {
      EXPECT_EQ(back.Serialize(ar), 1) << c.width;
      EXPECT_EQ(ar.Remaining(), c.remaining) << c.width;
    }
    ExpectEmpty(back);
  }
}

TYPED_TEST(DibImageTest, LoadsGoThroughTheDeviceBitmap) {
  for (const char* name : {"rgb24.bmp", "pal8.bmp", "rgb555.bmp"}) {
    CKVR_Bitmap picture;
    ASSERT_EQ(picture.LoadBmpFile(Fixture(name).c_str()), 1) << name;
    TypeParam image;
    ASSERT_EQ(image.LoadBmpFile(Fixture(name).c_str()), 1) << name;
    EXPECT_EQ(image.m_nRequestedWidth, picture.m_nWidth) << name;
    EXPECT_EQ(image.m_nWidth, (picture.m_nWidth + 3) / 4 * 4) << name;
    EXPECT_EQ(image.m_nHeight, picture.m_nHeight) << name;
    // The same conversion as any copy into a store of this format.
    const platform::Bitmap& store = *image.m_dcMem.SelectedBitmap();
    platform::BitmapInfoHeader header;
    header.biWidth = image.m_nWidth;
    // A negative height makes a top-down section like the image's own store. Otherwise the rows
    // would lie in reverse order and the byte comparison would fail.
    header.biHeight = -image.m_nHeight;
    header.biBitCount = static_cast<uint16_t>(store.BitsPerPixel());
    auto expected =
        platform::Bitmap::CreateDibSection(header, store.Colors().data(), store.ColorCount());
    ASSERT_TRUE(expected);
    platform::Surface dc;
    dc.SelectBitmap(expected.get());
    dc.CopyPixels(0, 0, picture.m_nWidth, picture.m_nHeight, picture.m_dcImage, 0, 0);
    dc.SelectBitmap(nullptr);
    EXPECT_EQ(std::memcmp(expected->Bits(), image.m_pBits, expected->StoreSize()), 0) << name;
    // The file has no pixels for the columns added by rounding, and they must stay 0.
    for (int y = 0; y < image.m_nHeight; ++y) {
      for (int x = picture.m_nWidth; x < image.m_nWidth; ++x) EXPECT_EQ(At(image, x, y), 0u);
    }
  }
  TypeParam image;
  ASSERT_EQ(image.Create(4, 4), 1);
  EXPECT_EQ(image.LoadBmpFile(Fixture("pattern.ppm").c_str()), 0);
  ExpectEmpty(image);
  EXPECT_EQ(image.LoadBmpFile(nullptr), 0);
  EXPECT_EQ(image.LoadBmpResource(4242), 0);
  ExpectEmpty(image);
  EXPECT_EQ(image.LoadBmpResource(9201), 1);  // rgb24.bmp, 5 x 3
  EXPECT_EQ(image.m_nWidth, 8);
}

TYPED_TEST(DibImageTest, DrawCopiesTheWholeRowWidth) {
  TypeParam image;
  ASSERT_EQ(image.Create(3, 2), 1);
  image.Fill(0);
  At(image, 3, 1) = 1;  // a colour that is not black in either format (default table entry 1)
  auto target = platform::Bitmap::CreateCompatible(10, 10);
  platform::Surface dc;
  dc.SelectBitmap(target.get());
  EXPECT_NE(image.Draw(&dc, 2, 3), 0);
  // Image pixel (3, 1) drawn at (2, 3) lands on (5, 4), although column 3 is past the requested
  // width. Its left neighbour holds 0 and stays black.
  EXPECT_NE(dc.GetPixel(5, 4), 0u);
  EXPECT_EQ(dc.GetPixel(4, 4), 0u);
  EXPECT_EQ(image.Draw(nullptr, 0, 0), 0);
  dc.SelectBitmap(nullptr);
}

TEST(Bmp8Test, NewImageHasTheDefaultColoursAndIndexZero) {
  CKVR_Bmp8 image;
  // Before Create there is no colour table, so the setters report 0 and a lookup gives black.
  EXPECT_EQ(image.SetDefaultPalette(), 0);
  EXPECT_EQ(image.SetGreyPalette(), 0);
  EXPECT_EQ(image.GetPaletteColor(0), 0u);
  EXPECT_EQ(image.SetPaletteColor(0, 0xFF), 0);
  ASSERT_EQ(image.Create(6, 2), 1);
  const std::vector<platform::RgbQuad>& stock = platform::DefaultPalette();
  ASSERT_EQ(stock.size(), 20u);
  for (int i = 0; i < 256; ++i) {
    const platform::RgbQuad c = i < 20 ? stock[i] : platform::RgbQuad{};
    EXPECT_EQ(image.GetPaletteColor(i), platform::Rgb(c.rgbRed, c.rgbGreen, c.rgbBlue)) << i;
  }
  for (int i = 0; i < 8 * 2; ++i) EXPECT_EQ(image.m_pBits[i], 0) << i;

  // The top byte of the colour goes into the entry's reserved byte and is left out when the colour
  // is read back.
  EXPECT_EQ(image.SetPaletteColor(200, 0xAA123456u), 1);
  EXPECT_EQ(image.GetPaletteColor(200), 0x123456u);
  EXPECT_EQ(image.m_dcMem.SelectedBitmap()->Colors()[200].rgbReserved, 0xAA);
  EXPECT_EQ(image.SetPaletteColor(256, 1), 0);
  EXPECT_EQ(image.SetPaletteColor(-1, 1), 0);
  EXPECT_EQ(image.GetPaletteColor(256), 0u);
  EXPECT_EQ(image.SetGreyPalette(), 1);
  for (int i : {0, 19, 128, 255}) EXPECT_EQ(image.GetPaletteColor(i), platform::Rgb(i, i, i));
  // The default palette replaces only its own entries.
  EXPECT_EQ(image.SetDefaultPalette(), 1);
  EXPECT_EQ(image.GetPaletteColor(19), 0xFFFFFFu);
  EXPECT_EQ(image.GetPaletteColor(20), platform::Rgb(20, 20, 20));

  // The record keeps the table.
  const Bytes record = Store(image);
  CKVR_Bmp8 back;
  platform::Archive ar = platform::Archive::ForLoading(record.data(), record.size());
  ASSERT_EQ(back.Serialize(ar), 1);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(back.GetPaletteColor(i), image.GetPaletteColor(i));
}

TEST(Bmp8Test, GreyLoadMatchesTheNearestGrey) {
  CKVR_Bmp8 image;
  ASSERT_EQ(image.LoadBmpFileGrey(Fixture("rgb24.bmp").c_str()), 1);
  CKVR_Bitmap picture;
  ASSERT_EQ(picture.LoadBmpFile(Fixture("rgb24.bmp").c_str()), 1);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 5; ++x) {
      const platform::ColorRef c = picture.m_dcImage.GetPixel(x, y);
      const int r = platform::RedOf(c), g = platform::GreenOf(c), b = platform::BlueOf(c);
      int best = 0;
      // The search tries all greys by squared distance, which is least at the mean of the three
      // channels: 255, 0, 0 gives 85. A mean of three integers cannot fall halfway between two
      // greys, so there are no ties and the search order does not matter.
      for (int v = 1; v < 256; ++v) {
        const auto d = [&](int k) {
          return (r - k) * (r - k) + (g - k) * (g - k) + (b - k) * (b - k);
        };
        if (d(v) < d(best)) best = v;
      }
      EXPECT_EQ(At(image, x, y), best) << x << "," << y;
    }
  }
  EXPECT_EQ(image.LoadBmpFileGrey(Fixture("missing.bmp").c_str()), 0);
  ExpectEmpty(image);
}

TEST(Bmp16Test, TransparentKeyedAndPunchBlack) {
  const uint16_t source[] = {0, CKVR_Bmp16::kColorKey, 0x7FFF, 5};
  // op lets one loop run four copies with the same arguments. The destination starts at 7, so a 7
  // in the result marks a pixel left alone. CopyTransparent skips 0, CopyKeyed skips the key but
  // copies 0, and PunchBlack writes just the zeros.
  struct Case {
    const char* name;
    void (CKVR_Bmp16::*op)(const CKVR_Bmp16*, int, int, int, int, int, int);
    uint16_t expected[4];
  };
  const Case cases[] = {
      {"transparent", &CKVR_Bmp16::CopyTransparent, {7, CKVR_Bmp16::kColorKey, 0x7FFF, 5}},
      {"keyed", &CKVR_Bmp16::CopyKeyed, {0, 7, 0x7FFF, 5}},
      {"punch", &CKVR_Bmp16::PunchBlack, {0, 7, 7, 7}},
      {"copy", &CKVR_Bmp16::Copy, {0, CKVR_Bmp16::kColorKey, 0x7FFF, 5}},
  };
  for (const Case& c : cases) {
    CKVR_Bmp16 src, dst;
    ASSERT_EQ(src.Create(4, 1), 1);
    ASSERT_EQ(dst.Create(4, 1), 1);
    std::memcpy(src.m_pBits, source, sizeof(source));
    dst.Fill(7);
    (dst.*c.op)(&src, 0, 0, 4, 1, 0, 0);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.m_pBits[x], c.expected[x]) << c.name << " " << x;
  }
  // The All forms cover the whole source.
  CKVR_Bmp16 src, dst;
  ASSERT_EQ(src.Create(8, 2), 1);
  ASSERT_EQ(dst.Create(8, 2), 1);
  dst.Fill(7);
  src.Fill(1);
  dst.PunchBlackAll(&src, 0, 0);
  EXPECT_EQ(dst.m_pBits[15], 7);
  src.Fill(0);
  dst.PunchBlackAll(&src, 0, 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(dst.m_pBits[i], 0) << i;
  // The destination is all 0 after the punch, so pixel 15 would show the key if it were copied.
  src.Fill(CKVR_Bmp16::kColorKey);
  dst.CopyKeyedAll(&src, 0, 0);
  EXPECT_EQ(dst.m_pBits[15], 0);
  src.Fill(0);
  dst.CopyKeyedAll(&src, 0, 0);
  EXPECT_EQ(dst.m_pBits[15], 0);
}

TEST(Bmp16Test, BlendAlphaNeedsAnAlphaImageOfTheSourceSize) {
  CKVR_Bmp16 src, dst;
  ASSERT_EQ(src.Create(4, 2), 1);
  ASSERT_EQ(dst.Create(4, 2), 1);
  src.Fill(0x7FFF);
  CKVR_Bmp8 alpha;
  ASSERT_EQ(alpha.Create(4, 2), 1);
  alpha.Fill(128);
  alpha.m_pBits[1] = 0;
  alpha.m_pBits[2] = 255;
  dst.BlendAlphaAll(&src, &alpha, 0, 0);
  // 31 * 128 / 255 = 15.56 is cut to 15 in each channel, over a destination of 0. Alpha 0 keeps
  // the destination and 255 gives the source unchanged.
  EXPECT_EQ(dst.m_pBits[0], (15 << 10) + (15 << 5) + 15);
  EXPECT_EQ(dst.m_pBits[1], 0);
  EXPECT_EQ(dst.m_pBits[2], 0x7FFF);
  // The alpha byte follows the source position, not the destination's.
  dst.Fill(0);
  // Source pixels 1 and 2 of the top row go to the start of the second row, with their own alphas
  // 0 and 255. Alphas taken at the destination's position would be 128 for both.
  dst.BlendAlpha(&src, &alpha, 1, 0, 2, 1, 0, 1);
  EXPECT_EQ(dst.m_pBits[4], 0);
  EXPECT_EQ(dst.m_pBits[5], 0x7FFF);

  // Any other alpha image (smaller, larger, empty, none) blends nothing.
  CKVR_Bmp8 small, large, empty;
  ASSERT_EQ(small.Create(4, 1), 1);
  ASSERT_EQ(large.Create(8, 2), 1);
  for (const CKVR_Bmp8* other : {&small, &large, &empty, static_cast<CKVR_Bmp8*>(nullptr)}) {
    // Full alpha makes an unwanted blend visible as 0x7FFF instead of 3. The images themselves are
    // not const, so the cast is allowed.
    if (other != nullptr && other->m_pBits != nullptr) const_cast<CKVR_Bmp8*>(other)->Fill(255);
    dst.Fill(3);
    dst.BlendAlphaAll(&src, other, 0, 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(dst.m_pBits[i], 3) << i;
  }
}

TEST(Bmp16Test, DarkenUsesTheLowByte) {
  struct Case {
    // The factor is 255 minus the low byte of n. For 128 that is 31 * 127 / 255 = 15.4, cut to 15.
    // 256 has a low byte of 0 and changes nothing; -1 has 255 and gives black.
    int n;
    uint16_t expected;
  };
  const Case cases[] = {
      {255, 0}, {0, 0x7FFF}, {256, 0x7FFF}, {128, (15 << 10) + (15 << 5) + 15}, {-1, 0}};
  for (const Case& c : cases) {
    CKVR_Bmp16 image;
    ASSERT_EQ(image.Create(5, 3), 1);
    image.Fill(0x7FFF);
    image.Darken(c.n);
    for (int i = 0; i < 8 * 3; ++i) ASSERT_EQ(image.m_pBits[i], c.expected) << c.n;
  }
  CKVR_Bmp16 empty;
  empty.Darken(100);
  ExpectEmpty(empty);
}

TEST(Bmp16Test, ColourConversions) {
  CKVR_Bmp16 image;
  // Channels lose their low three bits: 128 / 8 = 16 and 255 / 8 = 31, so 16 * 32 + 31 = 543. On
  // the way back they are multiplied by 8, so 255 returns as 248.
  EXPECT_EQ(image.ColorTo16(platform::Rgb(0, 128, 255)), 543);
  EXPECT_EQ(image.ColorTo16(0xFF000000u | platform::Rgb(255, 255, 255)), 0x7FFF);
  EXPECT_EQ(image.ColorFrom16(0x7FFF), platform::Rgb(248, 248, 248));
  EXPECT_EQ(image.ColorFrom16(0xFFFF), platform::Rgb(248, 248, 248));
  EXPECT_EQ(image.ColorFrom16(543), platform::Rgb(0, 128, 248));
  for (unsigned v = 0; v < 0x8000; v += 37) EXPECT_EQ(image.ColorTo16(image.ColorFrom16(v)), v);
}

TEST(Bmp16Test, SaveBmp24WritesTheRowWidth) {
  test_support::TempDir dir;
  CKVR_Bmp16 image;
  ASSERT_EQ(image.Create(5, 3), 1);
  image.Fill(image.ColorTo16(platform::Rgb(255, 0, 0)));
  const std::string path = dir.At("five.bmp");
  ASSERT_EQ(image.SaveBmp24(path.c_str()), 1);
  const Bytes file = test_support::ReadBytes(path);
  ASSERT_GE(file.size(), 54u);
  // Offsets 18 and 22 are the width and height in the BMP header. The saved width is the rounded
  // 8, not 5.
  EXPECT_EQ(platform::ReadLeInt32(file.data() + 18), 8);
  EXPECT_EQ(platform::ReadLeInt32(file.data() + 22), 3);
  // Blue, green, red of the first pixel: 5-5-5 red expanded.
  EXPECT_EQ(file[54], 0);
  EXPECT_EQ(file[55], 0);
  // Saving spreads 31 to the full 255, unlike ColorFrom16, which gives 248.
  EXPECT_EQ(file[56], 255);
}

// The kernels at every level the processor has give what the plain formulas give, over every
// input value.
class Bmp16KernelTest : public ::testing::TestWithParam<platform::KernelLevel> {
 protected:
  // The level belongs to the process, so the old one is kept. A processor without the wanted level
  // leaves a different one in force, and the test is skipped; TearDown runs even then and restores
  // the old level.
  void SetUp() override {
    previous_ = platform::SetKernelLevel(GetParam());
    if (platform::CurrentKernelLevel() != GetParam()) GTEST_SKIP() << "not on this processor";
  }
  void TearDown() override { platform::SetKernelLevel(previous_); }

 private:
  platform::KernelLevel previous_ = platform::KernelLevel::Avx2;
};

// Nothing is masked here: green and blue must be at most 31, or they would carry into the next
// channel. Red may reach 63, because p >> 10 keeps bit 15 of the pixel.
uint16_t Channels(unsigned r, unsigned g, unsigned b) {
  return static_cast<uint16_t>((r << 10) + (g << 5) + b);
}

TEST(Bmp16DivisionTest, MultiplyGivesTheRoundedDownQuotient) {
  // The formulas in the tests below divide at most 63 * 255 = 16065, well inside the range checked
  // here.
  for (uint32_t x = 0; x <= 65535; ++x) ASSERT_EQ(toolkit_detail::Div255(x), x / 255) << x;
}

TEST_P(Bmp16KernelTest, DarkenEveryValue) {
  std::vector<uint16_t> all(65536 + 7);  // an odd length also runs the tails
  for (unsigned k = 0; k <= 255; ++k) {
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
    toolkit_detail::DarkenRow(all.data(), all.size(), k);
    for (size_t i = 0; i < all.size(); ++i) {
      const unsigned p = static_cast<uint16_t>(i);
      ASSERT_EQ(all[i],
                Channels((p >> 10) * k / 255, ((p >> 5) & 31) * k / 255, (p & 31) * k / 255))
          << k << " " << p;
    }
  }
}

TEST_P(Bmp16KernelTest, BlendEveryAlpha) {
  std::mt19937 random(12);
  // 4099 pixels hold each alpha at least 16 times, and round shifts the alphas so that they meet
  // other positions in the row. The fixed seed makes a failure repeatable.
  const size_t n = 4099;
  std::vector<uint16_t> d(n), s(n), d0(n);
  std::vector<uint8_t> a(n);
  for (int round = 0; round < 64; ++round) {
    for (size_t i = 0; i < n; ++i) {
      d0[i] = static_cast<uint16_t>(random());
      s[i] = static_cast<uint16_t>(random());
      a[i] = static_cast<uint8_t>(i + round);
    }
    d = d0;
    toolkit_detail::BlendAlphaRow(d.data(), s.data(), a.data(), n);
    for (size_t i = 0; i < n; ++i) {
      // The row is blended in place, so the formula needs the copy in d0. The two weights add up
      // to 255, hence equal channels come out unchanged.
      const unsigned x = d0[i], y = s[i], t = a[i];
      const auto mix = [t](unsigned cd, unsigned cs) { return (cd * (255 - t) + cs * t) / 255; };
      ASSERT_EQ(d[i], Channels(mix(x >> 10, y >> 10), mix((x >> 5) & 31, (y >> 5) & 31),
                               mix(x & 31, y & 31)))
          << i;
    }
  }
}

TEST_P(Bmp16KernelTest, SkippingAndPunching) {
  const size_t n = 1027;
  // A third of the pixels is 0, a third 0xFFFE and the rest hold their index. Those indexes leave
  // 2 when divided by 3 while 7 leaves 1, so a 7 cannot come from the source and marks an
  // untouched pixel. The length of 1027 leaves 3 pixels after the last full group of 8 or 16.
  std::vector<uint16_t> s(n), d(n, 7), p(n, 7);
  for (size_t i = 0; i < n; ++i)
    s[i] = i % 3 == 0 ? 0 : i % 3 == 1 ? 0xFFFE : static_cast<uint16_t>(i);
  for (uint16_t skip : {uint16_t{0}, uint16_t{0xFFFE}}) {
    std::fill(d.begin(), d.end(), 7);
    toolkit_detail::CopySkippingRow(d.data(), s.data(), n, skip);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(d[i], s[i] == skip ? 7 : s[i]) << i;
  }
  toolkit_detail::PunchBlackRow(p.data(), s.data(), n);
  for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], s[i] == 0 ? 0 : 7) << i;
}

INSTANTIATE_TEST_SUITE_P(Levels, Bmp16KernelTest,
                         ::testing::Values(platform::KernelLevel::Scalar,
                                           platform::KernelLevel::Sse2,
                                           platform::KernelLevel::Avx2));

}  // namespace
