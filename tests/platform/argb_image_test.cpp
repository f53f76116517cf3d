/*
 * Checks the picture store that holds 32-bit ARGB pixels premultiplied by their alpha. SetPixel
 * and GetPixel exchange straight colours and convert on the way, while Row and Pixels expose the
 * stored words; the tests use one route to check the other. Rows lie top-down with no gap between
 * them. A surface opened on an image draws into the same memory and makes the pixels it writes
 * opaque.
 */
#include "platform/argb_image.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/bitmap.h"
#include "platform/surface.h"
#include "platform/types.h"

namespace platform {
namespace {

TEST(ArgbImageTest, CreateRefusesBadSizesAndStartsTransparent) {
  EXPECT_EQ(ArgbImage::Create(0, 5), nullptr);
  EXPECT_EQ(ArgbImage::Create(5, -1), nullptr);
  // 65536 x 4097 is one row more than 2^28 pixels, which take 1 GiB at four bytes each.
  EXPECT_EQ(ArgbImage::Create(1 << 16, (1 << 12) + 1), nullptr);  // just above the limit
  EXPECT_EQ(ArgbImage::Create(1 << 30, 1 << 30), nullptr);        // product overflows int

  for (int side : {3, 700, 1100}) {  // a small store, a mapped one, one on huge pages
    auto image = ArgbImage::Create(side, side + 1);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->Width(), side);
    EXPECT_EQ(image->Height(), side + 1);
    EXPECT_EQ(image->Stride(), side * 4);
    // Pixels() is a pointer to 32-bit words, so the offset counts pixels, whereas Stride() counts
    // bytes.
    EXPECT_EQ(image->Row(2), image->Pixels() + 2 * side);
    for (int i = 0; i < side * (side + 1); ++i) ASSERT_EQ(image->Pixels()[i], 0u);
    image->Row(side)[side - 1] = 0xFFFFFFFFu;  // the last pixel is writable
  }
}

// A store on huge pages gives back the rest of its reservation: nothing stays mapped after its
// last page, so images that come and go leak no address space.
TEST(ArgbImageTest, LargeStoreLeavesNothingMappedPastItsEnd) {
  // The test reckons in the system's page size, as memory is mapped in whole pages.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto image = ArgbImage::Create(1100, 1101);  // not a whole number of pages
  ASSERT_NE(image, nullptr);
  // The store takes 4844400 bytes. Starting from size_t keeps the product out of int.
  const uintptr_t end = reinterpret_cast<uintptr_t>(image->Pixels()) + size_t{1100} * 1101 * 4;
  // Rounds up to the next page boundary; the mask works because a page size is a power of two.
  const uintptr_t next = (end + page - 1) & ~(page - 1);
  errno = 0;
  // msync fails with ENOMEM on a range that is not mapped, so the page can be probed without being
  // touched. Reading it would end the test with a signal.
  EXPECT_NE(msync(reinterpret_cast<void*>(next), page, MS_ASYNC), 0);
  EXPECT_EQ(errno, ENOMEM);
}

// The documented rounding, checked for every channel value and alpha.
TEST(ArgbImageTest, PremultiplyAndUnpremultiplyRoundAsDocumented) {
  for (uint32_t a = 0; a < 256; ++a) {
    for (uint32_t c = 0; c < 256; ++c) {
      // The three channels get different values from c, so swapped channels would show.
      const uint32_t argb = (a << 24) | (c << 16) | ((255 - c) << 8) | (c / 2);
      // Adding 127 before dividing by 255 rounds to the nearest value: 100 at alpha 50 gives 5127
      // / 255 = 20, where the exact quotient is 19.6.
      const uint32_t expect = a == 0 ? 0
                                     : (a << 24) | (((c * a + 127) / 255) << 16) |
                                           ((((255 - c) * a + 127) / 255) << 8) |
                                           (((c / 2) * a + 127) / 255);
      ASSERT_EQ(Premultiply(argb), expect) << a << " " << c;
      if (a == 0) continue;
      // A premultiplied channel cannot exceed its alpha, so the input is capped to stay valid.
      const uint32_t pc = std::min(c, a);
      // Adding half the divisor rounds to nearest: 1 at alpha 2 gives (255 + 1) / 2 = 128.
      const uint32_t unpre = std::min<uint32_t>(255, (pc * 255 + a / 2) / a);
      ASSERT_EQ(Unpremultiply((a << 24) | (pc << 16) | (pc << 8) | pc),
                (a << 24) | (unpre << 16) | (unpre << 8) | unpre)
          << a << " " << c;
    }
  }
  // A colour byte above its alpha (not a premultiplied value) clamps rather than wraps.
  EXPECT_EQ(Unpremultiply(0x10FF0000u), 0x10FF0000u);
  // At alpha 0 there is nothing to divide by and the colour is dropped, so the result is 0.
  EXPECT_EQ(Unpremultiply(0x00123456u), 0u);
}

TEST(ArgbImageTest, PixelsAreExchangedStraightAndStoredPremultiplied) {
  auto image = ArgbImage::Create(4, 3);
  ASSERT_NE(image, nullptr);
  struct Case {
    uint32_t written;
    uint32_t stored;
    uint32_t readBack;
  } cases[] = {
      {0xFF123456u, 0xFF123456u, 0xFF123456u},  // opaque: unchanged
      {0x80FF0000u, 0x80800000u, 0x80FF0000u},  // 255*128/255 = 128; back: 255
      {0x40C08020u, 0x40302008u, 0x40BF8020u},  // 192*64 = 12288 -> 48, back (48*255+32)/64 = 191
      {0x00FFFFFFu, 0x00000000u, 0x00000000u},  // alpha 0 reads back as 0
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(image->SetPixel(1, 2, c.written));
    EXPECT_EQ(image->Row(2)[1], c.stored) << std::hex << c.written;
    // Starts at 1, a value no case expects, so a GetPixel that stores nothing is noticed even
    // where 0 is expected.
    uint32_t read = 1;
    ASSERT_TRUE(image->GetPixel(1, 2, &read));
    EXPECT_EQ(read, c.readBack) << std::hex << c.written;
  }
  // Must still be 7 after the refused reads: a failing GetPixel leaves the caller's variable
  // alone.
  uint32_t read = 7;
  EXPECT_FALSE(image->GetPixel(4, 0, &read));
  EXPECT_FALSE(image->GetPixel(0, -1, &read));
  EXPECT_FALSE(image->SetPixel(-1, 0, 0xFF000000u));
  EXPECT_FALSE(image->SetPixel(0, 3, 0xFF000000u));
  EXPECT_EQ(read, 7u);
}

TEST(ArgbImageTest, CloneAreaCopiesInsideAreasOnly) {
  auto image = ArgbImage::Create(5, 4);
  ASSERT_NE(image, nullptr);
  // Each pixel carries its own row and column, so (1, 2) holds 0xFF000201 and a copy shows where
  // it was taken from.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) image->Row(y)[x] = 0xFF000000u | (y << 8) | x;

  auto part = image->CloneArea(1, 2, 3, 2);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->Width(), 3);
  EXPECT_EQ(part->Height(), 2);
  EXPECT_EQ(part->Row(0)[0], 0xFF000201u);
  EXPECT_EQ(part->Row(1)[2], 0xFF000303u);

