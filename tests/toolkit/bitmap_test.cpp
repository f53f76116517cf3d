/*
 * Checks an object that pairs an image bitmap with an optional mask, keeps both selected into its
 * own surfaces, and moves through an archive as a record. A record is three integers (width,
 * height, mask flag), then the image's block and, when the flag is not 0, the mask's block. The
 * tests change an object by loading, creating, resizing, releasing or reading a record, then
 * compare its surfaces, bitmaps and fields through shared helpers. Block tests build bytes by hand
 * or alter a well-formed block at fixed offsets. They separate two outcomes: a malformed block is
 * skipped and gives no bitmap, while a block that runs past the archive's end throws.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "platform/bitmap.h"
#include "platform/bmp_reader.h"
#include "toolkit/images/bitmap.h"
#include "toolkit/images/dib_block.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Resources embedded into this test (tests/CMakeLists.txt).
constexpr int kImageResource = 9201;  // rgb24.bmp, 5 x 3, 24 bits
constexpr int kMaskResource = 9202;   // mono1.bmp, 9 x 2, 1 bit
constexpr int kNotABmp = 9203;
constexpr int kMissing = 4242;

std::string Fixture(const std::string& name) {
  return std::string(QUILLMERE_FIXTURES) + "/bmp/" + name;
}

Bytes Store(CKVR_Bitmap& b) {
  Bytes out;
  platform::Archive ar = platform::Archive::ForStoring(out);
  EXPECT_EQ(b.Serialize(ar), 1);
  return out;
}

Bytes StoreBlock(const platform::Bitmap* bitmap) {
  Bytes out;
  platform::Archive ar = platform::Archive::ForStoring(out);
  StoreDibBlock(ar, bitmap);
  return out;
}

// Appends the value low byte first, the order in which the archive stores its integers.
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const Bytes& b, size_t at) {
  // The top byte is widened to unsigned before the shift, because a promoted int shifted by 24
  // could reach the sign bit.
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

// The object's surfaces hold exactly its own bitmaps, and its fields describe them.
void ExpectSelected(const CKVR_Bitmap& b) {
  // An absent bitmap has to show as a null selection, so this also catches a surface that still
  // points at a freed bitmap.
  EXPECT_EQ(b.m_dcImage.SelectedBitmap(), b.m_bmpImage.get());
  EXPECT_EQ(b.m_dcMask.SelectedBitmap(), b.m_bmpMask.get());
  EXPECT_EQ(b.m_bHasMask, b.m_bmpMask ? 1 : 0);
}
// Use this only where the fields must match the bitmaps. A loaded record may state another size
// than its image has, and then only ExpectSelected applies.
void ExpectConsistent(const CKVR_Bitmap& b) {
  ExpectSelected(b);
  EXPECT_EQ(b.m_nWidth, b.m_bmpImage ? b.m_bmpImage->Width() : 0);
  EXPECT_EQ(b.m_nHeight, b.m_bmpImage ? b.m_bmpImage->Height() : 0);
}

// How many saved states a surface holds (saving tells the new depth).
int SavedStates(platform::Surface& dc) {
  // SaveState returns the depth with the new state included, so one already saved state gives 2 -
  // 1 = 1. RestoreState(-1) then takes off the state pushed here, which leaves the surface as it
  // was found.
  const int depth = dc.SaveState() - 1;
  dc.RestoreState(-1);
  return depth;
}

// Every row of a bitmap, R bytes each, top row first.
Bytes RowsOf(const platform::Bitmap& bitmap) {
  Bytes rows;
  // Going through Row hides the order in memory, so a bottom-up and a top-down bitmap with the
  // same picture give equal bytes.
  for (int y = 0; y < bitmap.Height(); ++y) {
    rows.insert(rows.end(), bitmap.Row(y), bitmap.Row(y) + bitmap.RowBytes());
  }
  return rows;
}

TEST(BitmapTest, NewObjectIsEmpty) {
  CKVR_Bitmap b;
  EXPECT_EQ(b.m_bHasMask, 0);
  EXPECT_EQ(b.m_nWidth, 0);
  EXPECT_EQ(b.m_nHeight, 0);
  EXPECT_FALSE(b.m_bmpImage);
  EXPECT_FALSE(b.m_bmpMask);
  ExpectConsistent(b);
}

TEST(BitmapTest, ResourcesLoadWithAndWithoutMask) {
  // A result of 0 does not imply an empty object: when only the mask fails, the image is kept and
  // the call still reports 0. A failed image leaves neither, even if the mask id is good. In the
  // row on low 16 bits, 9201 + 0x10000 = 74737 must find resource 9201.
  struct Case {
    const char* what;
    int imageId;
    int maskId;
    int result;
    bool image;
    bool mask;
  } cases[] = {
      {"image only", kImageResource, 0, 1, true, false},
      {"image and mask (sizes not compared)", kImageResource, kMaskResource, 1, true, true},
      {"low 16 bits of the ids", kImageResource + 0x10000, kMaskResource + 0x70000, 1, true, true},
      {"mask not a BMP: image stays", kImageResource, kNotABmp, 0, true, false},
      {"mask missing: image stays", kImageResource, kMissing, 0, true, false},
      {"image not a BMP", kNotABmp, 0, 0, false, false},
      {"image missing", kMissing, kMaskResource, 0, false, false},
  };
  for (const Case& c : cases) {
    CKVR_Bitmap b;
    ASSERT_EQ(b.Create(4, 4, 1), 1);  // whatever was there goes first
    EXPECT_EQ(b.LoadBmpResource(c.imageId, c.maskId), c.result) << c.what;
    // The 4 x 4 image and mask made above must not survive a failed load, and this also requires
    // the size fields to be back at 0 when there is no image.
    ExpectConsistent(b);
    EXPECT_EQ(bool(b.m_bmpImage), c.image) << c.what;
    EXPECT_EQ(bool(b.m_bmpMask), c.mask) << c.what;
    if (c.image) {
      // A DIB section in the picture's own format.
      EXPECT_EQ(b.m_nWidth, 5);
      EXPECT_EQ(b.m_nHeight, 3);
      EXPECT_EQ(b.m_bmpImage->BitsPerPixel(), 24);
      EXPECT_EQ(b.m_dcImage.GetPixel(0, 0), platform::Rgb(255, 0, 0));
    }
    if (c.mask) {
      EXPECT_EQ(b.m_bmpMask->BitsPerPixel(), 1);
      // The mask keeps its width of 9 beside an image of width 5; neither is fitted to the other.
      EXPECT_EQ(b.m_bmpMask->Width(), 9);
    }
  }
}

TEST(BitmapTest, FilesLoadKeepingTheirFormatAndComeBackFromTheirRecords) {
  struct Case {
    const char* file;
    int bpp;
    int width;
    int height;
    bool redTopLeft;  // made from pattern.ppm, whose first pixel is red
  } cases[] = {
      {"mono1.bmp", 1, 9, 2, false}, {"pal4.bmp", 4, 5, 3, true},
      {"pal8.bmp", 8, 18, 2, false}, {"rgb555.bmp", 16, 5, 3, true},
      {"rgb24.bmp", 24, 5, 3, true}, {"argb32_v5.bmp", 32, 5, 3, true},
      {"rle8.bmp", 8, 5, 3, true},
  };
  for (const Case& c : cases) {
    CKVR_Bitmap b;
    ASSERT_EQ(b.LoadBmpFile(Fixture(c.file).c_str()), 1) << c.file;
    ExpectConsistent(b);
    EXPECT_EQ(b.m_bHasMask, 0);
    EXPECT_EQ(b.m_nWidth, c.width) << c.file;
    EXPECT_EQ(b.m_nHeight, c.height) << c.file;
    EXPECT_EQ(b.m_bmpImage->BitsPerPixel(), c.bpp) << c.file;
    if (c.redTopLeft) {
      EXPECT_EQ(b.m_dcImage.GetPixel(0, 0), platform::Rgb(255, 0, 0)) << c.file;
    }

    // Same format, same colours, same rows, through the record.
    ASSERT_EQ(b.Create(c.width, c.height, 1), 1);  // with a mask too
    const Bytes record = Store(b);
    CKVR_Bitmap back;
    platform::Archive ar = platform::Archive::ForLoading(record.data(), record.size());
    ASSERT_EQ(back.Serialize(ar), 1);
    // Nothing left over means that loading consumed exactly the bytes that storing produced.
    EXPECT_EQ(ar.Remaining(), 0u);
    ExpectConsistent(back);
    ASSERT_TRUE(back.m_bmpImage) << c.file;
    EXPECT_EQ(back.m_bmpImage->BitsPerPixel(), c.bpp) << c.file;
    // Blocks are stored with a negative height, so the loaded image is top-down whatever the row
    // order of the source.
    EXPECT_TRUE(back.m_bmpImage->IsTopDown());
    EXPECT_EQ(back.m_bmpImage->Colors(), b.m_bmpImage->Colors()) << c.file;
    EXPECT_EQ(RowsOf(*back.m_bmpImage), RowsOf(*b.m_bmpImage)) << c.file;
    ASSERT_TRUE(back.m_bmpMask);
    EXPECT_EQ(RowsOf(*back.m_bmpMask), RowsOf(*b.m_bmpMask));
    EXPECT_EQ(back.m_bmpMask->Colors(), b.m_bmpMask->Colors());
  }
  // A failed load has to drop the earlier picture too. The object starts with a 2 x 2 image, and
  // after a missing file, a file of another format and a null path it must be empty with both
  // sizes at 0.
  CKVR_Bitmap b;
  ASSERT_EQ(b.Create(2, 2, 0), 1);
  EXPECT_EQ(b.LoadBmpFile(Fixture("no-such.bmp").c_str()), 0);
  EXPECT_EQ(b.LoadBmpFile(Fixture("pattern.ppm").c_str()), 0);
  EXPECT_EQ(b.LoadBmpFile(nullptr), 0);
  ExpectConsistent(b);
  EXPECT_FALSE(b.m_bmpImage);
}

TEST(BitmapTest, CreateTogglesTheMaskAndKeepsTheImage) {
  CKVR_Bitmap b;
  ASSERT_EQ(b.Create(32, 32, 1), 1);
  ExpectConsistent(b);
  ASSERT_TRUE(b.m_bmpImage && b.m_bmpMask);
  EXPECT_EQ(b.m_bmpImage->BitsPerPixel(), platform::kScreenBitsPerPixel);
  EXPECT_EQ(b.m_bmpMask->BitsPerPixel(), 1);
  EXPECT_EQ(b.m_bmpMask->Width(), 32);
  EXPECT_EQ(b.m_bmpMask->Height(), 32);
  // The coloured pixel and the image's address are two separate witnesses: the address shows that
  // the bitmap was not replaced, the pixel that it was not cleared.
  ASSERT_TRUE(b.m_dcImage.SetPixel(3, 4, platform::Rgb(10, 20, 30)));
  const platform::Bitmap* image = b.m_bmpImage.get();

  struct Step {
    int withMask;
    // Starting with a mask, the steps drop it, ask for none again, add one and ask for one again.
    // Only the last step has a mask both before and after, so only there can the pointers be
    // compared.
    bool mask;
  } steps[] = {{0, false}, {0, false}, {1, true}, {1, true}};
  for (const Step& s : steps) {
    const platform::Bitmap* maskBefore = b.m_bmpMask.get();
    EXPECT_EQ(b.Create(32, 32, s.withMask), 1);
    ExpectConsistent(b);
    EXPECT_EQ(b.m_bmpImage.get(), image);
    EXPECT_EQ(b.m_dcImage.GetPixel(3, 4), platform::Rgb(10, 20, 30));
    EXPECT_EQ(bool(b.m_bmpMask), s.mask);
    if (s.mask && maskBefore) {
      EXPECT_EQ(b.m_bmpMask.get(), maskBefore);  // kept, not renewed
    }
  }

  // A new size makes a new, zero image.
  ASSERT_EQ(b.Create(16, 8, 0), 1);
  ExpectConsistent(b);
  EXPECT_EQ(b.m_dcImage.GetPixel(3, 4), 0u);
  // A side that is zero or negative reports 0 and also empties the object. The first pair starts
  // from the 16 x 8 image, the later ones from an object already empty.
  for (auto [w, h] : {std::pair{0, 5}, {5, 0}, {-3, 4}}) {
    EXPECT_EQ(b.Create(w, h, 1), 0);
    ExpectConsistent(b);
    EXPECT_FALSE(b.m_bmpImage);
  }
}

// Dropping and adding the mask at the same size, in either order and from either start, never
// leaves more saved states on a surface than the one its release restores.
TEST(BitmapTest, MaskTogglesKeepOneSavedStatePerSurface) {
  for (int first : {0, 1}) {
    SCOPED_TRACE(first);
    CKVR_Bitmap b;
    ASSERT_EQ(b.Create(16, 8, first), 1);
    for (int i = 0; i < 100; ++i) {
      // The opposite state comes first, so both calls in a round really toggle. With first = 0 the
      // mask goes on and then off, and the round ends where it began.
      for (int withMask : {1 - first, first}) {
        ASSERT_EQ(b.Create(16, 8, withMask), 1);
        // A toggle that saved a state without restoring the earlier one would push the depth to 2
        // and stop the test in that round.
        ASSERT_LE(SavedStates(b.m_dcImage), 1) << i;
        ASSERT_LE(SavedStates(b.m_dcMask), 1) << i;
        ASSERT_EQ(b.m_bHasMask, withMask);
      }
    }
    ExpectConsistent(b);
    b.ReleaseAll();
    EXPECT_EQ(SavedStates(b.m_dcImage), 0);
    EXPECT_EQ(SavedStates(b.m_dcMask), 0);
  }
}

TEST(BitmapTest, ResizeKeepsTheTopLeftContent) {
  CKVR_Bitmap b;
  ASSERT_EQ(b.Create(32, 32, 1), 1);
  for (int y = 0; y < 32; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(b.m_bmpImage->Row(y));
    // The value encodes the position and is never 0, so a shifted pixel cannot pass for the right
    // one or for new area. Pixel (0, 0) is 0x00010107 and pixel (31, 31) is 0x00202007.
    for (int x = 0; x < 32; ++x) row[x] = 0x00010000u * (x + 1) + 0x100u * (y + 1) + 7;
  }
  const platform::Bitmap* image = b.m_bmpImage.get();
  const platform::Bitmap* mask = b.m_bmpMask.get();
  // Asking for the current size succeeds without making a new bitmap.
  EXPECT_EQ(b.Resize(32, 32), 1);
  EXPECT_EQ(b.m_bmpImage.get(), image);

  // One side grows and the other shrinks, so the kept part is the overlap of 32 x 16 pixels: rows
  // 16 to 31 are lost and columns 32 to 63 are new. The mask stays 32 x 32, so after a resize the
  // two bitmaps can differ in size.
  ASSERT_EQ(b.Resize(64, 16), 1);
  ExpectConsistent(b);
  EXPECT_EQ(b.m_nWidth, 64);
  EXPECT_EQ(b.m_nHeight, 16);
  EXPECT_EQ(b.m_bmpImage->BitsPerPixel(), 32);
  EXPECT_EQ(b.m_bmpMask.get(), mask);  // the mask is not changed
  for (int y = 0; y < 16; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(b.m_bmpImage->Row(y));
    for (int x = 0; x < 64; ++x) {
      const uint32_t expected = x < 32 ? 0x00010000u * (x + 1) + 0x100u * (y + 1) + 7 : 0;
      ASSERT_EQ(row[x], expected) << x << "," << y;
    }
  }

  // No size without pixels: the image stays as it is.
  const platform::Bitmap* resized = b.m_bmpImage.get();
  // Unlike Create, which empties the object on such sizes, Resize refuses them and leaves image
  // and fields alone.
  EXPECT_EQ(b.Resize(0, 16), 0);
  EXPECT_EQ(b.Resize(64, -1), 0);
  EXPECT_EQ(b.m_bmpImage.get(), resized);
  EXPECT_EQ(b.m_nWidth, 64);
}

TEST(BitmapTest, ResizeKeepsALoadedFormatAndItsColours) {
  CKVR_Bitmap b;
  ASSERT_EQ(b.LoadBmpFile(Fixture("pal8.bmp").c_str()), 1);
  // Colours and top row are copied out first, because Resize replaces the bitmap that owns them.
  // At 8 bits a pixel takes one byte, so the 18 pixels of a row are 18 bytes.
  const std::vector<platform::RgbQuad> colors = b.m_bmpImage->Colors();
  const Bytes top(b.m_bmpImage->Row(0), b.m_bmpImage->Row(0) + 18);
  ASSERT_EQ(b.Resize(20, 3), 1);
  ExpectConsistent(b);
  EXPECT_EQ(b.m_bmpImage->BitsPerPixel(), 8);
  EXPECT_EQ(b.m_bmpImage->Colors(), colors);
  EXPECT_EQ(Bytes(b.m_bmpImage->Row(0), b.m_bmpImage->Row(0) + 18), top);
  // Column 19 and row 2 lie outside the old 18 x 2 picture, so they must hold index 0.
  EXPECT_EQ(b.m_bmpImage->Row(0)[19], 0);
  EXPECT_EQ(b.m_bmpImage->Row(2)[0], 0);
}

TEST(BitmapTest, ResizeOfAnEmptyObjectCreates) {
  CKVR_Bitmap b;
  ASSERT_EQ(b.Resize(10, 5), 1);
  ExpectConsistent(b);
  EXPECT_EQ(b.m_nWidth, 10);
  EXPECT_EQ(b.m_bmpImage->BitsPerPixel(), platform::kScreenBitsPerPixel);
  EXPECT_FALSE(b.m_bmpMask);
  CKVR_Bitmap none;
  // An empty object already measures 0 x 0, so that request succeeds with nothing made, while a
  // negative side is refused here too.
  EXPECT_EQ(none.Resize(0, 0), 1);
  EXPECT_EQ(none.Resize(-2, 3), 0);
  ExpectConsistent(none);
}

TEST(BitmapTest, ReleasesDeselectBeforeFreeing) {
  CKVR_Bitmap b;
  ASSERT_EQ(b.Create(4, 4, 1), 1);
  // ReleaseImage leaves the width at 4 with no image behind it, so ExpectConsistent would fail
  // until ReleaseAll has run. Code that calls ReleaseImage alone must not take the size fields as
  // proof of an image.
  b.ReleaseImage();
  EXPECT_EQ(b.m_dcImage.SelectedBitmap(), nullptr);
  EXPECT_FALSE(b.m_bmpImage);
  EXPECT_EQ(b.m_nWidth, 4);  // only ReleaseAll forgets the size
  b.ReleaseMask();
  EXPECT_EQ(b.m_dcMask.SelectedBitmap(), nullptr);
  EXPECT_EQ(b.m_bHasMask, 0);
  b.ReleaseAll();
  ExpectConsistent(b);
}

TEST(BitmapTest, RecordWithoutAnImageIsThreeIntegersAndAZeroFlag) {
  CKVR_Bitmap empty;
  const Bytes record = Store(empty);
  // Four zero integers of 4 bytes: width, height, mask flag and the image block's present flag. No
  // mask block follows, because the mask flag is 0.
  EXPECT_EQ(record, Bytes(16, 0));

  CKVR_Bitmap b;
  // The target starts with an image and a mask to show that loading an empty record removes both
  // instead of leaving them.
  ASSERT_EQ(b.Create(3, 3, 1), 1);
  platform::Archive ar = platform::Archive::ForLoading(record.data(), record.size());
  ASSERT_EQ(b.Serialize(ar), 1);
  ExpectConsistent(b);
  EXPECT_FALSE(b.m_bmpImage);
  EXPECT_FALSE(b.m_bmpMask);

  std::unique_ptr<platform::Bitmap> none;
  platform::Surface dc;
  Bytes untouched;
  platform::Archive storing = platform::Archive::ForStoring(untouched);
  // The bitmap pointer and the surface are both required. With either one null the call reports 0
  // before a byte is written, so the archive stays usable.
  EXPECT_EQ(b.SerializeDib(storing, nullptr, &dc), 0);
  EXPECT_EQ(b.SerializeDib(storing, &none, nullptr), 0);
  EXPECT_TRUE(untouched.empty());
}

TEST(BitmapTest, BlockSizesAndBytes) {
  // An 8 x 2 mask: 4 + 4 + 52 + 4 + 8 bytes.
  auto mask = platform::Bitmap::CreateDeviceBitmap(8, 2, 1, 1);
  mask->Row(0)[0] = 0xA5;
  mask->Row(1)[0] = 0x0F;
  const Bytes m = StoreBlock(mask.get());
  ASSERT_EQ(m.size(), 4u + 4 + 52 + 4 + 8);
  EXPECT_EQ(Get32(m, 0), 1u);
  EXPECT_EQ(Get32(m, 4), 52u);
  const Bytes header(m.begin() + 8, m.begin() + 48);
  Bytes expectedHeader;
  // Header size, width and height. The height is written as -2 because the rows follow from the
  // top down.
  for (uint32_t v : {40u, 8u, static_cast<uint32_t>(-2)}) Put32(expectedHeader, v);
  expectedHeader.insert(expectedHeader.end(), {1, 0, 1, 0});  // planes, bits per pixel
  expectedHeader.resize(40, 0);
  EXPECT_EQ(header, expectedHeader);
  EXPECT_EQ(Bytes(m.begin() + 48, m.begin() + 60),
            (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0}));  // black, white, 4 zeros
  EXPECT_EQ(Get32(m, 60), 8u);
  // Eight pixels at 1 bit fill one byte, and the stored row is filled up with zeros to 4 bytes.
  EXPECT_EQ(Bytes(m.begin() + 64, m.end()), (Bytes{0xA5, 0, 0, 0, 0x0F, 0, 0, 0}));

  // A 3 x 1 image at 24 bits: R = 12, 9 bytes of pixels and 3 of row fill.
  platform::BitmapInfoHeader h;
  h.biWidth = 3;
  h.biHeight = -1;
  h.biBitCount = 24;
  auto rgb = platform::Bitmap::CreateDibSection(h);
  for (int i = 0; i < 9; ++i) rgb->Row(0)[i] = static_cast<uint8_t>(i + 1);
  const Bytes r = StoreBlock(rgb.get());
  // A 24-bit image has no colours, so L is 40 + 4 = 44, which puts N at offset 52 and the first
  // pixel at 56. The tests below rely on these offsets.
  ASSERT_EQ(r.size(), 4u + 4 + 44 + 4 + 12);
  EXPECT_EQ(Get32(r, 4), 44u);
  EXPECT_EQ(Get32(r, 52), 12u);
  EXPECT_EQ(Bytes(r.begin() + 56, r.end()), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0}));

  // An 8-bit image carries 256 colours (L = 1068); no bitmap is the flag alone.
  h.biBitCount = 8;
  // L comes from 40 + 256 * 4 + 4 = 1068, although the image has only 3 pixels.
  EXPECT_EQ(Get32(StoreBlock(platform::Bitmap::CreateDibSection(h).get()), 4), 1068u);
  EXPECT_EQ(StoreBlock(nullptr), Bytes(4, 0));

  // A whole record: three integers, the 32-bit image's block, the mask's block.
  CKVR_Bitmap b;
  ASSERT_EQ(b.Create(8, 2, 1), 1);
  // The image takes 8 * 4 = 32 bytes a row, 64 in all, so its block is 120 bytes; the mask's is 72
  // and the record 12 + 120 + 72 = 204.
  EXPECT_EQ(Store(b).size(), 12u + (4 + 4 + 44 + 4 + 64) + (4 + 4 + 52 + 4 + 8));
}

// A block of a 3 x 1, 24-bit image with its fields changed, followed by a marker.
struct BlockChange {
  const char* what;
  size_t at;  // offset of a 32-bit field in the block, or SIZE_MAX
  uint32_t value;
  int32_t infoLength = -1;   // when set, L and the info bytes become this long
  int32_t pixelLength = -1;  // when set, N and the pixel bytes become this long
};

// Applies the field change first, then cuts the block into info and pixels, resizes those, and
// puts it together again with L and N counted from the parts. A change at offset 4 or 52 would
// therefore be overwritten; a test that wants a false length must set it in the returned bytes.
Bytes ChangedBlock(const BlockChange& c) {
  platform::BitmapInfoHeader h;
  h.biWidth = 3;
  h.biHeight = -1;
  h.biBitCount = 24;
  Bytes good = StoreBlock(platform::Bitmap::CreateDibSection(h).get());
  if (c.at != SIZE_MAX) Set32(good, c.at, c.value);
  Bytes info(good.begin() + 8, good.begin() + 52);
  Bytes pixels(good.begin() + 56, good.end());
  if (c.infoLength >= 0) info.resize(static_cast<size_t>(c.infoLength), 0);
  if (c.pixelLength >= 0) pixels.resize(static_cast<size_t>(c.pixelLength), 0x11);
  Bytes block(good.begin(), good.begin() + 4);
  Put32(block, static_cast<uint32_t>(info.size()));
  block.insert(block.end(), info.begin(), info.end());
  Put32(block, static_cast<uint32_t>(pixels.size()));
  block.insert(block.end(), pixels.begin(), pixels.end());
  // The marker lets a test see where reading stopped: it reads back whole only if exactly the
  // block was consumed.
  Put32(block, 0x12345678);
  return block;
}

TEST(BitmapTest, BlocksThatAreNotAsWrittenGiveNoBitmapAndAreSkipped) {
  // Offsets count from the block's start, with the header at 8: width at 12, height at 16, planes
  // and bit count sharing 20, compression at 24. In 0x00180002 the low half is 2 planes and the
  // high half is 24 bits. L and N stay true to the bytes present here, which is why the reader can
  // step over the block.
  const BlockChange changes[] = {
      {"header size 12", 8, 12},
      {"header size 124", 8, 124},
      {"width 0", 12, 0},
      {"negative width", 12, static_cast<uint32_t>(-3)},
      {"height 0", 16, 0},
      {"height INT32_MIN", 16, 0x80000000u},
      {"planes 2", 20, 0x00180002u},
      {"bit count 7", 20, 0x00070001u},
      {"bit count 8 without its colours", 20, 0x00080001u},
      {"RLE8", 24, 1},
      {"bit fields", 24, 3},
      {"above the pixel limit", 12, 0x40000},  // with height 0x40000 below
      {"L too short for a header", SIZE_MAX, 0, 20},
      {"L of 43", SIZE_MAX, 0, 43},
      {"L with colours a 24-bit image has not", SIZE_MAX, 0, 44 + 8},
      {"L beyond any header", SIZE_MAX, 0, 5000},
      {"N smaller than the store", SIZE_MAX, 0, -1, 11},
      {"N larger than the store", SIZE_MAX, 0, -1, 13},
      {"N 0", SIZE_MAX, 0, -1, 0},
  };
  for (const BlockChange& c : changes) {
    Bytes block = ChangedBlock(c);
    // This case needs two fields changed. 0xFFFC0000 is -0x40000, so the picture would be 2^18 by
    // 2^18, or 2^36 pixels.
    if (std::string(c.what) == "above the pixel limit") Set32(block, 16, 0xFFFC0000u);
    platform::Archive ar = platform::Archive::ForLoading(block.data(), block.size());
    EXPECT_FALSE(LoadDibBlock(ar)) << c.what;
    EXPECT_EQ(ar.ReadUInt32(), 0x12345678u) << c.what;
  }

  // Unchanged, the same block gives its bitmap; so does a bottom-up one, in its own row order.
  for (uint32_t height : {static_cast<uint32_t>(-1), 1u}) {
    Bytes block = ChangedBlock({"as written", 16, height});
    for (int i = 0; i < 12; ++i) block[56 + i] = static_cast<uint8_t>(i + 1);
    platform::Archive ar = platform::Archive::ForLoading(block.data(), block.size());
    auto bitmap = LoadDibBlock(ar);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->IsTopDown(), height != 1u);
    EXPECT_EQ(bitmap->Row(0)[0], 1);
    EXPECT_EQ(ar.ReadUInt32(), 0x12345678u);
  }

  // A present flag of 0 is the whole block.
  const Bytes none = {0, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
  platform::Archive ar = platform::Archive::ForLoading(none.data(), none.size());
  EXPECT_FALSE(LoadDibBlock(ar));
  EXPECT_EQ(ar.ReadUInt32(), 0x12345678u);
}

TEST(BitmapTest, CountsBeyondTheArchiveAndTruncatedRecordsThrow) {
  // Offset 4 holds L and offset 52 holds N. After N the archive has 12 pixel bytes and the 4-byte
  // marker, so 17 is the smallest count that runs past the end. The large values must fail in the
  // same way, as an end of file.
  for (auto [at, value] : {std::pair<size_t, uint32_t>{4, 0xFFFFFFFFu},
                           {4, 0x7FFFFFFFu},
                           {52, 0xFFFFFFF0u},
                           {52, 17}}) {
    Bytes block = ChangedBlock({"as written", SIZE_MAX, 0});
    Set32(block, at, value);
    platform::Archive ar = platform::Archive::ForLoading(block.data(), block.size());
    try {
      LoadDibBlock(ar);
      ADD_FAILURE() << at << ": no error";
    } catch (const platform::ArchiveError& e) {
      EXPECT_EQ(e.GetKind(), platform::ArchiveError::Kind::EndOfFile);
    }
  }

  CKVR_Bitmap source;
  ASSERT_EQ(source.LoadBmpFile(Fixture("pal4.bmp").c_str()), 1);
  ASSERT_EQ(source.Create(5, 3, 1), 1);
  const Bytes record = Store(source);
  // Tries all proper prefixes of the record, the empty one included. At a cut of 12 the integers
  // 5, 3 and 1 are complete but the image block is absent; the object must still end with no image
  // and sizes of 0, not with the sizes it has just read.
  for (size_t cut = 0; cut < record.size(); ++cut) {
    CKVR_Bitmap b;
    ASSERT_EQ(b.Create(2, 2, 1), 1);
    platform::Archive ar = platform::Archive::ForLoading(record.data(), cut);
    EXPECT_THROW(b.Serialize(ar), platform::ArchiveError) << cut;
    ExpectConsistent(b);
    EXPECT_FALSE(b.m_bmpImage) << cut;
  }
}

// The width and the height are taken as stored, whatever the blocks hold; the mask flag says
// whether a mask was really loaded.
TEST(BitmapTest, RecordSizeIsTakenAsStored) {
  // Builds a record around a 3 x 1 image, whatever width and height are passed. A flag that is not
  // 0 calls for a second block, which is either an 8 x 2 mask or a lone present flag of 0.
  auto record = [](uint32_t width, uint32_t height, uint32_t flag, bool mask) {
    Bytes r;
    Put32(r, width);
    Put32(r, height);
    Put32(r, flag);
    Bytes block = ChangedBlock({"image", SIZE_MAX, 0});
    block.resize(block.size() - 4);  // no marker
    r.insert(r.end(), block.begin(), block.end());
    if (flag != 0) {
      if (mask) {
        const Bytes m = StoreBlock(platform::Bitmap::CreateDeviceBitmap(8, 2, 1, 1).get());
        r.insert(r.end(), m.begin(), m.end());
      } else {
        Put32(r, 0);
      }
    }
    return r;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    int width, height, hasMask;
  } cases[] = {
      {"as written", record(3, 1, 0, false), 3, 1, 0},
      {"other size stored", record(50, 60, 0, false), 50, 60, 0},
      {"extreme sizes stored", record(INT32_MAX, 0x80000000u, 0, false), INT32_MAX, INT32_MIN, 0},
      {"flag without a mask block", record(3, 1, 1, false), 3, 1, 0},
      {"flag 7 with a mask", record(3, 1, 7, true), 3, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CKVR_Bitmap b;
    platform::Archive ar = platform::Archive::ForLoading(c.bytes.data(), c.bytes.size());
    ASSERT_EQ(b.Serialize(ar), 1);
    EXPECT_EQ(ar.Remaining(), 0u);
    // Only the selection is checked, since a stored size of 50 x 60 stands beside a bitmap of 3 x
    // 1 and ExpectConsistent would fail.
    ExpectSelected(b);
    ASSERT_TRUE(b.m_bmpImage);
    EXPECT_EQ(b.m_bmpImage->Width(), 3);
    EXPECT_EQ(b.m_nWidth, c.width);
    EXPECT_EQ(b.m_nHeight, c.height);
    EXPECT_EQ(b.m_bHasMask, c.hasMask);
    // Drawing into it and storing it again stay within the bitmaps.
    b.m_dcImage.FillSolidRect(platform::Rect{0, 0, 100, 100}, platform::Rgb(1, 2, 3));
    EXPECT_EQ(b.m_dcImage.GetPixel(2, 0), platform::Rgb(1, 2, 3));
    const Bytes again = Store(b);
    // The stated size is written back unchanged, so loading and storing a record does not correct
    // it to the bitmap's.
    EXPECT_EQ(Get32(again, 0), static_cast<uint32_t>(c.width));
    EXPECT_EQ(Get32(again, 4), static_cast<uint32_t>(c.height));
  }
}

}  // namespace
