// 16-bit rows from the row decoders: 16-bit PNG and TIFF files made here, read in bands, against
// a reading of the samples the test wrote.
#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/deep_pixel.h"
#include "platform/limits.h"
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

// Every row of path at 16 bits, in bands of uneven heights; streams tells whether the decoder
// must stream or decode whole.
std::vector<uint64_t> ReadDeep(const std::string& path, bool streams = true) {
  std::unique_ptr<RowDecoder> rows = OpenRowDecoder(path, 16);
  EXPECT_NE(rows, nullptr) << LastError();
  if (!rows) return {};
  EXPECT_EQ(rows->SampleBits(), 16);
  EXPECT_EQ(rows->Streams(), streams);
  std::vector<uint64_t> pixels(static_cast<size_t>(rows->Width()) * rows->Height());
  for (int y = 0, band = 1; y < rows->Height(); y += band, band = band % 4 + 1) {
    const int count = std::min(band, rows->Height() - y);
    EXPECT_TRUE(rows->ReadRows(pixels.data() + static_cast<size_t>(y) * rows->Width(),
                               static_cast<size_t>(rows->Width()), count))
        << LastError();
  }
  return pixels;
}

// A 16-bit PNG of the colour type with samples in file order, optionally with a tRNS colour,
// interlaced (Adam7) when asked.
void WritePng(const std::string& path, int colorType, const std::vector<uint16_t>& samples,
              const png_color_16* transparent, bool interlaced = false) {
  FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const int perPixel = colorType == PNG_COLOR_TYPE_GRAY         ? 1
                       : colorType == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                       : colorType == PNG_COLOR_TYPE_RGB        ? 3
                                                                : 4;
  bool ok = false;
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_init_io(png, file);
    png_set_IHDR(png, info, kWidth, kHeight, 16, colorType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (transparent) png_set_tRNS(png, info, nullptr, 0, const_cast<png_color_16*>(transparent));
    png_write_info(png, info);
    // Big-endian samples, every row at once (libpng makes the passes of an interlaced file).
    const size_t rowBytes = static_cast<size_t>(kWidth) * perPixel * 2;
    std::vector<uint8_t> bytes(rowBytes * kHeight);
    for (size_t i = 0; i < bytes.size() / 2; ++i) {
      bytes[2 * i] = static_cast<uint8_t>(samples[i] >> 8);
      bytes[2 * i + 1] = static_cast<uint8_t>(samples[i]);
    }
    std::vector<png_bytep> rows(kHeight);
    for (int y = 0; y < kHeight; ++y) rows[y] = bytes.data() + y * rowBytes;
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    ok = true;
  }
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
  ASSERT_TRUE(ok);
}

// Every colour type, and tRNS on grey and RGB (its colour present in the picture), plain and
// interlaced.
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
    for (const bool interlaced : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (interlaced ? " interlaced" : ""));
      const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
      std::vector<uint16_t> samples = Samples(pixels * c.perPixel, 99);
      // Pixel 5 is the transparent colour, and so is pixel 40.
      png_color_16 key{};
      if (c.trns) {
        for (int s = 0; s < c.perPixel; ++s)
          samples[40 * c.perPixel + s] = samples[5 * c.perPixel + s];
        key.gray = samples[5];
        key.red = samples[15];
        key.green = samples[16];
        key.blue = samples[17];
      }
      const std::string path = PathFor(std::string("x") + std::to_string(c.colorType) +
                                       (c.trns ? "t" : "") + (interlaced ? "i" : "") + ".png");
      WritePng(path, c.colorType, samples, c.trns ? &key : nullptr, interlaced);
      EXPECT_EQ(ProbedBits(path), 16);
      const std::vector<uint64_t> got = ReadDeep(path, /*streams=*/!interlaced);
      ASSERT_EQ(got.size(), pixels);
      for (size_t i = 0; i < pixels; ++i) {
        const uint16_t* p = samples.data() + i * c.perPixel;
        const bool grey = c.perPixel < 3;
        const uint64_t r = p[0], g = grey ? p[0] : p[1], b = grey ? p[0] : p[2];
        uint64_t a = c.perPixel == 2 ? p[1] : c.perPixel == 4 ? p[3] : 0xFFFF;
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
}

