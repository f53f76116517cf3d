// 16-bit rows from the row decoders: 16-bit PNG and TIFF files made here, read in bands, against
// a reading of the samples the test wrote.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/deep_pixel.h"
#include "platform/row_decoder.h"
#include "platform/types.h"
#include "support/support.h"

namespace platform {
namespace {

// Checks decoding to 64-bit pixels, 16 bits a channel with alpha on top and colours premultiplied.
// Each test builds an image in memory, writes it to a file with libpng, libtiff or the platform's
// own encoder, and probes the sample depth. It then reads the file back through a 16-bit row
// decoder in bands of changing height. The 16-bit tests work out the expected pixel from the
// samples they wrote, while the 8-bit test takes it from an ordinary 8-bit decode of the same
// file.
constexpr int kWidth = 37;
// Neither side is a multiple of the 16-pixel tile or the 5-row strip used below, so the last tiles
// overhang the picture and the last strip is short.
constexpr int kHeight = 29;

// googletest builds a new fixture for each test. Members are destroyed in reverse order, so
// session_ goes before dir_.
class DeepRowsTest : public ::testing::Test {
 protected:
  std::string PathFor(const std::string& name) const { return dir_.At(name); }

  test_support::TempDir dir_{"deep_rows_test"};
  ImagingSession session_;
};

// count samples of noise; every fourth is 0 and every seventh 65535, so that alpha is often
// empty or full.
std::vector<uint16_t> Samples(size_t count, uint32_t seed) {
  std::vector<uint16_t> v(count);
  for (size_t i = 0; i < count; ++i) {
    // The multiply wraps modulo 2^32, which unsigned arithmetic allows. The high half is used
    // below because the low bits of such a generator repeat after short periods.
    seed = seed * 1664525u + 1013904223u;
    // The test for 4 comes first, so index 28, which is divisible by both, gives 0.
    v[i] = i % 4 == 0 ? 0 : i % 7 == 0 ? 0xFFFF : static_cast<uint16_t>(seed >> 16);
  }
  return v;
}

// Adding 32767 before dividing by 65535 rounds to nearest: a colour of 1 becomes 1 at alpha 32768
// (65535 / 65535) but 0 at alpha 32767 (65534 / 65535). The arguments are 64 bits wide so that the
// shifts by 48 and 32 keep their bits.
uint64_t Premultiplied(uint64_t r, uint64_t g, uint64_t b, uint64_t a) {
  auto times = [a](uint64_t c) { return (c * a + 32767) / 65535; };
  return a << 48 | times(r) << 32 | times(g) << 16 | times(b);
}

// The sample depth path's header states, or -1 when it cannot be probed.
int ProbedBits(const std::string& path) {
  uint64_t size = 0;
  const std::optional<ImageHeader> header = ProbeImageFile(path, &size);
  return header ? header->sampleBits : -1;
}

// Returns the picture as tightly packed rows. When no decoder opens, the result is empty and the
// size check in the calling test stops it; EXPECT is used because ASSERT cannot return from a
// function with a value.
std::vector<uint64_t> ReadDeep(const std::string& path) {
  std::unique_ptr<RowDecoder> rows = OpenRowDecoder(path, 16);
  EXPECT_NE(rows, nullptr) << LastError();
  if (!rows) return {};
  EXPECT_EQ(rows->SampleBits(), 16);
  std::vector<uint64_t> pixels(static_cast<size_t>(rows->Width()) * rows->Height());
  // Band heights run 1, 2, 3, 4 and start over, so a decoder has to carry its position across
  // uneven requests. y must advance by the old height before band changes. For 29 rows the last
  // band starts at row 26 with height 4 and is cut to 3.
  for (int y = 0, band = 1; y < rows->Height(); y += band, band = band % 4 + 1) {
    const int count = std::min(band, rows->Height() - y);
    // The stride is counted in pixels, not bytes.
    EXPECT_TRUE(rows->ReadRows(pixels.data() + static_cast<size_t>(y) * rows->Width(),
                               static_cast<size_t>(rows->Width()), count))
        << LastError();
  }
  return pixels;
}

// A 16-bit PNG of the colour type with samples in file order, optionally with a tRNS colour.
void WritePng(const std::string& path, int colorType, const std::vector<uint16_t>& samples,
              const png_color_16* transparent) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const int perPixel = colorType == PNG_COLOR_TYPE_GRAY         ? 1
                       : colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : colorType == PNG_COLOR_TYPE_RGB        ? 3
                                                                : 4;
  bool ok = false;
  // With no handlers of its own, libpng reports an error by jumping back here with a non-zero
  // value. The block is then skipped and ok is still false, as it is set after the last call that
  // can fail; the cleanup below runs either way.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, kWidth, kHeight, 16, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The transparent colour has to be set before png_write_info, which writes the chunks that
    // come ahead of the pixels.
    if (transparent) png_set_tRNS(png, info, nullptr, 0, const_cast<png_color_16*>(transparent));
    png_write_info(png, info);
    std::vector<uint8_t> row(static_cast<size_t>(kWidth) * perPixel * 2);
    for (int y = 0; y < kHeight; ++y) {
      for (size_t i = 0; i < row.size() / 2; ++i) {
        const uint16_t v = samples[static_cast<size_t>(y) * kWidth * perPixel + i];
        // PNG stores 16-bit samples high byte first, so 0x1234 goes out as 0x12, 0x34 whatever the
        // byte order of the host.
        row[2 * i] = static_cast<uint8_t>(v >> 8);
        row[2 * i + 1] = static_cast<uint8_t>(v);
      }
      png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  ASSERT_TRUE(ok);
}

// Every colour type, and tRNS on grey and RGB (its colour present in the picture).
TEST_F(DeepRowsTest, SixteenBitPngAtSixteenBits) {
  const struct {
    const char* what;
    int colorType;
    int perPixel;
    bool trns;
  } cases[] = {
      {"grey", PNG_COLOR_TYPE_GRAY, 1, false},
      {"grey tRNS", PNG_COLOR_TYPE_GRAY, 1, true},
      {"grey alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 2, false},
      {"rgb", PNG_COLOR_TYPE_RGB, 3, false},
      {"rgb tRNS", PNG_COLOR_TYPE_RGB, 3, true},
      {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
    std::vector<uint16_t> samples = Samples(pixels * c.perPixel, 99);
    // Pixel 5 is the transparent colour, and so is pixel 40.
    png_color_16 key{};
    if (c.trns) {
      for (int s = 0; s < c.perPixel; ++s)
        samples[40 * c.perPixel + s] = samples[5 * c.perPixel + s];
      // A grey pixel 5 is sample 5, and an RGB pixel 5 starts at sample 5 * 3 = 15. Both forms are
      // filled in, and the colour type decides which one counts.
      key.gray = samples[5];
      key.red = samples[15];
      key.green = samples[16];
      key.blue = samples[17];
    }
    // The two grey cases share a name, as do the two RGB ones. The later file replaces the
    // earlier, whose decoder was already destroyed when ReadDeep returned.
    const std::string path = PathFor(std::string("x") + std::to_string(c.colorType) + ".png");
    WritePng(path, c.colorType, samples, c.trns ? &key : nullptr);
    EXPECT_EQ(ProbedBits(path), 16);
    const std::vector<uint64_t> got = ReadDeep(path);
    ASSERT_EQ(got.size(), pixels);
    for (size_t i = 0; i < pixels; ++i) {
      const uint16_t* p = samples.data() + i * c.perPixel;
      const bool grey = c.perPixel < 3;
      const uint64_t r = p[0], g = grey ? p[0] : p[1], b = grey ? p[0] : p[2];
      uint64_t a = c.perPixel == 2 ? p[1] : c.perPixel == 4 ? p[3] : 0xFFFF;
      // The match is made on the full 16 bits of each sample, before premultiplying. A match sets
      // alpha to 0, which makes the whole expected pixel 0.
      if (c.trns &&
          (grey ? p[0] == key.gray : p[0] == key.red && p[1] == key.green && p[2] == key.blue)) {
        a = 0;
      }
      ASSERT_EQ(got[i], Premultiplied(r, g, b, a)) << i;
    }
    if (c.trns) {
      EXPECT_EQ(got[40] >> 48, 0u);
    }
  }
}

// One TIFF layout to write and read back. extra is written to the file only if samples exceeds the
// colour count, so cases without alpha leave it 0.
struct TiffCase {
  const char* what;
  bool tiled;
  bool planar;
  uint16_t photometric;
  int samples;
  uint16_t extra;  // EXTRASAMPLE_* of the last sample, when there is one beyond the colours
  uint16_t compression;
};

// Takes samples interleaved by pixel for planar files too, and sorts them into planes itself, so
// the expected values can be computed in the same way for all layouts. A failed ASSERT leaves this
// function but not the calling test.
void WriteTiff(const std::string& path, const TiffCase& c, const std::vector<uint16_t>& samples) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const int colours = c.photometric == PHOTOMETRIC_RGB ? 3 : 1;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, c.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
  // The predictor tag belongs to the codec, so it can be set only once the compression is chosen.
  if (c.compression == COMPRESSION_ADOBE_DEFLATE) {
    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  }
  if (c.samples > colours) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &c.extra);
  const int spp = c.samples;
  // Sample s of pixel (x, y): with 3 samples a pixel, x = 2, y = 1, s = 1 gives (37 + 2) * 3 + 1 =
  // 118.
  auto at = [&](int x, int y, int s) {
    return samples[(static_cast<size_t>(y) * kWidth + x) * spp + s];
  };
  if (c.tiled) {
    const int tile = 16;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
    std::vector<uint16_t> buffer(static_cast<size_t>(tile) * tile * spp);
    // A planar file gets a full pass for each sample, an interleaved one a single pass as plane 0.
    for (int plane = 0; plane < (c.planar ? spp : 1); ++plane) {
      for (int ty = 0; ty < kHeight; ty += tile) {
        for (int tx = 0; tx < kWidth; tx += tile) {
          // Refilled for each tile, so the part beyond the picture holds 0x5555 and not leftovers.
          // The last column has 5 picture pixels of 16 and the last row 13 lines of 16; a decoder
          // that took pixels from the overhang would fail the comparison.
          std::fill(buffer.begin(), buffer.end(), uint16_t{0x5555});
          for (int y = 0; y < tile && ty + y < kHeight; ++y) {
            for (int x = 0; x < tile && tx + x < kWidth; ++x) {
              if (c.planar) {
                buffer[static_cast<size_t>(y) * tile + x] = at(tx + x, ty + y, plane);
              } else {
                for (int s = 0; s < spp; ++s)
                  buffer[(static_cast<size_t>(y) * tile + x) * spp + s] = at(tx + x, ty + y, s);
              }
            }
          }
          ASSERT_GT(TIFFWriteTile(tif, buffer.data(), tx, ty, 0, static_cast<uint16_t>(plane)), 0);
        }
      }
    }
  } else {
    // The 29 rows make six strips, the last of 4 rows. Strip edges do not line up with the bands
    // in ReadDeep: the band of rows 3 to 5 crosses the edge at row 5.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5);
    std::vector<uint16_t> row(static_cast<size_t>(kWidth) * spp);
    for (int plane = 0; plane < (c.planar ? spp : 1); ++plane) {
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          if (c.planar) {
            row[x] = at(x, y, plane);
          } else {
            for (int s = 0; s < spp; ++s) row[static_cast<size_t>(x) * spp + s] = at(x, y, s);
          }
        }
        ASSERT_EQ(TIFFWriteScanline(tif, row.data(), y, static_cast<uint16_t>(plane)), 1);
      }
    }
  }
  // Closing writes out the remaining data and the directory, without which the file could not be
  // read back.
  TIFFClose(tif);
}

