/*
 * Tests how a CKVR_BitmapGeneric gets, converts, crops and saves its image, and which of its state
 * outlives each step. The HolderLoadTest fixture gives each test its own folder and a registered
 * window, and removes both afterwards. A successful load keeps the file's bytes for SaveRawFile
 * until a conversion drops them, while offsets outlive even a failed load. A failed call gives 0
 * and in several cases leaves the holder empty, so the tests check the type and the held object
 * besides the result.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/file.h"
#include "platform/window.h"
#include "support/support.h"
#include "toolkit/holder/bitmap_generic.h"

namespace {

namespace fs = std::filesystem;

using test_support::ReadBytes;

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The caller owns the new image. pixels holds straight ARGB row by row from the top and needs
// width * height entries.
std::unique_ptr<platform::ArgbImage> MakeImage(int width, int height,
                                               const std::vector<uint32_t>& pixels) {
  auto image = platform::ArgbImage::Create(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image->SetPixel(x, y, pixels[y * width + x]);
  }
  return image;
}

const platform::ImageEncoder& PngEncoder() {
  const platform::ImageEncoder* encoder = platform::FindImageEncoder("image/png");
  // A reference cannot stand for a missing encoder, so this throws, and GoogleTest reports the
  // exception as a failure of the running test.
  if (encoder == nullptr) throw std::runtime_error("no PNG encoder");
  return *encoder;
}

platform::ArgbImage& HeldImage(CKVR_BitmapGeneric& h) {
  return *static_cast<platform::ArgbImage*>(h.GetHeldObject());
}

// The casts here and in HeldImage check nothing at run time: this one needs a type-4 holder,
// HeldImage a type-9 one.
CKVR_BmpAlpha32& HeldBmp(CKVR_BitmapGeneric& h) {
  return *static_cast<CKVR_BmpAlpha32*>(h.GetHeldObject());
}

// The colour of pixel (x, y) from the top of a 32-bit image, alpha byte left out.
uint32_t ColourAt(CKVR_BitmapGeneric& h, int x, int y) {
  const CKVR_BmpAlpha32& image = HeldBmp(h);
  // Stored rows start at the bottom and have no padding: in a 3 x 2 image the top-left pixel is at
  // (2 - 1 - 0) * 3 + 0 = 3.
  return image.m_pBits[(image.m_nHeight - 1 - y) * image.m_nWidth + x] & 0xFFFFFFu;
}

// Gives the fixture something to register, since a new type-9 image needs the handle of a
// registered window.
class FakeWindow : public platform::Window {
 public:
  void RedrawNow() override {}
};

class HolderLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("holder_load_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    window_ = platform::RegisterWindow(&fakeWindow_);
  }
  void TearDown() override {
    // Unregistering happens while fakeWindow_ still exists; the member dies with the fixture
    // object, after TearDown.
    platform::UnregisterWindow(window_);
    fs::remove_all(dir_);
  }
  std::string PathFor(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  FakeWindow fakeWindow_;
  platform::WindowHandle window_ = 0;
};

TEST_F(HolderLoadTest, CreateSizesTypesAndWindows) {
  struct Case {
    int type, width, height;
    bool validWindow;
    int result, typeAfter, widthAfter, heightAfter;
  };
  // Sizes below 1 are raised to 1, and types 19 to 21 end up as type 4. Types 2 and 3 can come
  // back wider than asked, here 10 to 12 and 5 to 8. Type 9 needs a registered window, while the
  // other types that succeed here do without one. A refused Create leaves type and size at 0.
  const Case cases[] = {
      {4, 0, -5, false, 1, 4, 1, 1},     {4, 7, 3, false, 1, 4, 7, 3},
      {19, 10, 10, false, 1, 4, 10, 10}, {20, 2, 3, false, 1, 4, 2, 3},
      {21, 3, 2, false, 1, 4, 3, 2},     {9, 10, 10, true, 1, 9, 10, 10},
      {9, -3, 0, true, 1, 9, 1, 1},      {9, 10, 10, false, 0, 0, 0, 0},
      {0, 5, 5, true, 0, 0, 0, 0},       {5, 5, 5, true, 0, 0, 0, 0},
      {6, 5, 5, true, 0, 0, 0, 0},       {22, 5, 5, true, 0, 0, 0, 0},
      {-1, 5, 5, true, 0, 0, 0, 0},      {1, 32, 16, false, 1, 1, 32, 16},
      {2, 10, 3, false, 1, 2, 12, 3},    {3, 5, 0, false, 1, 3, 8, 1},
  };
  for (const Case& c : cases) {
    CKVR_BitmapGeneric h;
    // Starting from a real image shows that a refused Create drops what was held. No case asks for
    // type 4 at 4 x 4, so the early return for an equal type and size stays out of play.
    ASSERT_EQ(h.Create(4, 4, 4, 0), 1);
    const platform::WindowHandle window = c.validWindow ? window_ : window_ + 1000;
    EXPECT_EQ(h.Create(c.type, c.width, c.height, window), c.result) << c.type;
    EXPECT_EQ(h.GetType(), c.typeAfter) << c.type;
    EXPECT_EQ(h.GetWidth(), c.widthAfter) << c.type;
    EXPECT_EQ(h.GetHeight(), c.heightAfter) << c.type;
    EXPECT_EQ(h.GetSurface() != nullptr, c.result == 1) << c.type;
  }
}

TEST_F(HolderLoadTest, CreateKeepsAnImageOfTheSameTypeAndSize) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.Create(4, 10, 10, 0), 1);
  h.SetPixelColor(3, 3, 0x123456);
  void* before = h.GetHeldObject();
  EXPECT_EQ(h.Create(4, 10, 10, 0), 1);
  EXPECT_EQ(h.GetHeldObject(), before);
  EXPECT_EQ(h.GetPixelColor(3, 3), 0x123456u);

  EXPECT_EQ(h.Create(4, 10, 11, 0), 1);
  EXPECT_EQ(h.GetHeight(), 11);
  EXPECT_EQ(h.GetPixelColor(3, 3), 0u);

  // The early return compares the requested size, before the 1 x 1 floor.
  ASSERT_EQ(h.Create(9, 2, 2, window_), 1);
  HeldImage(h).SetPixel(0, 0, 0xFFFFFFFF);
  // Window 0 would make a new type-9 image fail, so the return for an equal type and size has to
  // come before the window check.
  EXPECT_EQ(h.Create(9, 2, 2, 0), 1);
  EXPECT_EQ(HeldImage(h).Pixels()[0], 0xFFFFFFFFu);
}

TEST_F(HolderLoadTest, CopyFromImageCopiesPixelForPixel) {
  auto source = MakeImage(3, 2, {0xFFFF0000, 0x80FFFFFF, 0, 0xFF00FF00, 0x01020304, 0xFF0000FF});
  CKVR_BitmapGeneric h;
  h.SetSourcePath("/kept.png");
  ASSERT_EQ(h.CopyFromImage(*source), 1);
  EXPECT_EQ(h.GetType(), 9);
  EXPECT_EQ(h.GetWidth(), 3);
  EXPECT_EQ(h.GetHeight(), 2);
  EXPECT_NE(h.GetSurface(), nullptr);
  EXPECT_EQ(h.IsSpecialType(), 1);
  EXPECT_EQ(h.GetSourcePath(), "/kept.png");
  ASSERT_NE(&HeldImage(h), source.get());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(HeldImage(h).Pixels()[i], source->Pixels()[i]) << i;
}

TEST_F(HolderLoadTest, CopyFromImageOfTheHeldImageKeepsItsPixels) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.CopyFromImage(*MakeImage(2, 1, {0xFFFF0000, 0x80204060})), 1);
  // The pixels are copied out, since the next call may replace the held image and leave its
  // Pixels() pointer dangling.
  const std::vector<uint32_t> before(HeldImage(h).Pixels(), HeldImage(h).Pixels() + 2);
  // The argument is the very image being replaced, so its pixels have to be copied before it is
  // released.
  ASSERT_EQ(h.CopyFromImage(HeldImage(h)), 1);
  EXPECT_EQ(h.GetWidth(), 2);
  EXPECT_EQ(std::vector<uint32_t>(HeldImage(h).Pixels(), HeldImage(h).Pixels() + 2), before);
}

TEST_F(HolderLoadTest, LoadFileOfANonImageLeavesTheHolderEmpty) {
  const std::string path = PathFor("notes.png");
  WriteBytes(path, "these are not the pixels you are looking for");
  // The requested type makes no difference: a failed load leaves type 0, no object, no path and no
  // raw bytes, but the offset survives.
  for (int type : {9, 4, 5, 0, 6, 42}) {
    CKVR_BitmapGeneric h;
    h.SetOffsetX(2);
    EXPECT_EQ(h.LoadFile(type, path), 0) << type;
    EXPECT_EQ(h.GetType(), 0) << type;
    EXPECT_EQ(h.GetHeldObject(), nullptr) << type;
    EXPECT_EQ(h.GetSourcePath(), "") << type;
    EXPECT_EQ(h.SaveRawFile(PathFor("copy")), 0) << type;  // the bytes went with Clear
    EXPECT_EQ(h.GetOffsetX(), 2) << type;
  }
  EXPECT_FALSE(fs::exists(PathFor("copy")));
  CKVR_BitmapGeneric h;
  EXPECT_EQ(h.LoadFile(9, PathFor("missing.png")), 0);
  EXPECT_EQ(h.GetType(), 0);
}

TEST_F(HolderLoadTest, LoadFileKeepsPathAndBytes) {
  // A PNG of our own and a BMP written by the 32-bit image.
  const std::string png = PathFor("small.png");
  ASSERT_TRUE(
      platform::EncodeImageFile(*MakeImage(2, 1, {0xFF102030, 0x00000000}), png, PngEncoder()));
  const std::string bmp = PathFor("small.bmp");
  {
    CKVR_BmpAlpha32 image;
    ASSERT_EQ(image.SetSize(3, 2), 1);
    image.m_pBits[0] = 0xFF0A0B0C;  // bottom-left
    ASSERT_EQ(image.SaveBmp24(bmp.c_str()), 1);
  }
  struct Case {
    int type;
    std::string path;
    int width, height;
  };
  const Case cases[] = {{9, png, 2, 1}, {4, bmp, 3, 2}};
  for (const Case& c : cases) {
    CKVR_BitmapGeneric h;
    ASSERT_EQ(h.LoadFile(c.type, c.path), 1) << c.path;
    EXPECT_EQ(h.GetType(), c.type);
    EXPECT_EQ(h.GetWidth(), c.width);
    EXPECT_EQ(h.GetHeight(), c.height);
    EXPECT_EQ(h.GetSourcePath(), c.path);
    const std::string copy = PathFor("copy_" + std::to_string(c.type));
    EXPECT_EQ(h.SaveRawFile(copy), 1);
    EXPECT_EQ(ReadBytes(copy), ReadBytes(c.path));
  }
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.LoadFile(4, bmp), 1);
  // Index 0 of m_pBits is the bottom row, which is y = 1 from the top of 2. The pixel has red
  // 0x0A, green 0x0B and blue 0x0C, and a ColorRef keeps red in its low byte, so it reads
  // 0x0C0B0A.
  EXPECT_EQ(h.GetPixelColor(0, 1), 0x0C0B0Au);
}

std::string Fixture(const std::string& name) {
  return std::string(QUILLMERE_FIXTURES) + "/images/" + name;
}

TEST_F(HolderLoadTest, TransparentPngConvertsOverBlack) {
  // 8 x 6: columns 0-3 of rows 0-4 opaque red, columns 4-7 transparent, row 5 blue at alpha 0x80.
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.LoadFile(9, Fixture("png_transparent.png")), 1);
  EXPECT_EQ(h.GetType(), 9);
  EXPECT_EQ(h.GetWidth(), 8);
  EXPECT_EQ(h.GetHeight(), 6);
  ASSERT_EQ(h.ConvertTo(4), 1);
  ASSERT_EQ(HeldBmp(h).m_nWidth, 8);
  ASSERT_EQ(HeldBmp(h).m_nHeight, 6);
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Blue at alpha 0x80 over black gives 255 * 128 / 255 = 128, which is 0x80; the transparent
      // columns come out black.
      const uint32_t expected = y == 5 ? 0x000080 : x < 4 ? 0xFF0000 : 0x000000;
      EXPECT_EQ(ColourAt(h, x, y), expected) << x << "," << y;
    }
  }
  EXPECT_EQ(h.GetSourcePath(), Fixture("png_transparent.png"));
}

TEST_F(HolderLoadTest, JpegAt300DpiKeepsItsPixelSize) {
  // 32 x 32: top-left quarter red, top-right quarter green, bottom half blue.
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.LoadFile(9, Fixture("jpeg_rgb_300dpi.jpg")), 1);
  ASSERT_EQ(h.ConvertTo(4), 1);
  ASSERT_EQ(HeldBmp(h).m_nWidth, 32);
  ASSERT_EQ(HeldBmp(h).m_nHeight, 32);
  // JPEG is lossy, so each channel may be off by up to 8. The channels are made signed before
  // subtracting, so 0xFE against 0xFF gives -1.
  auto near = [](uint32_t got, uint32_t want) {
    for (int shift : {0, 8, 16}) {
      const int d =
          static_cast<int>((got >> shift) & 0xFF) - static_cast<int>((want >> shift) & 0xFF);
      if (d < -8 || d > 8) return false;
    }
    return true;
  };
  struct Probe {
    int x, y;
    uint32_t colour;
  };
  for (const Probe& p :
       {Probe{0, 0, 0xFF0000}, Probe{15, 15, 0xFF0000}, Probe{16, 0, 0x00FF00},
        Probe{31, 15, 0x00FF00}, Probe{0, 16, 0x0000FF}, Probe{31, 31, 0x0000FF}}) {
    EXPECT_TRUE(near(ColourAt(h, p.x, p.y), p.colour))
        << p.x << "," << p.y << ": " << std::hex << ColourAt(h, p.x, p.y);
  }
}

TEST_F(HolderLoadTest, RawFileOfALoadedPngIsByteIdentical) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.LoadFile(9, Fixture("png_transparent.png")), 1);
  EXPECT_EQ(h.SaveRawFile(PathFor("copy.png")), 1);
  EXPECT_EQ(ReadBytes(PathFor("copy.png")), ReadBytes(Fixture("png_transparent.png")));
  // The conversion drops them.
  ASSERT_EQ(h.ConvertTo(4), 1);
  EXPECT_EQ(h.SaveRawFile(PathFor("again.png")), 0);
}

TEST_F(HolderLoadTest, SaveRawFileNeedsLoadedBytes) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.Create(9, 4, 4, window_), 1);
  EXPECT_EQ(h.SaveRawFile(PathFor("raw")), 0);
  EXPECT_FALSE(fs::exists(PathFor("raw")));
}

TEST_F(HolderLoadTest, ConvertToCasesThatChangeNothing) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.Create(4, 3, 3, 0), 1);
  void* image = h.GetHeldObject();
  // ConvertTo answers 1 even for a request it ignores, so a caller has to look at GetType to learn
  // whether anything changed.
  for (int type : {4, 6, 9, 0, 5, 22, 99}) {
    EXPECT_EQ(h.ConvertTo(type), 1) << type;
    EXPECT_EQ(h.GetType(), 4) << type;
    EXPECT_EQ(h.GetHeldObject(), image) << type;
  }

  CKVR_BitmapGeneric empty;
  EXPECT_EQ(empty.ConvertTo(0), 1);
  EXPECT_EQ(empty.GetType(), 0);
  // Success here means a type-4 image of 0 x 0 with a null m_pBits, so a result of 1 does not
  // promise pixels.
  EXPECT_EQ(empty.ConvertTo(4), 1);
  EXPECT_EQ(empty.GetType(), 4);
  ASSERT_NE(empty.GetHeldObject(), nullptr);
  EXPECT_EQ(HeldBmp(empty).m_nWidth, 0);
  EXPECT_EQ(HeldBmp(empty).m_pBits, nullptr);
}

TEST_F(HolderLoadTest, ConvertToBlendsOverBlackAndKeepsTheRest) {
  // Row 0 fully opaque, row 1 mixed, row 2 fully transparent.
  auto source = MakeImage(3, 3,
                          {0xFFFF0000, 0xFF00FF00, 0xFF0000FF,  //
                           0x80FFFFFF, 0x00FFFFFF, 0xFF112233,  //
                           0x00000000, 0x00FF00FF, 0x00000000});
  CKVR_BitmapGeneric h;
  h.SetSourcePath("/pics/cat.jpg");
  ASSERT_EQ(h.CopyFromImage(*source), 1);
  h.SetOffsetX(5);
  h.SetOffsetY(7);
  h.SetUserData1(9);
  h.SetName("cat");

  // Over black, white at alpha 0x80 comes to 0x808080, and alpha 0 to black whatever its colour
  // bits. Offsets, user data, name and source path stay, while GetSurface turns null.
  ASSERT_EQ(h.ConvertTo(4), 1);
  EXPECT_EQ(h.GetType(), 4);
  EXPECT_EQ(h.GetWidth(), 3);
  EXPECT_EQ(h.GetHeight(), 3);
  EXPECT_EQ(h.GetOffsetX(), 5);
  EXPECT_EQ(h.GetOffsetY(), 7);
  EXPECT_EQ(h.GetUserData1(), 9);
  EXPECT_EQ(h.GetName(), "cat");
  EXPECT_EQ(h.GetSourcePath(), "/pics/cat.jpg");
  EXPECT_EQ(h.GetSurface(), nullptr);
  const uint32_t expected[3][3] = {{0xFF0000, 0x00FF00, 0x0000FF},
                                   {0x808080, 0x000000, 0x112233},
                                   {0x000000, 0x000000, 0x000000}};
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) EXPECT_EQ(ColourAt(h, x, y), expected[y][x]) << x << "," << y;
  }
}

TEST_F(HolderLoadTest, ConvertToKeepsTheStoredSizeOfADecodedImage) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.Create(9, 6, 4, window_), 1);
  ASSERT_EQ(h.ConvertTo(4), 1);
  EXPECT_EQ(HeldBmp(h).m_nWidth, 6);
  EXPECT_EQ(HeldBmp(h).m_nHeight, 4);
  EXPECT_EQ(h.GetDataSize(), 6 * 4 * 4);
}

TEST_F(HolderLoadTest, ConvertRegionToImage) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.CreateEmpty(6), 1);
  static_cast<CKVR_BitmapGeneric::RegionObject*>(h.GetHeldObject())->region =
      platform::Region::FromRect(1, 0, 4, 2);
  ASSERT_EQ(h.ConvertTo(4), 1);
  // Sized to the region's box and tinted where the region lies, in its own coordinates.
  EXPECT_EQ(HeldBmp(h).m_nWidth, 3);
  EXPECT_EQ(HeldBmp(h).m_nHeight, 2);
  // The box from x = 1 to 4 gives width 3, but the region is not shifted to the origin: column 0
  // stays black, columns 1 and 2 are tinted, and the region's last column, 3, falls outside.
  EXPECT_EQ(ColourAt(h, 0, 0), 0u);
  EXPECT_EQ(ColourAt(h, 1, 1), 0x808080u);
  EXPECT_EQ(ColourAt(h, 2, 0), 0x808080u);
}

TEST_F(HolderLoadTest, SaveImageFileLooksTheMimeTypeUpExactly) {
  CKVR_BitmapGeneric h;
  ASSERT_EQ(h.CopyFromImage(*MakeImage(2, 2, {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0})), 1);
  const std::string good = PathFor("out.png");
  EXPECT_EQ(h.SaveImageFile(good, "image/png"), 1);
  auto back = platform::DecodeImageFile(good);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Width(), 2);
  EXPECT_EQ(back->Pixels()[1], 0xFF00FF00u);

  // The match is case-sensitive and trims nothing, and a refused type creates no file.
  for (const char* mime : {"image/PNG", "IMAGE/png", "image/png ", "png", ""}) {
    const std::string bad = PathFor(std::string("bad_") + mime);
    EXPECT_EQ(h.SaveImageFile(bad, mime), 0) << mime;
    EXPECT_FALSE(fs::exists(bad)) << mime;
  }
  for (const platform::ImageEncoder& encoder : platform::ImageEncoders()) {
    EXPECT_EQ(h.SaveImageFile(PathFor("any." + encoder.extension), encoder.mimeType), 1)
        << encoder.mimeType;
  }

  CKVR_BitmapGeneric bmp;
  bmp.Create(4, 2, 2, 0);
  EXPECT_EQ(bmp.SaveImageFile(PathFor("no.png"), "image/png"), 0);
  EXPECT_FALSE(fs::exists(PathFor("no.png")));
}

TEST_F(HolderLoadTest, ReencodeAsPngGoesThroughATemporaryFile) {
  struct Case {
    std::string sourcePath;
    std::string tempName;
  };
  // The temporary name is the source's file name with its last extension replaced: holiday.cat.jpg
  // keeps the inner dot, a name without a dot gets .png added, and an empty path leaves just .png.
  const Case cases[] = {
      {"/pics/holiday.cat.jpg", "holiday.cat.png"}, {"", ".png"}, {"/pics/README", "README.png"}};
  const std::vector<uint32_t> pixels = {0xFFFF0000, 0xFF00FF00, 0x80FFFFFF, 0};
  for (const Case& c : cases) {
    CKVR_BitmapGeneric h;
    ASSERT_EQ(h.CopyFromImage(*MakeImage(2, 2, pixels)), 1);
    h.SetSourcePath(c.sourcePath);
    h.SetOffsetX(1.5);
    EXPECT_EQ(h.ReencodeAsPng(0), 1) << c.sourcePath;
    const std::string temp = platform::TempFolder() + c.tempName;
    EXPECT_EQ(h.GetSourcePath(), temp);
    // The source path goes on naming the temporary file although that is deleted again, so the
    // image can be had from the kept bytes but not from the path.
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(h.GetType(), 9);
    EXPECT_EQ(h.GetWidth(), 2);
    EXPECT_EQ(h.GetOffsetX(), 1.5);
    auto original = MakeImage(2, 2, pixels);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(HeldImage(h).Pixels()[i], original->Pixels()[i]) << i;
    // The PNG's bytes are what the holder now keeps.
    EXPECT_EQ(h.SaveRawFile(PathFor("raw.png")), 1);
    auto raw = platform::DecodeImageFile(PathFor("raw.png"));
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->Width(), 2);
  }

  CKVR_BitmapGeneric bmp;
  bmp.Create(4, 2, 2, 0);
  EXPECT_EQ(bmp.ReencodeAsPng(0), 0);
  EXPECT_EQ(bmp.GetType(), 4);
}

TEST_F(HolderLoadTest, CropToOpaque) {
  // 10 x 10, opaque only in columns 2 to 5 of rows 3 and 4.
  std::vector<uint32_t> pixels(100, 0x00FFFFFF);
  for (int y = 3; y <= 4; ++y) {
    // Each colour encodes its position as y * 16 + x, so a pixel read after the crop tells where
    // it came from: (0, 0) must hold 3 * 16 + 2 = 0x32.
    for (int x = 2; x <= 5; ++x) pixels[y * 10 + x] = 0xFF000000u | (y * 16 + x);
  }
  pixels[4 * 10 + 5] = 0x01000000;  // barely visible still counts
  for (int move : {1, 0}) {
    CKVR_BitmapGeneric h;
    ASSERT_EQ(h.CopyFromImage(*MakeImage(10, 10, pixels)), 1);
    h.SetSourcePath("/pics/sprite.png");
    h.SetOffsetX(0.5);
    h.SetOffsetY(-1);
    EXPECT_EQ(h.CropToOpaque(move), 1);
    EXPECT_EQ(h.GetType(), 9);
    EXPECT_EQ(h.GetWidth(), 4);
    EXPECT_EQ(h.GetHeight(), 2);
    EXPECT_EQ(h.GetSourcePath(), "/pics/sprite.png");
    // With move set, the offset grows by the columns and rows cut away, 0.5 + 2 and -1 + 3, so the
    // visible part is drawn where it was before.
    EXPECT_EQ(h.GetOffsetX(), move ? 2.5 : 0.5);
    EXPECT_EQ(h.GetOffsetY(), move ? 2.0 : -1.0);
    uint32_t argb = 0;
    ASSERT_TRUE(HeldImage(h).GetPixel(0, 0, &argb));
    EXPECT_EQ(argb, 0xFF000000u | (3 * 16 + 2));
    ASSERT_TRUE(HeldImage(h).GetPixel(2, 1, &argb));
    EXPECT_EQ(argb, 0xFF000000u | (4 * 16 + 4));
  }
}

// A holder whose copy-in fails, as when memory runs out.
class FailingCopyHolder : public CKVR_BitmapGeneric {
 public:
  // CropToOpaque reaches its copy through this virtual call, so the override makes that step fail.
  int CopyFromImage(const platform::ArgbImage&) override { return 0; }
};

TEST_F(HolderLoadTest, CropToOpaqueReportsAFailedCopy) {
  FailingCopyHolder h;
  // The qualified name skips the override and loads a real image. Its right pixel is transparent,
  // so there is something to crop and the copy is attempted.
  ASSERT_EQ(h.CKVR_BitmapGeneric::CopyFromImage(*MakeImage(2, 1, {0xFF000000, 0})), 1);
  h.SetSourcePath("/pics/a.png");
  EXPECT_EQ(h.CropToOpaque(1), 0);
  // After the failed copy the old image is gone too: the holder is empty but keeps its path.
  EXPECT_EQ(h.GetType(), 0);
  EXPECT_EQ(h.GetSourcePath(), "/pics/a.png");
  EXPECT_EQ(h.GetOffsetX(), 0);
}

TEST_F(HolderLoadTest, CropToOpaqueLeavesFullAndEmptyImagesAlone) {
  CKVR_BitmapGeneric full;
  // Opaque pixels in two opposite corners already span the whole image, so nothing is cut and the
  // held object stays the same one.
  ASSERT_EQ(full.CopyFromImage(*MakeImage(3, 2, {0xFF000000, 0, 0, 0, 0, 0xFF000000})), 1);
  void* before = full.GetHeldObject();
  EXPECT_EQ(full.CropToOpaque(1), 1);
  EXPECT_EQ(full.GetHeldObject(), before);
  EXPECT_EQ(full.GetOffsetX(), 0);

  CKVR_BitmapGeneric clear;
  ASSERT_EQ(clear.CopyFromImage(*MakeImage(3, 2, std::vector<uint32_t>(6, 0x00FF0000))), 1);
  before = clear.GetHeldObject();
  // With no visible pixel there is no box to crop to, so the result is 0 and the image stays.
  EXPECT_EQ(clear.CropToOpaque(1), 0);
  EXPECT_EQ(clear.GetHeldObject(), before);
  EXPECT_EQ(clear.GetWidth(), 3);

  CKVR_BitmapGeneric bmp;
  bmp.Create(4, 2, 2, 0);
  EXPECT_EQ(bmp.CropToOpaque(1), 0);
}

}  // namespace
