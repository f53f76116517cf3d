/*
 * Checks saving a 32-bit image as a 24-bit BMP file and loading such files back. Most tests fill
 * an image with known pixels, save it to one temporary path, and compare the raw bytes or the
 * reloaded pixels. Saving drops the fourth byte of a pixel and fills the rows to a multiple of 4
 * bytes, so comparisons after a reload cover only the three colour bytes. Files that the writer
 * does not produce are put together byte by byte to test the loader alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file.h"
#include "support/support.h"
#include "toolkit/images/bmp_alpha32.h"

namespace {

using test_support::ReadBytes;

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t{b[at + 3]} << 24;
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
  return uint16_t(b[at] | b[at + 1] << 8);
}

// Pixel i of the store holds bytes i*4+1, i*4+2, i*4+3 (blue, green, red) and 0xFF.
void Number(CKVR_BmpAlpha32& image) {
  for (int i = 0; i < image.m_nWidth * image.m_nHeight; ++i) {
    // Pixel 1 gets blue 5, green 6 and red 7 and is stored as 0xFF070605. The differing bytes
    // reveal swapped channels, and the 0xFF would show up in the file if the fourth byte were
    // written.
    const uint32_t b = uint8_t(i * 4 + 1), g = uint8_t(i * 4 + 2), r = uint8_t(i * 4 + 3);
    image.m_pBits[i] = 0xFF000000u | r << 16 | g << 8 | b;
  }
}

class BmpWriter : public testing::Test {
 protected:
  // Runs after a failed assertion as well, so one test's file does not reach the next.
  void TearDown() override { platform::DeleteFile(path_); }
  std::string path_ = platform::TempFolder() + "bmp_writer_test.bmp";
};

TEST_F(BmpWriter, HeadersRowsAndPaddingAreByteExact) {
  const int widths[] = {1, 3, 4, 5, 7};
  for (int width : widths) {
    const int height = 3;
    CKVR_BmpAlpha32 image;
    ASSERT_EQ(image.SetSize(width, height), 1);
    Number(image);
    ASSERT_EQ(image.SaveBmp24(path_.c_str()), 1);
    const std::vector<uint8_t> file = ReadBytes(path_);

    // Rounds three bytes a pixel up to a multiple of 4. Width 5 gives 15 and then 16, so three
    // rows make a file of 54 + 48 = 102 bytes; width 4 gives 12 and needs no fill.
    const uint32_t row = (3 * width + 3) / 4 * 4;
    const uint32_t length = 54 + row * height;
    ASSERT_EQ(file.size(), length) << width;
    EXPECT_EQ(file[0], 'B');
    EXPECT_EQ(file[1], 'M');
    EXPECT_EQ(U32(file, 2), length);
    EXPECT_EQ(U32(file, 6), 0u);
    // The pixels start after a 14-byte file header and a 40-byte info header.
    EXPECT_EQ(U32(file, 10), 54u);
    EXPECT_EQ(U32(file, 14), 40u);
    EXPECT_EQ(U32(file, 18), uint32_t(width));
    EXPECT_EQ(U32(file, 22), uint32_t(height));
    EXPECT_EQ(U16(file, 26), 1);
    EXPECT_EQ(U16(file, 28), 24);
    EXPECT_EQ(U32(file, 30), 0u);
    EXPECT_EQ(U32(file, 34), row * height);
    for (size_t at = 38; at < 54; ++at) EXPECT_EQ(file[at], 0);

    // Store order (bottom row first), three bytes a pixel, zero padding, byte 3 dropped.
    std::vector<uint8_t> expected;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const int i = y * width + x;
        expected.insert(expected.end(),
                        {uint8_t(i * 4 + 1), uint8_t(i * 4 + 2), uint8_t(i * 4 + 3)});
      }
      expected.resize(expected.size() + row - 3 * width, 0);
    }
    EXPECT_EQ(std::vector<uint8_t>(file.begin() + 54, file.end()), expected) << width;
  }
}

TEST_F(BmpWriter, EmptyImageWritesTheHeadersAlone) {
  CKVR_BmpAlpha32 image;
  // An image that was never given a size still saves with success, as a file that states 0 x 0.
  ASSERT_EQ(image.SaveBmp24(path_.c_str()), 1);
  const std::vector<uint8_t> file = ReadBytes(path_);
  ASSERT_EQ(file.size(), 54u);
  EXPECT_EQ(U32(file, 2), 54u);
  EXPECT_EQ(U32(file, 18), 0u);
  EXPECT_EQ(U32(file, 22), 0u);
  EXPECT_EQ(U32(file, 34), 0u);

  // And it reads back as an empty image: a loaded picture is replaced by nothing.
  CKVR_BmpAlpha32 loaded;
  ASSERT_EQ(loaded.SetSize(2, 2), 1);
  ASSERT_EQ(loaded.LoadBmpFile(path_.c_str()), 1);
  EXPECT_EQ(loaded.m_nWidth, 0);
  EXPECT_EQ(loaded.m_nHeight, 0);
  EXPECT_EQ(loaded.m_pBits, nullptr);

  // Only a well-formed 0 x 0 file counts: one empty side, a compression or a cut header is
  // still refused, and the image kept.
  const std::vector<uint8_t> good = file;
  struct Change {
    const char* what;
    size_t at;
    uint8_t value;
    size_t length;
  } changes[] = {{"width 3", 18, 3, 54},  {"height 3", 22, 3, 54},    {"RLE8", 30, 1, 54},
                 {"planes 2", 26, 2, 54}, {"bit count 7", 28, 7, 54}, {"cut header", 0, 'B', 40}};
  for (const Change& c : changes) {
    std::vector<uint8_t> bad = good;
    bad[c.at] = c.value;
    bad.resize(c.length);
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before it is loaded.
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bad.data()), std::streamsize(bad.size()));
    CKVR_BmpAlpha32 kept;
    ASSERT_EQ(kept.SetSize(2, 2), 1);
    EXPECT_EQ(kept.LoadBmpFile(path_.c_str()), 0) << c.what;
    EXPECT_EQ(kept.m_nWidth, 2) << c.what;
  }
}

TEST_F(BmpWriter, MissingFolderFailsAndALongerFileIsReplaced) {
  CKVR_BmpAlpha32 image;
  ASSERT_EQ(image.SetSize(1, 1), 1);
  image.m_pBits[0] = 0xFF102030;
  const std::string missing = platform::TempFolder() + "no-such-folder/out.bmp";
  EXPECT_EQ(image.SaveBmp24(missing.c_str()), 0);

  // The old file is longer than the new one, so 500 bytes must shrink to 54 + 4 = 58; leftover
  // bytes would mean that it was overwritten without being cut.
  std::ofstream(path_, std::ios::binary) << std::string(500, 'z');
  ASSERT_EQ(image.SaveBmp24(path_.c_str()), 1);
  const std::vector<uint8_t> file = ReadBytes(path_);
  ASSERT_EQ(file.size(), 58u);
  EXPECT_EQ(std::vector<uint8_t>(file.begin() + 54, file.end()),
            (std::vector<uint8_t>{0x30, 0x20, 0x10, 0}));
}

// What the writer produces loads back to the same colours, every width's padding included.
TEST_F(BmpWriter, RoundTripThroughLoadBmpFile) {
  // These widths need 1, 2, 3, 0, 2 and 1 bytes of row fill, which covers all possible amounts.
  for (int width : {1, 2, 3, 4, 6, 9}) {
    CKVR_BmpAlpha32 image;
    ASSERT_EQ(image.SetSize(width, 4), 1);
    Number(image);
    ASSERT_EQ(image.SaveBmp24(path_.c_str()), 1);
    CKVR_BmpAlpha32 loaded;
    ASSERT_EQ(loaded.LoadBmpFile(path_.c_str()), 1) << width;
    ASSERT_EQ(loaded.m_nWidth, width);
    ASSERT_EQ(loaded.m_nHeight, 4);
    EXPECT_EQ(loaded.m_dcMem->SelectedBitmap(), loaded.m_bmpDib.get());
    for (int i = 0; i < width * 4; ++i) {
      ASSERT_EQ(loaded.m_pBits[i] & 0x00FFFFFFu, image.m_pBits[i] & 0x00FFFFFFu) << width;
    }
  }
}

// A variant the writer never makes: 8 bits with a colour table, rows top-down.
TEST_F(BmpWriter, LoadBmpFileConvertsOtherVariants) {
  // The length of 70 is 54 bytes of headers, 8 of colours and 8 of pixels, and the pixel offset of
  // 62 leaves room for just two colours. In the info header the height bytes 0xFE, 0xFF, 0xFF,
  // 0xFF are -2, which marks the rows as top-down.
  std::vector<uint8_t> file = {'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0};
  const uint8_t info[40] = {40, 0, 0, 0, 2, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 8, 0};
  file.insert(file.end(), info, info + 40);
  file.insert(file.end(), {0x30, 0x20, 0x10, 0, 0x03, 0x02, 0x01, 0});  // two colours
  // A row is two index bytes and two of fill: indices 0 and 1 on top, 1 and 1 below.
  file.insert(file.end(), {0, 1, 0, 0, 1, 1, 0, 0});                    // top row first
  std::ofstream(path_, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  CKVR_BmpAlpha32 image;
  ASSERT_EQ(image.LoadBmpFile(path_.c_str()), 1);
  ASSERT_EQ(image.m_nWidth, 2);
  ASSERT_EQ(image.m_nHeight, 2);
  // Store order is bottom-up: the file's second row comes first.
  const uint32_t expected[] = {0x010203, 0x010203, 0x102030, 0x010203};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(image.m_pBits[i] & 0x00FFFFFFu, expected[i]) << i;
}

}  // namespace