struct TiffCase {
  const char* what;
  bool tiled;
  bool planar;
  uint16_t photometric;
  int samples;
  uint16_t extra;  // EXTRASAMPLE_* of the last sample, when there is one beyond the colours
  uint16_t compression;
  uint16_t orientation = 0;  // the Orientation tag, none when 0
  int stripRows = 5;
  int width = kWidth;
  int height = kHeight;
  uint16_t predictor = PREDICTOR_HORIZONTAL;  // with Deflate
  bool bigEndian = false;
};

void WriteTiff(const std::string& path, const TiffCase& c, const std::vector<uint16_t>& samples) {
  TIFF* tif = TIFFOpen(path.c_str(), c.bigEndian ? "wb" : "w");
  ASSERT_NE(tif, nullptr);
  const int colours = c.photometric == PHOTOMETRIC_RGB ? 3 : 1;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.height);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, c.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
  if (c.compression == COMPRESSION_ADOBE_DEFLATE || c.compression == COMPRESSION_DEFLATE) {
    TIFFSetField(tif, TIFFTAG_PREDICTOR, c.predictor);
  }
  if (c.samples > colours) TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &c.extra);
  if (c.orientation != 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, c.orientation);
  const int spp = c.samples;
  auto at = [&](int x, int y, int s) {
    return samples[(static_cast<size_t>(y) * c.width + x) * spp + s];
  };
  if (c.tiled) {
    const int tile = 16;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, tile);
    std::vector<uint16_t> buffer(static_cast<size_t>(tile) * tile * spp);
    for (int plane = 0; plane < (c.planar ? spp : 1); ++plane) {
      for (int ty = 0; ty < c.height; ty += tile) {
        for (int tx = 0; tx < c.width; tx += tile) {
          std::fill(buffer.begin(), buffer.end(), uint16_t{0x5555});
          for (int y = 0; y < tile && ty + y < c.height; ++y) {
            for (int x = 0; x < tile && tx + x < c.width; ++x) {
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
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.stripRows);
    std::vector<uint16_t> row(static_cast<size_t>(c.width) * spp);
    for (int plane = 0; plane < (c.planar ? spp : 1); ++plane) {
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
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
      // Contiguous Deflate strips are inflated by the decoder itself, predictor and all.
      {"strips rgba associated deflate", false, false, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_ASSOCALPHA,
       COMPRESSION_ADOBE_DEFLATE},
      {"strips rgba straight deflate", false, false, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_UNASSALPHA,
       COMPRESSION_ADOBE_DEFLATE},
      {"strips grey alpha deflate", false, false, PHOTOMETRIC_MINISBLACK, 2, EXTRASAMPLE_ASSOCALPHA,
       COMPRESSION_ADOBE_DEFLATE},
      {"strips rgb old-style deflate", false, false, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_DEFLATE},
      {"strips rgb deflate, no predictor", false, false, PHOTOMETRIC_RGB, 3, 0,
       COMPRESSION_ADOBE_DEFLATE, 0, 5, kWidth, kHeight, PREDICTOR_NONE},
      {"strips rgb deflate, one strip", false, false, PHOTOMETRIC_RGB, 3, 0,
       COMPRESSION_ADOBE_DEFLATE, 0, kHeight},
      {"strips rgb deflate, big-endian", false, false, PHOTOMETRIC_RGB, 3, 0,
       COMPRESSION_ADOBE_DEFLATE, 0, 5, kWidth, kHeight, PREDICTOR_HORIZONTAL, true},
      {"strips rgb big-endian", false, false, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_NONE, 0, 5, kWidth,
       kHeight, PREDICTOR_HORIZONTAL, true},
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
      if (c.photometric == PHOTOMETRIC_MINISWHITE) r = g = b = 0xFFFF - p[0];
      uint64_t want = 0xFFFFull << 48 | r << 32 | g << 16 | b;
      if (c.samples > colours) {
        const uint64_t a = p[colours];
        want = c.extra == EXTRASAMPLE_UNASSALPHA ? Premultiplied(r, g, b, a)
                                                 : a << 48 | r << 32 | g << 16 | b;
      }
      ASSERT_EQ(got[i], want) << i;
    }
  }
}

// Every orientation, in strips and tiles, contiguous and planar, grey and RGB, with and without
// alpha: the rows come turned as the 8-bit reading turns them (columns and rows mirrored as the
// tag says, never transposed), at the size the header states; for samples an 8-bit picture
// holds, each row narrowed is the 8-bit reading's row.
TEST_F(DeepRowsTest, SixteenBitTiffInEveryOrientation) {
  const struct {
    uint16_t orientation;
    bool mirrorColumns;
    bool mirrorRows;
  } turns[] = {
      {ORIENTATION_TOPLEFT, false, false}, {ORIENTATION_TOPRIGHT, true, false},
      {ORIENTATION_BOTRIGHT, true, true},  {ORIENTATION_BOTLEFT, false, true},
      {ORIENTATION_LEFTTOP, false, false}, {ORIENTATION_RIGHTTOP, true, false},
      {ORIENTATION_RIGHTBOT, true, true},  {ORIENTATION_LEFTBOT, false, true},
  };
  const TiffCase layouts[] = {
      {"strips rgb", false, false, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_ADOBE_DEFLATE},
      {"strips planar rgba", false, true, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_ASSOCALPHA,
       COMPRESSION_NONE},
      {"strips grey", false, false, PHOTOMETRIC_MINISBLACK, 1, 0, COMPRESSION_LZW},
      {"tiles grey alpha", true, false, PHOTOMETRIC_MINISBLACK, 2, EXTRASAMPLE_ASSOCALPHA,
       COMPRESSION_NONE},
      {"tiles planar rgb", true, true, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_ADOBE_DEFLATE},
      {"tiles rgba", true, false, PHOTOMETRIC_RGB, 4, EXTRASAMPLE_ASSOCALPHA, COMPRESSION_NONE},
  };
  const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
  int n = 0;
  for (const auto& turn : turns) {
    for (TiffCase c : layouts) {
      SCOPED_TRACE(std::string(c.what) + " orientation " + std::to_string(turn.orientation));
      c.orientation = turn.orientation;
      // Multiples of 257, so that the 8-bit reading holds them exactly; alpha 0 is left out
      // (its colours are 0 once associated).
      std::vector<uint16_t> samples = Samples(pixels * c.samples, 31 + n);
      for (uint16_t& v : samples) v = static_cast<uint16_t>(v / 257 * 257);
      const bool grey = c.photometric != PHOTOMETRIC_RGB;
      const int colours = grey ? 1 : 3;
      if (c.samples > colours) {
        for (size_t i = 0; i < pixels; ++i) {
          uint16_t* p = samples.data() + i * c.samples;
          p[colours] = std::max<uint16_t>(p[colours], 257);
          for (int k = 0; k < colours; ++k) p[k] = std::min(p[k], p[colours]);
        }
      }
      const std::string path = PathFor("o" + std::to_string(n++) + ".tif");
      WriteTiff(path, c, samples);
      uint64_t fileBytes = 0;
      const std::optional<ImageHeader> header = ProbeImageFile(path, &fileBytes);
      ASSERT_TRUE(header) << LastError();
      EXPECT_EQ(header->sampleBits, 16);
      EXPECT_EQ(header->width, kWidth);
      EXPECT_EQ(header->height, kHeight);
      const std::vector<uint64_t> got = ReadDeep(path);
      ASSERT_EQ(got.size(), pixels);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const int fx = turn.mirrorColumns ? kWidth - 1 - x : x;
          const int fy = turn.mirrorRows ? kHeight - 1 - y : y;
          const uint16_t* p = samples.data() + (static_cast<size_t>(fy) * kWidth + fx) * c.samples;
          const uint64_t r = p[0], g = grey ? p[0] : p[1], b = grey ? p[0] : p[2];
          const uint64_t a = c.samples > colours ? p[colours] : 0xFFFF;
          ASSERT_EQ(got[static_cast<size_t>(y) * kWidth + x], a << 48 | r << 32 | g << 16 | b)
              << x << ", " << y;
        }
      }
      // libtiff's 8-bit reading takes 16-bit grey with alpha as opaque grey; the 16-bit one
      // keeps the alpha.
      if (grey && c.samples > 1) continue;
      std::unique_ptr<RowDecoder> narrow = OpenRowDecoder(path, 8);
      ASSERT_NE(narrow, nullptr) << LastError();
      ASSERT_EQ(narrow->Width(), kWidth);
      ASSERT_EQ(narrow->Height(), kHeight);
      std::vector<uint32_t> row(kWidth);
      for (int y = 0; y < kHeight; ++y) {
        ASSERT_TRUE(narrow->ReadRows(row.data(), kWidth, 1)) << LastError();
        for (int x = 0; x < kWidth; ++x) {
          ASSERT_EQ(NarrowPixel(got[static_cast<size_t>(y) * kWidth + x]), row[x])
              << x << ", " << y;
        }
      }
    }
  }
}