  EXPECT_NE(image->CloneArea(0, 0, 5, 4), nullptr);
  // The last area would overflow int if its right edge were computed as 1 + 0x7FFFFFFF, so the
  // bounds check has to do without that sum.
  const int bad[][4] = {{0, 0, 0, 1}, {0, 0, 1, 0}, {-1, 0, 2, 2}, {4, 0, 2, 1},
                        {0, 3, 1, 2}, {5, 0, 1, 1}, {0, 0, 6, 1},  {1, 1, 0x7FFFFFFF, 1}};
  for (const auto& b : bad) EXPECT_EQ(image->CloneArea(b[0], b[1], b[2], b[3]), nullptr);
}

TEST(ArgbImageTest, SurfaceDrawsOpaqueColoursIntoTheImage) {
  auto image = ArgbImage::Create(6, 4);
  ASSERT_NE(image, nullptr);
  auto surface = image->OpenSurface();
  ASSERT_NE(surface, nullptr);
  ASSERT_NE(surface->SelectedBitmap(), nullptr);
  EXPECT_EQ(surface->SelectedBitmap()->BitsPerPixel(), 32);
  EXPECT_EQ(surface->SelectedBitmap()->Width(), 6);

  // Right and bottom edges are exclusive: the rectangle covers columns 1 and 2 of row 1. Rgb(10,
  // 20, 30) is stored as 0A 14 1E below an alpha of FF.
  surface->FillSolidRect(Rect{1, 1, 3, 2}, Rgb(10, 20, 30));
  EXPECT_TRUE(surface->SetPixel(5, 3, Rgb(255, 0, 0)));
  EXPECT_EQ(image->Row(1)[1], 0xFF0A141Eu);
  EXPECT_EQ(image->Row(1)[2], 0xFF0A141Eu);
  EXPECT_EQ(image->Row(3)[5], 0xFFFF0000u);
  EXPECT_EQ(image->Row(0)[0], 0u);  // untouched stays transparent
  EXPECT_EQ(surface->GetPixel(1, 1), Rgb(10, 20, 30));
}

}  // namespace
}  // namespace platform
