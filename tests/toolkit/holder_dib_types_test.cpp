// The holder with a device bitmap (type 1), an 8-bit (type 2) or a 16-bit image (type 3).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "platform/bitmap.h"
#include "platform/surface.h"
#include "toolkit/holder/bitmap_generic.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kBmp = std::string(QUILLMERE_FIXTURES) + "/bmp/rgb24.bmp";  // 5 x 3

template <class T>
T& Held(CKVR_BitmapGeneric& h) {
  // The cast is unchecked, so T must match the type the holder has at that moment. Fetch the
  // reference again after ConvertTo, which puts another object in place.
  return *static_cast<T*>(h.GetHeldObject());
}

TEST(HolderDibTypesTest, CreateGivesTheImageAndItsSurfaces) {
  CKVR_BitmapGeneric device;
  ASSERT_EQ(device.Create(kImageBitmap, 32, 16, 0), 1);
  CKVR_Bitmap& bitmap = Held<CKVR_Bitmap>(device);
  EXPECT_EQ(bitmap.m_nWidth, 32);
  EXPECT_EQ(bitmap.m_nHeight, 16);
  EXPECT_EQ(bitmap.m_bHasMask, 0);
  ASSERT_TRUE(bitmap.m_bmpImage);
  EXPECT_EQ(bitmap.m_bmpImage->BitsPerPixel(), platform::kScreenBitsPerPixel);
  EXPECT_EQ(device.GetSurfaceDC(), &bitmap.m_dcImage);
  ASSERT_NE(device.GetSurface(), nullptr);
  EXPECT_EQ(device.GetSurface()->TargetSurface(), &bitmap.m_dcImage);

  CKVR_BitmapGeneric bmp8;
  ASSERT_EQ(bmp8.Create(kImageBmp8, 10, 3, 0), 1);
  // Rows are padded to a multiple of four pixels and the padded width is what gets measured: 10
  // becomes 12 here, and 5 becomes 8 for the 16-bit image below.
  EXPECT_EQ(bmp8.MeasureWidth(), 12);
  EXPECT_EQ(bmp8.MeasureHeight(), 3);
  EXPECT_EQ(bmp8.GetSurfaceDC(), &Held<CKVR_Bmp8>(bmp8).m_dcMem);
  EXPECT_EQ(bmp8.GetSurface()->TargetSurface(), &Held<CKVR_Bmp8>(bmp8).m_dcMem);

  CKVR_BitmapGeneric bmp16;
  ASSERT_EQ(bmp16.Create(kImageBmp16, 5, 2, 0), 1);
  EXPECT_EQ(bmp16.MeasureWidth(), 8);
  EXPECT_EQ(bmp16.GetSurfaceDC(), &Held<CKVR_Bmp16>(bmp16).m_dcMem);
  // A size the class refuses keeps the type with the unsized object.
  EXPECT_EQ(bmp16.Create(kImageBmp16, 1 << 20, 1 << 20, 0), 0);
  EXPECT_EQ(bmp16.GetType(), kImageBmp16);
  EXPECT_EQ(bmp16.MeasureWidth(), 0);
  EXPECT_EQ(bmp16.GetSurface(), nullptr);
}

// A holder whose drawing surface cannot be had: Create fails instead of opening a canvas on
// nothing.
class HolderWithoutSurface : public CKVR_BitmapGeneric {
 public:
  // Create reaches this override through the virtual call, which is how the failure is brought
  // about without a real shortage.
  platform::Surface* GetSurfaceDC() override { return nullptr; }
};

TEST(HolderDibTypesTest, CreateFailsWithoutASurface) {
  for (int type : {kImageBitmap, kImageBmp8, kImageBmp16}) {
    SCOPED_TRACE(type);
    HolderWithoutSurface h;
    EXPECT_EQ(h.Create(type, 8, 4, 0), 0);
    EXPECT_EQ(h.GetSurface(), nullptr);
    EXPECT_EQ(h.FillAlpha(platform::Rgb(1, 2, 3), 1.0f), 0);
  }
}

