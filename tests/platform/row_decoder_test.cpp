// The row decoders against the whole-picture decoders: same pixels, same failures.
#include "platform/row_decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/types.h"

namespace fs = std::filesystem;

namespace {

// --- A small PNG writer (stored deflate blocks), for colour types and depths the encoders
// never produce.

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void PutBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

void Chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  PutBe32(out, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  PutBe32(out, Crc32(body.data(), body.size()));
}

std::vector<uint8_t> Zlib(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> z = {0x78, 0x01};
  size_t pos = 0;
  do {
    const size_t n = std::min<size_t>(raw.size() - pos, 65535);
    z.push_back(pos + n == raw.size() ? 1 : 0);
    z.push_back(static_cast<uint8_t>(n));
    z.push_back(static_cast<uint8_t>(n >> 8));
    z.push_back(static_cast<uint8_t>(~n));
    z.push_back(static_cast<uint8_t>(~n >> 8));
    z.insert(z.end(), raw.begin() + static_cast<ptrdiff_t>(pos),
             raw.begin() + static_cast<ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < raw.size());
  uint32_t a = 1, b = 0;
  for (uint8_t c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  PutBe32(z, b << 16 | a);
  return z;
}

struct PngLayout {
  const char* name;
  int colorType;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
  int depth;
  bool trns;
};

int Channels(int colorType) {
  switch (colorType) {
    case 2:
      return 3;
    case 4:
      return 2;
    case 6:
      return 4;
    default:
      return 1;
  }
}

// surplus: zero bytes the zlib stream carries after the last row.
std::vector<uint8_t> MakePng(const PngLayout& layout, int width, int height, size_t surplus = 0) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  PutBe32(ihdr, static_cast<uint32_t>(width));
  PutBe32(ihdr, static_cast<uint32_t>(height));
  ihdr.push_back(static_cast<uint8_t>(layout.depth));
  ihdr.push_back(static_cast<uint8_t>(layout.colorType));
  ihdr.push_back(0);
  ihdr.push_back(0);
  ihdr.push_back(0);
  Chunk(out, "IHDR", ihdr);
  if (layout.colorType == 3) {
    std::vector<uint8_t> plte;
    for (int i = 0; i < 16; ++i) {
      plte.push_back(static_cast<uint8_t>(i * 17));
      plte.push_back(static_cast<uint8_t>(255 - i * 13));
      plte.push_back(static_cast<uint8_t>(i * 7));
    }
    Chunk(out, "PLTE", plte);
    if (layout.trns) Chunk(out, "tRNS", {0, 40, 128, 200, 255, 90});
  } else if (layout.trns && layout.colorType == 0) {
    Chunk(out, "tRNS", {0, 3});
  } else if (layout.trns && layout.colorType == 2) {
    Chunk(out, "tRNS", {0, 3, 0, 5, 0, 7});
  }
  const int bitsPerPixel = Channels(layout.colorType) * layout.depth;
  const size_t rowBytes = (static_cast<size_t>(width) * bitsPerPixel + 7) / 8;
  std::vector<uint8_t> raw;
  uint32_t h = 12345;
  for (int y = 0; y < height; ++y) {
    raw.push_back(static_cast<uint8_t>(y % 5));  // every filter type
    for (size_t i = 0; i < rowBytes; ++i) {
      h = h * 1103515245u + 12345u;
      uint8_t v = static_cast<uint8_t>(h >> 16);
      if (layout.colorType == 3 && layout.depth == 8) v &= 0x0F;  // inside the palette
      raw.push_back(v);
    }
  }
  raw.resize(raw.size() + surplus);
  Chunk(out, "IDAT", Zlib(raw));
  Chunk(out, "IEND", {});
  return out;
}

class RowDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/row_decoder_test_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    root_ = name;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path path = root_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  std::string Encode(const std::string& name, const char* mime, int width, int height, bool alpha) {
    std::unique_ptr<platform::ArgbImage> image = platform::ArgbImage::Create(width, height);
    uint32_t h = 99;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        h = h * 1664525u + 1013904223u;
        const uint32_t a = alpha ? (h >> 24) : 0xFF;
        image->SetPixel(x, y,
                        a << 24 | ((x * 5) & 0xFF) << 16 | ((y * 3) & 0xFF) << 8 | (h & 0xFF));
      }
    }
    if (const platform::ImageEncoder* e = platform::FindImageEncoder(mime)) {
      const std::string path = (root_ / name).string();
      EXPECT_TRUE(platform::EncodeImageFile(*image, path, *e)) << platform::LastError();
      return path;
    }
    ADD_FAILURE() << "no encoder " << mime;
    return {};
  }

  fs::path root_;
};

