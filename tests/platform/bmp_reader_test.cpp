/*
 * Loads BMP data through the platform reader in two modes and compares the decoded pixels with
 * known pictures. Input comes from fixture files, whose expected pixels are read from plain-text
 * sources, and from byte buffers that Build assembles out of a BmpLayout. ColorAt and IndexAt hide
 * the differences between bit depths, so one expected Picture serves the Native and the
 * ScreenFormat result alike. Failed loads return null and are judged by platform::LastError, which
 * is shared between loads and so has to be read before the next one.
 */
#include "platform/bmp_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/types.h"
#include "support/support.h"

// The case tables name only the fields that matter; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using platform::Bitmap;
using platform::BmpLoadMode;
using platform::RgbQuad;
using Bytes = std::vector<uint8_t>;
using test_support::ReadBytes;

namespace {

// File names are appended directly, so the trailing slash is required.
const std::string kDir = std::string(QUILLMERE_FIXTURES) + "/bmp/";

// A picture as 0x00RRGGBB values (the bytes blue, green, red, 0 of a 32-bit pixel).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;  // rows from the top
  // There is no range check: x must lie in 0..width-1 and y in 0..height-1. ExpectPicture compares
  // the sizes before it calls this.
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Reads the plain-text PPM (P3) and PBM (P1) sources the fixtures were made from.
Picture ReadSource(const std::string& name) {
  // If the file can't be opened, the reads below fail and width and height stay 0. The returned
  // picture is then empty and the size check in ExpectPicture reports it.
  std::ifstream in(kDir + name);
  std::string magic;
  Picture p;
  in >> magic >> p.width >> p.height;
  if (magic == "P3") {
    // The maximum is read to step past it. Samples are not scaled by it, so a P3 source needs a
    // maximum of 255 for its values to match 8-bit channels.
    int max;
    in >> max;
    for (int i = 0; i < p.width * p.height; ++i) {
      uint32_t r, g, b;
      in >> r >> g >> b;
      p.pixels.push_back(r << 16 | g << 8 | b);
    }
  } else {
    for (int i = 0; i < p.width * p.height; ++i) {
      // Reading into an int takes a whole run of digits, so the bits in a P1 source must be
      // separated by whitespace: "1 0 1" gives three pixels, "101" would give one.
      int bit;
      in >> bit;
      p.pixels.push_back(bit ? 0 : 0xFFFFFF);  // 1 is black
    }
  }
  return p;
}

// The fourth byte of the palette entry is left out, so comparisons don't depend on it.
uint32_t Quad(const RgbQuad& q) {
  return q.rgbRed << 16 | q.rgbGreen << 8 | q.rgbBlue;
}

// Gives the raw palette index at 1, 4 or 8 bits per pixel. The leftmost pixel sits in the highest
// bits of a byte: at 1 bpp, x = 9 reads byte 1 shifted right by 6, and at 4 bpp, x = 3 reads the
// low half of byte 1. The default branch assumes 8 bpp, so don't call this for deeper bitmaps.
int IndexAt(const Bitmap& b, int x, int y) {
  const uint8_t* row = b.Row(y);
  switch (b.BitsPerPixel()) {
    case 1:
      return (row[x / 8] >> (7 - x % 8)) & 1;
    case 4:
      return (row[x / 2] >> (x % 2 ? 0 : 4)) & 15;
    default:
      return row[x];
  }
}

// The colour of pixel (x, y) of a bitmap of any depth, as 0x00RRGGBB.
uint32_t ColorAt(const Bitmap& b, int x, int y) {
  // Row(y) has to count from the top of the picture whichever way the rows are stored, because
  // callers compare top-down and bottom-up bitmaps with the same Picture.
  const uint8_t* row = b.Row(y);
  switch (b.BitsPerPixel()) {
    case 1:
    case 4:
    case 8:
      // at() throws for an index past the table. The short colour table case, which uses index
      // 255, therefore passes only if the loaded bitmap's table was filled up that far.
      return Quad(b.Colors().at(static_cast<size_t>(IndexAt(b, x, y))));
    case 16: {
      uint16_t v = static_cast<uint16_t>(row[2 * x] | row[2 * x + 1] << 8);
      // Widens 5 bits to 8 by repeating the top bits at the bottom, so that 0 stays 0 and 31
      // becomes 255. A middle value such as 17 gives 136 | 4 = 140 (0x8C).
      auto five = [](uint32_t c) { return (c << 3) | (c >> 2); };
      return five((v >> 10) & 31) << 16 | five((v >> 5) & 31) << 8 | five(v & 31);
    }
    case 24:
      return row[3 * x + 2] << 16 | row[3 * x + 1] << 8 | row[3 * x];
    default:
      return row[4 * x + 2] << 16 | row[4 * x + 1] << 8 | row[4 * x];
  }
}

// Valid for 32-bit bitmaps, where a pixel takes four bytes and the last one is outside the colour
// that ColorAt returns.
uint8_t Byte3At(const Bitmap& b, int x, int y) {
  return b.Row(y)[4 * x + 3];
}

// The sizes are asserted first because the pixel reads below are unchecked. A failed ASSERT leaves
// this function but not the calling test, which goes on; "what" therefore has to identify the case
// and the mode.
void ExpectPicture(const Bitmap& b, const Picture& p, const std::string& what) {
  ASSERT_EQ(b.Width(), p.width) << what;
  ASSERT_EQ(b.Height(), p.height) << what;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      ASSERT_EQ(ColorAt(b, x, y), p.At(x, y)) << what << " at " << x << "," << y;
}

// Checks the one layout that ScreenFormat must produce whatever the file held: 32 bits, bottom-up,
// byte 3 zero. Colours are not looked at here, so callers pair it with ExpectPicture or their own
// colour check.
void ExpectScreenFormat(const Bitmap& b, const std::string& what) {
  EXPECT_EQ(b.BitsPerPixel(), 32) << what;
  EXPECT_FALSE(b.IsTopDown()) << what;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) ASSERT_EQ(Byte3At(b, x, y), 0) << what;
}

