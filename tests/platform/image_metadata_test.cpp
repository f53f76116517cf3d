// EXIF orientation and ICC profiles read from JPEG, PNG, TIFF and WebP bytes built here, and
// the orientation applied to pixels.
#include "platform/image_metadata.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/types.h"
#include "support/support.h"

namespace {

using Blob = std::vector<uint8_t>;

// A text holding NUL bytes must arrive as a std::string built with an explicit length, as in Exif
// and Iccp; a plain literal is cut at its first NUL.
void Put(Blob& b, const std::string& s) {
  b.insert(b.end(), s.begin(), s.end());
}
void Put(Blob& b, const Blob& s) {
  b.insert(b.end(), s.begin(), s.end());
}
// Only the low 16 bits are kept: the shifted value is narrowed to one byte by push_back. 0x0112
// becomes 01 12 here and 12 01 in Le16.
void Be16(Blob& b, uint32_t v) {
  b.push_back(v >> 8), b.push_back(v & 0xFF);
}
void Be32(Blob& b, uint32_t v) {
  Be16(b, v >> 16), Be16(b, v & 0xFFFF);
}
void Le16(Blob& b, uint32_t v) {
  b.push_back(v & 0xFF), b.push_back(v >> 8 & 0xFF);
}
void Le32(Blob& b, uint32_t v) {
  Le16(b, v & 0xFFFF), Le16(b, v >> 16);
}

// A TIFF header and one directory: orientation (SHORT) and, when given, an ICC profile.
Blob Tiff(bool little, uint32_t orientation, const Blob& icc = {}) {
  Blob b;
  auto u16 = [&](uint32_t v) { little ? Le16(b, v) : Be16(b, v); };
  auto u32 = [&](uint32_t v) { little ? Le32(b, v) : Be32(b, v); };
  Put(b, little ? "II" : "MM");
  // The header is 8 bytes: byte-order mark, the number 42 and the directory's offset, which is 8
  // because the directory follows at once.
  u16(42);
  u32(8);
  u16(icc.empty() ? 1 : 2);
  // The orientation fits in the entry's four-byte value field, so it is stored there and not
  // behind an offset. A SHORT takes the first two bytes of that field in either byte order, and
  // the zero fills the rest.
  u16(0x0112), u16(3), u32(1), u16(orientation), u16(0);
  // The profile is too long for a value field, so its entry holds an offset from the start of the
  // header: 8 header bytes, 2 for the entry count, 24 for two entries and 4 for the next-directory
  // link put it at 38, where the last Put appends it. Another entry here would have to raise both
  // the count and this sum by its 12 bytes.
  if (!icc.empty())
    u16(0x8773), u16(7), u32(static_cast<uint32_t>(icc.size())), u32(8 + 2 + 24 + 4);
  u32(0);  // no next directory
  Put(b, icc);
  return b;
}

// The length field counts its own two bytes but not the marker, so an empty payload gives 2. The
// sum must fit in 16 bits, which limits a payload to 65533 bytes; longer profiles have to be split
// over several segments.
Blob Segment(uint8_t marker, const Blob& payload) {
  Blob b = {0xFF, marker};
  Be16(b, static_cast<uint32_t>(payload.size() + 2));
  Put(b, payload);
  return b;
}

// Sequence numbers start at 1, and each chunk repeats the total. A reader can therefore put the
// parts in order and notice a missing or repeated one, which the cases below exercise.
Blob IccChunk(int sequence, int count, const Blob& part) {
  Blob p;
  Put(p, std::string("ICC_PROFILE", 11));
  p.push_back(0);
  p.push_back(static_cast<uint8_t>(sequence));
  p.push_back(static_cast<uint8_t>(count));
  Put(p, part);
  return Segment(0xE2, p);
}

// The given segments stand between the start marker and a token scan: an empty scan header, two
// data bytes and the end marker. That is enough for reading metadata, but there is no picture to
// decode.
Blob Jpeg(const std::vector<Blob>& segments) {
  Blob b = {0xFF, 0xD8};
  for (const Blob& s : segments) Put(b, s);
  Put(b, Blob{0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0xFF, 0xD9});
  return b;
}

// The six identifier bytes come before the TIFF header, and offsets inside the TIFF data count
// from that header, so the result of Tiff fits in unchanged.
Blob Exif(const Blob& tiff) {
  Blob p;
  Put(p, std::string("Exif\0\0", 6));
  Put(p, tiff);
  return Segment(0xE1, p);
}

// The length covers the data alone, not the type or the CRC, so a chunk takes 12 bytes more than
// its data.
Blob PngChunk(const std::string& type, const Blob& data) {
  Blob b;
  Be32(b, static_cast<uint32_t>(data.size()));
  Put(b, type);
  Put(b, data);
  Be32(b, 0);  // the reader does not check CRCs; the decoder does
  return b;
}

Blob Compressed(const Blob& data) {
  // The variable goes in as the room available and comes back as the bytes used, so the buffer is
  // cut to it afterwards.
  uLongf length = compressBound(data.size());
  Blob out(length);
  EXPECT_EQ(compress(out.data(), &length, data.data(), data.size()), Z_OK);
  out.resize(length);
  return out;
}

// The signature (8 bytes) and the IHDR chunk (25 bytes) put the first given chunk at offset 33.
// The IHDR content is filler, so these files serve the metadata reader only.
Blob Png(const std::vector<Blob>& chunks) {
  Blob b;
  Put(b, std::string("\x89PNG\r\n\x1A\n", 8));
  Put(b, PngChunk("IHDR", Blob(13, 1)));
  for (const Blob& c : chunks) Put(b, c);
  Put(b, PngChunk("IEND", {}));
  return b;
}

// The chunk data is a profile name ended by NUL, one byte for the compression method (0 is
// deflate) and the zlib stream. The explicit length 5 keeps both zero bytes.
Blob Iccp(const Blob& profile) {
  Blob data;
  Put(data, std::string("icc\0\0", 5));
  Put(data, Compressed(profile));
  return PngChunk("iCCP", data);
}

// A chunk's size field leaves out the pad byte that brings odd data to an even length, while the
// RIFF size counts it, along with the WEBP tag. Three data bytes are thus stated as 3 but take up
// 4.
Blob Webp(const std::vector<std::pair<std::string, Blob>>& chunks) {
  Blob body;
  Put(body, "WEBP");
  for (const auto& [type, data] : chunks) {
    Put(body, type);
    Le32(body, static_cast<uint32_t>(data.size()));
    Put(body, data);
    if (data.size() & 1) body.push_back(0);
  }
  Blob b;
  Put(b, "RIFF");
  Le32(b, static_cast<uint32_t>(body.size()));
  Put(b, body);
  return b;
}

// The pattern repeats only after 256 bytes, so parts joined in the wrong order show up: in a
// 3000-byte profile cut at 1000, the first part starts with 3 and the second with 91.
Blob Profile(size_t size) {
  Blob p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

// An empty icc means that no profile may be reported, and orientation 1 is what is expected when
// the bytes give none that is usable.
struct MetadataCase {
  const char* what;
  Blob bytes;
  int orientation;
  Blob icc;
};

// The loop runs up to and including the full length, so the whole file is compared with its bytes
// as well. The work grows with the square of the case's size, so keep the cases to a few thousand
// bytes.
void ExpectMetadata(const MetadataCase& c) {
  SCOPED_TRACE(c.what);
  const platform::ImageMetadata meta = platform::ReadImageMetadata(c.bytes.data(), c.bytes.size());
  EXPECT_EQ(meta.orientation, c.orientation);
  EXPECT_EQ(meta.iccProfile, c.icc);
  // Every truncation reads without fault and gives an orientation in range; read from a file
  // (which walks the records rather than reading it whole) each gives what its bytes give.
  const int fd = ::memfd_create("metadata", 0);  // a file that never reaches a disk
  ASSERT_GE(fd, 0);
  // Opening this path reaches the memory file through the descriptor, which must therefore stay
  // open until the last read.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  for (size_t n = 0; n <= c.bytes.size(); ++n) {
    const platform::ImageMetadata cut = platform::ReadImageMetadata(c.bytes.data(), n);
    EXPECT_TRUE(cut.orientation >= 1 && cut.orientation <= 8) << n;
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::pwrite(fd, c.bytes.data(), n, 0), static_cast<ssize_t>(n));
    const platform::ImageMetadata file = platform::ReadImageMetadataFile(path);
    EXPECT_EQ(file.orientation, cut.orientation) << n;
    EXPECT_EQ(file.iccProfile, cut.iccProfile) << n;
  }
  ::close(fd);
}