// The header's word on decoding whole is what the row decoders do: 8-bit TIFFs stream from
// strips that need no turning and are decoded whole otherwise, at either depth; 16-bit ones
// stream at 16 bits in every layout. The tiles are uncompressed and of sizes that are no
// multiple of 1 KiB (256 and 1536 bytes), which libtiff's RGBA reading refuses unless it reads
// them from a mapped file.
TEST_F(DeepRowsTest, TiffHeadersTellWhichRowsDecodeWhole) {
  const struct {
    bool tiled;
    uint16_t orientation;
    int bits;
  } cases[] = {
      {false, ORIENTATION_TOPLEFT, 8},  {true, ORIENTATION_TOPLEFT, 8},
      {false, ORIENTATION_BOTLEFT, 8},  {false, ORIENTATION_RIGHTTOP, 8},
      {true, ORIENTATION_BOTRIGHT, 16}, {false, ORIENTATION_LEFTBOT, 16},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = PathFor("h" + std::to_string(n++) + ".tif");
    SCOPED_TRACE(path);
    if (c.bits == 16) {
      TiffCase layout{"", c.tiled, false, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_NONE};
      layout.orientation = c.orientation;
      WriteTiff(path, layout, Samples(static_cast<size_t>(kWidth) * kHeight * 3, 5));
    } else {
      TIFF* tif = TIFFOpen(path.c_str(), "w");
      ASSERT_NE(tif, nullptr);
      TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
      TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kHeight);
      TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
      TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
      TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
      TIFFSetField(tif, TIFFTAG_ORIENTATION, c.orientation);
      std::vector<uint8_t> bytes(static_cast<size_t>(kWidth) * kHeight * 2, 0x80);
      if (c.tiled) {
        TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
        for (int y = 0; y < kHeight; y += 16) {
          for (int x = 0; x < kWidth; x += 16) {
            ASSERT_GT(TIFFWriteTile(tif, bytes.data(), x, y, 0, 0), 0);
          }
        }
      } else {
        for (int y = 0; y < kHeight; ++y) ASSERT_EQ(TIFFWriteScanline(tif, bytes.data(), y, 0), 1);
      }
      TIFFClose(tif);
    }
    uint64_t fileBytes = 0;
    const std::optional<ImageHeader> header = ProbeImageFile(path, &fileBytes);
    ASSERT_TRUE(header) << LastError();
    EXPECT_EQ(header->sampleBits, c.bits);
    for (const int bits : {8, 16}) {
      std::unique_ptr<RowDecoder> rows = OpenRowDecoder(path, bits);
      ASSERT_NE(rows, nullptr) << LastError();
      if (c.bits == 8 || bits == 16) {
        EXPECT_EQ(header->decodesWhole, !rows->Streams()) << bits;
      }
    }
  }
}

