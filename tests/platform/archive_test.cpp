/*
 * Checks the byte layout of archives and what happens when the data runs out. Values go through a
 * storing archive into a byte vector or a file and come back through a loading archive. The data
 * carries no type marks, so the reads must follow the order of the writes exactly. Reading past
 * the end must give an ArchiveError of kind EndOfFile, while a failed write surfaces as a
 * FileError when the archive is closed.
 */
#include "platform/archive.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using platform::Archive;
using platform::ArchiveError;
using Bytes = std::vector<uint8_t>;

namespace {

// The parameter is a plain function pointer, so only lambdas without captures can be passed.
Bytes Stored(void (*write)(Archive&)) {
  Bytes out;
  Archive a = Archive::ForStoring(out);
  write(a);
  return out;
}

// An exception of another type is not caught here and reaches gtest, which fails the test.
void ExpectEndOfFile(Archive& a, void (*read)(Archive&)) {
  try {
    read(a);
    FAIL() << "read past the end succeeded";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.GetKind(), ArchiveError::Kind::EndOfFile);
  }
}

TEST(ArchiveTest, ScalarsAreLittleEndianAndRoundTrip) {
  Bytes b = Stored([](Archive& a) {
    a.WriteInt32(-2);
    a.WriteUInt32(0x01020304);
    a.WriteInt16(-3);
    a.WriteUInt16(0xABCD);
    a.WriteByte(7);
    a.WriteDouble(1.0);
    a.WriteBytes("xy", 2);
  });
  // Low byte first: -2 is 0xFFFFFFFE and becomes FE FF FF FF, and the double 1.0,
  // 0x3FF0000000000000, ends in F0 3F. The sizes add up to 4 + 4 + 2 + 2 + 1 + 8 + 2 = 23 bytes,
  // with no padding between values.
  const Bytes expected = {0xFE, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0xFD, 0xFF, 0xCD, 0xAB,
                          0x07, 0,    0,    0,    0,    0,    0,    0xF0, 0x3F, 'x',  'y'};
  EXPECT_EQ(b, expected);

  Archive a = Archive::ForLoading(b.data(), b.size());
  EXPECT_TRUE(a.IsLoading());
  EXPECT_EQ(a.Remaining(), b.size());
  EXPECT_EQ(a.ReadInt32(), -2);
  EXPECT_EQ(a.ReadUInt32(), 0x01020304u);
  EXPECT_EQ(a.ReadInt16(), -3);
  EXPECT_EQ(a.ReadUInt16(), 0xABCD);
  EXPECT_EQ(a.ReadByte(), 7);
  EXPECT_EQ(a.ReadDouble(), 1.0);
  char xy[2];
  a.ReadBytes(xy, 2);
  EXPECT_EQ(std::string(xy, 2), "xy");
  EXPECT_EQ(a.Remaining(), 0u);
  ExpectEndOfFile(a, [](Archive& r) { r.ReadByte(); });
}

TEST(ArchiveTest, StringPrefixBoundaries) {
  // Lengths up to 254 take one byte. FF announces two more bytes, and FF FF FF four more. The
  // two-byte form ends at 0xFFFD, because FF FE FF marks a wide string and FF FF FF the longer
  // form; 0xFFFE therefore needs four bytes.
  struct Case {
    size_t length;
    Bytes prefix;
  } cases[] = {
      {0, {0x00}},
      {254, {0xFE}},
      {255, {0xFF, 0xFF, 0x00}},
      {0xFFFD, {0xFF, 0xFD, 0xFF}},
      {0xFFFE, {0xFF, 0xFF, 0xFF, 0xFE, 0xFF, 0x00, 0x00}},
      {0x10000, {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00}},
  };
  for (const Case& c : cases) {
    std::string s(c.length, 'a');
    if (c.length) s[c.length / 2] = '\0';  // strings are counted, never cut at a zero
    Bytes b;
    Archive::ForStoring(b).WriteString(s);
    ASSERT_EQ(b.size(), c.prefix.size() + c.length) << c.length;
    EXPECT_EQ(Bytes(b.begin(), b.begin() + c.prefix.size()), c.prefix) << c.length;
    Archive in = Archive::ForLoading(b.data(), b.size());
    EXPECT_EQ(in.ReadString(), s) << c.length;
    EXPECT_EQ(in.Remaining(), 0u);
  }
}