// Reads every row, in bands of uneven heights, and compares with the whole decode.
void ExpectSameAsWholeDecode(const std::string& path, bool expectStreams) {
  SCOPED_TRACE(path);
  std::unique_ptr<platform::ArgbImage> whole = platform::DecodeImageFile(path);
  const std::string wholeReason = whole ? "" : platform::LastError();
  std::unique_ptr<platform::RowDecoder> rows = platform::OpenRowDecoder(path);
  if (!whole) {
    // The failure may come at open or part of the way down, with the same reason.
    if (rows) {
      std::vector<uint32_t> band(static_cast<size_t>(rows->Width()) * 7);
      bool ok = true;
      for (int y = 0; ok && y < rows->Height(); y += 7) {
        ok = rows->ReadRows(band.data(), rows->Width(), std::min(7, rows->Height() - y));
      }
      EXPECT_FALSE(ok);
    }
    EXPECT_EQ(platform::LastError(), wholeReason);
    return;
  }
  ASSERT_TRUE(rows) << platform::LastError();
  EXPECT_EQ(rows->Streams(), expectStreams);
  ASSERT_EQ(rows->Width(), whole->Width());
  ASSERT_EQ(rows->Height(), whole->Height());
  const int width = whole->Width();
  const size_t stride = static_cast<size_t>(width) + 3;  // a stride wider than a row
  std::vector<uint32_t> band(stride * 5);
  int y = 0;
  for (int step = 1; y < whole->Height(); step = step % 5 + 1) {
    const int count = std::min(step, whole->Height() - y);
    ASSERT_TRUE(rows->ReadRows(band.data(), stride, count)) << platform::LastError();
    for (int r = 0; r < count; ++r) {
      ASSERT_TRUE(std::equal(band.begin() + static_cast<ptrdiff_t>(r * stride),
                             band.begin() + static_cast<ptrdiff_t>(r * stride + width),
                             whole->Row(y + r)))
          << "row " << y + r;
    }
    y += count;
  }
  EXPECT_FALSE(rows->ReadRows(band.data(), stride, 1));  // past the last row
}

TEST_F(RowDecoderTest, EveryFixtureGivesTheWholeDecodersPixelsOrItsFailure) {
  for (const auto& entry : fs::directory_iterator(fs::path(QUILLMERE_FIXTURES) / "images")) {
    const std::string name = entry.path().filename().string();
    const bool streams = (name.rfind("jpeg_", 0) == 0 && name != "jpeg_truncated.jpg") ||
                         name == "png_palette_trns.png" || name == "png_transparent.png" ||
                         name == "png_text_chunks.png" || name == "tiff_alpha_lzw.tif";
    ExpectSameAsWholeDecode(entry.path().string(), streams);
  }
  for (const auto& entry : fs::directory_iterator(fs::path(QUILLMERE_FIXTURES) / "bmp")) {
    const std::string name = entry.path().filename().string();
    // RLE files decode whole; the PBM and PPM files are no pictures to the decoders.
    const bool streams = name.rfind("rle", 0) != 0 && entry.path().extension() == ".bmp";
    ExpectSameAsWholeDecode(entry.path().string(), streams);
  }
}