// A device bitmap's record may state any size (it is taken as stored); the holder's size
// queries and conversions stay defined and bounded.
TEST(HolderDibTypesTest, DeviceBitmapOfAStatedSizeOnly) {
  struct Case {
    int32_t width, height;
    int dataSize;  // height x width x 4, in 32 bits
  } cases[] = {
      {7, 5, 140},
      {INT32_MAX, INT32_MAX, 4},
      {INT32_MIN, INT32_MIN, 0},
      {-3, 2, -24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    CKVR_BitmapGeneric h;
    ASSERT_EQ(h.Create(kImageBitmap, 2, 2, 0), 1);
    CKVR_Bitmap& bitmap = Held<CKVR_Bitmap>(h);
    Bytes record;
    {
      platform::Archive ar = platform::Archive::ForStoring(record);
      bitmap.Serialize(ar);
    }
    // The bitmap's record begins with width and height, lowest byte first, so overwriting the
    // first eight bytes changes the stated size but not the 2 by 2 bitmap behind it. A width of -3
    // goes in as FD FF FF FF.
    for (int i = 0; i < 4; ++i) {
      record[i] = static_cast<uint8_t>(static_cast<uint32_t>(c.width) >> (8 * i));
      record[4 + i] = static_cast<uint8_t>(static_cast<uint32_t>(c.height) >> (8 * i));
    }
    platform::Archive ar = platform::Archive::ForLoading(record.data(), record.size());
    ASSERT_EQ(bitmap.Serialize(ar), 1);
    EXPECT_EQ(h.MeasureWidth(), c.width);
    EXPECT_EQ(h.MeasureHeight(), c.height);
    // The product wraps in 32 bits: INT32_MAX squared leaves 1, times 4 gives 4, while INT32_MIN
    // squared leaves 0. For -3 by 2 it is simply -24.
    EXPECT_EQ(h.GetDataSize(), c.dataSize);
    EXPECT_EQ(h.FillSolid(platform::Rgb(9, 9, 9)), 1);
    // Filled as far as the stated size reaches into the bitmap.
    EXPECT_EQ(h.GetPixelColor(1, 1), c.width > 0 ? platform::Rgb(9, 9, 9) : 0u);
    // The result is not checked because it depends on the stated size; the type changes either
    // way.
    h.ConvertTo(kImageBmpAlpha32);  // sized as stated where such an image can be made at all
    EXPECT_EQ(h.GetType(), kImageBmpAlpha32);
  }
}

TEST(HolderDibTypesTest, DeviceBitmapDrawsNothingSoConvertsBlank) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.Create(kImageBitmap, 4, 3, 0), 1);
  ASSERT_EQ(h.FillSolid(platform::Rgb(200, 100, 50)), 1);
  EXPECT_EQ(h.GetPixelColor(1, 1), platform::Rgb(200, 100, 50));
  auto target = platform::Bitmap::CreateCompatible(4, 4);
  platform::Surface dc;
  dc.SelectBitmap(target.get());
  // Draw reports 0 and leaves the target black although the bitmap holds a colour. ConvertTo fills
  // the new image through Draw, so all twelve pixels below are 0.
  EXPECT_EQ(h.Draw(&dc, 0, 0), 0);
  EXPECT_EQ(dc.GetPixel(1, 1), 0u);
  dc.SelectBitmap(nullptr);

  ASSERT_EQ(h.ConvertTo(kImageBmpAlpha32), 1);
  const CKVR_BmpAlpha32& image = Held<CKVR_BmpAlpha32>(h);
  ASSERT_EQ(image.m_nWidth, 4);
  for (int i = 0; i < 4 * 3; ++i) EXPECT_EQ(image.m_pBits[i], 0u) << i;
}

TEST(HolderDibTypesTest, LoadFileOnlyForTheSixteenBitImage) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.LoadFile(kImageBmp16, kBmp), 1);
  EXPECT_EQ(h.GetType(), kImageBmp16);
  // The file is 5 pixels wide and the padded row 8; the requested width checked below still
  // remembers the 5.
  EXPECT_EQ(h.MeasureWidth(), 8);
  EXPECT_EQ(h.MeasureHeight(), 3);
  EXPECT_EQ(h.GetSourcePath(), kBmp);
  EXPECT_EQ(Held<CKVR_Bmp16>(h).m_nRequestedWidth, 5);
  EXPECT_GT(h.GetDataSize(), 0);

  for (int type : {kImageBitmap, kImageBmp8}) {
    CKVR_BitmapGeneric other;
    EXPECT_EQ(other.LoadFile(type, kBmp), 0) << type;
    EXPECT_EQ(other.GetType(), kImageEmpty) << type;
    EXPECT_EQ(other.GetSourcePath(), "") << type;
  }
  // The holder is full at this point, so this also shows that a failed load empties it rather than
  // keeping the old image.
  EXPECT_EQ(h.LoadFile(kImageBmp16, kBmp + ".missing"), 0);
  EXPECT_EQ(h.GetType(), kImageEmpty);
}