using test_support::ReadBytes;
using test_support::WriteBytes;

// The whole decoder refuses path, and the row decoders at both depths come to the same reason:
// at open, or at the latest when the rows are read.
void ExpectRefusedAlike(const std::string& path) {
  SCOPED_TRACE(path);
  ASSERT_EQ(DecodeImageFile(path), nullptr);
  const std::string reason = LastError();
  ASSERT_NE(reason, "");
  for (const int bits : {8, 16}) {
    SCOPED_TRACE(bits);
    std::unique_ptr<RowDecoder> rows = OpenRowDecoder(path, bits);
    if (rows) {
      std::vector<uint64_t> deep(static_cast<size_t>(rows->Width()) * 3);
      std::vector<uint32_t> narrow(deep.size());
      bool ok = true;
      for (int y = 0; ok && y < rows->Height(); y += 3) {
        const int count = std::min(3, rows->Height() - y);
        ok = bits == 16 ? rows->ReadRows(deep.data(), static_cast<size_t>(rows->Width()), count)
                        : rows->ReadRows(narrow.data(), static_cast<size_t>(rows->Width()), count);
      }
      EXPECT_FALSE(ok);
    }
    EXPECT_EQ(LastError(), reason);
  }
}

// The last StripByteCounts value of a little- or big-endian TIFF's first directory, halved.
void HalveLastStrip(std::vector<uint8_t>& tiff) {
  const bool little = tiff[0] == 'I';
  auto get = [&](size_t at, int size) {
    uint32_t v = 0;
    for (int i = 0; i < size; ++i) {
      v |= uint32_t{tiff[at + (little ? i : size - 1 - i)]} << (8 * i);
    }
    return v;
  };
  auto put = [&](size_t at, int size, uint32_t v) {
    for (int i = 0; i < size; ++i) {
      tiff[at + (little ? i : size - 1 - i)] = static_cast<uint8_t>(v >> (8 * i));
    }
  };
  const size_t ifd = get(4, 4);
  for (uint32_t i = 0; i < get(ifd, 2); ++i) {
    const size_t entry = ifd + 2 + 12 * size_t{i};
    if (get(entry, 2) != TIFFTAG_STRIPBYTECOUNTS) continue;
    const int size = get(entry + 2, 2) == TIFF_SHORT ? 2 : 4;
    const uint32_t count = get(entry + 4, 4);
    const size_t values = count * size <= 4 ? entry + 8 : get(entry + 8, 4);
    const size_t last = values + (count - 1) * size;
    put(last, size, get(last, size) / 2);
    return;
  }
  ADD_FAILURE() << "no strip byte counts";
}