// Files written by ImageMagick (recipes in tests/fixtures/README.md).
TEST(BmpReaderTest, FixturesDecodeInBothModes) {
  struct Case {
    const char* file;
    const char* source;
    // The depth expected from Native, which can differ from the file's: 5-6-5 pixels are widened
    // to 32 bits, while 5-5-5 pixels stay at 16.
    int nativeBpp;
  } cases[] = {
      {"rgb24.bmp", "pattern.ppm", 24},     {"pal4.bmp", "pattern.ppm", 4},
      {"pal8.bmp", "ramp.ppm", 8},          {"mono1.bmp", "checker.pbm", 1},
      {"rle8.bmp", "pattern.ppm", 8},       {"rle8_ramp.bmp", "ramp.ppm", 8},
      {"core24.bmp", "pattern.ppm", 24},    {"core4.bmp", "pattern.ppm", 4},
      {"rgb555.bmp", "pattern.ppm", 16},    {"rgb565.bmp", "pattern.ppm", 32},
      {"argb32_v5.bmp", "pattern.ppm", 32},
  };
  for (const Case& c : cases) {
    const Picture expected = ReadSource(c.source);
    auto native = platform::LoadBmpFile(kDir + c.file, BmpLoadMode::Native);
    // The assertion also guards the dereferences below, since a failed load returns null.
    ASSERT_TRUE(native) << c.file << ": " << platform::LastError();
    EXPECT_EQ(native->BitsPerPixel(), c.nativeBpp) << c.file;
    EXPECT_FALSE(native->IsTopDown()) << c.file;
    ExpectPicture(*native, expected, std::string(c.file) + " native");

    auto screen = platform::LoadBmpFile(kDir + c.file, BmpLoadMode::ScreenFormat);
    ASSERT_TRUE(screen) << c.file << ": " << platform::LastError();
    ExpectScreenFormat(*screen, c.file);
    ExpectPicture(*screen, expected, std::string(c.file) + " screen");
  }
}

