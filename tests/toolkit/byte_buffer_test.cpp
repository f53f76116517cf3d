#include "toolkit/core/byte_buffer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/limits.h"
#include "platform/types.h"
#include "support/support.h"

namespace {

std::string TempPath(const std::string& name) {
  return platform::TempFolder() + name;
}

using test_support::ReadText;

void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void Fill(CKVR_ByteBuffer& buffer, uint8_t first) {
  for (uint32_t i = 0; i < buffer.m_nSize; ++i) buffer.m_pData[i] = uint8_t(first + i);
}

TEST(ByteBuffer, SetSizeCases) {
  CKVR_ByteBuffer buffer;
  EXPECT_EQ(buffer.SetSize(0), 1);
  EXPECT_EQ(buffer.m_pData, nullptr);

  ASSERT_EQ(buffer.SetSize(10), 1);
  EXPECT_EQ(buffer.m_nSize, 10u);
  EXPECT_EQ(buffer.m_nCapacity, 10u);
  Fill(buffer, 1);

  ASSERT_EQ(buffer.SetSize(4), 1);  // the margin is 0, so this reallocates to exactly 4
  EXPECT_EQ(buffer.m_nCapacity, 4u);
  EXPECT_EQ(std::memcmp(buffer.m_pData, "\1\2\3\4", 4), 0);
  ASSERT_EQ(buffer.SetSize(10), 1);
  EXPECT_EQ(buffer.m_nSize, 10u);
  EXPECT_EQ(std::memcmp(buffer.m_pData, "\1\2\3\4", 4), 0);

  // With a margin a block stays while it fits and leaves no more than the margin spare. A
  // reallocation would set the capacity to size + margin, so the capacity shows which happened.
  buffer.m_nMargin = 8;
  ASSERT_EQ(buffer.SetSize(12), 1);
  EXPECT_EQ(buffer.m_nCapacity, 20u);
  const uint8_t* block = buffer.m_pData;
  struct Step {
    uint32_t size;
    uint32_t capacity;  // what the block holds afterwards
    bool sameBlock;
  } steps[] = {
      {15, 20, true},   // between the old size and the capacity
      {20, 20, true},   // the whole capacity
      {12, 20, true},   // the capacity is exactly size + margin
      {11, 19, false},  // 20 > 11 + 8: reallocated to 19
  };
  for (const Step& s : steps) {
    ASSERT_EQ(buffer.SetSize(s.size), 1) << s.size;
    EXPECT_EQ(buffer.m_nSize, s.size);
    EXPECT_EQ(buffer.m_nCapacity, s.capacity) << s.size;
    if (s.sameBlock) {
      EXPECT_EQ(buffer.m_pData, block) << s.size;
    }
    EXPECT_EQ(std::memcmp(buffer.m_pData, "\1\2\3\4", 4), 0) << s.size;
  }

  EXPECT_EQ(buffer.SetSize(0), 1);
  EXPECT_EQ(buffer.m_pData, nullptr);
  EXPECT_EQ(buffer.m_nSize, 0u);
  EXPECT_EQ(buffer.m_nCapacity, 0u);
  EXPECT_EQ(buffer.m_nMargin, 8u);
}

TEST(ByteBuffer, FailedAllocationKeepsTheOldBlock) {
  CKVR_ByteBuffer buffer;
  ASSERT_EQ(buffer.SetSize(3), 1);
  Fill(buffer, 7);
  buffer.m_nMargin = 0xFFFFFFF0u;  // n + margin no longer fits 32 bits
  EXPECT_EQ(buffer.SetSize(100), 0);
  EXPECT_EQ(buffer.m_nSize, 3u);
  EXPECT_EQ(buffer.m_pData[2], 9);
}

TEST(ByteBuffer, WriteToFileWritesTheSizeAndReplacesALongerFile) {
  const std::string path = TempPath("byte_buffer_write.bin");
  WriteAll(path, std::string(100, 'x'));
  CKVR_ByteBuffer buffer;
  buffer.m_nMargin = 16;
  ASSERT_EQ(buffer.SetSize(54), 1);
  Fill(buffer, 0);
  EXPECT_EQ(buffer.WriteToFile(path.c_str()), 1);
  const std::string written = ReadText(path);
  ASSERT_EQ(written.size(), 54u);
  EXPECT_EQ(std::memcmp(written.data(), buffer.m_pData, 54), 0);
  platform::DeleteFile(path);
}

TEST(ByteBuffer, WriteToFileRefusals) {
  const std::string path = TempPath("byte_buffer_keep.bin");
  WriteAll(path, "old contents");
  CKVR_ByteBuffer empty;
  EXPECT_EQ(empty.WriteToFile(path.c_str()), 0);
  EXPECT_EQ(ReadText(path), "old contents");
  platform::DeleteFile(path);

  CKVR_ByteBuffer buffer;
  ASSERT_EQ(buffer.SetSize(4), 1);
  Fill(buffer, 0);
  EXPECT_EQ(buffer.WriteToFile(TempPath("no/such/folder/file.bin").c_str()), 0);
  EXPECT_EQ(buffer.WriteToFile(platform::TempFolder().c_str()), 0) << "a folder";
}

TEST(ByteBuffer, ReadFromFile) {
  const std::string path = TempPath("byte_buffer_read.bin");
  WriteAll(path, "hello");
  CKVR_ByteBuffer buffer;
  ASSERT_EQ(buffer.ReadFromFile(path.c_str()), 1);
  ASSERT_EQ(buffer.m_nSize, 5u);
  EXPECT_EQ(std::memcmp(buffer.m_pData, "hello", 5), 0);

  // A missing file leaves the contents as they were.
  EXPECT_EQ(buffer.ReadFromFile(TempPath("byte_buffer_missing.bin").c_str()), 0);
  EXPECT_EQ(buffer.m_nSize, 5u);

  // Nor does anything that is not a regular file, a FIFO without a writer included.
  const std::string fifo = TempPath("byte_buffer_fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(buffer.ReadFromFile(fifo.c_str()), 0);
  EXPECT_EQ(buffer.ReadFromFile(platform::TempFolder().c_str()), 0);
  EXPECT_EQ(buffer.m_nSize, 5u);
  platform::DeleteFile(fifo);

  // A (sparse) file above the one whole-file limit is refused by its size, not read.
  const std::string huge = TempPath("byte_buffer_huge.bin");
  WriteAll(huge, "");
  ASSERT_EQ(::truncate(huge.c_str(), static_cast<off_t>(platform::kMaxImageFileBytes + 1)), 0);
  EXPECT_EQ(buffer.ReadFromFile(huge.c_str()), 0);
  EXPECT_EQ(platform::LastError(), "file too large");
  EXPECT_EQ(buffer.m_nSize, 5u);
  platform::DeleteFile(huge);

  WriteAll(path, "");
  EXPECT_EQ(buffer.ReadFromFile(path.c_str()), 1);
  EXPECT_EQ(buffer.m_pData, nullptr);
  EXPECT_EQ(buffer.m_nSize, 0u);
  platform::DeleteFile(path);
}

// A file that holds less than its stated size (a sysfs file states 4096 bytes and holds a
// few): the buffer ends at what was read.
TEST(ByteBuffer, ReadFromFileEndsAtWhatWasRead) {
  const std::string path = test_support::ShortFileStatingMore();
  if (path.empty()) GTEST_SKIP() << "no file here states more than it holds";
  const std::string text = ReadText(path);
  CKVR_ByteBuffer buffer;
  ASSERT_EQ(buffer.ReadFromFile(path.c_str()), 1);
  ASSERT_EQ(buffer.m_nSize, text.size());
  EXPECT_EQ(std::string(buffer.m_pData, buffer.m_pData + buffer.m_nSize), text);
}

TEST(ByteBuffer, SerializeMovesOnlyTheContents) {
  CKVR_ByteBuffer source;
  ASSERT_EQ(source.SetSize(6), 1);
  Fill(source, 0x41);
  std::vector<uint8_t> bytes;
  {
    platform::Archive ar = platform::Archive::ForStoring(bytes);
    source.Serialize(ar);
    CKVR_ByteBuffer empty;
    empty.Serialize(ar);  // writes nothing
    ar.Close();
  }
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x41, 0x42, 0x43, 0x44, 0x45, 0x46}));

  platform::Archive in = platform::Archive::ForLoading(bytes.data(), bytes.size());
  CKVR_ByteBuffer empty;
  empty.Serialize(in);  // reads nothing
  CKVR_ByteBuffer loaded;
  ASSERT_EQ(loaded.SetSize(6), 1);
  loaded.Serialize(in);
  EXPECT_EQ(std::memcmp(loaded.m_pData, source.m_pData, 6), 0);
  EXPECT_THROW(loaded.Serialize(in), platform::ArchiveError);
}

}  // namespace