// An interlaced 16-bit PNG cut short or with a damaged chunk, and a turned 16-bit TIFF whose last
// strip (the first one read, the rows being stored bottom up) is cut short: refused alike by
// the whole decoder and the row decoders.
TEST_F(DeepRowsTest, DamagedInterlacedPngAndCutTurnedTiffAreRefusedAlike) {
  const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
  const std::string png = PathFor("interlaced.png");
  WritePng(png, PNG_COLOR_TYPE_RGB_ALPHA, Samples(pixels * 4, 3), nullptr, /*interlaced=*/true);
  const std::vector<uint8_t> bytes = ReadBytes(png);
  std::vector<uint8_t> cut(bytes.begin(),
                           bytes.begin() + static_cast<ptrdiff_t>(bytes.size() * 2 / 3));
  WriteBytes(PathFor("cut.png"), cut);
  ExpectRefusedAlike(PathFor("cut.png"));
  std::vector<uint8_t> damaged = bytes;
  const char kIdat[] = "IDAT";
  const auto idat = std::search(damaged.begin(), damaged.end(), kIdat, kIdat + 4);
  ASSERT_LT(idat + 4 + static_cast<ptrdiff_t>(damaged.size() / 3), damaged.end() - 12);
  idat[4 + static_cast<ptrdiff_t>(damaged.size() / 3)] ^= 0x5A;  // inside its data: a bad CRC
  WriteBytes(PathFor("damaged.png"), damaged);
  ExpectRefusedAlike(PathFor("damaged.png"));

  for (const uint16_t compression : {COMPRESSION_ADOBE_DEFLATE, COMPRESSION_NONE}) {
    TiffCase c{"cut", false, false, PHOTOMETRIC_RGB, 3, 0, compression};
    c.orientation = ORIENTATION_BOTRIGHT;
    const std::string path = PathFor("cut" + std::to_string(compression) + ".tif");
    WriteTiff(path, c, Samples(pixels * 3, 11));
    std::vector<uint8_t> tiff = ReadBytes(path);
    HalveLastStrip(tiff);
    WriteBytes(path, tiff);
    ExpectRefusedAlike(path);
  }
  // A Deflate strip whose data was changed: its check fails in either reading.
  TiffCase c{"flipped", false, false, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_ADOBE_DEFLATE};
  const std::string path = PathFor("flipped.tif");
  WriteTiff(path, c, Samples(pixels * 3, 13));
  std::vector<uint8_t> tiff = ReadBytes(path);
  tiff[8 + 20] ^= 0x5A;  // libtiff writes the first strip right after the header
  WriteBytes(path, tiff);
  ExpectRefusedAlike(path);
}