TEST(BmpReaderTest, AlphaIsKeptOnlyInTheNativeMode) {
  // The fixture's first pixel is half transparent, the rest opaque.
  auto native = platform::LoadBmpFile(kDir + "argb32_v5.bmp", BmpLoadMode::Native);
  // The ScreenFormat side, byte 3 cleared to 0, is covered where ExpectScreenFormat runs on this
  // same fixture.
  ASSERT_TRUE(native);
  // Half of 255 is 127.5, which may be stored as 127 or 128, so a tolerance of 1 is allowed.
  EXPECT_NEAR(Byte3At(*native, 0, 0), 128, 1);
  EXPECT_EQ(Byte3At(*native, 1, 0), 255);
  EXPECT_EQ(Byte3At(*native, 4, 2), 255);
}

// Builds BMP files field by field, for the variants no tool here writes and for broken ones.
struct BmpLayout {
  // 12 selects the short core header with 16-bit sizes and 3-byte palette entries. Any other value
  // is written as given, even one that no valid file has.
  uint32_t headerSize = 40;
  int32_t width = 1;
  // Negative for rows stored from the top.
  int32_t height = 1;
  uint16_t bpp = 24;
  uint32_t compression = platform::kBiRgb;
  // Written as it stands and not derived from the palette, so a case can make the two disagree. At
  // 8 bpp, 0 means a full table of 256 entries.
  uint32_t clrUsed = 0;
  std::vector<uint32_t> masks;  // after a 40-byte header, else inside the header
  std::vector<RgbQuad> palette;
  // Bytes exactly as stored in the file: the case itself supplies row padding and row order, or
  // the run-length stream.
  Bytes pixels;
  size_t gap = 0;        // junk bytes between the colour table and the pixels
  int64_t offBits = -1;  // -1: where the pixels start
};

// Stores the low byte first, as BMP requires, and drops anything above 16 bits. The buffer must
// already reach at + 2; nothing is grown here.
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Appends the parts in file order: 14-byte file header, info header, masks, palette, gap, pixels.
// Two fields depend on the current buffer size, so they are written at the moment that size is
// right. Nothing is validated, which is what lets the malformed cases use the same builder.
Bytes Build(const BmpLayout& s) {
  // Room for the 40 bytes every field below lives in, even for a header that claims less.
  Bytes b(14 + (s.headerSize == 12 ? 12 : std::max<uint32_t>(s.headerSize, 40)), 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 14, s.headerSize);
  if (s.headerSize == 12) {
    Put16(b, 18, static_cast<uint32_t>(s.width));
    Put16(b, 20, static_cast<uint32_t>(s.height));
    Put16(b, 22, 1);
    Put16(b, 24, s.bpp);
  } else {
    // The cast keeps the two's complement bits, so a height of -2 is stored as FE FF FF FF.
    Put32(b, 18, static_cast<uint32_t>(s.width));
    Put32(b, 22, static_cast<uint32_t>(s.height));
    Put16(b, 26, 1);
    Put16(b, 28, s.bpp);
    Put32(b, 30, s.compression);
    Put32(b, 34, static_cast<uint32_t>(s.pixels.size()));
    Put32(b, 46, s.clrUsed);
    for (size_t i = 0; i < s.masks.size(); ++i) {
      // With a 40-byte header the masks extend the buffer and push the palette back. Larger
      // headers have room for them from offset 54: a 52-byte header ends at 66, exactly enough for
      // three masks, and a fourth needs at least 56 bytes.
      if (s.headerSize == 40) {
        b.resize(b.size() + 4);
        Put32(b, b.size() - 4, s.masks[i]);
      } else {
        Put32(b, 14 + 40 + 4 * i, s.masks[i]);
      }
    }
  }
  for (const RgbQuad& q : s.palette) {
    // Palette entries are stored blue, green, red. The fourth byte exists only with headers other
    // than the 12-byte one.
    b.insert(b.end(), {q.rgbBlue, q.rgbGreen, q.rgbRed});
    if (s.headerSize != 12) b.push_back(0);
  }
  // The filler is not zero, so a reader that ignored the pixel offset would show it as wrong
  // colours.
  b.resize(b.size() + s.gap, 0xEE);
  // Has to come after the gap and before the pixels, while the buffer size equals the pixel
  // offset. With a 40-byte header, no masks or palette and a gap of 6, that is 60.
  Put32(b, 10, static_cast<uint32_t>(s.offBits >= 0 ? s.offBits : static_cast<int64_t>(b.size())));
  b.insert(b.end(), s.pixels.begin(), s.pixels.end());
  // The total file size is known only once the pixels are in.
  Put32(b, 2, static_cast<uint32_t>(b.size()));
  return b;
}

