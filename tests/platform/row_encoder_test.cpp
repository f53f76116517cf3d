#include "platform/row_encoder.h"

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>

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
  const ImageEncoder* jpeg = FindImageEncoder("image/jpeg");
  ASSERT_NE(png, nullptr);
  ASSERT_NE(jpeg, nullptr);
  EncodeOptions deep;
  deep.sampleBits = 16;
  EncodeOptions deeper;
  deeper.sampleBits = 12;
  const struct {
    const char* what;
    const ImageEncoder* encoder;
    std::string path;
    int width;
    EncodeOptions options;
  } cases[] = {
      {"no pixels", png, PathFor("empty.png"), 0, {}},
      {"16-bit JPEG", jpeg, PathFor("deep.jpg"), 4, deep},
      {"12-bit samples", png, PathFor("deep.png"), 4, deeper},
      {"missing folder", png, PathFor("missing/x.png"), 4, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenRowEncoder(c.path, *c.encoder, c.width, 4, c.options), nullptr) << c.what;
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

// 16-bit rows 0xAAAARRRRGGGGBBBB, every sample value somewhere, the low bytes unlike the high.
std::vector<uint64_t> DeepPicture(int width, int height) {
  std::vector<uint64_t> pixels(static_cast<size_t>(width) * height);
  uint32_t h = 777;
  for (uint64_t& p : pixels) {
    uint64_t v = uint64_t{0xFFFF} << 48;
    for (int c = 0; c < 3; ++c) {
      h = h * 1664525u + 1013904223u;
      v |= uint64_t{h >> 16} << (16 * c);
    }
    p = v;
  }
  return pixels;
}

// Straightforward readings of the files, through the libraries' plain interfaces: R, G, B as
// 16-bit values, row after row.
bool ReadPng16(const std::string& path, int* width, int* height, std::vector<uint16_t>* samples) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  bool ok = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_read_info(png, info);
    *width = static_cast<int>(png_get_image_width(png, info));
    *height = static_cast<int>(png_get_image_height(png, info));
    if (png_get_bit_depth(png, info) == 16 && png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB) {
      samples->assign(static_cast<size_t>(*width) * *height * 3, 0);
      std::vector<uint8_t> row(static_cast<size_t>(*width) * 6);
      for (int y = 0; y < *height; ++y) {
        png_read_row(png, row.data(), nullptr);
        for (int i = 0; i < *width * 3; ++i) {
          (*samples)[static_cast<size_t>(y) * *width * 3 + i] =
              static_cast<uint16_t>(row[2 * i] << 8 | row[2 * i + 1]);
        }
      }
      ok = true;
    }
  }
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return ok;
}

bool ReadTiff16(const std::string& path, int* width, int* height, std::vector<uint16_t>* samples) {
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return false;
  uint32_t w = 0, h = 0;
  uint16_t bits = 0, channels = 0, planar = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &channels);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  bool ok = bits == 16 && channels == 3 && planar == PLANARCONFIG_CONTIG;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  if (ok) {
    samples->assign(size_t{w} * h * 3, 0);
    for (uint32_t y = 0; ok && y < h; ++y) {
      ok = TIFFReadScanline(tif, samples->data() + size_t{y} * w * 3, y) == 1;
    }
  }
  TIFFClose(tif);
  return ok;
}

// 16-bit rows written in bands read back as the same 16-bit samples, with the profile, and an
// encoder of one depth refuses rows of the other without failing.
TEST_F(RowEncoderTest, WritesSixteenBitSamples) {
  const int width = 37, height = 29;
  const std::vector<uint64_t> pixels = DeepPicture(width, height);
  EncodeOptions deep;
  deep.sampleBits = 16;
  deep.iccProfile = Profile(300);
  for (const char* mime : {"image/png", "image/tiff"}) {
    SCOPED_TRACE(mime);
    const ImageEncoder* encoder = FindImageEncoder(mime);
    ASSERT_NE(encoder, nullptr);
    const std::string path = PathFor(std::string("deep.") + encoder->extension);
    std::unique_ptr<RowEncoder> rows = OpenRowEncoder(path, *encoder, width, height, deep);
    ASSERT_NE(rows, nullptr) << LastError();
    EXPECT_EQ(rows->SampleBits(), 16);
    const std::vector<uint32_t> shallow(width, 0xFF000000u);
    EXPECT_FALSE(rows->WriteRows(shallow.data(), width, 1));
    for (int y = 0, band = 1; y < height; y += band, ++band) {
      const int count = std::min(band, height - y);
      const uint64_t* at = pixels.data() + static_cast<size_t>(y) * width;
      if (y % 2 == 0) {
        ASSERT_TRUE(rows->WriteRows(at, width, count)) << LastError();
        continue;
      }
      // Staged: the jobs are the caller's to run, in any order, before they are emitted.
      const int jobs = rows->StageRows(at, width, count);
      ASSERT_GE(jobs, 0) << LastError();
      for (int job = jobs; job-- > 0;) rows->RunJob(job);
      ASSERT_TRUE(rows->EmitJobs()) << LastError();
    }
    ASSERT_TRUE(rows->Finish()) << LastError();
    int w = 0, h = 0;
    std::vector<uint16_t> samples;
    const bool read = std::string(mime) == "image/png" ? ReadPng16(path, &w, &h, &samples)
                                                       : ReadTiff16(path, &w, &h, &samples);
    ASSERT_TRUE(read);
    ASSERT_EQ(w, width);
    ASSERT_EQ(h, height);
    for (size_t i = 0; i < pixels.size(); ++i) {
      const uint64_t v = pixels[i];
      ASSERT_EQ(samples[3 * i], static_cast<uint16_t>(v >> 32)) << i;
      ASSERT_EQ(samples[3 * i + 1], static_cast<uint16_t>(v >> 16)) << i;
      ASSERT_EQ(samples[3 * i + 2], static_cast<uint16_t>(v)) << i;
    }
    EXPECT_EQ(ReadImageMetadataFile(path).iccProfile, deep.iccProfile);
  }
}

}  // namespace
}  // namespace platform