TEST(ImageMetadata, ReadsOrientationAndProfile) {
  const Blob icc = Profile(3000);
  const Blob head(icc.begin(), icc.begin() + 1000);
  const Blob tail(icc.begin() + 1000, icc.end());
  const MetadataCase cases[] = {
      {"JPEG, little-endian EXIF", Jpeg({Exif(Tiff(true, 6))}), 6, {}},
      {"JPEG, big-endian EXIF", Jpeg({Exif(Tiff(false, 8))}), 8, {}},
      {"JPEG, profile in two chunks out of order",
       Jpeg({IccChunk(2, 2, tail), Exif(Tiff(true, 3)), IccChunk(1, 2, head)}), 3, icc},
      {"JPEG, a chunk missing", Jpeg({IccChunk(1, 2, head)}), 1, {}},
      {"JPEG, a chunk twice", Jpeg({IccChunk(1, 1, head), IccChunk(1, 1, tail)}), 1, {}},
      {"JPEG, orientation out of range", Jpeg({Exif(Tiff(true, 9))}), 1, {}},
      {"JPEG, EXIF after the scan is not read",
       [] {
         // The extra segment lands behind the end marker, where the orientation 6 it carries must
         // be ignored.
         Blob b = Jpeg({});
         Put(b, Exif(Tiff(true, 6)));
         return b;
       }(),
       1,
       {}},
      {"PNG, iCCP and eXIf", Png({Iccp(icc), PngChunk("eXIf", Tiff(false, 5))}), 5, icc},
      {"PNG, damaged iCCP stream", Png({PngChunk("iCCP", Blob{'a', 0, 0, 1, 2, 3})}), 1, {}},
      {"PNG, iCCP with another compression method",
       [&] {
         Blob data;
         // The same valid stream as Iccp makes, but with method byte 1, so only that byte can be
         // the cause of the refusal.
         Put(data, std::string("icc\0\1", 5));
         Put(data, Compressed(icc));
         return Png({PngChunk("iCCP", data)});
       }(),
       1,
       {}},
      {"WebP, ICCP and EXIF", Webp({{"VP8X", Blob(10)}, {"ICCP", icc}, {"EXIF", Tiff(true, 7)}}), 7,
       icc},
      {"WebP, odd-sized chunk padded", Webp({{"XYZW", Blob(3)}, {"ICCP", head}}), 1, head},
      // For TIFF, what the decoder leaves to do (see DecodedTiffTurnsUpright).
      {"TIFF", Tiff(true, 6, icc), 7, icc},
      {"TIFF, big-endian", Tiff(false, 4, head), 1, head},
      {"GIF",
       [] {
         Blob b;
         Put(b, "GIF89a");
         return b;
       }(),
       1,
       {}},
      {"empty", {}, 1, {}},
  };
  for (const MetadataCase& c : cases) ExpectMetadata(c);
}