// Some tests pass a temporary buffer and read the bitmap after it is gone, so they rely on the
// bitmap not pointing into the input.
std::unique_ptr<Bitmap> Load(const Bytes& b, BmpLoadMode mode) {
  return platform::LoadBmpMemory(b.data(), b.size(), mode);
}

// The initialisers run blue, green, red, reserved, which is why kBlue has its 0xFF first.
const RgbQuad kBlue{0xFF, 0, 0, 0}, kGreen{0, 0xFF, 0, 0}, kRed{0, 0, 0xFF, 0};

// Makes n distinct colours, so that a wrong index shows as a wrong colour; entry 10 is 0x40A00A.
// Entry 0 is 0x400000 and not black, which tells index 0 from a missing colour. Keep n at 16 or
// less, or the green value no longer fits in a byte.
std::vector<RgbQuad> Ramp(int n) {
  std::vector<RgbQuad> p;
  for (int i = 0; i < n; ++i)
    p.push_back(RgbQuad{static_cast<uint8_t>(i), static_cast<uint8_t>(16 * i), 0x40, 0});
  return p;
}

TEST(BmpReaderTest, HandMadeVariants) {
  struct Case {
    const char* name;
    // Rows are padded to multiples of 4 bytes: two 24-bit pixels take 6 bytes, so each row in the
    // top-down case ends in two zeros.
    BmpLayout layout;
    int nativeBpp;
    bool nativeTopDown;
    // In the 1 bpp case, 0xA5 is 10100101 and 0x40 starts with 01. With red at index 0 and blue at
    // index 1 this reads blue, red, blue, red, red, blue, red, blue, red, blue. In the 10-10-10-2
    // case the second pixel is 0x3FF00000, where only the red field is set, hence 0xFF0000.
    Picture expected;
  } cases[] = {
      {"top-down 24 bpp",
       {.width = 2,
        .height = -2,
        .bpp = 24,
        .pixels = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}},
       24,
       true,
       {2, 2, {0x030201, 0x060504, 0x090807, 0x0C0B0A}}},
      {"bit fields 5-6-5 after a 40-byte header",
       {.width = 2,
        .bpp = 16,
        .compression = platform::kBiBitfields,
        .masks = {0xF800, 0x07E0, 0x001F},
        .pixels = {0x00, 0xF8, 0xE0, 0x07}},
       32,
       false,
       {2, 1, {0xFF0000, 0x00FF00}}},
      {"alpha bit fields after a 40-byte header",
       {.width = 1,
        .bpp = 32,
        .compression = 6,
        .masks = {0xFF, 0xFF00, 0xFF0000, 0xFF000000},
        .pixels = {0x11, 0x22, 0x33, 0x44}},
       32,
       false,
       {1, 1, {0x112233}}},
      {"V2 header, masks in the header, red in the low byte",
       {.headerSize = 52,
        .width = 1,
        .bpp = 32,
        .compression = platform::kBiBitfields,
        .masks = {0xFF, 0xFF00, 0xFF0000},
        .pixels = {0x11, 0x22, 0x33, 0x44}},
       32,
       false,
       {1, 1, {0x112233}}},
      {"V3 header, 1-5-5-5 keeps 16 bits with bit 15 clear",
       {.headerSize = 56,
        .width = 2,
        .bpp = 16,
        .compression = platform::kBiBitfields,
        .masks = {0x7C00, 0x03E0, 0x001F, 0x8000},
        .pixels = {0x00, 0xFC, 0x1F, 0x80}},
       16,
       false,
       {2, 1, {0xFF0000, 0x0000FF}}},
      {"V4 header, 10-10-10-2",
       {.headerSize = 108,
        .width = 2,
        .bpp = 32,
        .compression = platform::kBiBitfields,
        .masks = {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000},
        .pixels = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xF0, 0x3F}},
       32,
       false,
       {2, 1, {0xFFFFFF, 0xFF0000}}},
      {"short colour table: indices past it are black",
       {.width = 4, .bpp = 8, .clrUsed = 2, .palette = {kBlue, kGreen}, .pixels = {0, 1, 2, 255}},
       8,
       false,
       {4, 1, {0x0000FF, 0x00FF00, 0, 0}}},
      {"colour table cut by the pixel offset",
       {.width = 2, .bpp = 8, .palette = {kRed, kGreen}, .pixels = {1, 2, 0, 0}},
       8,
       false,
       {2, 1, {0x00FF00, 0}}},
      {"1 bpp across a byte, core header",
       {.headerSize = 12,
        .width = 10,
        .bpp = 1,
        .palette = {kRed, kBlue},
        .pixels = {0xA5, 0x40, 0, 0}},
       1,
       false,
       {10, 1, {0xFF, 0xFF0000, 0xFF, 0xFF0000, 0xFF0000, 0xFF, 0xFF0000, 0xFF, 0xFF0000, 0xFF}}},
      {"16 bpp without bit fields is 5-5-5, bit 15 cleared",
       {.width = 1, .bpp = 16, .pixels = {0xE0, 0x83, 0, 0}},
       16,
       false,
       {1, 1, {0x00FF00}}},
      {"5-5-5 mid values expand the same way in both modes",
       {.width = 1, .bpp = 16, .pixels = {0x71, 0x70, 0, 0}},
       16,
       false,
       {1, 1, {0xE7188C}}},
      {"pixel offset with a gap before the pixels",
       {.width = 1, .bpp = 24, .pixels = {9, 8, 7, 0}, .gap = 6},
       24,
       false,
       {1, 1, {0x070809}}},
      {"last row without its padding",
       {.width = 1, .height = 2, .bpp = 24, .pixels = {1, 2, 3, 0, 4, 5, 6}},
       24,
       false,
       {1, 2, {0x060504, 0x030201}}},
  };
  // Picture rows from the top: for bottom-up files the last stored row comes first.
  for (const Case& c : cases) {
    const Bytes file = Build(c.layout);
    auto native = Load(file, BmpLoadMode::Native);
    ASSERT_TRUE(native) << c.name << ": " << platform::LastError();
    EXPECT_EQ(native->BitsPerPixel(), c.nativeBpp) << c.name;
    // Native keeps the stored row order, whereas ExpectScreenFormat wants bottom-up even for the
    // top-down file. ExpectPicture then shows that turning the rows over did not flip the picture.
    EXPECT_EQ(native->IsTopDown(), c.nativeTopDown) << c.name;
    ExpectPicture(*native, c.expected, std::string(c.name) + " native");
    auto screen = Load(file, BmpLoadMode::ScreenFormat);
    ASSERT_TRUE(screen) << c.name << ": " << platform::LastError();
    ExpectScreenFormat(*screen, c.name);
    ExpectPicture(*screen, c.expected, std::string(c.name) + " screen");
  }
}

