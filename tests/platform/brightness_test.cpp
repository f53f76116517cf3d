// The first look's brightness: exact for formats decoded in full, close to the full decode for
// JPEG's 1/8 scale, and never taken from an embedded thumbnail.
#include "platform/brightness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/types.h"
#include "support/support.h"

namespace {

using test_support::TempDir;

// The result has no alpha; Picture adds it. Each channel wraps at 256, so red is 252 at x = 36 and
// 3 at x = 37 (259 & 0xFF). Neighbouring rows and columns therefore differ, and a mean taken over
// only some of them is likely to show.
uint32_t Gradient(int x, int y) {
  return static_cast<uint32_t>(((x * 7) & 0xFF) << 16 | ((y * 5) & 0xFF) << 8 | ((x + y) & 0xFF));
}

// Alpha is forced to 255 so that formats without an alpha channel can hold the same pixels. The
// plain function pointer accepts lambdas only if they capture nothing.
std::unique_ptr<platform::ArgbImage> Picture(int width, int height, uint32_t (*colour)(int, int)) {
  auto image = platform::ArgbImage::Create(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) image->Row(y)[x] = 0xFF000000u | colour(x, y);
  }
  return image;
}

// Brightness here is red + green + blue averaged over the pixels, not divided by three, so it runs
// from 0 to 765. The tolerances below are on that scale.
double MeanOf(const platform::ArgbImage& image) {
  double sum = 0;
  for (int y = 0; y < image.Height(); ++y) {
    for (int x = 0; x < image.Width(); ++x) {
      const uint32_t p = image.Row(y)[x];
      sum += ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF);
    }
  }
  // The width is widened to double first, so the pixel count is not computed in int. The image
  // must not be empty, or this divides by zero.
  return sum / (double(image.Width()) * image.Height());
}

TEST(PictureBrightness, IsTheExactMeanForFullDecodes) {
  TempDir dir;
  const auto picture = Picture(301, 170, Gradient);  // more rows than one band
  for (const char* mime : {"image/png", "image/bmp", "image/tiff"}) {
    // Skips the six characters of "image/", giving names such as p.png.
    const std::string path = dir.At(std::string("p.") + (mime + 6));
    ASSERT_TRUE(EncodeImageFile(*picture, path, *platform::FindImageEncoder(mime)));
    const std::optional<double> b = platform::PictureBrightness(path);
    ASSERT_TRUE(b) << mime << ": " << platform::LastError();
    EXPECT_DOUBLE_EQ(*b, MeanOf(*picture)) << mime;
  }
}

TEST(PictureBrightness, JpegAtOneEighthIsCloseToTheFullDecode) {
  TempDir dir;
  const std::string path = dir.At("g.jpg");
  // 483 rows are 60 blocks of eight and three rows over, so the reduced picture also has to deal
  // with a partial block at the bottom edge.
  ASSERT_TRUE(EncodeImageFile(*Picture(640, 483, Gradient), path,
                              *platform::FindImageEncoder("image/jpeg")));
  const auto full = platform::DecodeImageFile(path);
  ASSERT_TRUE(full);
  const std::optional<double> b = platform::PictureBrightness(path);
  ASSERT_TRUE(b) << platform::LastError();
  // Measured against the decoded JPEG rather than the source gradient, so compression loss does
  // not use up the tolerance.
  EXPECT_NEAR(*b, MeanOf(*full), 1.5);
}