// A negative version makes a plain box. Otherwise four more bytes follow the type, the version in
// the top one and the flags in the other three, and the size at the front counts them too.
Blob IsoBox(const std::string& type, const Blob& payload, int version = -1, uint32_t flags = 0) {
  Blob b;
  Be32(b, static_cast<uint32_t>(8 + (version >= 0 ? 4 : 0) + payload.size()));
  Put(b, type);
  if (version >= 0) Be32(b, static_cast<uint32_t>(version) << 24 | flags);
  Put(b, payload);
  return b;
}

// A HEIF file's boxes, no pixels: item 1 is primary; properties are associated by index
// (1-based) to items, in order.
Blob Heif(const std::vector<Blob>& properties,
          const std::vector<std::pair<uint16_t, std::vector<int>>>& associations, bool wide) {
  Blob ipco;
  for (const Blob& p : properties) Put(ipco, p);
  Blob ipma;
  Be32(ipma, static_cast<uint32_t>(associations.size()));
  for (const auto& [item, indexes] : associations) {
    Be16(ipma, item);
    ipma.push_back(static_cast<uint8_t>(indexes.size()));
    // The top bit marks a property as essential and the rest is its index: index 1 is written as
    // 0x81, or as 0x8001 when wide. The narrow form has room for indexes up to 127. Flag 1 on the
    // ipma box below tells the reader which form is used, so the two must change together.
    for (int index : indexes) wide ? Be16(ipma, 0x8000 | index) : ipma.push_back(0x80 | index);
  }
  Blob pitm;
  Be16(pitm, 1);
  Blob meta;
  Put(meta, IsoBox("hdlr", Blob(20, 0), 0));
  Put(meta, IsoBox("pitm", pitm, 0));
  Put(meta, IsoBox("iprp", [&] {
        Blob iprp = IsoBox("ipco", ipco);
        Put(iprp, IsoBox("ipma", ipma, 0, wide ? 1 : 0));
        return iprp;
      }()));
  Blob ftyp;
  Put(ftyp, "heic");
  Be32(ftyp, 0);
  Put(ftyp, "mif1heic");
  Blob b = IsoBox("ftyp", ftyp);
  Put(b, IsoBox("meta", meta, 0));
  return b;
}