TEST(BmpReaderTest, NativeKeepsByte3And16BitLayout) {
  auto b32 = Load(Build({.width = 1, .bpp = 32, .pixels = {1, 2, 3, 0x80}}), BmpLoadMode::Native);
  ASSERT_TRUE(b32);
  // The file declares no alpha mask, yet Native still has to hand over the fourth byte unchanged.
  EXPECT_EQ(Byte3At(*b32, 0, 0), 0x80);
  auto b16 = Load(Build({.headerSize = 56,
                         .width = 1,
                         .bpp = 16,
                         .compression = platform::kBiBitfields,
                         .masks = {0x7C00, 0x03E0, 0x001F, 0x8000},
                         .pixels = {0x1F, 0xFC, 0, 0}}),
                  BmpLoadMode::Native);
  // The raw bytes are read here because ColorAt masks bit 15 away and could not tell whether it
  // was cleared. The stored value 0xFC1F must come out as 0x7C1F.
  ASSERT_TRUE(b16);
  EXPECT_EQ(b16->Row(0)[1], 0x7C);  // bit 15 cleared, the rest as stored
  EXPECT_EQ(b16->Row(0)[0], 0x1F);
}

// Run-length data starts at the bottom row and moves up, so the last row of each expected table is
// the first one decoded. Damaged or short streams still have to load, with whatever was decoded so
// far.
TEST(BmpReaderTest, RunLengthStreams) {
  // Indices of each picture row from the top. Pixels that the stream skips or never reaches
  // keep index 0.
  struct Case {
    const char* name;
    // In the RLE4 case, 4, 0x12 alternates to 1 2 1 2. The absolute run 3, 4, 5 then loses its 5
    // at the edge of the 6-pixel row. After the end of line, the delta 1, 1 moves to x = 1 in the
    // top row, where 2, 0xAB writes 10 and 11.
    BmpLayout layout;
    // In the third RLE8 case, two pixels of 1 leave x at 2, and the delta of 2 right and 1 up
    // leads to x = 4 in the middle row, where the single 2 lands. In the second, the delta of 9
    // rows leaves the bitmap, so the run 2, 2 behind it draws nothing.
    std::vector<std::vector<int>> indices;
  } cases[] = {
      {"RLE4 runs, absolute run cut at the edge, end of line, delta, end of bitmap",
       {.width = 6,
        .height = 3,
        .bpp = 4,
        .compression = platform::kBiRle4,
        .palette = Ramp(16),
        .pixels = {4, 0x12, 0, 3, 0x34, 0x50, 0, 0, 0, 2, 1, 1, 2, 0xAB, 0, 1}},
       {{0, 10, 11, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {1, 2, 1, 2, 3, 4}}},
      {"RLE8 run past the edge, stream ending inside an absolute run",
       {.width = 4,
        .height = 2,
        .bpp = 8,
        .compression = platform::kBiRle8,
        .palette = Ramp(16),
        .pixels = {6, 7, 0, 0, 0, 4, 1, 2}},
       {{1, 2, 0, 0}, {7, 7, 7, 7}}},
      {"RLE8 absolute run with padding, delta past the top ends it",
       {.width = 4,
        .height = 2,
        .bpp = 8,
        .compression = platform::kBiRle8,
        .palette = Ramp(16),
        .pixels = {0, 3, 5, 6, 9, 0, 1, 3, 0, 2, 0, 9, 2, 2}},
       {{0, 0, 0, 0}, {5, 6, 9, 3}}},
      {"RLE8 delta moving right and up by different amounts",
       {.width = 5,
        .height = 3,
        .bpp = 8,
        .compression = platform::kBiRle8,
        .palette = Ramp(16),
        .pixels = {2, 1, 0, 2, 2, 1, 1, 2, 0, 1}},
       {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 2}, {1, 1, 0, 0, 0}}},
      {"RLE8 without data",
       {.width = 2, .height = 1, .bpp = 8, .compression = platform::kBiRle8, .palette = Ramp(2)},
       {{0, 0}}},
  };
  for (const Case& c : cases) {
    const Bytes file = Build(c.layout);
    auto native = Load(file, BmpLoadMode::Native);
    ASSERT_TRUE(native) << c.name << ": " << platform::LastError();
    // Native unpacks the runs but keeps palette indices at the file's depth.
    EXPECT_EQ(native->BitsPerPixel(), c.layout.bpp) << c.name;
    auto screen = Load(file, BmpLoadMode::ScreenFormat);
    ASSERT_TRUE(screen) << c.name;
    ExpectScreenFormat(*screen, c.name);
    for (int y = 0; y < native->Height(); ++y)
      for (int x = 0; x < native->Width(); ++x) {
        const int index = c.indices[y][x];
        EXPECT_EQ(IndexAt(*native, x, y), index) << c.name << " at " << x << "," << y;
        // Skipped pixels must take the colour of palette entry 0, which is 0x400000 here, and not
        // plain black.
        EXPECT_EQ(ColorAt(*screen, x, y), Quad(c.layout.palette[index])) << c.name;
      }
  }
}