TEST_F(DeepRowsTest, SixteenBitTiffAtSixteenBits) {
  const TiffCase cases[] = {
      {"strips rgb", false, false, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_NONE},
      {"strips rgb deflate", false, false, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_ADOBE_DEFLATE},
      {"strips planar rgba straight", false, true, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_UNASSALPHA,
       COMPRESSION_NONE},
      {"strips grey alpha", false, false, PHOTOMETRIC_MINISBLACK, 2, EXTRASAMPLE_ASSOCALPHA,
       COMPRESSION_LZW},
      {"tiles rgba associated", true, false, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_ASSOCALPHA,
       COMPRESSION_ADOBE_DEFLATE},
      {"tiles planar rgb", true, true, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_NONE},
      {"tiles white-is-zero grey", true, false, PHOTOMETRIC_MINISWHITE, 1, 0, COMPRESSION_NONE},
  };
  int n = 0;
  for (const TiffCase& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
    const std::vector<uint16_t> samples = Samples(pixels * c.samples, 7 + n);
    const std::string path = PathFor("t" + std::to_string(n++) + ".tif");
    WriteTiff(path, c, samples);
    EXPECT_EQ(ProbedBits(path), 16);
    const std::vector<uint64_t> got = ReadDeep(path);
    ASSERT_EQ(got.size(), pixels);
    const bool grey = c.photometric != PHOTOMETRIC_RGB;
    const int colours = grey ? 1 : 3;
    for (size_t i = 0; i < pixels; ++i) {
      const uint16_t* p = samples.data() + i * c.samples;
      uint64_t r = p[0], g = grey ? p[0] : p[1], b = grey ? p[0] : p[2];
      // In white-is-zero files 0 is white, so the expected grey is the complement: a sample of 0
      // becomes 65535.
      if (c.photometric == PHOTOMETRIC_MINISWHITE) r = g = b = 0xFFFF - p[0];
      uint64_t want = 0xFFFFull << 48 | r << 32 | g << 16 | b;
      if (c.samples > colours) {
        const uint64_t a = p[colours];
        // Unassociated alpha means straight colours, which must come back premultiplied.
        // Associated colours count as premultiplied already and are expected unchanged, even where
        // the noise puts a colour above its alpha.
        want = c.extra == EXTRASAMPLE_UNASSALPHA ? Premultiplied(r, g, b, a)
                                                 : a << 48 | r << 32 | g << 16 | b;
      }
      ASSERT_EQ(got[i], want) << i;
    }
  }
}