// A rotation counts quarter turns anticlockwise, while EXIF names the result, so one turn gives 8
// and three give 6. Order matters: the picture 1 2 3 / 4 5 6 turned once is 3 6 / 2 5 / 1 4, and
// mirrored after that it is 6 3 / 5 2 / 4 1, which is orientation 7. The ispe box in the first
// case only takes index 1, so that the rotation is found at index 2.
TEST(ImageMetadata, ReadsHeifRotationMirroringAndProfile) {
  const Blob icc = Profile(400);
  Blob colr;
  Put(colr, "prof");
  Put(colr, icc);
  const Blob ispe = IsoBox("ispe", Blob(12, 0), 0);
  auto irot = [](uint8_t angle) { return IsoBox("irot", {angle}); };
  auto imir = [](uint8_t axis) { return IsoBox("imir", {axis}); };
  const MetadataCase cases[] = {
      {"a quarter anticlockwise", Heif({ispe, irot(1)}, {{1, {1, 2}}}, false), 8, {}},
      {"three quarters", Heif({irot(3)}, {{1, {1}}}, false), 6, {}},
      {"half", Heif({irot(2)}, {{1, {1}}}, true), 3, {}},
      {"mirrored left to right", Heif({imir(0)}, {{1, {1}}}, false), 2, {}},
      {"mirrored top to bottom", Heif({imir(1)}, {{1, {1}}}, false), 4, {}},
      {"turned, then mirrored", Heif({irot(1), imir(0)}, {{1, {1, 2}}}, false), 7, {}},
      {"another item's turn", Heif({irot(1)}, {{2, {1}}, {1, {}}}, false), 1, {}},
      {"profile", Heif({IsoBox("colr", colr), irot(3)}, {{1, {1, 2}}}, true), 6, icc},
      {"index past the properties", Heif({irot(1)}, {{1, {5}}}, false), 1, {}},
  };
  for (const MetadataCase& c : cases) ExpectMetadata(c);
}