// libtiff writes the first directory after the strips: in a file longer than the probe's head
// the probe reads it (and the strip tables it points to) where it lies. A directory past the end
// of the file tells nothing, and one whose chain loops tells what it tells in a short file; the
// decoders say what is wrong with either. Strips the file cannot hold are refused up front.
TEST_F(DeepRowsTest, TiffDirectoryBeyondTheHeadIsProbed) {
  TiffCase c{"far", false, false, PHOTOMETRIC_RGB, 3, 0, COMPRESSION_NONE};
  c.width = 640;
  c.height = 480;
  c.stripRows = 3;
  const std::string path = PathFor("far.tif");
  WriteTiff(path, c, Samples(size_t{640} * 480 * 3, 17));
  const std::vector<uint8_t> bytes = ReadBytes(path);
  ASSERT_EQ(bytes[0], 'I');
  auto u32 = [](const std::vector<uint8_t>& b, size_t at) {
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
           uint32_t{b[at + 3]} << 24;
  };
  const uint32_t ifd = u32(bytes, 4);
  ASSERT_GT(ifd, kProbeHeadBytes);
  const size_t next = ifd + 2 + 12 * size_t{uint32_t{bytes[ifd]} | uint32_t{bytes[ifd + 1]} << 8};
  ASSERT_EQ(u32(bytes, next), 0u);

  auto withU32 = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> b = bytes;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  const struct {
    const char* what;
    std::vector<uint8_t> file;
    bool told;  // the probe tells the size and depth
  } cases[] = {
      {"as written", bytes, true},
      {"directory past the end", withU32(4, static_cast<uint32_t>(bytes.size() + 64)), false},
      {"chain looping to itself", withU32(next, ifd), true},
      {"chain looping to the header", withU32(next, 4), true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    WriteBytes(path, k.file);
    // What the probe tells from the whole file in memory, as the whole decoder runs it.
    ImageHeader whole;
    ProbeSource all(k.file.data(), k.file.size(), k.file.size());
    ASSERT_TRUE(ProbeHeader(*SniffImageFormat(k.file.data(), k.file.size()), all, &whole));
    uint64_t fileBytes = 0;
    const std::optional<ImageHeader> header = ProbeImageFile(path, &fileBytes);
    ASSERT_TRUE(header) << LastError();
    EXPECT_EQ(fileBytes, k.file.size());
    EXPECT_EQ(header->width, k.told ? 640 : 0);
    EXPECT_EQ(header->height, k.told ? 480 : 0);
    EXPECT_EQ(header->sampleBits, k.told ? 16 : 8);
    EXPECT_EQ(header->width, whole.width);
    EXPECT_EQ(header->sampleBits, whole.sampleBits);
    EXPECT_FALSE(header->decodesWhole);
    std::unique_ptr<RowDecoder> rows = OpenRowDecoder(path, 16);
    std::unique_ptr<ArgbImage> image = DecodeImageFile(path);
    EXPECT_EQ(rows != nullptr, k.told);
    EXPECT_EQ(image != nullptr, k.told);
    if (rows) {
      EXPECT_TRUE(rows->Streams());
    }
  }

  std::vector<uint8_t> cut = bytes;
  HalveLastStrip(cut);
  WriteBytes(path, cut);
  EXPECT_FALSE(ProbeImageFile(path, nullptr));
  EXPECT_EQ(LastError(), "truncated TIFF data: " + std::to_string(cut.size()) +
                             " bytes cannot hold 640 x 480 pixels");
  ExpectRefusedAlike(path);
}

// Beyond the head a probe reads at most kMaxProbeReadBytes in kMaxProbeReads reads; the head
// itself is free, and a read is cut at the end of the file.
TEST(ProbeSourceTest, ReadsBeyondTheHeadAreBounded) {
  struct Counter {
    uint64_t reads = 0;
    uint64_t bytes = 0;
  } counter;
  auto read = [](void* file, uint64_t, void* out, size_t size) -> int64_t {
    auto* c = static_cast<Counter*>(file);
    ++c->reads;
    c->bytes += size;
    std::memset(out, 7, size);
    return static_cast<int64_t>(size);
  };
  const std::vector<uint8_t> head(16, 1);
  const uint64_t fileSize = uint64_t{1} << 40;
  ProbeSource source(head.data(), head.size(), fileSize, read, &counter);
  std::vector<uint8_t> out(32);
  EXPECT_EQ(source.Read(0, out.data(), 16), 16u);
  EXPECT_EQ(counter.reads, 0u);
  EXPECT_EQ(source.Read(8, out.data(), 16), 16u);  // half from the head
  EXPECT_EQ(out[7], 1);
  EXPECT_EQ(out[8], 7);
  EXPECT_EQ(counter.bytes, 8u);
  EXPECT_EQ(source.Read(fileSize - 4, out.data(), 16), 4u);
  EXPECT_EQ(source.Read(fileSize, out.data(), 16), 0u);
  while (counter.reads < kMaxProbeReads) ASSERT_EQ(source.Read(100, out.data(), 1), 1u);
  EXPECT_EQ(source.Read(100, out.data(), 1), 0u);
  EXPECT_EQ(source.Read(4, out.data(), 16), 12u);  // the head is still there
  EXPECT_EQ(counter.reads, kMaxProbeReads);

  Counter big;
  ProbeSource large(head.data(), head.size(), fileSize, read, &big);
  std::vector<uint8_t> block(kMaxProbeReadBytes / 2);
  EXPECT_EQ(large.Read(16, block.data(), block.size()), block.size());
  EXPECT_EQ(large.Read(16, block.data(), block.size()), block.size());
  EXPECT_EQ(large.Read(16, block.data(), 1), 0u);
  EXPECT_EQ(big.bytes, kMaxProbeReadBytes);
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
