/*
 * Checks bitmaps, the surfaces that draw into them, and the transfer of pixels to and from
 * device-independent buffers. A bitmap holds pixels and perhaps a colour table; a surface borrows
 * one bitmap at a time and adds the state that drawing consults, such as the text and background
 * colours and the clip region. The tests draw into a source, copy it to a target and read back
 * through GetPixel, or look at the raw rows where the stored bytes matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/bitmap.h"
#include "platform/surface.h"

namespace platform {
namespace {

// Fields not set here keep the defaults of BitmapInfoHeader. A negative height asks for rows
// stored from the top down.
BitmapInfoHeader Header(int width, int height, int bpp, uint32_t compression = kBiRgb) {
  BitmapInfoHeader h;
  h.biWidth = width;
  h.biHeight = height;
  h.biBitCount = static_cast<uint16_t>(bpp);
  h.biCompression = compression;
  return h;
}

// A bitmap selected into its own surface.
struct Drawn {
  // Declared before the surface, so that the surface, which only borrows the bitmap, is destroyed
  // first.
  std::unique_ptr<Bitmap> bitmap;
  Surface surface;
  explicit Drawn(std::unique_ptr<Bitmap> b) : bitmap(std::move(b)) {
    surface.SelectBitmap(bitmap.get());
  }
};

// At 8 bits and below, table entries beyond the given colours are black. Deeper formats have no
// table.
Drawn MakeDib(int w, int h, int bpp, std::vector<RgbQuad> colors = {}) {
  return Drawn(
      Bitmap::CreateDibSection(Header(w, h, bpp), colors.data(), static_cast<int>(colors.size())));
}

TEST(BitmapTest, CreationChecksHeaderAndSize) {
  // Rows are padded to whole 32-bit words: 33 pixels at 1 bit need 33 bits and take 8 bytes, and 3
  // pixels at 24 bits need 9 bytes and take 12. The large refused size, 32768 x 8193 at 4 bytes,
  // comes to just over 1 GiB, and INT32_MAX pixels at 32 bits overflow an int row size.
  struct Case {
    int width, height, bpp;
    uint32_t compression;
    bool ok;
    int rowBytes;
  } cases[] = {
      {3, 2, 1, kBiRgb, true, 4},           {33, 2, 1, kBiRgb, true, 8},
      {3, 2, 4, kBiRgb, true, 4},           {9, 2, 4, kBiRgb, true, 8},
      {3, -2, 8, kBiRgb, true, 4},          {3, 2, 16, kBiRgb, true, 8},
      {3, 2, 16, kBiBitfields, true, 8},    {3, 1, 24, kBiRgb, true, 12},
      {3, 2, 32, kBiRgb, true, 12},         {3, 2, 8, kBiBitfields, false, 0},
      {3, 2, 24, kBiRle8, false, 0},        {3, 2, 2, kBiRgb, false, 0},
      {0, 2, 32, kBiRgb, false, 0},         {3, 0, 32, kBiRgb, false, 0},
      {-3, 2, 32, kBiRgb, false, 0},        {1 << 15, (1 << 13) + 1, 32, kBiRgb, false, 0},
      {INT32_MAX, 1, 32, kBiRgb, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << "x" << c.bpp);
    auto b = Bitmap::CreateDibSection(Header(c.width, c.height, c.bpp, c.compression));
    ASSERT_EQ(b != nullptr, c.ok);
    // A refused header has passed its check once it gives null; the rest needs a bitmap.
    if (!b) continue;
    EXPECT_EQ(b->RowBytes(), c.rowBytes);
    EXPECT_EQ(b->IsTopDown(), c.height < 0);
    EXPECT_EQ(b->ColorCount(), c.bpp <= 8 ? 1 << c.bpp : 0);
    const BitmapInfo info = b->Query();
    EXPECT_EQ(info.width, c.width);
    // Query reports the height without its sign; the row order is told by IsTopDown alone.
    EXPECT_EQ(info.height, c.height < 0 ? -c.height : c.height);
    EXPECT_EQ(info.widthBytes, c.rowBytes);
    EXPECT_EQ(info.bitsPerPixel, c.bpp);
    EXPECT_EQ(info.planes, 1);
    // A new bitmap is zeroed throughout, row padding included, as StoreSize covers the whole
    // store.
    std::vector<uint8_t> zero(b->StoreSize(), 0);
    EXPECT_EQ(std::memcmp(b->Bits(), zero.data(), zero.size()), 0);
  }
}

TEST(BitmapTest, DeviceBitmapsAndColorTables) {
  auto mono = Bitmap::CreateDeviceBitmap(8, 2, 1, 1);
  ASSERT_TRUE(mono);
  EXPECT_EQ(mono->BitsPerPixel(), 1);
  ASSERT_EQ(mono->ColorCount(), 2);
  EXPECT_EQ(mono->Colors()[0], (RgbQuad{0, 0, 0, 0}));
  EXPECT_EQ(mono->Colors()[1], (RgbQuad{255, 255, 255, 0}));
  // A 24-bit device bitmap comes out with 32 bits, just like a compatible one.
  std::unique_ptr<Bitmap> screens[] = {Bitmap::CreateDeviceBitmap(5, 3, 1, 32),
                                       Bitmap::CreateDeviceBitmap(5, 3, 1, 24),
                                       Bitmap::CreateCompatible(5, 3)};
  for (const auto& screen : screens) {
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->BitsPerPixel(), 32);
    EXPECT_FALSE(screen->IsTopDown());
  }
  EXPECT_FALSE(Bitmap::CreateDeviceBitmap(0, 3, 1, 1));

  // Missing entries are black; reads and writes report what they moved.
  const RgbQuad given[2] = {{1, 2, 3, 0}, {4, 5, 6, 0}};
  // Two colours given for a 16-entry table.
  auto b = Bitmap::CreateDibSection(Header(4, 4, 4), given, 2);
  ASSERT_EQ(b->ColorCount(), 16);
  EXPECT_EQ(b->Colors()[1], given[1]);
  EXPECT_EQ(b->Colors()[2], RgbQuad{});
  RgbQuad out[4];
  // Four entries asked for from index 14, but the table ends at 15, so two are moved. A start
  // outside the table moves none.
  EXPECT_EQ(b->GetColorTable(14, 4, out), 2);
  EXPECT_EQ(b->GetColorTable(16, 1, out), 0);
  EXPECT_EQ(b->GetColorTable(-1, 1, out), 0);
  EXPECT_EQ(b->SetColorTable(15, 2, given), 1);
  EXPECT_EQ(b->Colors()[15], given[0]);
  // Above 8 bits a pixel holds its colour itself, so there is no table to write to.
  auto deep = Bitmap::CreateDibSection(Header(4, 4, 24));
  EXPECT_EQ(deep->SetColorTable(0, 1, given), 0);

  const std::vector<RgbQuad>& stock = DefaultPalette();
  // Table entries list blue, green, red and a reserved byte, so {0, 0, 255, 0} below is red.
  ASSERT_EQ(stock.size(), 20u);
  EXPECT_EQ(stock[0], (RgbQuad{0, 0, 0, 0}));
  EXPECT_EQ(stock[8], (RgbQuad{192, 220, 192, 0}));
  EXPECT_EQ(stock[13], (RgbQuad{0, 0, 255, 0}));  // pure red
  EXPECT_EQ(stock[19], (RgbQuad{255, 255, 255, 0}));
}

TEST(BitmapTest, WrapPixelsIsTopDownView) {
  std::vector<uint32_t> store(6, 0);
  // The bitmap works on the caller's memory, as the address of Row(1) shows, so the vector must
  // outlive it. The last argument turns on writes that force byte 3 to 0xFF.
  auto b = Bitmap::WrapPixels32(store.data(), 3, 2, true);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->IsTopDown());
  EXPECT_TRUE(b->OpaqueWrites());
  EXPECT_EQ(b->RowBytes(), 12);
  EXPECT_EQ(b->Row(1), reinterpret_cast<uint8_t*>(store.data() + 3));
  EXPECT_FALSE(Bitmap::WrapPixels32(nullptr, 3, 2, false));
}

// One pixel copied between formats, read back through GetPixel of the target.
TEST(SurfaceTest, ConversionColorRules) {
  // Entries are blue first: index 1 is red 200 and index 3 is blue 200. Index 4 repeats the red of
  // index 1.
  const std::vector<RgbQuad> palette = {
      {0, 0, 0, 0}, {0, 0, 200, 0}, {0, 200, 0, 0}, {200, 0, 0, 0}, {0, 0, 200, 0}};
  const ColorRef red = Rgb(200, 0, 0), odd = Rgb(0x12, 0x34, 0x56);
  // At 16 bits a channel keeps its top five bits and is widened by repeating the highest ones:
  // 0x34 = 52 becomes 6, then 48 + 1 = 49, and 200 becomes 25, then 200 + 6 = 206. Red 100 lies
  // equally far from black and from red 200, and the lower index, black, wins.
  struct Case {
    const char* name;
    int srcBpp, dstBpp;
    ColorRef in, out;
  } cases[] = {
      {"32->24", 32, 24, odd, odd},
      {"24->32", 24, 32, odd, odd},
      {"32->16 drops low bits, 16->32 expands", 32, 16, odd, Rgb(16, 49, 82)},
      {"16->24", 16, 24, Rgb(255, 255, 255), Rgb(255, 255, 255)},
      {"24->8 exact entry", 24, 8, Rgb(0, 200, 0), Rgb(0, 200, 0)},
      {"32->8 nearest entry", 32, 8, Rgb(190, 20, 10), red},
      {"32->4 first of equal distances", 32, 4, Rgb(100, 0, 0), 0},
      {"8->32", 8, 32, Rgb(0, 0, 200), Rgb(0, 0, 200)},
      {"4->16", 4, 16, red, Rgb(206, 0, 0)},
      {"8->4 through colour", 8, 4, Rgb(0, 200, 0), Rgb(0, 200, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drawn src = MakeDib(3, 2, c.srcBpp, c.srcBpp <= 8 ? palette : std::vector<RgbQuad>{});
    Drawn dst = MakeDib(3, 2, c.dstBpp, c.dstBpp <= 8 ? palette : std::vector<RgbQuad>{});
    ASSERT_TRUE(src.surface.SetPixel(1, 1, c.in));
    ASSERT_TRUE(dst.surface.CopyPixels(0, 0, 3, 2, src.surface, 0, 0));
    EXPECT_EQ(dst.surface.GetPixel(1, 1), c.out);
    // This pixel was not set in the source, so it must arrive as black.
    EXPECT_EQ(dst.surface.GetPixel(0, 0), 0u);
  }
}

TEST(SurfaceTest, MonochromeRules) {
  // Colour -> mono: the source's background colour becomes white, everything else black.
  Drawn colour = MakeDib(4, 1, 24);
  colour.surface.SetPixel(0, 0, Rgb(10, 20, 30));
  colour.surface.SetPixel(1, 0, Rgb(255, 255, 255));
  colour.surface.SetPixel(2, 0, Rgb(250, 250, 250));
  // Set on the source: in a copy from colour to mono it is the source's background that decides
  // which pixels turn white.
  colour.surface.SetBackgroundColor(Rgb(10, 20, 30));
  Drawn mono(Bitmap::CreateDeviceBitmap(4, 1, 1, 1));
  mono.surface.CopyPixels(0, 0, 4, 1, colour.surface, 0, 0);
  EXPECT_EQ(mono.surface.GetPixel(0, 0), Rgb(255, 255, 255));
  EXPECT_EQ(mono.surface.GetPixel(1, 0), 0u);
  EXPECT_EQ(mono.surface.GetPixel(2, 0), 0u);
  // The leftmost pixel is the highest bit of the byte.
  EXPECT_EQ(mono.bitmap->Row(0)[0], 0x80);

  // A 5-5-5 source compares the background as 5-5-5 holds it.
  Drawn c16 = MakeDib(2, 1, 16);
  c16.surface.SetPixel(0, 0, Rgb(0x81, 0x81, 0x81));
  // 0x81 and 0x80 both shrink to 16 in five bits, so the pixel counts as background although the
  // 8-bit values differ.
  c16.surface.SetBackgroundColor(Rgb(0x80, 0x80, 0x80));
  mono.surface.CopyPixels(0, 0, 2, 1, c16.surface, 0, 0);
  EXPECT_EQ(mono.surface.GetPixel(0, 0), Rgb(255, 255, 255));
  EXPECT_EQ(mono.surface.GetPixel(1, 0), 0u);

  // Mono -> colour: 0 bits take the target's text colour, 1 bits its background colour.
  Drawn target = MakeDib(4, 1, 32);
  // Here the colours come from the target, and the source's own are not consulted. The mono row
  // now holds the bits 1 0 0 0, so pixel 0 gets the background colour.
  target.surface.SetTextColor(Rgb(1, 2, 3));
  target.surface.SetBackgroundColor(Rgb(4, 5, 6));
  target.surface.CopyPixels(0, 0, 4, 1, mono.surface, 0, 0);
  EXPECT_EQ(target.surface.GetPixel(0, 0), Rgb(4, 5, 6));
  EXPECT_EQ(target.surface.GetPixel(1, 0), Rgb(1, 2, 3));

  // Mono -> mono copies bits, at any bit offset.
  Drawn mono2(Bitmap::CreateDeviceBitmap(12, 1, 1, 1));
  // The four bits land on columns 5 to 8 and so cross a byte boundary in the target.
  mono2.surface.CopyPixels(5, 0, 4, 1, mono.surface, 0, 0);
  EXPECT_EQ(mono2.surface.GetPixel(5, 0), Rgb(255, 255, 255));
  EXPECT_EQ(mono2.surface.GetPixel(6, 0), 0u);
  EXPECT_EQ(mono2.surface.GetPixel(4, 0), 0u);
}

TEST(SurfaceTest, ByteThreeRules) {
  std::vector<uint32_t> store(4, 0x12345678u);
  // Both bitmaps look at the same four words and differ only in the opaque flag, so the effect of
  // each write can be read from store.
  auto opaque = Bitmap::WrapPixels32(store.data(), 2, 2, true);
  auto plain = Bitmap::WrapPixels32(store.data(), 2, 2, false);
  Surface opaqueSurface, plainSurface;
  opaqueSurface.SelectBitmap(opaque.get());
  plainSurface.SelectBitmap(plain.get());

  Drawn src32 = MakeDib(2, 2, 32);
  // Fills byte 3 as well, so a copy that keeps it can be told from one that clears it or sets it
  // to 0xFF.
  std::memset(src32.bitmap->Bits(), 0x44, src32.bitmap->StoreSize());
  Drawn src24 = MakeDib(2, 2, 24);
  std::memset(src24.bitmap->Bits(), 0x44, src24.bitmap->StoreSize());

  plainSurface.CopyPixels(0, 0, 2, 2, src32.surface, 0, 0);
  EXPECT_EQ(store[0], 0x44444444u) << "same format keeps byte 3";
  plainSurface.CopyPixels(0, 0, 2, 2, src24.surface, 0, 0);
  // A 24-bit source has no fourth byte, so the plain target gets 0 there.
  EXPECT_EQ(store[0], 0x00444444u);
  plainSurface.SetPixel(1, 0, Rgb(1, 2, 3));
  EXPECT_EQ(store[1], 0x00010203u);

  opaqueSurface.CopyPixels(0, 0, 2, 2, src32.surface, 0, 0);
  EXPECT_EQ(store[0], 0xFF444444u);
  // Cleared so that the 0xFF found next must come from the 24-bit copy and not from the one
  // before.
  std::fill(store.begin(), store.end(), 0);
  opaqueSurface.CopyPixels(0, 0, 2, 2, src24.surface, 0, 0);
  EXPECT_EQ(store[3], 0xFF444444u);
  opaqueSurface.SetPixel(1, 0, Rgb(1, 2, 3));
  EXPECT_EQ(store[1], 0xFF010203u);
  // Covers the single pixel (0, 1), which is the third word of the store. The fill also leaves its
  // colour behind as the surface's background colour.
  opaqueSurface.FillSolidRect(Rect{0, 1, 1, 2}, Rgb(9, 8, 7));
  EXPECT_EQ(store[2], 0xFF090807u);
  EXPECT_EQ(opaqueSurface.BackgroundColor(), Rgb(9, 8, 7));

  const uint32_t dib[1] = {0xAA010203u};
  // Unlike CopyPixels between two 32-bit bitmaps, PutDib does not carry the source's byte 3 over:
  // 0xAA becomes 0 in the plain target.
  plainSurface.PutDib(0, 0, 1, 1, 0, 0, 0, 1, dib, Header(1, 1, 32));
  EXPECT_EQ(store[0], 0x00010203u);
  opaqueSurface.PutDib(0, 0, 1, 1, 0, 0, 0, 1, dib, Header(1, 1, 32));
  EXPECT_EQ(store[0], 0xFF010203u);
}

// Copies from a 6x5 source into a 7x6 target and checks every target pixel against what a
// clipped copy must give.
TEST(SurfaceTest, CopyClipsAtEveryEdge) {
  // The cases cross each edge of source and target and include areas wholly outside, a negative
  // width and a source offset near the limit of int. In {1, 1, 2, 2, 5, 4} one pixel is copied,
  // from (5, 4) to (1, 1), since its right neighbour would need source column 6.
  struct Case {
    int x, y, w, h, sx, sy;
  } cases[] = {
      {0, 0, 6, 5, 0, 0},     {-2, 0, 6, 5, 0, 0},         {0, -3, 6, 5, 0, 0}, {4, 3, 6, 5, 0, 0},
      {0, 0, 6, 5, -2, 0},    {0, 0, 6, 5, 0, -1},         {0, 0, 9, 9, 3, 2},  {1, 1, 2, 2, 5, 4},
      {-1, -1, 9, 9, -1, -1}, {0, 0, 3, 3, 6, 0},          {7, 0, 3, 3, 0, 0},  {0, 0, -3, 3, 0, 0},
      {-100, 0, 3, 3, 0, 0},  {2, 2, 4, 4, -INT32_MAX, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h << " from "
                                    << c.sx << "," << c.sy);
    Drawn src = MakeDib(6, 5, 32);
    // The colour names the pixel's position, counted from 1 so that no source pixel is black.
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 6; ++x) src.surface.SetPixel(x, y, Rgb(x + 1, y + 1, 7));
    Drawn dst = MakeDib(7, 6, 32);
    // Grey 99 marks target pixels that must stay untouched.
    dst.surface.FillSolidRect(Rect{0, 0, 7, 6}, Rgb(99, 99, 99));
    // A copy that is clipped away entirely still succeeds.
    EXPECT_TRUE(dst.surface.CopyPixels(c.x, c.y, c.w, c.h, src.surface, c.sx, c.sy));
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 7; ++x) {
        // Computed in 64 bits: for x = 0 the last case gives 0 - 2 - 2147483647, which is below
        // the range of int.
        const int64_t u = int64_t{x} - c.x + c.sx, v = int64_t{y} - c.y + c.sy;
        const bool copied = x >= c.x && x - c.x < c.w && y >= c.y && y - c.y < c.h && u >= 0 &&
                            u < 6 && v >= 0 && v < 5;
        const ColorRef want = copied
                                  ? Rgb(static_cast<uint8_t>(u + 1), static_cast<uint8_t>(v + 1), 7)
                                  : Rgb(99, 99, 99);
        ASSERT_EQ(dst.surface.GetPixel(x, y), want) << "at " << x << "," << y;
      }
    }
  }
}

TEST(SurfaceTest, ClipRegionLimitsEveryWrite) {
  Drawn src = MakeDib(8, 8, 24);
  src.surface.FillSolidRect(Rect{0, 0, 8, 8}, Rgb(1, 1, 1));
  const Region clip = [] {
    Region r;
    // On the 8 x 8 target the first part leaves columns and rows 0 to 2, the second columns 5 to 7
    // of rows 4 and 5. Pixel (4, 4) lies in neither part, so the checks below use it as the
    // blocked one.
    r.Combine(Region::FromRect(-5, -5, 3, 3), Region::FromRect(5, 4, 20, 6), RegionCombine::Or);
    return r;
  }();
  auto inside = [&](int x, int y) { return clip.Contains(x, y); };

  Drawn dst = MakeDib(8, 8, 32);
  dst.surface.SelectClipRegion(&clip);
  ASSERT_NE(dst.surface.ClipRegion(), nullptr);
  dst.surface.CopyPixels(0, 0, 8, 8, src.surface, 0, 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(dst.surface.GetPixel(x, y), inside(x, y) ? Rgb(1, 1, 1) : 0u) << x << "," << y;

  dst.surface.FillSolidRect(Rect{-10, -10, 30, 30}, Rgb(2, 2, 2));
  EXPECT_EQ(dst.surface.GetPixel(6, 5), Rgb(2, 2, 2));
  EXPECT_EQ(dst.surface.GetPixel(4, 4), 0u);
  // SetPixel reports a clipped pixel as false, whereas the fill and the copies simply skip it.
  EXPECT_FALSE(dst.surface.SetPixel(4, 4, Rgb(3, 3, 3)));
  EXPECT_TRUE(dst.surface.SetPixel(2, 2, Rgb(3, 3, 3)));
  const uint8_t dib[4] = {9, 9, 9, 0};
  dst.surface.PutDib(4, 4, 1, 1, 0, 0, 0, 1, dib, Header(1, 1, 24));
  EXPECT_EQ(dst.surface.GetPixel(4, 4), 0u);

  // Null removes the clip, so the pixel refused before can be written.
  dst.surface.SelectClipRegion(nullptr);
  EXPECT_TRUE(dst.surface.SetPixel(4, 4, Rgb(3, 3, 3)));
}

TEST(SurfaceTest, OutsideTheBitmap) {
  Drawn d = MakeDib(3, 3, 32);
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {3, 0}, {0, 3}}) {
    EXPECT_EQ(d.surface.GetPixel(x, y), kInvalidColor);
    EXPECT_FALSE(d.surface.SetPixel(x, y, 0));
  }
  // No bitmap selected. A copy fails with such a surface on either side, unlike one whose area is
  // merely clipped away.
  Surface empty;
  EXPECT_EQ(empty.GetPixel(0, 0), kInvalidColor);
  EXPECT_FALSE(empty.CopyPixels(0, 0, 1, 1, d.surface, 0, 0));
  EXPECT_FALSE(d.surface.CopyPixels(0, 0, 1, 1, empty, 0, 0));
  EXPECT_EQ(Flush(), 1);
}

TEST(SurfaceTest, SaveAndRestoreState) {
  auto a = Bitmap::CreateCompatible(2, 2), b = Bitmap::CreateCompatible(2, 2);
  Surface s;
  const Region clip = Region::FromRect(0, 0, 1, 1);
  EXPECT_FALSE(s.RestoreState(-1));
  // SaveState returns the new depth of the stack, so 1 stands for the untouched surface.
  EXPECT_EQ(s.SaveState(), 1);
  EXPECT_EQ(s.SelectBitmap(a.get()), nullptr);
  s.SetTextColor(5);
  EXPECT_EQ(s.SaveState(), 2);
  EXPECT_EQ(s.SelectBitmap(b.get()), a.get());
  s.SelectClipRegion(&clip);
  s.SetBackgroundColor(6);
  EXPECT_EQ(s.SaveState(), 3);

  EXPECT_TRUE(s.RestoreState(-1));  // back to depth 3's state: b, clip, colour 6
  EXPECT_EQ(s.SelectedBitmap(), b.get());
  EXPECT_NE(s.ClipRegion(), nullptr);
  // Each restore with -1 takes the newest saved state off the stack.
  EXPECT_TRUE(s.RestoreState(-1));  // the state saved at depth 2
  EXPECT_EQ(s.SelectedBitmap(), a.get());
  EXPECT_EQ(s.ClipRegion(), nullptr);
  EXPECT_EQ(s.TextColor(), 5u);
  EXPECT_EQ(s.BackgroundColor(), 0xFFFFFFu);
  // Two restores left one saved state, so this one is number 2 again.
  EXPECT_EQ(s.SaveState(), 2);
  // Deeper than the stack, which holds two states. This and the 0 below are refused and leave the
  // stack as it was.
  EXPECT_FALSE(s.RestoreState(3));
  EXPECT_FALSE(s.RestoreState(0));
  // A positive number goes straight to that state and drops it together with those above it, so
  // the restore with -1 at the end finds nothing.
  EXPECT_TRUE(s.RestoreState(1));
  EXPECT_EQ(s.SelectedBitmap(), nullptr);
  EXPECT_EQ(s.TextColor(), 0u);
  EXPECT_FALSE(s.RestoreState(-1));
}

TEST(SurfaceTest, CopyWithinOneBitmapOverlapping) {
  Drawn d = MakeDib(5, 5, 8);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x) d.bitmap->Row(y)[x] = static_cast<uint8_t>(10 * y + x);
  // The target overlaps the source one step down and to the right. Copying in place from the top
  // would read rows already overwritten, so the expected values are those from before the copy.
  d.surface.CopyPixels(1, 1, 4, 4, d.surface, 0, 0);
  for (int y = 1; y < 5; ++y)
    for (int x = 1; x < 5; ++x) EXPECT_EQ(d.bitmap->Row(y)[x], 10 * (y - 1) + (x - 1));

  // The same through PutDib with the bitmap's own store as the DIB: the rows from the bottom
  // 1 to 4 (picture rows 0 to 3) land one row lower and one column to the right.
  Drawn e = MakeDib(5, 5, 32);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x)
      e.surface.SetPixel(x, y, Rgb(static_cast<uint8_t>(10 * y + x), 0, 0));
  // The arguments are target position, size, source position, first scan, number of scans, bits
  // and header. Source row 1 counts from the bottom and skips the lowest row. The result is the 5
  // scans supplied, not the 4 rows drawn.
  EXPECT_EQ(e.surface.PutDib(1, 1, 4, 4, 0, 1, 0, 5, e.bitmap->Bits(), Header(5, 5, 32)), 5);
  for (int y = 1; y < 5; ++y)
    for (int x = 1; x < 5; ++x)
      EXPECT_EQ(e.surface.GetPixel(x, y), Rgb(static_cast<uint8_t>(10 * (y - 1) + (x - 1)), 0, 0))
          << x << "," << y;
}

TEST(SurfaceTest, PutDibRowsAndScans) {
  // A 2x3 24-bit DIB; pixel (0, y) has red = 10 + y counted from the top.
  const BitmapInfoHeader bottomUp = Header(2, 3, 24);
  // Two 24-bit pixels take 6 bytes, padded to 8 per row. Red is the third byte of a pixel.
  std::vector<uint8_t> bu(8 * 3, 0);
  // The first stored row is the bottom of the picture, so it gets red 12 and the last one gets 10.
  for (int row = 0; row < 3; ++row) bu[8 * row + 2] = static_cast<uint8_t>(10 + (2 - row));
  std::vector<uint8_t> td(8 * 3, 0);
  for (int row = 0; row < 3; ++row) td[8 * row + 2] = static_cast<uint8_t>(10 + row);
  BitmapInfoHeader topDown = Header(2, -3, 24);

  // Both row orders describe the same picture, so the expectations are the same for both.
  for (const auto& [bits, header] : {std::pair{&bu, bottomUp}, std::pair{&td, topDown}}) {
    Drawn d = MakeDib(4, 4, 32);
    EXPECT_EQ(d.surface.PutDib(1, 0, 2, 3, 0, 0, 0, 3, bits->data(), header), 3);
    for (int y = 0; y < 3; ++y) EXPECT_EQ(d.surface.GetPixel(1, y), Rgb(10 + y, 0, 0));
    // srcY counts from the bottom: the lower two rows of the DIB.
    Drawn e = MakeDib(4, 4, 32);
    e.surface.PutDib(0, 0, 1, 2, 0, 0, 0, 3, bits->data(), header);
    EXPECT_EQ(e.surface.GetPixel(0, 0), Rgb(11, 0, 0));
    EXPECT_EQ(e.surface.GetPixel(0, 1), Rgb(12, 0, 0));
  }
  // Only scan 2 (the top row) given: the buffer holds that one row.
  Drawn d = MakeDib(4, 4, 32);
  const uint8_t top[8] = {0, 0, 77, 0, 0, 0, 0, 0};
  // The first scan is 2 and one scan is given. It is number 2 from the bottom of three rows, so it
  // lands at y = 0, and the rows without data are left as they were.
  EXPECT_EQ(d.surface.PutDib(0, 0, 2, 3, 0, 0, 2, 1, top, bottomUp), 1);
  EXPECT_EQ(d.surface.GetPixel(0, 0), Rgb(77, 0, 0));
  EXPECT_EQ(d.surface.GetPixel(0, 1), 0u);

  // Palette DIBs use their own table, even at 1 bit.
  const RgbQuad two[2] = {{0, 0, 255, 0}, {255, 0, 0, 0}};
  // 0x40 has its second-highest bit set, so pixel 0 uses entry 0 (red) and pixel 1 entry 1 (blue).
  // The surface's text and background colours play no part, unlike in a copy from a mono bitmap.
  const uint8_t bits1[4] = {0x40, 0, 0, 0};
  d.surface.PutDib(0, 3, 2, 1, 0, 0, 0, 1, bits1, Header(2, 1, 1), two, 2);
  EXPECT_EQ(d.surface.GetPixel(0, 3), Rgb(255, 0, 0));
  EXPECT_EQ(d.surface.GetPixel(1, 3), Rgb(0, 0, 255));

  // Null bits, a first scan beyond the three rows and a depth of 3 bits are each refused with 0.
  EXPECT_EQ(d.surface.PutDib(0, 0, 1, 1, 0, 0, 0, 1, nullptr, bottomUp), 0);
  EXPECT_EQ(d.surface.PutDib(0, 0, 1, 1, 0, 0, 3, 1, top, bottomUp), 0);
  EXPECT_EQ(d.surface.PutDib(0, 0, 1, 1, 0, 0, 0, 1, top, Header(2, 1, 3)), 0);
}

TEST(SurfaceTest, ReadDibFormatsAndOrder) {
  Drawn src = MakeDib(3, 2, 16);
  src.surface.SetPixel(0, 0, Rgb(255, 0, 0));
  src.surface.SetPixel(2, 1, Rgb(0, 0, 255));

  BitmapInfoHeader h = Header(3, -2, 32);
  // Without a buffer the call moves no pixels but fills in the image size: 3 x 4 bytes x 2 rows =
  // 24.
  EXPECT_EQ(ReadDib(*src.bitmap, 0, 2, nullptr, h), 2);
  EXPECT_EQ(h.biSizeImage, 24u);
  std::vector<uint32_t> out(6, 0xDEADBEEF);
  EXPECT_EQ(ReadDib(*src.bitmap, 0, 2, out.data(), h), 2);
  EXPECT_EQ(out[0], 0x00FF0000u);  // top row first
  EXPECT_EQ(out[5], 0x000000FFu);

  h = Header(3, 2, 24);             // bottom-up: the first row is scan 0, the bottom one
  std::vector<uint8_t> rgb(24, 0);  // rows of 9 bytes padded to 12
  EXPECT_EQ(ReadDib(*src.bitmap, 0, 2, rgb.data(), h), 2);
  // Byte 6 is the blue of the third pixel in the bottom row; the top row starts at byte 12.
  EXPECT_EQ(rgb[6], 255);
  EXPECT_EQ(rgb[12 + 2], 255);
  std::vector<uint8_t> one(12, 0);
  // Five scans asked for from scan 1, but one is left, so the count comes back as 1 and a buffer
  // for one row is enough.
  EXPECT_EQ(ReadDib(*src.bitmap, 1, 5, one.data(), h), 1);  // scan 1 is the top row
  EXPECT_EQ(one[2], 255);

  // Same depth: the bitmap's own table and indices.
  Drawn pal = MakeDib(4, 1, 8, {{0, 0, 0, 0}, {1, 2, 3, 0}});
  pal.bitmap->Row(0)[2] = 1;
  h = Header(4, 1, 8);
  std::vector<uint8_t> idx(4, 0);
  std::vector<RgbQuad> table(256);
  // With equal depth the indices are handed over unchanged, together with the table they refer to.
  EXPECT_EQ(ReadDib(*pal.bitmap, 0, 1, idx.data(), h, table.data()), 1);
  EXPECT_EQ(idx[2], 1);
  EXPECT_EQ(table[1], (RgbQuad{1, 2, 3, 0}));

  // Format query with a zero bit count.
  BitmapInfoHeader q;
  // Zero asks for the bitmap's own format: the call fills in the depth and the size, here 4 pixels
  // of one byte in a row of 4.
  q.biBitCount = 0;
  EXPECT_NE(ReadDib(*pal.bitmap, 0, 1, nullptr, q), 0);
  EXPECT_EQ(q.biBitCount, 8);
  EXPECT_EQ(q.biSizeImage, 4u);

  // Buffers that are not word-aligned work too.
  std::vector<uint8_t> unaligned(1 + 24, 0);
  // The data starts one byte into the vector, and the round trip through PutDib below reads it
  // from the same odd address.
  h = Header(3, -2, 32);
  EXPECT_EQ(ReadDib(*src.bitmap, 0, 2, unaligned.data() + 1, h), 2);
  EXPECT_EQ(unaligned[1 + 2], 255);
  Drawn back = MakeDib(3, 2, 24);
  EXPECT_EQ(back.surface.PutDib(0, 0, 3, 2, 0, 0, 0, 2, unaligned.data() + 1, h), 2);
  EXPECT_EQ(back.surface.GetPixel(0, 0), Rgb(255, 0, 0));

  BitmapInfoHeader bad = Header(3, 2, 12);
  EXPECT_EQ(ReadDib(*src.bitmap, 0, 2, rgb.data(), bad), 0);
}

TEST(SurfaceTest, FillSolidRectAtEveryDepth) {
  for (int bpp : {1, 4, 8, 16, 24, 32}) {
    SCOPED_TRACE(bpp);
    std::vector<RgbQuad> table;
    // Black must be index 0, because the pixels outside the fill are still zero and are expected
    // to read as black.
    if (bpp <= 8) table = {{0, 0, 0, 0}, {255, 255, 255, 0}};
    Drawn d = MakeDib(11, 3, bpp, table);
    // Columns 3 to 8 of row 1, as the right edge is exclusive. At 4 bits the fill starts and ends
    // in the middle of a byte, and at 1 bit it touches parts of two bytes, so the neighbouring
    // pixels show whether those bytes were merged correctly.
    d.surface.FillSolidRect(Rect{3, 1, 9, 2}, Rgb(255, 255, 255));
    for (int x = 0; x < 11; ++x) {
      EXPECT_EQ(d.surface.GetPixel(x, 1), x >= 3 && x < 9 ? Rgb(255, 255, 255) : 0u) << x;
      EXPECT_EQ(d.surface.GetPixel(x, 0), 0u);
    }
  }
}

}  // namespace
}  // namespace platform