// Damaged files of every kind, the fuzzers' committed finds: the streamed and the whole decoder
// come to the same outcome (one rule: a fatal library error refuses the picture, and an early
// end keeps what was decoded only where both decoders keep it).
TEST_F(RowDecoderTest, EveryCommittedDamagedFileHasOneOutcomeOnBothPaths) {
  const fs::path corpora = fs::path(QUILLMERE_FIXTURES) / "../../fuzz/corpus";
  for (const char* corpus : {"decode", "row_decode", "bmp", "ico"}) {
    for (const auto& entry : fs::directory_iterator(corpora / corpus)) {
      std::unique_ptr<platform::RowDecoder> probe = platform::OpenRowDecoder(entry.path());
      ExpectSameAsWholeDecode(entry.path().string(), probe && probe->Streams());
    }
  }
}

// Damage built here that the decoders once judged apart: a strip byte count of 0xFFFFFFFF, and
// fill bytes (0xFF) before markers, in the headers and between the scan and the end.
TEST_F(RowDecoderTest, DamageBuiltHereHasOneOutcomeOnBothPaths) {
  auto bytesOf = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  };
  std::vector<uint8_t> tiff = bytesOf(Encode("strip.tif", "image/tiff", 40, 30, false));
  const bool little = tiff[0] == 'I';
  auto u16 = [&](size_t at) {
    return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
  };
  const size_t ifd = little ? (tiff[4] | tiff[5] << 8 | tiff[6] << 16 | size_t{tiff[7]} << 24)
                            : (size_t{tiff[4]} << 24 | tiff[5] << 16 | tiff[6] << 8 | tiff[7]);
  for (int i = 0; i < u16(ifd); ++i) {
    const size_t entry = ifd + 2 + 12 * static_cast<size_t>(i);
    if (u16(entry) == 279) std::fill(tiff.begin() + entry + 8, tiff.begin() + entry + 12, 0xFF);
  }
  ExpectSameAsWholeDecode(Write("strip_ffffffff.tif", tiff), true);

  const std::vector<uint8_t> jpeg = bytesOf(Encode("fill.jpg", "image/jpeg", 40, 30, false));
  std::vector<uint8_t> filled;
  for (size_t i = 0; i < jpeg.size(); ++i) {
    // Before every marker outside the scan (and before the end marker), a run of fill bytes.
    const bool marker = jpeg[i] == 0xFF && i + 1 < jpeg.size() && jpeg[i + 1] != 0 &&
                        (jpeg[i + 1] < 0xD0 || jpeg[i + 1] > 0xD7) && i > 0;
    if (marker) filled.insert(filled.end(), 7, 0xFF);
    filled.push_back(jpeg[i]);
  }
  ExpectSameAsWholeDecode(Write("fill.jpg", filled), true);
}

TEST_F(RowDecoderTest, EncodedFilesOfEveryFormat) {
  struct Case {
    const char* name;
    const char* mime;
    int width, height;
    bool alpha;
    bool streams;
  };
  const Case cases[] = {
      {"a.jpg", "image/jpeg", 37, 29, false, true},  {"b.jpg", "image/jpeg", 1, 1, false, true},
      {"c.png", "image/png", 41, 17, true, true},    {"d.png", "image/png", 16, 3, false, true},
      {"e.tif", "image/tiff", 23, 31, true, true},   {"f.bmp", "image/bmp", 13, 9, false, true},
      {"g.webp", "image/webp", 19, 11, true, false},
  };
  for (const Case& c : cases) {
    ExpectSameAsWholeDecode(Encode(c.name, c.mime, c.width, c.height, c.alpha), c.streams);
  }
}

