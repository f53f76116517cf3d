#include "platform/codecs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/argb_image.h"
#include "platform/bmp_reader.h"
#include "platform/limits.h"
#include "platform/memory.h"
#include "platform/row_decoder.h"
#include "platform/types.h"
#include "support/support.h"

namespace platform {
namespace {

using test_support::ReadBytes;

std::string Fixture(const std::string& name) {
  return std::string(QUILLMERE_FIXTURES) + "/images/" + name;
}

std::string TempPath(const std::string& name) {
  return ::testing::TempDir() + "codecs_test_" + std::to_string(getpid()) + "_" + name;
}

uint32_t Straight(const ArgbImage& image, int x, int y) {
  uint32_t v = 0xDEADBEEFu;
  EXPECT_TRUE(image.GetPixel(x, y, &v));
  return v;
}

// Every channel (alpha included) within tolerance.
::testing::AssertionResult Near(uint32_t actual, uint32_t expected, int tolerance) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int a = (actual >> shift) & 0xFF, e = (expected >> shift) & 0xFF;
    if (std::abs(a - e) > tolerance) {
      return ::testing::AssertionFailure()
             << std::hex << "0x" << actual << " is not within " << std::dec << tolerance << " of 0x"
             << std::hex << expected;
    }
  }
  return ::testing::AssertionSuccess();
}

struct Probe {
  int x, y;
  uint32_t argb;  // straight
};

struct DecodeCase {
  const char* file;
  int width, height;
  int tolerance;
  std::vector<Probe> probes;
};

constexpr uint32_t kRed = 0xFFFF0000u, kGreen = 0xFF00FF00u, kBlue = 0xFF0000FFu;
constexpr uint32_t kWhite = 0xFFFFFFFFu, kHalfBlue = 0x800000FFu;

// The 8 x 6 picture of png_transparent.png and the files made from it.
const std::vector<Probe> kTransparentProbes = {{0, 0, kRed}, {3, 4, kRed},      {4, 0, 0},
                                               {7, 4, 0},    {0, 5, kHalfBlue}, {7, 5, kHalfBlue}};

class DecodeFixtureTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeFixtureTest, DecodesAtItsOwnSizeWithKnownColours) {
  const DecodeCase& c = GetParam();
  auto image = DecodeImageFile(Fixture(c.file));
  ASSERT_NE(image, nullptr) << LastError();
  EXPECT_EQ(image->Width(), c.width);
  EXPECT_EQ(image->Height(), c.height);
  for (const Probe& p : c.probes) {
    EXPECT_TRUE(Near(Straight(*image, p.x, p.y), p.argb, c.tolerance))
        << "at " << p.x << "," << p.y;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, DecodeFixtureTest,
    ::testing::Values(
        // 300 dpi recorded, decoded at its pixel size.
        DecodeCase{
            "jpeg_rgb_300dpi.jpg", 32, 32, 12, {{4, 4, kRed}, {27, 4, kGreen}, {16, 27, kBlue}}},
        DecodeCase{"jpeg_gray_progressive.jpg", 16, 16, 2, {{8, 8, 0xFF808080u}}},
        DecodeCase{"jpeg_cmyk.jpg", 32, 16, 24, {{4, 8, kRed}, {27, 8, kBlue}}},
        DecodeCase{"png_transparent.png", 8, 6, 0, kTransparentProbes},
        DecodeCase{"png_palette_trns.png",
                   4,
                   2,
                   0,
                   {{0, 0, kRed}, {1, 0, kGreen}, {2, 0, kHalfBlue}, {3, 0, 0}, {3, 1, kRed}}},
        DecodeCase{"png_gray_alpha16_interlaced.png",
                   9,
                   9,
                   0,
                   {{0, 0, 0xFF808080u},
                    {4, 8, 0xFF808080u},
                    {2, 3, 0xFF808080u},
                    {5, 0, 0},
                    {8, 8, 0},
                    {6, 5, 0}}},
        DecodeCase{"gif_interlaced_offset.gif",
                   10,
                   12,
                   0,
                   {{0, 0, 0},
                    {2, 1, kRed},
                    {3, 2, kGreen},
                    {4, 3, kBlue},
                    {2, 4, kWhite},
                    {3, 6, kGreen},
                    {2, 9, 0xFFFFFF00u},
                    {4, 10, 0xFF00FFFFu},
                    {5, 1, 0},
                    {1, 1, 0},
                    {9, 11, 0}}},
        DecodeCase{"gif_animated.gif", 4, 4, 0, {{0, 0, kGreen}, {3, 3, kGreen}}},
        DecodeCase{"tiff_alpha_lzw.tif", 8, 6, 1, kTransparentProbes},
        DecodeCase{"tiff_rgb16_tiled.tif", 32, 16, 0, {{4, 4, kRed}, {20, 12, kBlue}}},
        DecodeCase{"webp_lossless_alpha.webp", 8, 6, 0, kTransparentProbes},
        DecodeCase{"webp_lossy.webp", 64, 32, 16, {{8, 16, kRed}, {50, 16, kBlue}}},
        DecodeCase{
            "heic_patches.heic", 64, 64, 20, {{8, 8, kRed}, {48, 8, kBlue}, {32, 50, kGreen}}},
        DecodeCase{
            "avif_patches.avif", 64, 64, 20, {{8, 8, kRed}, {48, 8, kBlue}, {32, 50, kGreen}}},
        // The larger of two entries; 32-bit with alpha.
        DecodeCase{"ico_two_sizes.ico", 32, 32, 0, {{0, 0, kRed}, {15, 31, kRed}, {20, 5, 0}}},
        // 4-bit entry with its AND mask.
        DecodeCase{"ico_palette_mask.ico",
                   8,
                   8,
                   0,
                   {{0, 0, 0xFFFF00FFu}, {3, 7, 0xFFFF00FFu}, {5, 2, kGreen}, {7, 7, 0}}},
        // A PNG entry, larger than the DIB entry before it.
        DecodeCase{"cur_png_entry.cur", 8, 6, 0, kTransparentProbes}),
    [](const auto& info) {
      std::string name = info.param.file;
      for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

TEST(CodecsTest, FailuresGiveNoImageAndAOneLineReason) {
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {Fixture("text_file.jpg"), "not an image file"},
      {Fixture("jpeg_truncated.jpg"), "truncated JPEG data"},
      {Fixture("png_truncated.png"), "truncated PNG data"},
      {Fixture("png_huge_header.png"), "image too large"},
      {Fixture("no_such_file.png"), "cannot open file: No such file or directory"},
      {std::string(QUILLMERE_FIXTURES), "cannot open file: not a regular file"},
      // Headers that declare more than the file could hold are refused before any allocation
      // (the recipes are in bench/hostile_files.py).
      {Fixture("jpeg_huge_progressive.jpg"),
       "truncated JPEG data: 208 bytes cannot hold 16384 x 16384 pixels"},
      {Fixture("jpeg_huge_baseline.jpg"),
       "truncated JPEG data: 208 bytes cannot hold 16384 x 16384 pixels"},
      {Fixture("tiff_huge_truncated.tif"),
       "truncated TIFF data: 390 bytes cannot hold 16384 x 16384 pixels"},
      {Fixture("heic_grid_4225_tiles.heic"), "HEIF picture of 4225 tiles (at most 4096)"},
  };
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SetLastError("");
    EXPECT_EQ(DecodeImageFile(c.path), nullptr) << c.path;
    EXPECT_EQ(LastError(), c.reason) << c.path;
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(DecodeImageMemory(nullptr, 0), nullptr);
  EXPECT_EQ(LastError(), "not an image file");
}

// A grid's tiles are counted in a file held in memory however large its meta box: one padded
// past what a probe reads from a file is still refused before libheif sees it.
TEST(CodecsTest, HeifGridInMemoryIsCountedWhateverItsMetaBoxSize) {
  std::vector<uint8_t> file = test_support::ReadBytes(Fixture("heic_grid_4225_tiles.heic"));
  // ftyp (28 bytes), then meta: a free box of padding as meta's last child.
  constexpr size_t kMetaAt = 28;
  const auto word = [&](size_t at) {
    return uint32_t{file[at]} << 24 | uint32_t{file[at + 1]} << 16 | uint32_t{file[at + 2]} << 8 |
           file[at + 3];
  };
  const auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  ASSERT_EQ(std::string(file.begin() + kMetaAt + 4, file.begin() + kMetaAt + 8), "meta");
  const size_t metaEnd = kMetaAt + word(kMetaAt);
  const uint32_t padding = static_cast<uint32_t>(kMaxProbeReadBytes) + 8;
  std::vector<uint8_t> free(padding, 0);
  std::copy_n("\0\0\0\0free", 8, free.begin());
  file.insert(file.begin() + static_cast<std::ptrdiff_t>(metaEnd), free.begin(), free.end());
  put(metaEnd, padding);
  put(kMetaAt, word(kMetaAt) + padding);
  SetLastError("");
  EXPECT_EQ(DecodeImageMemory(file.data(), file.size()), nullptr);
  EXPECT_EQ(LastError(), "HEIF picture of 4225 tiles (at most 4096)");
}

// Fixtures whose header is patched to declare 65280 x 65280 (above the limit, below what the
// libraries themselves refuse) are refused with that reason.
TEST(CodecsTest, DeclaredHugeSizesAreRefused) {
  struct Case {
    const char* file;
    std::vector<uint8_t> marker;
    size_t offset;  // of the width and height fields (2 bytes each) after the marker
  } cases[] = {
      {"jpeg_rgb_300dpi.jpg", {0xFF, 0xC0}, 5},                 // SOF0: height, width
      {"gif_animated.gif", {'G', 'I', 'F', '8', '9', 'a'}, 6},  // logical screen
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes = ReadBytes(Fixture(c.file));
    auto at = std::search(bytes.begin(), bytes.end(), c.marker.begin(), c.marker.end());
    ASSERT_NE(at, bytes.end()) << c.file;
    const size_t pos = static_cast<size_t>(at - bytes.begin()) + c.offset;
    ASSERT_LE(pos + 4, bytes.size());
    const uint8_t huge[4] = {0xFF, 0x00, 0xFF, 0x00};  // 0xFF00 in either byte order
    for (int i = 0; i < 4; ++i) bytes[pos + i] = c.file[0] == 'j' ? huge[i] : huge[(i + 1) % 4];
    SetLastError("");
    EXPECT_EQ(DecodeImageMemory(bytes.data(), bytes.size()), nullptr) << c.file;
    EXPECT_EQ(LastError(), "image too large") << c.file;
  }
}

// A Huffman-coded JPEG holds at most kJpegMaxPixelsPerByte pixels per byte of file: the
// 318-byte baseline fixture may claim 512 x 318 pixels (exactly at the limit), not 512 x 512.
TEST(CodecsTest, JpegPlausibilityNearItsLimit) {
  std::vector<uint8_t> bytes = ReadBytes(Fixture("jpeg_rgb_300dpi.jpg"));
  ASSERT_EQ(bytes.size(), 318u);
  const uint8_t sof0[2] = {0xFF, 0xC0};
  const auto at = std::search(bytes.begin(), bytes.end(), std::begin(sof0), std::end(sof0));
  ASSERT_NE(at, bytes.end());
  const size_t pos = static_cast<size_t>(at - bytes.begin()) + 5;  // height, then width
  const auto probe =
      std::find_if(ImageFormats().begin(), ImageFormats().end(), [](const ImageFormat& f) {
        return f.formatName == "JPEG";
      })->probe;
  struct Case {
    int width, height;
    const char* reason;  // null: not refused
  } cases[] = {
      {512, 318, nullptr},
      {318, 512, nullptr},
      {512, 319, "truncated JPEG data: 318 bytes cannot hold 512 x 319 pixels"},
      {512, 512, "truncated JPEG data: 318 bytes cannot hold 512 x 512 pixels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    bytes[pos] = static_cast<uint8_t>(c.height >> 8);
    bytes[pos + 1] = static_cast<uint8_t>(c.height);
    bytes[pos + 2] = static_cast<uint8_t>(c.width >> 8);
    bytes[pos + 3] = static_cast<uint8_t>(c.width);
    SetLastError("");
    ImageHeader header;
    EXPECT_EQ(probe(bytes.data(), bytes.size(), bytes.size(), &header), c.reason == nullptr);
    if (c.reason != nullptr) {
      EXPECT_EQ(LastError(), c.reason);
      EXPECT_EQ(DecodeImageMemory(bytes.data(), bytes.size()), nullptr);
      EXPECT_EQ(LastError(), c.reason);
    } else {
      EXPECT_EQ(header.width, c.width);
      EXPECT_EQ(header.height, c.height);
    }
  }
}

// Every fixture cut short at many lengths and with bytes overwritten: an image or a reason,
// never a crash, and nothing printed by the libraries.
TEST(CodecsTest, DamagedFilesAreRefusedQuietly) {
  const char* files[] = {"jpeg_rgb_300dpi.jpg",
                         "jpeg_gray_progressive.jpg",
                         "jpeg_cmyk.jpg",
                         "png_palette_trns.png",
                         "png_gray_alpha16_interlaced.png",
                         "gif_interlaced_offset.gif",
                         "tiff_alpha_lzw.tif",
                         "tiff_rgb16_tiled.tif",
                         "webp_lossy.webp",
                         "heic_patches.heic",
                         "avif_patches.avif",
                         "ico_palette_mask.ico",
                         "cur_png_entry.cur"};
  ::testing::internal::CaptureStderr();
  for (const char* file : files) {
    const std::vector<uint8_t> bytes = ReadBytes(Fixture(file));
    ASSERT_FALSE(bytes.empty()) << file;
    for (size_t length = 1; length < bytes.size(); length += 1 + length / 8) {
      std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + length);  // exact-size copy
      if (!DecodeImageMemory(cut.data(), cut.size())) {
        EXPECT_FALSE(LastError().empty()) << file << " cut at " << length;
      }
    }
    for (size_t at = 0; at < bytes.size(); at += 1 + bytes.size() / 40) {
      std::vector<uint8_t> damaged = bytes;
      damaged[at] ^= 0xA5;
      if (at + 1 < damaged.size()) damaged[at + 1] = 0xFF;
      if (!DecodeImageMemory(damaged.data(), damaged.size())) {
        EXPECT_FALSE(LastError().empty()) << file << " damaged at " << at;
      }
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// Reasons say what is wrong with the file: a JPEG cut inside its headers is truncated, never
// "too large", whichever decoder reads it.
TEST(CodecsTest, CutJpegHeadersReadAsTruncated) {
  const std::vector<uint8_t> bytes = ReadBytes(Fixture("jpeg_rgb_300dpi.jpg"));
  const std::string path = TempPath("cut.jpg");
  for (size_t length = 3; length < 400 && length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    SetLastError("");
    EXPECT_EQ(DecodeImageMemory(bytes.data(), length), nullptr);
    EXPECT_EQ(LastError(), "truncated JPEG data");
  }
  unlink(path.c_str());
}

// Three text chunks that would each inflate to 16 MiB: skipped unread, so the picture decodes
// as if they were not there.
TEST(CodecsTest, PngAncillaryChunksAreSkipped) {
  auto image = DecodeImageFile(Fixture("png_text_chunks.png"));
  ASSERT_NE(image, nullptr) << LastError();
  EXPECT_EQ(image->Width(), 1);
  EXPECT_EQ(image->Height(), 1);
}

// PNG pieces for the chunk tests, written here: CRC-32 and Adler-32 bit by bit, a zlib stream
// of stored (uncompressed) blocks, and chunks.
uint32_t Crc32(const std::vector<uint8_t>& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

std::vector<uint8_t> StoredZlib(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out = {0x78, 0x01};
  uint32_t a = 1, b = 0;
  for (uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(65535, data.size() - at);
    out.push_back(at + n == data.size() ? 1 : 0);  // BFINAL, stored
    out.push_back(static_cast<uint8_t>(n));
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(~n));
    out.push_back(static_cast<uint8_t>(~n >> 8));
    out.insert(out.end(), data.begin() + at, data.begin() + at + n);
    at += n;
  } while (at < data.size());
  PutBe32(out, (b << 16) | a);
  return out;
}

std::vector<uint8_t> PngChunk(const char* type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  std::vector<uint8_t> out;
  PutBe32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), body.begin(), body.end());
  PutBe32(out, Crc32(body));
  return out;
}

std::vector<uint8_t> Concat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Text and profile chunks are skipped unread. Decoding a picture with each kind, 6 MiB of it
// (below every per-chunk limit, so only the skipping keeps them out of memory), and the
// fixture whose three text chunks would each inflate to 16 MiB, takes no more memory than the
// same picture without them.
TEST(CodecsTest, PngTextAndProfileChunksCostNoMemory) {
  const std::vector<uint8_t> fixture = ReadBytes(Fixture("png_text_chunks.png"));
  ASSERT_GT(fixture.size(), 33u);
  // The fixture without its zTXt chunks (length, type, data, CRC each): a plain 1 x 1 picture.
  std::vector<uint8_t> plain(fixture.begin(), fixture.begin() + 8);
  for (size_t at = 8; at + 12 <= fixture.size();) {
    const size_t length = (size_t{fixture[at]} << 24) | (size_t{fixture[at + 1]} << 16) |
                          (size_t{fixture[at + 2]} << 8) | fixture[at + 3];
    const size_t end = std::min(fixture.size(), at + 12 + length);
    if (std::memcmp(&fixture[at + 4], "zTXt", 4) != 0) {
      plain.insert(plain.end(), fixture.begin() + at, fixture.begin() + end);
    }
    at = end;
  }
  ASSERT_LT(plain.size(), fixture.size());
  const std::vector<uint8_t> signatureAndHeader(plain.begin(), plain.begin() + 33);  // IHDR
  const std::vector<uint8_t> rest(plain.begin() + 33, plain.end());

  const size_t big = size_t{6} << 20;
  const std::vector<uint8_t> text(big, 'x');
  // An RGB display profile of that size: header, no tags, the rest padding.
  std::vector<uint8_t> profile(big, 0);
  const auto put = [&profile](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) profile[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  put(0, static_cast<uint32_t>(big));
  put(8, 0x02100000u);
  std::memcpy(&profile[12], "mntrRGB XYZ ", 12);
  std::memcpy(&profile[36], "acsp", 4);
  put(68, 0x0000F6D6u);  // the D50 illuminant
  put(72, 0x00010000u);
  put(76, 0x0000D32Du);
  const std::vector<uint8_t> key = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
  struct Case {
    const char* what;
    std::vector<uint8_t> file;
  } cases[] = {
      {"tEXt", Concat({signatureAndHeader, PngChunk("tEXt", Concat({key, text})), rest})},
      {"zTXt",
       Concat({signatureAndHeader, PngChunk("zTXt", Concat({key, {0}, StoredZlib(text)})), rest})},
      {"iTXt",
       Concat({signatureAndHeader, PngChunk("iTXt", Concat({key, {0, 0, 0, 0}, text})), rest})},
      {"iCCP",
       Concat({signatureAndHeader,
               PngChunk("iCCP", Concat({{'I', 'C', 'C', 0, 0}, StoredZlib(profile)})), rest})},
      {"the fixture", fixture},
  };
  const auto decode = [](const std::vector<uint8_t>& file) {
    return test_support::RunInChild(
        [&file] { return DecodeImageMemory(file.data(), file.size()) != nullptr ? 1L : 0L; });
  };
  const test_support::ChildRun plainRun = decode(plain);
  ASSERT_EQ(plainRun.value, 1);
  for (const Case& c : cases) {
    const test_support::ChildRun run = decode(c.file);
    EXPECT_EQ(run.value, 1) << c.what << " decodes";
    EXPECT_LE(run.peakGrowthKiB, plainRun.peakGrowthKiB + 4096)
        << c.what << ": " << run.peakGrowthKiB << " KiB, plain " << plainRun.peakGrowthKiB;
  }
}

// Damaged AV1 (through the quiet decoder even when the brands do not say "avif") and damaged
// HEVC (libde265, which prints what it finds, runs in a child whose stderr is never shown):
// refused with a reason and nothing on stderr, whole or in rows.
TEST(CodecsTest, DamagedHeifIsRefusedQuietly) {
  for (const char* file : {"avif_no_avif_brand.avif", "heic_bad_sps.heic"}) {
    SCOPED_TRACE(file);
    ::testing::internal::CaptureStderr();
    SetLastError("");
    EXPECT_EQ(DecodeImageFile(Fixture(file)), nullptr);
    EXPECT_FALSE(LastError().empty());
    EXPECT_EQ(OpenRowDecoder(Fixture(file)), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  }
  // A sound HEVC picture comes back from the child whole.
  const std::unique_ptr<ArgbImage> patches = DecodeImageFile(Fixture("heic_patches.heic"));
  ASSERT_NE(patches, nullptr) << LastError();
  EXPECT_GT(patches->Width(), 0);
}

// The header probe reads only the start of a file and tells the size, or refuses as the
// decoder would.
TEST(CodecsTest, ProbeTellsTheSizeOrRefuses) {
  uint64_t fileBytes = 0;
  const std::optional<ImageHeader> png = ProbeImageFile(Fixture("png_transparent.png"), &fileBytes);
  ASSERT_TRUE(png.has_value()) << LastError();
  EXPECT_EQ(png->width, 8);
  EXPECT_GT(fileBytes, 0u);
  const std::optional<ImageHeader> progressive =
      ProbeImageFile(Fixture("jpeg_gray_progressive.jpg"), nullptr);
  ASSERT_TRUE(progressive.has_value()) << LastError();
  EXPECT_GT(progressive->workBytes, 0u);  // the coefficients of every scan
  EXPECT_FALSE(ProbeImageFile(Fixture("jpeg_huge_progressive.jpg"), nullptr));
  EXPECT_FALSE(ProbeImageFile(Fixture("text_file.jpg"), nullptr));
  EXPECT_EQ(LastError(), "not an image file");

  // Icons: the entry the decoder shows (the largest; a PNG entry by its IHDR); HEIF and AVIF:
  // the primary item's declared size.
  const struct {
    const char* name;
    int64_t width, height;
  } sized[] = {{"ico_two_sizes.ico", 32, 32},
               {"ico_palette_mask.ico", 8, 8},
               {"cur_png_entry.cur", 8, 6},
               {"heic_patches.heic", 64, 64},
               {"avif_patches.avif", 64, 64}};
  for (const auto& c : sized) {
    const std::optional<ImageHeader> header = ProbeImageFile(Fixture(c.name), nullptr);
    ASSERT_TRUE(header.has_value()) << c.name << ": " << LastError();
    EXPECT_EQ(header->width, c.width) << c.name;
    EXPECT_EQ(header->height, c.height) << c.name;
    const std::unique_ptr<ArgbImage> image = DecodeImageFile(Fixture(c.name));
    ASSERT_NE(image, nullptr) << c.name << ": " << LastError();
    EXPECT_EQ(image->Width(), c.width) << c.name;
    EXPECT_EQ(image->Height(), c.height) << c.name;
  }

  // A HEIF whose meta box comes after its mdat, beyond the head: its place taken by a free box
  // of the same length (the item offsets stay true), the box itself after another free box.
  for (const char* name : {"heic_patches.heic", "avif_patches.avif"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = ReadBytes(Fixture(name));
    auto be32 = [&](size_t at) {
      return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
             uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
    };
    std::vector<uint8_t> head, meta;
    for (size_t at = 0; at + 8 <= bytes.size();) {
      const size_t size = be32(at);
      ASSERT_GE(size, 8u);
      ASSERT_LE(size, bytes.size() - at);
      if (std::memcmp(&bytes[at + 4], "meta", 4) == 0) {
        meta.assign(bytes.begin() + at, bytes.begin() + at + size);
        head.insert(head.end(), bytes.begin() + at, bytes.begin() + at + 4);
        head.insert(head.end(), {'f', 'r', 'e', 'e'});
        head.resize(head.size() + size - 8);
      } else {
        head.insert(head.end(), bytes.begin() + at, bytes.begin() + at + size);
      }
      at += size;
    }
    ASSERT_FALSE(meta.empty());
    const uint32_t gap = 2u << 20;
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(uint8_t(gap >> shift));
    head.insert(head.end(), {'f', 'r', 'e', 'e'});
    const std::string late = TempPath("late.heic");
    test_support::WriteSparse(late, head, gap - 8, meta);
    const std::optional<ImageHeader> header = ProbeImageFile(late, nullptr);
    ASSERT_TRUE(header.has_value()) << LastError();
    EXPECT_EQ(header->width, 64);
    EXPECT_EQ(header->height, 64);
    const std::unique_ptr<ArgbImage> image = DecodeImageFile(late);
    ASSERT_NE(image, nullptr) << LastError();
    EXPECT_EQ(image->Width(), 64);
    unlink(late.c_str());
  }

  // An icon entry beyond the head is taken as the directory says (0: 256).
  const std::string far = TempPath("far.ico");
  std::vector<uint8_t> directory = {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0};
  const uint32_t offset = 2u << 20;
  for (int shift = 0; shift < 32; shift += 8) directory.push_back(uint8_t(offset >> shift));
  test_support::WriteSparse(far, directory, offset - directory.size() + 40, {});
  const std::optional<ImageHeader> icon = ProbeImageFile(far, nullptr);
  ASSERT_TRUE(icon.has_value()) << LastError();
  EXPECT_EQ(icon->width, 256);
  EXPECT_EQ(icon->height, 256);
  unlink(far.c_str());
}

// A gigabyte that is no picture (a sparse file) is refused from its first bytes.
TEST(CodecsTest, ANonImageIsRefusedWithoutReadingItWhole) {
  const std::string path = TempPath("holes.jpg");
  test_support::WriteSparse(path, {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'},
                            uint64_t{1} << 30, {});
  const test_support::ChildRun run = test_support::RunInChild([&] {
    return DecodeImageFile(path) == nullptr && LastError() == "not an image file" ? 1 : 0;
  });
  EXPECT_EQ(run.value, 1);
  EXPECT_LT(run.peakGrowthKiB, 64 * 1024);
  unlink(path.c_str());
}

TEST(CodecsTest, DecodingBeyondTheMemoryBudgetIsRefused) {
  SetMemoryBudget(64);  // bytes: less than any picture's pixels
  EXPECT_EQ(DecodeImageFile(Fixture("png_transparent.png")), nullptr);
  EXPECT_NE(LastError().find("more than the memory budget of 64 bytes"), std::string::npos)
      << LastError();
  SetMemoryBudget(0);
  EXPECT_NE(DecodeImageFile(Fixture("png_transparent.png")), nullptr);
}

// Files of a few dozen bytes that declare a huge picture: the probe tells its size (and for
// formats decoded through a store of their own, that memory too), so the budget refuses them
// before anything is decoded.
TEST(CodecsTest, TinyFilesDeclaringHugePicturesMeetTheBudget) {
  auto le16 = [](std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto le32 = [&](std::vector<uint8_t>& out, uint32_t v) {
    le16(out, v & 0xFFFF);
    le16(out, v >> 16);
  };
  // Lossless WebP, 16000 x 12000: a VP8L header and a few bytes of stream.
  std::vector<uint8_t> webp = {'R', 'I', 'F', 'F'};
  le32(webp, 4 + 8 + 10);
  for (char c : std::string("WEBPVP8L")) webp.push_back(static_cast<uint8_t>(c));
  le32(webp, 10);
  webp.push_back(0x2F);
  le32(webp, (16000 - 1) | ((12000 - 1) << 14));  // no alpha, version 0
  for (int i = 0; i < 5; ++i) webp.push_back(0);
  // GIF: a 4 x 4 screen and a 16000 x 12000 first frame.
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a'};
  le16(gif, 4);
  le16(gif, 4);
  for (uint8_t b : {0, 0, 0, 0x21, 0xF9, 4, 0, 0, 0, 0, 0, 0x2C, 0, 0, 0, 0}) gif.push_back(b);
  le16(gif, 16000);
  le16(gif, 12000);
  for (uint8_t b : {0, 2, 2, 0x4C, 0x01, 0, 0x3B}) gif.push_back(b);
  // RLE8 BMP, 16000 x 12000: a grey colour table and one end-of-bitmap escape.
  std::vector<uint8_t> bmp = {'B', 'M'};
  le32(bmp, 14 + 40 + 1024 + 2);
  le32(bmp, 0);
  le32(bmp, 14 + 40 + 1024);
  for (uint32_t v : {40u, 16000u, 12000u}) le32(bmp, v);
  le16(bmp, 1);
  le16(bmp, 8);
  for (uint32_t v : {1u, 2u, 2835u, 2835u, 256u, 0u}) le32(bmp, v);
  for (int i = 0; i < 256; ++i) le32(bmp, static_cast<uint32_t>(i) * 0x010101u);
  le16(bmp, 0x0100);
  // ICO: a 16 x 16 entry in the directory and a 32-bit DIB header of 16000 x 12000 (twice the
  // height, the mask counted) with no rows.
  std::vector<uint8_t> ico = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0};
  le32(ico, 40);
  le32(ico, 6 + 16);
  for (uint32_t v : {40u, 16000u, 24000u}) le32(ico, v);
  le16(ico, 1);
  le16(ico, 32);
  for (int i = 0; i < 6; ++i) le32(ico, 0);
  // HEIF: a brand, and a meta box whose primary item has an ispe property of 16000 x 12000.
  auto be32 = [](std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  };
  auto box = [&](const char* type, std::vector<uint8_t> payload) {
    std::vector<uint8_t> out;
    be32(out, static_cast<uint32_t>(8 + payload.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
  };
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  std::vector<uint8_t> ispe = {0, 0, 0, 0};
  be32(ispe, 16000);
  be32(ispe, 12000);
  const std::vector<uint8_t> ipma = {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0x81};  // item 1: property 1
  const std::vector<uint8_t> heif =
      cat(box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'}),
          box("meta", cat(cat({0, 0, 0, 0}, box("pitm", {0, 0, 0, 0, 0, 1})),
                          box("iprp", cat(box("ipco", box("ispe", ispe)), box("ipma", ipma))))));

  const std::string dir = TempPath("huge");
  SetMemoryBudget(uint64_t{256} << 20);
  for (const auto& [name, bytes] :
       {std::pair{"webp", webp}, {"gif", gif}, {"bmp", bmp}, {"ico", ico}, {"heic", heif}}) {
    SCOPED_TRACE(name);
    const std::string path = dir + "." + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const std::optional<ImageHeader> header = ProbeImageFile(path, nullptr);
    ASSERT_TRUE(header.has_value()) << LastError();
    EXPECT_EQ(header->width, 16000);
    EXPECT_EQ(header->height, 12000);
    EXPECT_TRUE(header->decodesWhole);
    SetLastError("");
    EXPECT_EQ(DecodeImageFile(path), nullptr);
    EXPECT_NE(LastError().find("more than the memory budget"), std::string::npos) << LastError();
    unlink(path.c_str());
  }
  SetMemoryBudget(0);
}

TEST(CodecsTest, ByteSizesAreReadWithBinaryUnits) {
  const struct {
    const char* text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"1073741824", uint64_t{1} << 30},
      {"512M", uint64_t{512} << 20},
      {"512MiB", uint64_t{512} << 20},
      {"2g", uint64_t{2} << 30},
      {"1.5G", uint64_t{3} << 29},
      {"64k", uint64_t{64} << 10},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"12X", std::nullopt},
      {"-5M", std::nullopt},
      {"M", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseByteSize(c.text), c.bytes) << c.text;
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(uint64_t{3} << 30), "3.0 GiB");
}

TEST(CodecsTest, FormatIsChosenByContentNotByName) {
  const std::vector<uint8_t> png = ReadBytes(Fixture("png_transparent.png"));
  const std::string path = TempPath("really_a_png.jpg");
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  auto image = DecodeImageFile(path);
  ASSERT_NE(image, nullptr) << LastError();
  EXPECT_EQ(image->Width(), 8);
  EXPECT_EQ(Straight(*image, 0, 5), kHalfBlue);
  std::remove(path.c_str());
}

TEST(CodecsTest, FilesBeyondTheImageFileLimitAreNotRead) {
  // Sparse: a BMP signature and then a hole, so the size costs no disk.
  const std::string path = TempPath("huge.bmp");
  std::ofstream(path, std::ios::binary) << "BM";
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxImageFileBytes + 1)), 0);
  EXPECT_EQ(DecodeImageFile(path), nullptr);
  EXPECT_EQ(LastError(), "file too large");
  SetLastError("");
  EXPECT_EQ(LoadBmpFile(path, BmpLoadMode::ScreenFormat), nullptr);
  EXPECT_EQ(LastError(), "file too large");
  std::remove(path.c_str());
}

TEST(CodecsTest, EncodersComeInTheirFixedOrder) {
  const auto& encoders = ImageEncoders();
  ASSERT_GE(encoders.size(), 4u);
  const char* expected[] = {"image/bmp", "image/jpeg", "image/tiff", "image/png"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(encoders[i].mimeType, expected[i]);
  for (const auto& e : encoders) {
    EXPECT_FALSE(e.formatName.empty());
    EXPECT_FALSE(e.extension.empty());
  }
}

TEST(CodecsTest, OneLookupFindsEncodersByMimeTypeNameAndExtension) {
  constexpr EncoderName kMime = EncoderName::kMimeType;
  constexpr EncoderName kFormat = EncoderName::kFormat;
  struct Case {
    const char* key;
    EncoderName kind;
    const char* mime;  // null: no encoder
  } cases[] = {
      {"image/png", kMime, "image/png"},
      {"image/webp", kMime, "image/webp"},
      {"image/PNG", kMime, nullptr},
      {"image/gif", kMime, nullptr},  // read only
      {"png", kMime, nullptr},        // a MIME type only
      {"bmp", kFormat, "image/bmp"},
      {"JPG", kFormat, "image/jpeg"},
      {"jpeg", kFormat, "image/jpeg"},
      {"tif", kFormat, "image/tiff"},
      {"Tiff", kFormat, "image/tiff"},
      {"webp", kFormat, "image/webp"},
      {"WebP", kFormat, "image/webp"},
      {"image/png", kFormat, nullptr},  // names and extensions only
      {"gif", kFormat, nullptr},
      {"heic", kFormat, nullptr},
      {"", kFormat, nullptr},
      {"png.bak", kFormat, nullptr},
  };
  for (const Case& c : cases) {
    const ImageEncoder* e = FindImageEncoder(c.key, c.kind);
    if (c.mime == nullptr) {
      EXPECT_EQ(e, nullptr) << c.key;
    } else {
      ASSERT_NE(e, nullptr) << c.key;
      EXPECT_EQ(e->mimeType, c.mime) << c.key;
    }
  }
  // Every listed encoder is found by each of its names.
  for (const ImageEncoder& encoder : ImageEncoders()) {
    EXPECT_EQ(FindImageEncoder(encoder.mimeType), &encoder);
    EXPECT_EQ(FindImageEncoder(encoder.formatName, kFormat), &encoder);
    EXPECT_EQ(FindImageEncoder(encoder.extension, kFormat), &encoder);
  }
}

// Each fixture is claimed by its own format's sniff alone, so the order of the table never
// decides which decoder runs.
TEST(CodecsTest, OnlyTheFilesOwnFormatClaimsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"jpeg_rgb_300dpi.jpg", "image/jpeg"}, {"png_transparent.png", "image/png"},
      {"gif_animated.gif", "image/gif"},     {"tiff_alpha_lzw.tif", "image/tiff"},
      {"webp_lossy.webp", "image/webp"},     {"heic_patches.heic", "image/heif"},
      {"avif_patches.avif", "image/heif"},   {"ico_two_sizes.ico", "image/x-icon"},
      {"cur_png_entry.cur", "image/x-icon"}, {"../bmp/rgb24.bmp", "image/bmp"},
  };
  for (const auto& [file, mime] : cases) {
    const std::vector<uint8_t> bytes = ReadBytes(Fixture(file));
    ASSERT_FALSE(bytes.empty()) << file;
    for (const ImageFormat& format : ImageFormats()) {
      EXPECT_EQ(format.looksLike(bytes.data(), bytes.size()), format.mimeType == mime)
          << file << " / " << format.mimeType;
    }
    const ImageFormat* sniffed = SniffImageFormat(bytes.data(), bytes.size());
    ASSERT_NE(sniffed, nullptr) << file;
    EXPECT_EQ(sniffed->mimeType, mime) << file;
  }
}

// The one sniff every reader asks: the signature alone decides, a short or foreign head is no
// image, and the icon's loose signature never hides a HEIF box.
TEST(CodecsTest, SniffsTheFormatFromTheFirstBytes) {
  const struct {
    std::string head;
    const char* mime;  // null: not an image
  } cases[] = {
      {std::string("\xFF\xD8\xFF\xE0", 4), "image/jpeg"},
      {std::string("\xFF\xD8", 2), nullptr},
      {std::string("\x89PNG\r\n\x1A\n", 8), "image/png"},
      {std::string("\x89PNG\r\n\x1A", 7), nullptr},
      {std::string("II*\0", 4), "image/tiff"},
      {std::string("MM\0*", 4), "image/tiff"},
      {std::string("II+\0", 4), "image/tiff"},  // BigTIFF
      {std::string("IM*\0", 4), nullptr},
      {"GIF89a", "image/gif"},
      {"GIF87a", "image/gif"},
      {"GIF88a", nullptr},
      {std::string("RIFF\x10\0\0\0WEBP", 12), "image/webp"},
      {std::string("RIFF\x10\0\0\0WAVE", 12), nullptr},
      {std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       "image/heif"},
      {std::string("\0\0\1\0\1\0", 6) + std::string(16, '\x10'), "image/x-icon"},
      {std::string("\0\0\1\0\1\0", 6) + std::string(15, '\x10'), nullptr},  // no room for the entry
      {"hello, world", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto* data = reinterpret_cast<const uint8_t*>(c.head.data());
    const ImageFormat* format = SniffImageFormat(data, c.head.size());
    if (c.mime == nullptr) {
      EXPECT_EQ(format, nullptr) << c.head;
    } else {
      ASSERT_NE(format, nullptr) << c.head;
      EXPECT_EQ(format->mimeType, c.mime) << c.head;
    }
  }
  EXPECT_EQ(SniffImageFormat(nullptr, 0), nullptr);
}

// 32 x 16: opaque red, green and blue patches, a transparent patch and a half-transparent one.
std::unique_ptr<ArgbImage> TestPicture() {
  auto image = ArgbImage::Create(40, 16);
  const uint32_t patches[] = {kRed, kGreen, kBlue, 0x00000000u, 0x80FFFF00u};
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 40; ++x) image->SetPixel(x, y, patches[x / 8]);
  return image;
}

TEST(CodecsTest, EveryEncoderRoundTrips) {
  struct Case {
    const char* mime;
    int tolerance;
    bool keepsAlpha;  // otherwise flattened onto black
  } cases[] = {{"image/bmp", 0, false},
               {"image/jpeg", 12, false},
               {"image/tiff", 0, true},
               {"image/png", 0, true},
               {"image/webp", 12, true}};
  auto picture = TestPicture();
  for (const Case& c : cases) {
    const ImageEncoder* encoder = FindImageEncoder(c.mime);
    ASSERT_NE(encoder, nullptr) << c.mime;
    const std::string path = TempPath("roundtrip." + encoder->extension);
    ASSERT_TRUE(EncodeImageFile(*picture, path, *encoder)) << c.mime << ": " << LastError();
    auto back = DecodeImageFile(path);
    ASSERT_NE(back, nullptr) << c.mime << ": " << LastError();
    ASSERT_EQ(back->Width(), 40);
    ASSERT_EQ(back->Height(), 16);
    if (c.tolerance == 0 && c.keepsAlpha) {
      for (int i = 0; i < 40 * 16; ++i)
        ASSERT_EQ(back->Pixels()[i], picture->Pixels()[i]) << c.mime;
    }
    for (int patch = 0; patch < 5; ++patch) {
      const int x = patch * 8 + 4, y = 8;
      uint32_t expect = picture->Row(y)[x];  // premultiplied: the picture over black
      if (c.keepsAlpha) {
        expect = Straight(*picture, x, y);
        EXPECT_TRUE(Near(Straight(*back, x, y), expect, c.tolerance))
            << c.mime << " patch " << patch;
      } else {
        expect |= 0xFF000000u;
        EXPECT_TRUE(Near(back->Row(y)[x], expect, c.tolerance)) << c.mime << " patch " << patch;
      }
    }
    std::remove(path.c_str());
  }
}

TEST(CodecsTest, SavingFailsCleanly) {
  auto picture = TestPicture();
  const ImageEncoder bogus{"image/PNG", "PNG", "png"};
  EXPECT_FALSE(EncodeImageFile(*picture, TempPath("bogus.png"), bogus));
  EXPECT_FALSE(LastError().empty());
  SetLastError("");
  EXPECT_FALSE(
      EncodeImageFile(*picture, TempPath("missing_folder/x.png"), *FindImageEncoder("image/png")));
  EXPECT_FALSE(LastError().empty());

  // A save replaces an existing file as a whole.
  const std::string path = TempPath("replaced.png");
  std::ofstream(path) << "old contents that are longer than nothing";
  ASSERT_TRUE(EncodeImageFile(*picture, path, *FindImageEncoder("image/png")));
  auto back = DecodeImageFile(path);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Width(), 40);
  std::remove(path.c_str());
}

TEST(CodecsTest, TwoThreadsDecodeAtOnce) {
  const char* files[] = {"jpeg_rgb_300dpi.jpg", "png_transparent.png", "gif_interlaced_offset.gif",
                         "tiff_alpha_lzw.tif",  "webp_lossy.webp",     "heic_patches.heic",
                         "ico_two_sizes.ico",   "text_file.jpg"};
  std::vector<std::vector<uint32_t>> expected;
  for (const char* f : files) {
    auto image = DecodeImageFile(Fixture(f));
    expected.emplace_back();
    if (image)
      expected.back().assign(image->Pixels(), image->Pixels() + image->Width() * image->Height());
  }
  auto work = [&](int* mismatches) {
    for (int round = 0; round < 10; ++round) {
      for (size_t i = 0; i < std::size(files); ++i) {
        auto image = DecodeImageFile(Fixture(files[i]));
        std::vector<uint32_t> got;
        if (image) got.assign(image->Pixels(), image->Pixels() + image->Width() * image->Height());
        if (got != expected[i]) ++*mismatches;
        if (!image && LastError() != "not an image file") ++*mismatches;
      }
    }
  };
  int a = 0, b = 0;
  std::thread t1(work, &a), t2(work, &b);
  t1.join();
  t2.join();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
}

TEST(CodecsTest, ImagingSessionsCount) {
  const bool before = ImagingSession::IsOpen();
  {
    ImagingSession outer;
    EXPECT_TRUE(ImagingSession::IsOpen());
    { ImagingSession inner; }
    EXPECT_TRUE(ImagingSession::IsOpen());
  }
  EXPECT_EQ(ImagingSession::IsOpen(), before);
}

}  // namespace
}  // namespace platform