// A file that is mostly holes: its metadata is read from the records that hold it, not from the
// whole file, so a gigabyte of holes costs no memory. Each case is read in a child process that
// reports how far its peak memory grew.
TEST(ImageMetadata, FileMetadataIsReadWithoutReadingTheWholeFile) {
  constexpr uint64_t kHole = uint64_t{1} << 30;
  const Blob icc = Profile(5000);
  struct Case {
    const char* what;
    Blob head;  // written first
    Blob tail;  // written after the hole
    int orientation;
  };
  Blob tiff = Tiff(true, 1, icc);  // the profile moved past the hole
  // Tiff puts the profile last, so cutting its length off leaves the header and directory, 38
  // bytes.
  const size_t profileAt = tiff.size() - icc.size();
  tiff.resize(profileAt);
  for (size_t i = 0; i + 12 <= tiff.size(); ++i) {
    if (tiff[i] == 0x73 && tiff[i + 1] == 0x87) {  // the profile tag's entry: its offset
      // The tail is written after the head and the hole, so the profile starts at 38 + 2^30, which
      // still fits the 32-bit offset. The offset field begins 8 bytes into the entry, after tag,
      // type and count, and is little-endian like the rest of this file.
      const uint32_t at = static_cast<uint32_t>(profileAt + kHole);
      for (int k = 0; k < 4; ++k) tiff[i + 8 + k] = static_cast<uint8_t>(at >> (8 * k));
    }
  }
  Blob png = Png({Iccp(icc), PngChunk("eXIf", Tiff(false, 5))});
  // A chunk without data is exactly 12 bytes. The IDAT header put in its place claims the whole
  // hole as its data, so a reader has to skip by the stated length to reach the end.
  png.resize(png.size() - 12);  // IEND goes after the hole, behind a huge IDAT
  Be32(png, static_cast<uint32_t>(kHole));
  Put(png, "IDAT");
  Blob pngTail(4);  // the CRC
  Put(pngTail, PngChunk("IEND", {}));
  Blob jpeg = Jpeg({Exif(Tiff(true, 6)), IccChunk(1, 1, icc)});
  jpeg.resize(jpeg.size() - 2);  // no end marker: the scan runs on through the hole
  Put(jpeg, Blob{0xFF, 0xDA, 0, 8, 1, 1, 0, 0, 63, 0});
  const Case cases[] = {
      {"JPEG", jpeg, {}, 6},
      {"PNG", png, pngTail, 5},
      {"TIFF", tiff, icc, 1},
  };
  const std::string path = ::testing::TempDir() + "sparse_" + std::to_string(getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::WriteSparse(path, c.head, kHole, c.tail);
    // The child hands back a single number, so the sign carries the second result: orientations
    // start at 1, and a negative value means that the profile differed.
    const test_support::ChildRun run = test_support::RunInChild([&] {
      const platform::ImageMetadata meta = platform::ReadImageMetadataFile(path);
      return meta.iccProfile == icc ? meta.orientation : -meta.orientation;
    });
    EXPECT_EQ(run.value, c.orientation) << "negative: the profile was not read";
    // The limit of 64 MiB is a sixteenth of the hole, so reading the file whole would go far
    // beyond it.
    EXPECT_LT(run.peakGrowthKiB, 64 * 1024) << "KiB more at the peak";
  }
  std::filesystem::remove(path);
}

TEST(ImageMetadata, RefusesAProfileThatInflatesBeyondTheLimit) {
  // One byte over the limit, all zeros, so it shrinks to very little. The size check on the PNG
  // shows that the refusal must come from the inflated size and not from a large file.
  const Blob bomb(platform::kMaxIccProfileBytes + 1, 0);
  const Blob png = Png({Iccp(bomb)});
  EXPECT_LT(png.size(), 100000u);
  EXPECT_TRUE(platform::ReadImageMetadata(png.data(), png.size()).iccProfile.empty());
}