TEST(BmpReaderTest, MalformedFilesFailWithAReason) {
  const BmpLayout good{.width = 2, .height = 2, .bpp = 24, .pixels = Bytes(16, 0)};
  // Applies one change to a copy of the good layout and rebuilds the file, so a case differs from
  // a loadable file only in what its lambda sets.
  auto with = [&](auto change) {
    BmpLayout s = good;
    change(s);
    return Build(s);
  };
  Bytes shortHeader = Build(good);
  // The headers take 14 + 40 = 54 bytes, so this leaves just 16 bytes of the info header.
  shortHeader.resize(30);
  Bytes cutPixels = Build(good);
  cutPixels.pop_back();
  cutPixels.pop_back();
  cutPixels.pop_back();  // the last row loses one pixel byte as well as its padding
  Bytes cutMasks = with([](BmpLayout& s) {
    s.bpp = 16;
    s.compression = platform::kBiBitfields;
    s.pixels.clear();
  });
  // The built file has no masks and ends at 54. Extending it to 62 leaves 8 bytes where three
  // masks need 12.
  cutMasks.resize(14 + 40 + 8);
  Bytes notBmp = Build(good);
  notBmp[1] = 'A';

  struct Case {
    const char* name;
    // The two extreme heights fail for different reasons. INT32_MIN has no positive counterpart in
    // 32 bits and is a bad size, while -INT32_MAX is a valid top-down height whose 2 x 2147483647
    // pixels exceed the limit. That product also overflows a 32-bit int, so the reader needs a
    // wider type for it.
    Bytes bytes;
    // Searched for as a part of the message, so a single word such as "offset" is enough.
    const char* reason;
  } cases[] = {
      {"empty", {}, "not a BMP file"},
      {"no BM", notBmp, "not a BMP file"},
      {"odd header size", with([](BmpLayout& s) { s.headerSize = 20; }), "unsupported BMP header"},
      {"header cut", shortHeader, "truncated BMP header"},
      {"masks cut", cutMasks, "truncated BMP header"},
      {"zero width", with([](BmpLayout& s) { s.width = 0; }), "bad BMP size"},
      {"negative width", with([](BmpLayout& s) { s.width = -2; }), "bad BMP size"},
      {"zero height", with([](BmpLayout& s) { s.height = 0; }), "bad BMP size"},
      {"height INT32_MIN", with([](BmpLayout& s) { s.height = INT32_MIN; }), "bad BMP size"},
      {"above the pixel limit", with([](BmpLayout& s) { s.width = 16385, s.height = 16384; }),
       "BMP too large"},
      {"huge top-down", with([](BmpLayout& s) { s.height = -INT32_MAX; }), "BMP too large"},
      {"2 bpp", with([](BmpLayout& s) { s.bpp = 2; }), "bit depth"},
      {"RLE8 at 4 bpp", with([](BmpLayout& s) { s.bpp = 4, s.compression = platform::kBiRle8; }),
       "compression"},
      {"bit fields at 24 bpp", with([](BmpLayout& s) { s.compression = platform::kBiBitfields; }),
       "compression"},
      {"JPEG inside", with([](BmpLayout& s) { s.compression = 4; }), "unsupported BMP compression"},
      {"top-down RLE",
       with([](BmpLayout& s) { s.bpp = 8, s.height = -2, s.compression = platform::kBiRle8; }),
       "top-down RLE"},
      {"pixel offset inside the header", with([](BmpLayout& s) { s.offBits = 20; }), "offset"},
      {"pixel offset past the end", with([](BmpLayout& s) { s.offBits = 1000; }),
       "truncated BMP pixel data"},
      {"pixels cut", cutPixels, "truncated BMP pixel data"},
  };
  for (const Case& c : cases) {
    // Clears the message of the case before, so that it can't satisfy the search below.
    platform::SetLastError("");
    for (BmpLoadMode mode : {BmpLoadMode::Native, BmpLoadMode::ScreenFormat}) {
      EXPECT_EQ(platform::LoadBmpMemory(c.bytes.data(), c.bytes.size(), mode), nullptr) << c.name;
      EXPECT_NE(platform::LastError().find(c.reason), std::string::npos)
          << c.name << ": " << platform::LastError();
    }
  }
  // The largest allowed size passes the size check (and then fails on the missing pixels).
  Bytes limit = with([](BmpLayout& s) { s.width = 16384, s.height = 16384; });
  // 16384 x 16384 pixels at 24 bits need 805306368 bytes and the buffer holds 16, so the load
  // still fails, but with the message of the later check.
  EXPECT_EQ(Load(limit, BmpLoadMode::Native), nullptr);
  EXPECT_EQ(platform::LastError(), "truncated BMP pixel data");
}

