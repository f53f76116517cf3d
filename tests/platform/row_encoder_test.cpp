#include "platform/row_encoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/image_metadata.h"
#include "platform/types.h"
#include "support/support.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class RowEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("row_encoder_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string PathFor(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
  ImagingSession session_;
};

// Opaque, with gradients and noise, so every quality and filter choice shows in the bytes.
std::unique_ptr<ArgbImage> Picture(int width, int height) {
  std::unique_ptr<ArgbImage> image = ArgbImage::Create(width, height);
  uint32_t h = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      h = h * 1664525u + 1013904223u;
      image->Row(y)[x] =
          0xFF000000u | ((x * 255 / width) << 16) | ((y * 255 / height) << 8) | (h >> 24);
    }
  }
  return image;
}

std::vector<uint8_t> Profile(size_t size) {
  std::vector<uint8_t> p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

// Through a row encoder in bands of uneven heights (1, 2, 3, ... rows), as a streaming caller
// hands them over. False with LastError() set when any step fails.
bool EncodeInRows(const ArgbImage& image, const std::string& path, const ImageEncoder& encoder,
                  const EncodeOptions& options) {
  std::unique_ptr<RowEncoder> rows =
      OpenRowEncoder(path, encoder, image.Width(), image.Height(), options);
  if (!rows) return false;
  for (int y = 0, step = 1; y < image.Height(); y += step, ++step) {
    const int count = std::min(step, image.Height() - y);
    if (!rows->WriteRows(image.Row(y), static_cast<size_t>(image.Width()), count)) return false;
  }
  return rows->Finish();
}

// For the same opaque pixels and options the row encoder writes the whole-file encoder's bytes:
// with a quality (each DCT TurboJPEG would pick, and one out of range), and with a profile
// that comes back from the file (two JPEG segments for the large one).
TEST_F(RowEncoderTest, WritesTheWholeFileEncodersBytes) {
  const std::vector<uint8_t> small = Profile(700);
  const std::vector<uint8_t> large = Profile(70000);
  struct Case {
    const char* what;
    int quality;
    const std::vector<uint8_t>* icc;
  } cases[] = {
      {"defaults", kDefaultQuality, nullptr},
      {"quality 80", 80, nullptr},
      {"quality 97", 97, nullptr},
      {"quality out of range", 0, nullptr},
      {"small profile", kDefaultQuality, &small},
      {"quality 80 and a large profile", 80, &large},
  };
  const std::unique_ptr<ArgbImage> sizes[] = {Picture(1, 1), Picture(37, 23)};
  int encoders = 0;
  for (const ImageEncoder& encoder : ImageEncoders()) {
    if (!EncodesRows(encoder)) continue;
    ++encoders;
    for (const Case& c : cases) {
      for (const std::unique_ptr<ArgbImage>& image : sizes) {
        SCOPED_TRACE(encoder.formatName + ", " + c.what + ", " + std::to_string(image->Width()));
        EncodeOptions options;
        options.quality = c.quality;
        if (c.icc) options.iccProfile = *c.icc;
        const std::string whole = PathFor("whole." + encoder.extension);
        const std::string rows = PathFor("rows." + encoder.extension);
        ASSERT_TRUE(EncodeImageFile(*image, whole, encoder, options)) << LastError();
        ASSERT_TRUE(EncodeInRows(*image, rows, encoder, options)) << LastError();
        const std::vector<uint8_t> bytes = test_support::ReadBytes(rows);
        EXPECT_TRUE(bytes == test_support::ReadBytes(whole));
        EXPECT_EQ(ReadImageMetadata(bytes.data(), bytes.size()).iccProfile,
                  c.icc ? *c.icc : std::vector<uint8_t>());
        std::unique_ptr<ArgbImage> back = DecodeImageMemory(bytes.data(), bytes.size());
        ASSERT_TRUE(back) << LastError();
        ASSERT_EQ(back->Width(), image->Width());
        ASSERT_EQ(back->Height(), image->Height());
        if (encoder.mimeType != "image/jpeg") {
          for (int y = 0; y < image->Height(); ++y) {
            ASSERT_TRUE(std::equal(image->Row(y), image->Row(y) + image->Width(), back->Row(y)));
          }
        }
      }
    }
  }
  EXPECT_EQ(encoders, 3);  // PNG, JPEG and TIFF
}

// What has no row form says so without a reason; what cannot be done gives one, and the
// target is left alone.
TEST_F(RowEncoderTest, RefusesWhatItCannotWrite) {
  for (const char* mime : {"image/bmp", "image/webp"}) {
    const ImageEncoder* encoder = FindImageEncoder(mime);
    ASSERT_NE(encoder, nullptr);
    EXPECT_FALSE(EncodesRows(*encoder)) << mime;
    EXPECT_EQ(OpenRowEncoder(PathFor("x"), *encoder, 4, 4, {}), nullptr) << mime;
    EXPECT_EQ(LastError(), "") << mime;
  }
  const ImageEncoder* png = FindImageEncoder("image/png");
  ASSERT_NE(png, nullptr);
  EncodeOptions deep;
  deep.sampleBits = 16;
  const struct {
    const char* what;
    std::string path;
    int width;
    EncodeOptions options;
  } cases[] = {
      {"no pixels", PathFor("empty.png"), 0, {}},
      {"16-bit samples", PathFor("deep.png"), 4, deep},
      {"missing folder", PathFor("missing/x.png"), 4, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenRowEncoder(c.path, *png, c.width, 4, c.options), nullptr) << c.what;
    EXPECT_NE(LastError(), "") << c.what;
    EXPECT_FALSE(fs::exists(c.path)) << c.what;
  }
  // Every row, no more and no less, before the file takes the target's place.
  const std::unique_ptr<ArgbImage> image = Picture(3, 4);
  for (const ImageEncoder& encoder : ImageEncoders()) {
    if (!EncodesRows(encoder)) continue;
    SCOPED_TRACE(encoder.formatName);
    const std::string path = PathFor("short." + encoder.extension);
    std::unique_ptr<RowEncoder> rows = OpenRowEncoder(path, encoder, 3, 4, {});
    ASSERT_NE(rows, nullptr);
    ASSERT_TRUE(rows->WriteRows(image->Row(0), 3, 3));
    EXPECT_FALSE(rows->WriteRows(image->Row(0), 3, 2));  // one beyond the last
    EXPECT_EQ(rows->RowsWritten(), 3);
    EXPECT_FALSE(rows->Finish());  // one missing
    EXPECT_EQ(LastError(), "the picture ended after 3 of 4 rows");
    rows.reset();
    EXPECT_FALSE(fs::exists(path));
  }
  // The whole-file encoder takes the same options and refuses the same depth.
  EXPECT_FALSE(EncodeImageFile(*Picture(2, 2), PathFor("deep.png"), *png, deep));
  EXPECT_NE(LastError(), "");
  EXPECT_FALSE(fs::exists(PathFor("deep.png")));
}

}  // namespace
}  // namespace platform