TEST(HolderDibTypesTest, ConvertDrawsTheContentAtMinusTheOffsets) {
  const platform::ColorRef red = platform::Rgb(255, 0, 0);
  for (int type : {kImageBitmap, kImageBmp8, kImageBmp16}) {
    CKVR_BitmapGeneric h;
    ASSERT_EQ(h.Create(kImageBmpAlpha32, 5, 2, 0), 1);
    ASSERT_EQ(h.SetPixelColor(0, 0, red), 1);
    // Draw adds the offsets to its position, so ConvertTo draws at -3 and 2 to cancel them. The
    // red pixel then stays at (0, 0), and the offsets themselves are kept for later drawing.
    h.SetOffsetX(3);
    h.SetOffsetY(-2);
    h.SetSourcePath("kept.png");
    ASSERT_EQ(h.ConvertTo(type), 1) << type;
    EXPECT_EQ(h.GetType(), type);
    EXPECT_EQ(h.GetOffsetX(), 3);
    EXPECT_EQ(h.GetOffsetY(), -2);
    EXPECT_EQ(h.GetSourcePath(), "kept.png");
    EXPECT_EQ(h.MeasureHeight(), 2) << type;
    EXPECT_EQ(h.MeasureWidth(), type == kImageBitmap ? 5 : 8) << type;
    EXPECT_EQ(h.GetPixelColor(0, 0), red) << type;
    EXPECT_EQ(h.GetPixelColor(1, 0), 0u) << type;
  }
  // The 16-bit image shows what Draw puts there, so it converts on to a 32-bit image.
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.Create(kImageBmp16, 4, 1, 0), 1);
  // Sets the five red bits of a 5-5-5 pixel, which widen to 255 in the 32-bit image.
  Held<CKVR_Bmp16>(h).Fill(0x7C00);
  ASSERT_EQ(h.ConvertTo(kImageBmpAlpha32), 1);
  EXPECT_EQ(h.GetPixelColor(3, 0), platform::Rgb(255, 0, 0));
}

TEST(HolderDibTypesTest, EightAndSixteenBitImagesDrawThemselves) {
  auto target = platform::Bitmap::CreateCompatible(12, 4);
  platform::Surface dc;
  dc.SelectBitmap(target.get());
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.Create(kImageBmp16, 2, 1, 0), 1);
  Held<CKVR_Bmp16>(h).Fill(0x001F);
  h.SetOffsetX(1);
  // Starts at x = 2 + 1 = 3. The requested 2 pixels are padded to 4, so blue reaches from 3 to 6
  // and stops before 7.
  EXPECT_EQ(h.Draw(&dc, 2, 1), 1);
  EXPECT_EQ(dc.GetPixel(2, 1), 0u);
  EXPECT_EQ(dc.GetPixel(3, 1), platform::Rgb(0, 0, 255));
  EXPECT_EQ(dc.GetPixel(6, 1), platform::Rgb(0, 0, 255));  // the whole row width
  EXPECT_EQ(dc.GetPixel(7, 1), 0u);

  CKVR_BitmapGeneric grey;
  ASSERT_EQ(grey.Create(kImageBmp8, 4, 1, 0), 1);
  Held<CKVR_Bmp8>(grey).Fill(19);  // white in the default palette
  EXPECT_EQ(grey.Draw(&dc, 0, 3), 1);
  EXPECT_EQ(dc.GetPixel(3, 3), platform::Rgb(255, 255, 255));
  dc.SelectBitmap(nullptr);
}

TEST(HolderDibTypesTest, ArchivedHoldersComeBackEmptyOfTheirType) {
  for (int type : {kImageBitmap, kImageBmp8, kImageBmp16}) {
    CKVR_BitmapGeneric h;
    ASSERT_EQ(h.Create(type, 6, 3, 0), 1);
    h.SetName("sprite");
    Bytes bytes;
    {
      platform::Archive ar = platform::Archive::ForStoring(bytes);
      ASSERT_EQ(h.Serialize(ar), 1);
    }
    CKVR_BitmapGeneric back;
    platform::Archive ar = platform::Archive::ForLoading(bytes.data(), bytes.size());
    ASSERT_EQ(back.Serialize(ar), 1);
    EXPECT_EQ(ar.Remaining(), 0u);
    // The type and name survive but the 6 by 3 size does not: the object that comes back is
    // present and measures 0 by 0.
    EXPECT_EQ(back.GetType(), type);
    EXPECT_EQ(back.GetName(), "sprite");
    ASSERT_NE(back.GetHeldObject(), nullptr);
    EXPECT_EQ(back.MeasureWidth(), 0) << type;
    EXPECT_EQ(back.MeasureHeight(), 0) << type;
  }
}

}  // namespace