// An 8-bit file at 16 bits is its 8-bit rows widened; the 16-bit decoder hands out no 8-bit rows.
TEST_F(DeepRowsTest, EightBitFilesAreWidened) {
  const std::string path = PathFor("narrow.png");
  std::unique_ptr<ArgbImage> image = ArgbImage::Create(kWidth, kHeight);
  uint32_t h = 5;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      h = h * 1664525u + 1013904223u;
      // h is taken as a straight ARGB pixel and premultiplied, since arbitrary noise could hold
      // colours larger than their alpha.
      image->Row(y)[x] = Premultiply(h);
    }
  }
  const ImageEncoder* png = FindImageEncoder("image/png");
  ASSERT_NE(png, nullptr);
  ASSERT_TRUE(EncodeImageFile(*image, path, *png, {}));
  // The probe reports the depth of the file, 8, while ReadDeep expects the decoder to report the
  // 16 bits it was asked for.
  EXPECT_EQ(ProbedBits(path), 8);
  // The reference is the file decoded at 8 bits, not the image in memory, so rounding during
  // encoding cannot upset the comparison.
  std::unique_ptr<ArgbImage> narrow = DecodeImageFile(path);
  ASSERT_NE(narrow, nullptr);
  const std::vector<uint64_t> got = ReadDeep(path);
  ASSERT_EQ(got.size(), static_cast<size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const uint32_t v = narrow->Row(y)[x];
      uint64_t want = 0;
      // Multiplying by 257 repeats the byte, so 0x80 becomes 0x8080 and 255 becomes 65535. Channel
      // c moves from bit 8c to bit 16c: 0x80402010 widens to 0x8080404020201010.
      for (int c = 0; c < 4; ++c) want |= uint64_t{(v >> (8 * c)) & 0xFF} * 257 << (16 * c);
      ASSERT_EQ(got[static_cast<size_t>(y) * kWidth + x], want);
      // Narrowing a widened pixel must give back exactly the 8-bit one.
      ASSERT_EQ(NarrowPixel(want), v);
    }
  }
  std::unique_ptr<RowDecoder> rows = OpenRowDecoder(path, 16);
  ASSERT_NE(rows, nullptr);
  std::vector<uint32_t> row(kWidth);
  // The 32-bit buffer asks for 8-bit rows, which a decoder opened at 16 bits must refuse with an
  // error message, even though the file itself is 8-bit.
  EXPECT_FALSE(rows->ReadRows(row.data(), kWidth, 1));
  EXPECT_NE(LastError(), "");
}

}  // namespace
}  // namespace platform