// An Exif block (APP1) whose thumbnail is the given JPEG, as cameras write it after SOI.
std::vector<uint8_t> ExifWithThumbnail(const std::vector<uint8_t>& thumb) {
  std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0,  // header, IFD0 at 8
                               0,   0,   14, 0, 0, 0,        // IFD0: no entries, IFD1 at 14
                               2,   0};                      // IFD1: two entries
  auto le32 = [&](uint32_t v) {
    for (int s = 0; s < 32; s += 8) tiff.push_back(static_cast<uint8_t>(v >> s));
  };
  // Counted from the TIFF header, not from the start of the file: IFD1 at 14, its entry count, two
  // 12-byte entries and the next-IFD link give 44.
  const uint32_t thumbAt = 14 + 2 + 2 * 12 + 4;
  for (uint16_t tag : {uint16_t{0x0201}, uint16_t{0x0202}}) {
    // Type 4 is a 32-bit LONG; with a count of one, the value sits in the entry itself. The two
    // tags are the thumbnail's offset and its byte length.
    tiff.insert(tiff.end(), {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), 4, 0});
    le32(1);
    le32(tag == 0x0201 ? thumbAt : static_cast<uint32_t>(thumb.size()));
  }
  // No further IFD follows; these are the last four bytes counted in thumbAt.
  le32(0);
  tiff.insert(tiff.end(), thumb.begin(), thumb.end());
  std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), tiff.begin(), tiff.end());
  // The segment length counts its own two bytes but not the marker, and is big-endian even though
  // the TIFF part is little-endian. It comes to 52 plus the thumbnail, which must stay within
  // 65483 bytes to fit 16 bits.
  const size_t length = app1.size() - 2;
  app1[2] = static_cast<uint8_t>(length >> 8);
  app1[3] = static_cast<uint8_t>(length);
  return app1;
}

TEST(PictureBrightness, JpegIgnoresTheEmbeddedThumbnail) {
  TempDir dir;
  const auto* jpeg = platform::FindImageEncoder("image/jpeg");
  const std::string mainPath = dir.At("main.jpg");
  const std::string thumbPath = dir.At("thumb.jpg");
  ASSERT_TRUE(
      EncodeImageFile(*Picture(256, 192, [](int, int) { return 0x101010u; }), mainPath, *jpeg));
  ASSERT_TRUE(
      EncodeImageFile(*Picture(32, 24, [](int, int) { return 0xFFFFFFu; }), thumbPath, *jpeg));
  std::vector<uint8_t> file = test_support::ReadBytes(mainPath);
  const std::vector<uint8_t> exif = ExifWithThumbnail(test_support::ReadBytes(thumbPath));
  // The first two bytes are the SOI marker, which has to stay in front.
  file.insert(file.begin() + 2, exif.begin(), exif.end());
  const std::string path = dir.At("with-thumb.jpg");
  test_support::WriteBytes(path, file);
  const std::optional<double> b = platform::PictureBrightness(path);
  ASSERT_TRUE(b) << platform::LastError();
  // The main picture gives 3 * 16 = 48 and the white thumbnail about 765, so reading the wrong one
  // cannot pass.
  EXPECT_NEAR(*b, 48, 3);
}

TEST(PictureBrightness, FailsWithTheDecodersReason) {
  TempDir dir;
  const std::string text = dir.At("notes.jpg");
  test_support::WriteBytes(text, {'h', 'e', 'l', 'l', 'o'});
  EXPECT_FALSE(platform::PictureBrightness(text));
  EXPECT_EQ(platform::LastError(), "not an image file");

  // A JPEG cut short in its scan.
  const std::string whole = dir.At("whole.jpg");
  ASSERT_TRUE(EncodeImageFile(*Picture(256, 256, Gradient), whole,
                              *platform::FindImageEncoder("image/jpeg")));
  std::vector<uint8_t> bytes = test_support::ReadBytes(whole);
  bytes.resize(bytes.size() / 2);
  const std::string cut = dir.At("cut.jpg");
  test_support::WriteBytes(cut, bytes);
  // A partly decoded scan must give no value at all, not the mean of the rows that were read.
  EXPECT_FALSE(platform::PictureBrightness(cut));
  EXPECT_EQ(platform::LastError(), "truncated JPEG data");

  EXPECT_FALSE(platform::PictureBrightness(dir.At("missing.png")));
  EXPECT_FALSE(platform::LastError().empty());
}

}  // namespace