TEST(ImageMetadata, AppliesEachOrientation) {
  // Stored 3 x 2:  1 2 3
  //                4 5 6
  const std::vector<uint32_t> src = {1, 2, 3, 4, 5, 6};
  struct Case {
    int orientation;
    std::vector<uint32_t> upright;  // rows top-down
  };
  const Case cases[] = {
      {1, {1, 2, 3, 4, 5, 6}}, {2, {3, 2, 1, 6, 5, 4}}, {3, {6, 5, 4, 3, 2, 1}},
      {4, {4, 5, 6, 1, 2, 3}}, {5, {1, 4, 2, 5, 3, 6}}, {6, {4, 1, 5, 2, 6, 3}},
      {7, {6, 3, 5, 2, 4, 1}}, {8, {3, 6, 2, 5, 1, 4}}, {0, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> dst(6);
    // Orientations 5 to 8 swap the sides, so their expected rows are 2 wide and 3 high: for 6 they
    // read 4 1 / 5 2 / 6 3. The value 0 is outside 1 to 8 and must copy the pixels unchanged.
    platform::ApplyOrientation(c.orientation, src.data(), 3, 2, dst.data());
    EXPECT_EQ(dst, c.upright) << c.orientation;
  }
}

// Each encoder's real output, with a profile embedded, still decodes to the same pixels and
// gives the profile back; a PNG chunk's CRC is right.
TEST(ImageMetadata, EmbedsAProfileInEveryEncodedFormat) {
  platform::ImagingSession session;
  std::unique_ptr<platform::ArgbImage> image = platform::ArgbImage::Create(5, 3);
  ASSERT_TRUE(image);
  for (int y = 0; y < 3; ++y) {
    // The largest values, 4 * 50 and 2 * 100, are both 200 and stay within their colour byte. The
    // pixels are opaque, so a format without alpha loses nothing.
    for (int x = 0; x < 5; ++x) image->Row(y)[x] = 0xFF000000u | (x * 50) << 16 | (y * 100) << 8;
  }
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("metadata_test_" + std::to_string(::getpid())))
          .string();
  std::filesystem::create_directories(dir);
  const Blob small = Profile(700);
  // A segment has room for 65519 profile bytes after its length field and the 14-byte chunk
  // header. Two hold 131038, so 150000 needs a third.
  const Blob large = Profile(150000);  // three JPEG segments
  for (const platform::ImageEncoder& encoder : platform::ImageEncoders()) {
    if (encoder.mimeType == "image/bmp") continue;
    for (const Blob* profile : {&small, &large}) {
      SCOPED_TRACE(encoder.mimeType + " " + std::to_string(profile->size()));
      const std::string path = dir + "/out." + encoder.extension;
      ASSERT_TRUE(platform::EncodeImageFile(*image, path, encoder)) << platform::LastError();
      std::ifstream in(path, std::ios::binary);
      Blob bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The reference is the encoded file decoded before embedding, not the source image, so a
      // lossy format can be compared exactly.
      std::unique_ptr<platform::ArgbImage> before =
          platform::DecodeImageMemory(bytes.data(), bytes.size());
      ASSERT_TRUE(before);
      ASSERT_TRUE(platform::EmbedIccProfile(bytes, *profile));
      EXPECT_EQ(platform::ReadImageMetadata(bytes.data(), bytes.size()).iccProfile, *profile);
      // The refused call comes before the second decode, so the comparison below also shows that
      // it left the file readable.
      EXPECT_FALSE(platform::EmbedIccProfile(bytes, small));  // one profile per file
      std::unique_ptr<platform::ArgbImage> after =
          platform::DecodeImageMemory(bytes.data(), bytes.size());
      ASSERT_TRUE(after) << platform::LastError();
      ASSERT_EQ(after->Width(), 5);
      ASSERT_EQ(after->Height(), 3);
      for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 5; ++x) EXPECT_EQ(after->Row(y)[x], before->Row(y)[x]);
      }
      if (encoder.mimeType == "image/png") {
        auto be32 = [&](size_t at) {
          return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
                 uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
        };
        // The profile chunk is expected right after IHDR, at 33: length at 33, type at 37, data at
        // 41 and then the CRC. The CRC covers type and data, hence length + 4 bytes from 37.
        const uint32_t length = be32(33);
        EXPECT_EQ(crc32(0, bytes.data() + 37, length + 4), be32(41 + length));
      }
    }
  }
  Blob gif;
  Put(gif, "GIF89a");
  EXPECT_FALSE(platform::EmbedIccProfile(gif, small));
  // A refused format must leave the bytes as they were.
  EXPECT_EQ(gif.size(), 6u);
  std::filesystem::remove_all(dir);
}