TEST(BmpReaderTest, EveryTruncationIsRefusedOrSafe) {
  // Under the sanitizers this shows that no prefix of a real file is read past its end.
  for (const char* name : {"rgb24.bmp", "pal4.bmp", "rle8.bmp", "argb32_v5.bmp", "core4.bmp"}) {
    const Bytes full = ReadBytes(kDir + name);
    // With an empty file the loop below would not run at all and the test would pass without
    // checking anything.
    ASSERT_FALSE(full.empty()) << name;
    for (size_t n = 0; n < full.size(); ++n) {
      // An exact-size copy, so an over-read leaves the allocation.
      std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
      std::memcpy(copy.get(), full.data(), n);
      auto b = platform::LoadBmpMemory(copy.get(), n, BmpLoadMode::ScreenFormat);
      // A cut inside the last row's padding (at most 3 bytes) is accepted.
      if (std::string(name) != "rle8.bmp" && n + 3 < full.size()) {
        // For a 70-byte file, cuts down to 66 bytes or fewer must be refused. The RLE file is
        // exempt because a stream that stops early still loads, as RunLengthStreams shows; for it
        // the loop only exercises the reads.
        EXPECT_EQ(b, nullptr) << name << " cut to " << n;
      }
    }
  }
}

TEST(BmpReaderTest, FilesAndSniffing) {
  EXPECT_EQ(platform::LoadBmpFile(kDir + "missing.bmp", BmpLoadMode::Native), nullptr);
  EXPECT_FALSE(platform::LastError().empty());
  EXPECT_EQ(platform::LoadBmpFile(kDir, BmpLoadMode::Native), nullptr);  // a folder
  // This file opens normally, so the refusal has to come from its content, as the exact message
  // below confirms.
  EXPECT_EQ(platform::LoadBmpFile(kDir + "pattern.ppm", BmpLoadMode::Native), nullptr);
  EXPECT_EQ(platform::LastError(), "not a BMP file");

  const Bytes bmp = ReadBytes(kDir + "rgb24.bmp");
  EXPECT_TRUE(platform::LooksLikeBmp(bmp.data(), bmp.size()));
  // The first bytes are those of a real BMP, but 10 of them are not even a full 14-byte file
  // header, so the length has to count as well as the signature.
  EXPECT_FALSE(platform::LooksLikeBmp(bmp.data(), 10));
  // A null pointer with size 0 must be answered without reading through it.
  EXPECT_FALSE(platform::LooksLikeBmp(nullptr, 0));
  const Bytes ppm = ReadBytes(kDir + "pattern.ppm");
  EXPECT_FALSE(platform::LooksLikeBmp(ppm.data(), ppm.size()));
}

}  // namespace
