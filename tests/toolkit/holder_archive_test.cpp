/*
 * The tests turn holders into bytes and back, and compare both directions with records spelled out
 * by hand. Store and Load wrap one Serialize call each, and Load also reports how much was
 * consumed, so a record read too short or too far shows up. RecordHead and the Put helpers build
 * records without the holder's own writer, which lets a test state versions, counts and payloads
 * that Store would not produce. A loaded holder is then checked through its getters and through
 * the Holder subclass, which shows the raw file bytes and stored sizes beneath them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/archive.h"
#include "platform/file.h"
#include "platform/region.h"
#include "platform/surface.h"
#include "platform/window.h"
#include "support/support.h"
#include "toolkit/holder/bitmap_generic.h"
#include "toolkit/sprites/game_map.h"

namespace {

using Bytes = std::vector<uint8_t>;

const std::string kPng = std::string(QUILLMERE_FIXTURES) + "/images/png_transparent.png";
const std::string kBmp = std::string(QUILLMERE_FIXTURES) + "/bmp/rgb24.bmp";

using test_support::ReadBytes;

Bytes Store(CKVR_BitmapGeneric& h) {
  Bytes out;
  platform::Archive ar = platform::Archive::ForStoring(out);
  EXPECT_EQ(h.Serialize(ar), 1);
  return out;
}

// Loads one record and tells how many bytes it took.
size_t Load(CKVR_BitmapGeneric& h, const Bytes& bytes) {
  // The archive reads straight from the caller's vector, so what it has not reached yet is
  // subtracted from the full size. A result equal to bytes.size() means the record ended exactly
  // at the last byte; four less means four bytes were left untouched.
  platform::Archive ar = platform::Archive::ForLoading(bytes.data(), bytes.size());
  EXPECT_EQ(h.Serialize(ar), 1);
  return bytes.size() - static_cast<size_t>(*ar.Remaining());
}

// A holder that exposes the raw-file block and its typed views.
class Holder : public CKVR_BitmapGeneric {
 public:
  // Copies the block, so the result stays valid after the holder is loaded again. A size of 0
  // gives an empty vector.
  Bytes Raw() const { return Bytes(m_rawFile.m_pData, m_rawFile.m_pData + m_rawFile.m_nSize); }
  // Reads the field itself, which can differ from GetWidth: an empty holder loaded from a record
  // stating a huge width still measures 0.
  double StoredWidth() const { return m_dWidth; }
  double StoredHeight() const { return m_dHeight; }
  RegionObject* Region() const { return HeldRegionObject(); }
  platform::ArgbImage* Image() const { return HeldArgbImage(); }
};

// Little-endian pieces for records written by hand.
void Put32(Bytes& b, uint32_t v) {
  // The lowest byte goes first: 0x01020304 becomes 04 03 02 01, whatever the byte order of the
  // host.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutDouble(Bytes& b, double v) {
  // The bits are copied with memcpy because reading a double through an integer pointer would be
  // undefined. The value 2.5 has the bits 0x4004000000000000 and so ends in the bytes 04 40.
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}
// Writes a one-byte length and then the characters. The cast keeps the low eight bits, so a string
// of 256 characters would announce a length of 0 and shift everything behind it.
void PutString(Bytes& b, const std::string& s) {
  b.push_back(static_cast<uint8_t>(s.size()));  // short strings only
  b.insert(b.end(), s.begin(), s.end());
}

// A holder record up to its payload: empty base strings, then the fields given.
Bytes RecordHead(int32_t version, int32_t type, const std::string& name = "",
                 const std::string& path = "", const std::string& description = "",
                 double width = 0, double height = 0, double offsetX = 0, double offsetY = 0) {
  // These 14 bytes are the base part that an unnamed holder stores, the same ones the first test
  // spells out. With empty strings the rest of this function adds 55 more, so a head without
  // payload is 69 bytes.
  Bytes b = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Put32(b, 0);
  Put32(b, static_cast<uint32_t>(version));
  Put32(b, static_cast<uint32_t>(type));
  // The strings go in exactly as given. From version 2 on the loader unscrambles them, so a caller
  // that wants readable text back passes version 1 or an already scrambled string.
  PutString(b, name);
  PutString(b, path);
  PutString(b, description);
  PutDouble(b, width);
  PutDouble(b, height);
  // The bits per pixel and the planes are fixed here, since no test varies them.
  Put32(b, 32);
  Put32(b, 1);
  PutDouble(b, offsetX);
  PutDouble(b, offsetY);
  return b;
}

class FakeWindow : public platform::Window {
 public:
  void RedrawNow() override {}
};

// Supplies the window handle that Create takes for 32-bit images. The window is a member of the
// fixture, so it is registered before each test body and unregistered while it still exists.
class HolderArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { window_ = platform::RegisterWindow(&fakeWindow_); }
  void TearDown() override { platform::UnregisterWindow(window_); }

  // A type-9 holder loaded from the PNG fixture, with strings and offsets of its own.
  void FillFromPng(Holder& h) {
    // ASSERT_EQ leaves only this helper, not the calling test, and needs the helper to return
    // void.
    ASSERT_EQ(h.LoadFile(kImageArgb, kPng), 1);
    // The escape ends at the space, which is no hex digit, so this is the single byte 0xFF. It is
    // not valid UTF-8, so the name has to travel as plain bytes.
    h.SetName("sprite \xff name");
    h.SetDescription("a description");
    // Both offsets are exact in binary, which lets the tests compare them with EXPECT_EQ after the
    // round trip.
    h.SetOffsetX(2.5);
    h.SetOffsetY(-7.25);
  }

  // A type-6 holder with the region given (none: a region object without a region).
  static void FillRegion(Holder& h, std::optional<platform::Region> region) {
    // CreateEmpty makes the region object first; only then is there something to put the optional
    // into. Passing nullopt keeps the object and leaves it without a region.
    ASSERT_EQ(h.CreateEmpty(kImageRegion), 1);
    h.Region()->region = std::move(region);
  }

  FakeWindow fakeWindow_;
  platform::WindowHandle window_ = 0;
};

TEST_F(HolderArchiveTest, EmptyHolderStoresTheBaseRecordAndA55ByteTail) {
  CKVR_BitmapGeneric h;
  const Bytes bytes = Store(h);
  Bytes expected = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};           // base record
  const Bytes tail = {0,  0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,               // reserved, version, type
                      0,  0, 0,                                          // three empty strings
                      0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,   // width, height
                      32, 0, 0, 0, 1, 0, 0, 0,                           // bits per pixel, planes
                      0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // offsets
  // Guards the hand-typed table: 12 + 3 + 16 + 8 + 16 = 55.
  ASSERT_EQ(tail.size(), 55u);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(bytes, expected);

  CKVR_BitmapGeneric back;
  EXPECT_EQ(Load(back, bytes), bytes.size());
  EXPECT_EQ(back.GetType(), 0);
}

TEST_F(HolderArchiveTest, DecodedImageComesBackFromItsFileBytes) {
  Holder h;
  FillFromPng(h);
  const Bytes png = ReadBytes(kPng);
  // The holder keeps the file's own bytes beside the decoded pixels. They are what the record
  // carries, and loading decodes them again.
  ASSERT_EQ(h.Raw(), png);

  // Through a memory archive and through a file archive.
  Bytes stored = Store(h);
  const std::string path = platform::TempFolder() + "holder_archive_test.bin";
  {
    auto file = platform::File::Open(path, platform::File::Mode::CreateReadWrite);
    ASSERT_TRUE(file);
    platform::Archive ar = platform::Archive::ForStoring(*file);
    ASSERT_EQ(h.Serialize(ar), 1);
    // The archive is closed and the block ends before the path is read back, so neither the
    // archive nor the file is still open then.
    ar.Close();
  }
  EXPECT_EQ(ReadBytes(path), stored);

  for (bool fromFile : {false, true}) {
    Holder back;
    // A value that differs from the stored 2.5, so the later check fails if loading leaves the old
    // offset in place.
    back.SetOffsetX(99);
    if (fromFile) {
      auto file = platform::File::Open(path, platform::File::Mode::Read);
      ASSERT_TRUE(file);
      platform::Archive ar = platform::Archive::ForLoading(*file);
      ASSERT_EQ(back.Serialize(ar), 1);
      // A file archive can also tell what is left, and nothing may remain after the single record.
      EXPECT_EQ(ar.Remaining(), 0u);
    } else {
      EXPECT_EQ(Load(back, stored), stored.size());
    }
    ASSERT_EQ(back.GetType(), kImageArgb) << fromFile;
    EXPECT_EQ(back.GetSourcePath(), kPng);
    EXPECT_EQ(back.GetName(), "sprite \xff name");
    EXPECT_EQ(back.GetDescription(), "a description");
    EXPECT_EQ(back.GetOffsetX(), 2.5);
    EXPECT_EQ(back.GetOffsetY(), -7.25);
    EXPECT_EQ(back.Raw(), png);
    EXPECT_EQ(back.GetWidth(), h.GetWidth());
    EXPECT_EQ(back.GetHeight(), h.GetHeight());
    const platform::ArgbImage& a = *h.Image();
    const platform::ArgbImage& b = *back.Image();
    ASSERT_EQ(b.Width(), a.Width());
    ASSERT_EQ(b.Height(), a.Height());
    // Starting with size_t{4} makes the whole product a size_t instead of an int. For the 8 by 6
    // fixture it is 192 bytes.
    EXPECT_EQ(std::memcmp(a.Pixels(), b.Pixels(), size_t{4} * a.Width() * a.Height()), 0);
    EXPECT_NE(back.GetSurface(), nullptr);
  }
  platform::DeleteFile(path);

  // A plain holder keeps the decoded image itself rather than copying it in.
  CKVR_BitmapGeneric plain;
  EXPECT_EQ(Load(plain, stored), stored.size());
  EXPECT_EQ(plain.GetType(), kImageArgb);
  EXPECT_EQ(plain.GetWidth(), h.GetWidth());
  EXPECT_EQ(plain.GetPixelColor(0, 0), h.GetPixelColor(0, 0));
}

TEST_F(HolderArchiveTest, DecodedImagesWithoutFileBytesComeBackEmpty) {
  Holder created;
  ASSERT_EQ(created.Create(kImageArgb, 6, 4, window_), 1);
  Holder croppedMore;
  ASSERT_EQ(croppedMore.Create(kImageArgb, 5, 5, window_), 1);
  // This gives the crop one coloured pixel to keep, so the 5 by 5 image shrinks to a width of 1.
  // Like the created image, it has pixels that no file bytes describe.
  croppedMore.SetPixelColor(1, 1, 0x0000FF);
  ASSERT_EQ(croppedMore.CropToOpaque(1), 1);
  ASSERT_EQ(croppedMore.GetWidth(), 1);

  for (Holder* h : {&created, &croppedMore}) {
    h->SetName("n");
    h->SetSourcePath("/some/where.png");
    const Bytes bytes = Store(*h);
    // The payload is the raw-file block's count alone.
    EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0, 0, 0, 0}));
    Holder back;
    EXPECT_EQ(Load(back, bytes), bytes.size());
    // The record says 32-bit image, but with a count of 0 there is nothing to decode, so the type
    // falls back to empty while strings and offsets stay.
    EXPECT_EQ(back.GetType(), kImageEmpty);
    EXPECT_EQ(back.GetHeldObject(), nullptr);
    EXPECT_EQ(back.GetName(), "n");
    EXPECT_EQ(back.GetSourcePath(), "/some/where.png");
    EXPECT_EQ(back.GetOffsetX(), h->GetOffsetX());
    EXPECT_EQ(back.GetWidth(), 0);
    EXPECT_EQ(back.StoredWidth(), 0);
    EXPECT_TRUE(back.Raw().empty());
  }
}

TEST_F(HolderArchiveTest, BytesThatDoNotDecodeLeaveAnEmptyHolderWithItsStrings) {
  // The count of 5 matches the five bytes that follow, so reading succeeds and only decoding
  // fails. The stated 640 by 480 must then be dropped to 0, while the offsets 1 and 2 survive.
  Bytes b = RecordHead(2, kImageArgb, "", "", "", 640, 480, 1, 2);
  Put32(b, 5);
  b.insert(b.end(), {'h', 'e', 'l', 'l', 'o'});
  Holder back;
  EXPECT_EQ(Load(back, b), b.size());
  EXPECT_EQ(back.GetType(), kImageEmpty);
  EXPECT_EQ(back.GetOffsetX(), 1);
  EXPECT_EQ(back.GetOffsetY(), 2);
  EXPECT_EQ(back.StoredWidth(), 0);
  EXPECT_EQ(back.StoredHeight(), 0);
  EXPECT_TRUE(back.Raw().empty());
}

TEST_F(HolderArchiveTest, PixelImageComesBackEmptyWithItsStringsAndOffsets) {
  Holder h;
  ASSERT_EQ(h.LoadFile(kImageBmpAlpha32, kBmp), 1);
  h.SetName("name");
  h.SetDescription("desc");
  h.SetOffsetX(3);
  h.SetOffsetY(4);
  const Bytes bytes = Store(h);
  Holder back;
  EXPECT_EQ(Load(back, bytes), bytes.size());
  // Unlike a 32-bit image whose bytes fail to decode, this type keeps its type and an object,
  // though one of size 0 by 0.
  ASSERT_EQ(back.GetType(), kImageBmpAlpha32);
  const auto* image = static_cast<CKVR_BmpAlpha32*>(back.GetHeldObject());
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->m_nWidth, 0);
  EXPECT_EQ(image->m_nHeight, 0);
  EXPECT_EQ(back.GetWidth(), 0);
  // The path is lost for this type, while the raw bytes checked below are kept without being
  // decoded into pixels.
  EXPECT_EQ(back.GetSourcePath(), "");
  EXPECT_EQ(back.GetName(), "name");
  EXPECT_EQ(back.GetDescription(), "desc");
  EXPECT_EQ(back.GetOffsetX(), 3);
  EXPECT_EQ(back.GetOffsetY(), 4);
  EXPECT_EQ(back.Raw(), ReadBytes(kBmp));
}

TEST_F(HolderArchiveTest, RegionRoundTripsAsItsData) {
  const platform::Region shape = platform::Region::RoundRect(-5, 10, 40, 30, 8, 6);
  struct Case {
    const char* what;
    // The optional separates having no region from having an empty one. The comparison after
    // loading tells the two apart, so a record that merged them would fail.
    std::optional<platform::Region> region;
  } cases[] = {{"round rectangle", shape},
               {"no region", std::nullopt},
               {"empty region", platform::Region()}};
  for (const Case& c : cases) {
    Holder h;
    FillRegion(h, c.region);
    const Bytes bytes = Store(h);
    Holder back;
    EXPECT_EQ(Load(back, bytes), bytes.size()) << c.what;
    ASSERT_EQ(back.GetType(), kImageRegion) << c.what;
    ASSERT_NE(back.Region(), nullptr);
    EXPECT_EQ(back.Region()->region, c.region) << c.what;
    EXPECT_EQ(back.GetBitsPerPixel(), 1);
  }
  Holder h;
  FillRegion(h, shape);
  const Bytes bytes = Store(h);
  // Base part, tail, the four-byte length and then the region data itself; the holder has no name
  // or description to add to that.
  EXPECT_EQ(bytes.size(), 14 + 55 + 4 + shape.DataSize());
}

TEST_F(HolderArchiveTest, VersionOneStringsAreTakenPlain) {
  CKVR_BitmapGeneric scrambler;
  // The scrambled form comes from the holder's own method, so the test does not depend on what it
  // looks like.
  const std::string scrambled = scrambler.ScrambleString("plain");
  struct Case {
    int32_t version;
    std::string stored;
    std::string expected;
  } cases[] = {{1, "plain", "plain"},
               {0, "plain", "plain"},
               {2, scrambled, "plain"},
               {7, scrambled, "plain"}};
  // Versions below 2 are taken as they are, and 2 and above are unscrambled, including 7, which is
  // higher than the version the holder writes.
  for (const Case& c : cases) {
    const Bytes b = RecordHead(c.version, kImageEmpty, c.stored, c.stored, c.stored);
    CKVR_BitmapGeneric back;
    EXPECT_EQ(Load(back, b), b.size());
    EXPECT_EQ(back.GetName(), c.expected) << c.version;
    EXPECT_EQ(back.GetDescription(), c.expected) << c.version;
    // The source path survives for the types that leave the holder empty.
    EXPECT_EQ(back.GetSourcePath(), c.expected) << c.version;
  }
}

TEST_F(HolderArchiveTest, MixedRecordsInOneArchiveLoadOneByOne) {
  Holder png;
  FillFromPng(png);
  Holder empty;
  empty.SetName("empty one");
  Holder region;
  FillRegion(region, platform::Region::FromRect(1, 2, 3, 4));
  Holder bmp;
  bmp.LoadFile(kImageBmpAlpha32, kBmp);
  Holder created;
  created.Create(kImageArgb, 3, 3, window_);
  Holder bare;
  FillRegion(bare, std::nullopt);

  Bytes all;
  {
    platform::Archive ar = platform::Archive::ForStoring(all);
    // Records follow each other without separators, so one byte too many or too few would throw
    // off every later one. The PNG holder is stored twice, which also shows that storing does not
    // use it up.
    for (Holder* h : {&png, &empty, &region, &bmp, &created, &bare, &png}) h->Serialize(ar);
  }
  // Records a writer of the other kinds makes: a device bitmap holder with its raw bytes, a tile
  // map's bytes, a name-only type.
  for (int32_t type : {kImageBitmap, kImageBmp16, kImageGameMap}) {
    const Bytes head = RecordHead(1, type, "", "kept.bin");
    all.insert(all.end(), head.begin(), head.end());
    // The count and three arbitrary bytes form the raw-file block that these types carry. Their
    // head says version 1, so the path is stored unscrambled.
    Put32(all, 3);
    all.insert(all.end(), {7, 8, 9});
  }
  const Bytes named = RecordHead(2, kImageIcon, "icon");
  all.insert(all.end(), named.begin(), named.end());

  platform::Archive ar = platform::Archive::ForLoading(all.data(), all.size());
  // Types 1 and 3 come back as empty objects of their type, their bytes read all the same.
  const int expectedTypes[] = {kImageArgb,  kImageEmpty,  kImageRegion, kImageBmpAlpha32,
                               kImageEmpty, kImageRegion, kImageArgb,   kImageBitmap,
                               kImageBmp16, kImageEmpty,  kImageEmpty};
  // The list runs in the order of storing: seven holders, three records with raw bytes, then the
  // icon. The fifth is the image created without file bytes and the tenth the tile map, and both
  // load as empty.
  for (int expected : expectedTypes) {
    // A fresh holder for each record, so no type can be left over from the one before.
    Holder back;
    ASSERT_EQ(back.Serialize(ar), 1);
    EXPECT_EQ(back.GetType(), expected);
  }
  EXPECT_EQ(ar.Remaining(), 0u);
}

// The bytes are kept although no map is built from them. The stated 12 by 34 stays too, unlike the
// size of a 32-bit image that fails to decode.
TEST_F(HolderArchiveTest, TileMapBytesAreKeptWithTheStoredPathAndSize) {
  Bytes b = RecordHead(1, kImageGameMap, "", "map.bin", "", 12, 34);
  Put32(b, 2);
  b.insert(b.end(), {0xAB, 0xCD});
  Holder back;
  EXPECT_EQ(Load(back, b), b.size());
  EXPECT_EQ(back.GetType(), kImageEmpty);
  EXPECT_EQ(back.Raw(), (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(back.GetSourcePath(), "map.bin");
  EXPECT_EQ(back.StoredWidth(), 12);
  EXPECT_EQ(back.StoredHeight(), 34);
}

// The map's own cells are not part of the holder's record: only the raw-file block follows.
TEST_F(HolderArchiveTest, TileMapHolderStoresOnlyTheRawFileBlock) {
  Holder h;
  ASSERT_EQ(h.CreateEmpty(kImageGameMap), 1);
  auto* map = static_cast<CKVR_GameMap*>(h.GetHeldObject());
  ASSERT_NE(map, nullptr);
  // One column and one row make a 1 by 1 map, so cell (0, 0) exists. Neither its value 5 nor the
  // map's size may appear in the 73 bytes expected below.
  map->InsertColumn(0);
  map->InsertRow(0);
  map->SetCell(0, 0, 5);
  Bytes expected = RecordHead(2, kImageGameMap);
  Put32(expected, 0);
  const Bytes stored = Store(h);
  EXPECT_EQ(stored, expected);

  Holder back;
  EXPECT_EQ(Load(back, stored), stored.size());
  EXPECT_EQ(back.GetType(), kImageEmpty);
  EXPECT_EQ(back.GetHeldObject(), nullptr);
  EXPECT_TRUE(back.Raw().empty());
}

TEST_F(HolderArchiveTest, TruncatedRecordsThrowAndLeaveTheHolderCleared) {
  Holder png;
  FillFromPng(png);
  Holder region;
  FillRegion(region, platform::Region::FromRect(0, 0, 5, 5));
  Holder bmp;
  bmp.LoadFile(kImageBmpAlpha32, kBmp);
  Holder empty;
  for (Holder* h : {&png, &region, &bmp, &empty}) {
    const Bytes full = Store(*h);
    // The 14 bytes already include the length bytes of the strings, so only their characters are
    // added. For the PNG holder that is 14 + 13 + 13 = 40.
    const size_t baseRecord = 14 + h->GetName().size() + h->GetDescription().size();
    // Every cut, from inside the base record to the last byte of the payload.
    for (size_t cut = 0; cut < full.size(); cut += (cut < 200 ? 1 : 97)) {
      const Bytes part(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut));
      Holder back;
      // The holder starts with a decoded image, so content left over from before the load would
      // show in the checks below.
      back.LoadFile(kImageArgb, kPng);
      platform::Archive ar = platform::Archive::ForLoading(part.data(), part.size());
      EXPECT_THROW(back.Serialize(ar), platform::ArchiveError) << cut;
      // Past the base record the holder was cleared first; in the payload it may hold the
      // record's empty object, never a decoded image or a region.
      if (cut >= baseRecord) {
        EXPECT_TRUE(back.GetType() == kImageEmpty ||
                    (back.GetType() == h->GetType() && h->GetType() != kImageArgb))
            << cut;
        EXPECT_EQ(back.GetRegion(), nullptr) << cut;
        EXPECT_EQ(back.GetWidth(), 0) << cut;
      }
    }
  }
}

TEST_F(HolderArchiveTest, CountsBeyondTheArchiveAreRefused) {
  struct Case {
    const char* what;
    int32_t type;
    uint32_t count;
    size_t bytesThere;
  } cases[] = {
      {"raw-file count of 2 GiB", kImageArgb, 0x7FFFFFFFu, 16},
      {"raw-file count of 4 GiB - 1", kImageBmpAlpha32, 0xFFFFFFFFu, 0},
      {"raw-file count one past the end", kImageGameMap, 9, 8},
      {"region data of 2 GiB", kImageRegion, 0x7FFFFFF0u, 48},
      {"region data one past the end", kImageRegion, 49, 48},
  };
  // The region counts stay within the positive signed range on purpose. A negative one is not an
  // error but means a region object without a region, as the next test shows.
  for (const Case& c : cases) {
    Bytes b = RecordHead(2, c.type);
    Put32(b, c.count);
    b.resize(b.size() + c.bytesThere, 0);
    Holder back;
    platform::Archive ar = platform::Archive::ForLoading(b.data(), b.size());
    // Caught by hand instead of with EXPECT_THROW, because the kind of error is checked as well as
    // its type.
    try {
      back.Serialize(ar);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const platform::ArchiveError& e) {
      EXPECT_EQ(e.GetKind(), platform::ArchiveError::Kind::EndOfFile) << c.what;
    }
    EXPECT_TRUE(back.Raw().empty()) << c.what;
  }
}

TEST_F(HolderArchiveTest, RegionDataTheReaderRefusesGivesARegionObjectWithoutARegion) {
  auto rgnData = [](std::vector<int32_t> rect) {
    Bytes d;
    // The 32-byte RGNDATA header: its own size, the rectangle type, one rectangle, 16 bytes of
    // rectangle data and a zero bounding box. With the rectangle that makes the 48 given as n.
    for (uint32_t v : {32u, 1u, 1u, 16u, 0u, 0u, 0u, 0u}) Put32(d, v);
    for (int32_t v : rect) Put32(d, static_cast<uint32_t>(v));
    return d;
  };
  struct Case {
    const char* what;
    int32_t n;
    Bytes data;
  } cases[] = {
      {"n = 0", 0, {}},
      {"negative n", -16, {}},
      {"not RGNDATA", 8, Bytes(8, 0x41)},
      {"inverted rectangle", 48, rgnData({5, 0, 1, 1})},
      // Its width would overflow 32 bits when measured or drawn.
      {"whole coordinate range", 48, rgnData({INT_MIN, 0, INT_MAX, 1})},
  };
  for (const Case& c : cases) {
    Bytes b = RecordHead(2, kImageRegion);
    // The cast keeps the bits, so -16 goes in as 0xFFFFFFF0 and is read back as negative, with no
    // data bytes behind it.
    Put32(b, static_cast<uint32_t>(c.n));
    b.insert(b.end(), c.data.begin(), c.data.end());
    Put32(b, 0x5A5A5A5A);  // whatever follows the record
    Holder back;
    // Exactly the last four bytes must be left. Refused data is still read past, so the next
    // record in an archive would start at the right place.
    EXPECT_EQ(Load(back, b), b.size() - 4) << c.what;
    EXPECT_EQ(back.GetType(), kImageRegion) << c.what;
    ASSERT_NE(back.Region(), nullptr) << c.what;
    EXPECT_FALSE(back.Region()->region) << c.what;
    EXPECT_EQ(back.GetRegion(), nullptr);
    EXPECT_EQ(back.GetWidth(), 0);
  }
}

TEST_F(HolderArchiveTest, HugeOrNonFiniteStoredSizesAndOffsetsStayHarmless) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Bytes png = ReadBytes(kPng);
  for (double v : {nan, inf, -inf, 1e300, -1.0, 4294967296.0}) {
    for (int32_t type : {kImageArgb, kImageEmpty, kImageRegion}) {
      // The same value stands in for width, height and both offsets.
      Bytes b = RecordHead(2, type, "", "", "", v, v, v, v);
      if (type == kImageArgb) {
        Put32(b, static_cast<uint32_t>(png.size()));
        b.insert(b.end(), png.begin(), png.end());
      } else if (type == kImageRegion) {
        Put32(b, 0);
      }
      Holder back;
      EXPECT_EQ(Load(back, b), b.size());
      // The decoded image is measured again; the others measure what they hold.
      EXPECT_EQ(back.GetWidth(), type == kImageArgb ? 8 : 0) << v;
      EXPECT_EQ(back.GetHeight(), type == kImageArgb ? 6 : 0) << v;
      // Drawing at such offsets lands off the target without any undefined conversion.
      auto target = platform::Bitmap::CreateCompatible(4, 4);
      platform::Surface dc;
      dc.SelectBitmap(target.get());
      back.Draw(&dc, 0, 0);
      // Here -v meets a stored x offset of v: for 1e300 the two add up to 0, for infinity to NaN,
      // so this reaches other cases than drawing at 0.
      back.Draw(&dc, -v, v);
      dc.SelectBitmap(nullptr);
      EXPECT_EQ(back.GetDataSize(), type == kImageArgb ? 8 * 6 * 4 : 0);
    }
  }
}

TEST_F(HolderArchiveTest, RegionsSpanningTheCoordinateRangeMeasureAndDrawIn64Bits) {
  Holder h;
  FillRegion(h, platform::Region::FromRect(INT_MIN, -5, INT_MAX, INT_MAX));
  // INT_MAX - INT_MIN is 4294967295, which a 32-bit subtraction would turn into -1. The height is
  // 2147483647 + 5 = 2147483652.
  EXPECT_EQ(h.MeasureWidth(), 4294967295.0);
  EXPECT_EQ(h.MeasureHeight(), 2147483652.0);
  auto target = platform::Bitmap::CreateCompatible(4, 4);
  // Declared after the bitmap and so destroyed before it, which keeps the selected bitmap alive as
  // long as the surface.
  platform::Surface dc;
  dc.SelectBitmap(target.get());
  EXPECT_EQ(h.Draw(&dc, 0, 0), 0);  // a region is tinted, not drawn
  // The white tint covers the whole target.
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_NE(dc.GetPixel(x, y), 0u) << x << "," << y;
  }
}

}  // namespace