TEST(ArchiveTest, WideStringsBecomeUtf8) {
  // After the mark FF FE FF comes an ordinary length that counts 16-bit units, not bytes. The
  // units D83D DE00 join into U+1F600, four bytes in UTF-8. A surrogate without its partner
  // becomes U+FFFD, and the unit after it is kept, as the 'A' shows. That 'A' is a literal of its
  // own because it would otherwise be read as part of the hex escape.
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {"empty", {0xFF, 0xFE, 0xFF, 0x00}, ""},
      {"ascii", {0xFF, 0xFE, 0xFF, 0x02, 'H', 0, 'i', 0}, "Hi"},
      {"two-byte length", {0xFF, 0xFE, 0xFF, 0xFF, 0x01, 0x00, 0xE9, 0x00}, "\xC3\xA9"},
      {"four-byte length",
       {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0, 0, 0, 0xAC, 0x20},
       "\xE2\x82\xAC"},
      {"surrogate pair", {0xFF, 0xFE, 0xFF, 0x02, 0x3D, 0xD8, 0x00, 0xDE}, "\xF0\x9F\x98\x80"},
      {"lone high surrogate",
       {0xFF, 0xFE, 0xFF, 0x02, 0x3D, 0xD8, 'A', 0},
       "\xEF\xBF\xBD"
       "A"},
      {"lone low surrogate", {0xFF, 0xFE, 0xFF, 0x01, 0x00, 0xDE}, "\xEF\xBF\xBD"},
      {"high surrogate at the end", {0xFF, 0xFE, 0xFF, 0x01, 0x3D, 0xD8}, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    Archive a = Archive::ForLoading(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(a.ReadString(), c.expected) << c.name;
    EXPECT_EQ(a.Remaining(), 0u) << c.name;
  }
}

TEST(ArchiveTest, DataEndingEarlyThrows) {
  const Bytes cases[] = {
      {0x01, 0x02, 0x03},                          // an int32 needs 4
      {0x05, 'a', 'b'},                            // string of 5, 2 there
      {0xFF, 0x00},                                // cut inside the prefix
      {0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF},  // 4 GiB claimed, refused before allocating
      {0xFF, 0xFE, 0xFF, 0x03, 'a', 0, 'b', 0},    // wide: 3 units, 2 there
  };
  // The first case is read as an integer, the rest from index 1 on as strings.
  Archive first = Archive::ForLoading(cases[0].data(), cases[0].size());
  ExpectEndOfFile(first, [](Archive& a) { a.ReadInt32(); });
  for (size_t i = 1; i < std::size(cases); ++i) {
    Archive a = Archive::ForLoading(cases[i].data(), cases[i].size());
    ExpectEndOfFile(a, [](Archive& r) { r.ReadString(); });
  }
  // A null pointer with length 0 is a valid empty archive; the read must fail on the length before
  // it uses the pointer.
  Archive empty = Archive::ForLoading(nullptr, 0);
  ExpectEndOfFile(empty, [](Archive& r) { r.ReadDouble(); });
}

class ArchiveFileTest : public ::testing::Test {
 protected:
  // Must stay above path_: members are initialised in order of declaration, and path_ is built
  // from this directory.
  test_support::TempDir temp_{"quillmere-archive"};
  std::string path_ = temp_.At("data");
};

TEST_F(ArchiveFileTest, StoresAndLoadsThroughAFile) {
  // More than the archive's buffer, so both the buffered and the direct paths run.
  std::string big(200000, 'z');
  // One odd byte deep inside makes a shifted or repeated block visible, which a run of equal
  // letters would hide.
  big[123456] = 'q';
  {
    auto f = platform::File::Open(path_, platform::File::Mode::CreateReadWrite);
    ASSERT_TRUE(f);
    Archive a = Archive::ForStoring(*f);
    a.WriteInt32(42);
    a.WriteString("name");
    a.WriteBytes(big.data(), big.size());
    a.WriteUInt16(9);
    // The archive is closed before its file, as closing writes out what is still buffered.
    a.Close();
    f->Close();
  }
  // 4 for the integer, 5 for the string (a length byte and four letters), 200000 raw bytes and 2
  // for the last value.
  EXPECT_EQ(fs::file_size(path_), 4 + 5 + big.size() + 2);
  auto f = platform::File::Open(path_, platform::File::Mode::Read);
  ASSERT_TRUE(f);
  Archive a = Archive::ForLoading(*f);
  EXPECT_EQ(a.Remaining(), fs::file_size(path_));
  EXPECT_EQ(a.ReadInt32(), 42);
  EXPECT_EQ(a.ReadString(), "name");
  std::string back(big.size(), '\0');
  a.ReadBytes(back.data(), back.size());
  EXPECT_EQ(back, big);
  EXPECT_EQ(a.Remaining(), 2u);
  EXPECT_EQ(a.ReadUInt16(), 9);
  ExpectEndOfFile(a, [](Archive& r) { r.ReadByte(); });
}

TEST_F(ArchiveFileTest, UnknownLengthStillEndsCleanly) {
  // A pipe has no length; the archive reads until the data ends. The length claims 4 GiB, which
  // must end in EndOfFile, not in a 4 GiB allocation.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const uint8_t bytes[] = {0x02, 'o', 'k', 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF, 'x'};
  // Eleven bytes fit into the pipe's buffer, so the write returns although nobody is reading yet.
  ASSERT_EQ(::write(fds[1], bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  ::close(fds[1]);
  // Opening the /proc entry gives a second descriptor for the pipe, so the original read end can
  // be closed afterwards. The write end is closed already; while it stayed open, the reader would
  // wait for more data and not see an end.
  auto f =
      platform::File::Open("/proc/self/fd/" + std::to_string(fds[0]), platform::File::Mode::Read);
  ::close(fds[0]);
  ASSERT_TRUE(f);
  Archive a = Archive::ForLoading(*f);
  // An unknown length is reported as no value, which differs from 0, the end of the data.
  EXPECT_FALSE(a.Remaining().has_value());
  EXPECT_EQ(a.ReadString(), "ok");
  ExpectEndOfFile(a, [](Archive& r) { r.ReadString(); });
}

TEST_F(ArchiveFileTest, FailingFlushThrowsFileError) {
  auto f = platform::File::Open("/dev/full", platform::File::Mode::CreateReadWrite);
  ASSERT_TRUE(f);
  Archive a = Archive::ForStoring(*f);
  // The four bytes stay in the archive's buffer. /dev/full refuses writes, so the error appears
  // when Close writes them out.
  a.WriteInt32(1);
  EXPECT_THROW(a.Close(), platform::FileError);
}

}  // namespace
