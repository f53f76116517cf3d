/*
 * Checks a 32-bit image whose pixels can be reached both through a surface and through a raw
 * pointer into the same store. Sizing it replaces the store, the surface and the header's size
 * together, so pointers taken earlier no longer apply. The tests separate two kinds of failure: a
 * store that cannot be made empties the image, while a file that cannot be loaded leaves it
 * untouched.
 */
#include "toolkit/images/bmp_alpha32.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file.h"

namespace {

void ExpectEmpty(const CKVR_BmpAlpha32& image) {
  EXPECT_EQ(image.m_nWidth, 0);
  EXPECT_EQ(image.m_nHeight, 0);
  EXPECT_EQ(image.m_pBits, nullptr);
  EXPECT_EQ(image.m_dcMem, nullptr);
  EXPECT_EQ(image.m_bmpDib, nullptr);
  EXPECT_EQ(image.m_bmih.biWidth, 0);
  EXPECT_EQ(image.m_bmih.biHeight, 0);
}

TEST(BmpAlpha32, NewImageIsEmptyWithItsHeader) {
  CKVR_BmpAlpha32 image;
  ExpectEmpty(image);
  EXPECT_EQ(image.m_bmih.biSize, 40u);
  EXPECT_EQ(image.m_bmih.biPlanes, 1);
  EXPECT_EQ(image.m_bmih.biBitCount, 32);
  EXPECT_EQ(image.m_bmih.biCompression, platform::kBiRgb);
  EXPECT_EQ(image.m_bmih.biSizeImage, 0u);
}

TEST(BmpAlpha32, SetSizeMakesAZeroedBottomUpStoreSelectedIntoItsSurface) {
  CKVR_BmpAlpha32 image;
  ASSERT_EQ(image.SetSize(5, 3), 1);
  EXPECT_EQ(image.m_nWidth, 5);
  EXPECT_EQ(image.m_nHeight, 3);
  EXPECT_EQ(image.m_bmih.biWidth, 5);
  EXPECT_EQ(image.m_bmih.biHeight, 3);
  ASSERT_NE(image.m_pBits, nullptr);
  ASSERT_TRUE(image.m_dcMem && image.m_bmpDib);
  EXPECT_EQ(image.m_dcMem->SelectedBitmap(), image.m_bmpDib.get());
  EXPECT_EQ(image.m_bmpDib->BitsPerPixel(), 32);
  EXPECT_FALSE(image.m_bmpDib->IsTopDown());
  EXPECT_EQ(image.m_bmpDib->RowBytes(), 20);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(image.m_pBits[i], 0u);

  // Drawing at the top-left lands in the last row in memory.
  image.m_dcMem->SetPixel(0, 0, platform::Rgb(0x10, 0x20, 0x30));
  // Drawing is flushed before the pixels are read through the pointer. In a bottom-up store of 3
  // rows the top row is row 2, so its first pixel is at 2 * 5 = 10. The mask leaves out the high
  // byte, which is not a colour.
  platform::Flush();
  EXPECT_EQ(image.m_pBits[2 * 5] & 0x00FFFFFFu, 0x102030u);

  // A new size discards the old pixels.
  image.m_pBits[0] = 0xFFFFFFFF;
  ASSERT_EQ(image.SetSize(5, 3), 1);
  EXPECT_EQ(image.m_pBits[0], 0u);
}

TEST(BmpAlpha32, NonPositiveSizesEmptyTheImage) {
  const int sizes[][2] = {{0, 10}, {-5, 10}, {10, 0}, {3, -1}};
  for (const auto& s : sizes) {
    CKVR_BmpAlpha32 image;
    ASSERT_EQ(image.SetSize(4, 4), 1);
    // An empty size is a valid request and returns 1, unlike the failed allocation below, though
    // both end in the same empty state.
    EXPECT_EQ(image.SetSize(s[0], s[1]), 1);
    ExpectEmpty(image);
  }
}

TEST(BmpAlpha32, StoreThatCannotBeMadeReportsZero) {
  CKVR_BmpAlpha32 image;
  ASSERT_EQ(image.SetSize(2, 2), 1);
  EXPECT_EQ(image.SetSize(1 << 15, 1 << 15), 0);  // above the platform's pixel limit
  ExpectEmpty(image);
  image.Clear();
  ExpectEmpty(image);
}

TEST(BmpAlpha32, FailedLoadLeavesTheImage) {
  const std::string notBmp = platform::TempFolder() + "bmp_alpha32_not.bmp";
  {
    auto file = platform::File::Open(notBmp, platform::File::Mode::CreateReadWrite);
    ASSERT_TRUE(file);
    file->Write("hello, not a bitmap", 19);
    file->Close();
  }
  for (const std::string& path : {platform::TempFolder() + "bmp_alpha32_missing.bmp", notBmp}) {
    CKVR_BmpAlpha32 image;
    ASSERT_EQ(image.SetSize(2, 1), 1);
    image.m_pBits[1] = 0x01020304;
    // An equal address afterwards shows that the old store was kept, not rebuilt with the same
    // contents.
    const uint32_t* bits = image.m_pBits;
    EXPECT_EQ(image.LoadBmpFile(path.c_str()), 0) << path;
    EXPECT_EQ(image.m_pBits, bits);
    EXPECT_EQ(image.m_nWidth, 2);
    EXPECT_EQ(image.m_pBits[1], 0x01020304u);
  }
  platform::DeleteFile(notBmp);
}

}  // namespace