// A 3 x 2 grey TIFF with each orientation tag: decoded, then turned as the metadata says, it
// is the stored picture turned as the tag says.
TEST(ImageMetadata, DecodedTiffTurnsUpright) {
  platform::ImagingSession session;
  const std::vector<uint32_t> stored = {1, 2, 3, 4, 5, 6};
  for (uint32_t orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    Blob b;
    Put(b, "II");
    Le16(b, 42);
    Le32(b, 8);
    const uint32_t entries = 9;
    // Header, entry count, nine entries and the next-directory link come to 8 + 2 + 108 + 4 = 122,
    // where the pixels are appended. The entry count has to match the calls below, or this offset
    // points to the wrong place.
    const uint32_t pixelsAt = 8 + 2 + entries * 12 + 4;
    Le16(b, entries);
    // Type 3 is a 16-bit value, padded to fill the four-byte field, and type 4 a 32-bit one. TIFF
    // wants the entries in ascending order of tag.
    auto entry = [&](uint32_t tag, uint32_t type, uint32_t value) {
      Le16(b, tag), Le16(b, type), Le32(b, 1);
      type == 3 ? (Le16(b, value), Le16(b, 0)) : Le32(b, value);
    };
    entry(256, 3, 3);            // width
    entry(257, 3, 2);            // height
    entry(258, 3, 8);            // bits per sample
    entry(259, 3, 1);            // no compression
    entry(262, 3, 1);            // black is zero
    entry(273, 4, pixelsAt);     // strip offset
    entry(274, 3, orientation);  // orientation
    entry(278, 3, 2);            // rows per strip
    entry(279, 4, 6);            // strip byte count
    Le32(b, 0);
    for (uint32_t v : stored) b.push_back(static_cast<uint8_t>(v));

    std::unique_ptr<platform::ArgbImage> decoded = platform::DecodeImageMemory(b.data(), b.size());
    ASSERT_TRUE(decoded) << platform::LastError();
    std::vector<uint32_t> pixels;
    for (int y = 0; y < decoded->Height(); ++y) {
      // Grey gives equal red, green and blue, so the low byte alone brings back the stored value.
      for (int x = 0; x < decoded->Width(); ++x) pixels.push_back(decoded->Row(y)[x] & 0xFF);
    }
    // This orientation is what remains to be done after decoding, not the tag itself. For tag 6 it
    // is 7: the decoder has already mirrored the rows to 3 2 1 / 6 5 4, and orientation 7 turns
    // that into 4 1 / 5 2 / 6 3, the same as 6 applied to the stored picture.
    const platform::ImageMetadata meta = platform::ReadImageMetadata(b.data(), b.size());
    std::vector<uint32_t> upright(6), expected(6);
    platform::ApplyOrientation(meta.orientation, pixels.data(), decoded->Width(), decoded->Height(),
                               upright.data());
    // The expected picture comes from the same function, whose results AppliesEachOrientation
    // checks against fixed values.
    platform::ApplyOrientation(static_cast<int>(orientation), stored.data(), 3, 2, expected.data());
    EXPECT_EQ(upright, expected);
  }
}

}  // namespace