TEST_F(RowDecoderTest, PngColourTypesAndDepths) {
  const PngLayout layouts[] = {
      {"grey1.png", 0, 1, false},    {"grey4.png", 0, 4, false},   {"grey8trns.png", 0, 8, true},
      {"grey16.png", 0, 16, false},  {"rgb8trns.png", 2, 8, true}, {"rgb16.png", 2, 16, false},
      {"pal2.png", 3, 2, false},     {"pal8trns.png", 3, 8, true}, {"greya8.png", 4, 8, false},
      {"greya16.png", 4, 16, false}, {"rgba8.png", 6, 8, false},   {"rgba16.png", 6, 16, false},
  };
  for (const PngLayout& layout : layouts) {
    ExpectSameAsWholeDecode(Write(layout.name, MakePng(layout, 13, 11)), true);
  }
}

TEST_F(RowDecoderTest, DataEndingPartWayDownFailsWhenItsRowsAreRead) {
  const std::string jpeg = Encode("whole.jpg", "image/jpeg", 64, 64, false);
  const std::string png = Write("whole.png", MakePng({"", 2, 8, false}, 40, 40));
  const std::string tiff = Encode("whole.tif", "image/tiff", 300, 200, false);
  for (const std::string& path : {jpeg, png, tiff}) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    bytes.resize(bytes.size() * 2 / 3);
    ExpectSameAsWholeDecode(Write("cut_" + fs::path(path).filename().string(), bytes), true);
  }
}

// Another process cuts the file short between two bands: the band that needs the lost bytes
// fails with a reason (the BMP reader once mapped the file and died of SIGBUS here).
TEST_F(RowDecoderTest, FileCutShortBetweenBandsEndsWithAReason) {
  const std::string bmp = Encode("cut.bmp", "image/bmp", 64, 512, false);
  const std::string jpeg = Encode("cut.jpg", "image/jpeg", 512, 1024, false);
  for (const std::string& path : {bmp, jpeg}) {
    SCOPED_TRACE(path);
    std::unique_ptr<platform::RowDecoder> rows = platform::OpenRowDecoder(path);
    ASSERT_TRUE(rows) << platform::LastError();
    ASSERT_TRUE(rows->Streams());
    std::vector<uint32_t> band(static_cast<size_t>(rows->Width()) * 16);
    ASSERT_TRUE(rows->ReadRows(band.data(), rows->Width(), 16)) << platform::LastError();
    fs::resize_file(path, fs::file_size(path) / 3);
    bool ok = true;
    while (ok && rows->RowsRead() < rows->Height()) {
      ok = rows->ReadRows(band.data(), rows->Width(), 16);
    }
    EXPECT_FALSE(ok);
    EXPECT_NE(platform::LastError().find("truncated"), std::string::npos) << platform::LastError();
  }
}

// A zlib stream that goes on after the last row is not inflated to its end: the picture is
// whole once its rows are, even when the file stops inside the surplus.
TEST_F(RowDecoderTest, PngStreamGoingOnAfterTheLastRowIsNotRead) {
  std::vector<uint8_t> bytes = MakePng({"", 2, 8, false}, 16, 16, 1 << 20);
  bytes.resize(bytes.size() / 2);
  const std::string path = Write("surplus.png", bytes);
  ASSERT_NE(platform::DecodeImageFile(path), nullptr) << platform::LastError();
  ExpectSameAsWholeDecode(path, true);
}

// A valid picture beyond libpng's own default height limit is no corrupt file.
TEST_F(RowDecoderTest, PngTallerThanAMillionRows) {
  const std::string path = Write("tall.png", MakePng({"", 0, 1, false}, 1, 1'200'000));
  ExpectSameAsWholeDecode(path, true);
  ASSERT_NE(platform::DecodeImageFile(path), nullptr) << platform::LastError();
}

TEST_F(RowDecoderTest, FilesThatAreNoPictures) {
  ExpectSameAsWholeDecode((root_ / "missing.png").string(), false);
  ExpectSameAsWholeDecode(root_.string(), false);
  ExpectSameAsWholeDecode(Write("empty.jpg", {}), false);
  ExpectSameAsWholeDecode(Write("text.png", {'h', 'e', 'l', 'l', 'o'}), false);
}

}  // namespace
