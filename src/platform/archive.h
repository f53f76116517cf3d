// Archives: a little-endian byte stream over a File or a memory block, with the toolkit's
// length-prefixed strings. Reading past the end throws ArchiveError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/file.h"

namespace platform {

class ArchiveError : public std::runtime_error {
 public:
  enum class Kind { EndOfFile, BadFormat };
  ArchiveError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind GetKind() const { return kind_; }

 private:
  Kind kind_;
};

class Archive {
 public:
  // Storing into, or loading from, an open file (not owned). Stored bytes are buffered and
  // reach the file at Flush or Close; a failing write throws FileError there.
  static Archive ForStoring(File& file);
  static Archive ForLoading(File& file);
  // Storing appends to sink; loading reads the size bytes at data (neither owned).
  static Archive ForStoring(std::vector<uint8_t>& sink);
  static Archive ForLoading(const uint8_t* data, size_t size);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();  // flushes a storing file archive; errors there are lost, so call Close first

  bool IsStoring() const { return storing_; }
  bool IsLoading() const { return !storing_; }

  void WriteInt32(int32_t v);
  void WriteUInt32(uint32_t v);
  void WriteInt16(int16_t v);
  void WriteUInt16(uint16_t v);
  void WriteByte(uint8_t v);
  void WriteDouble(double v);  // 8 bytes IEEE 754, least significant first
  void WriteBytes(const void* data, size_t size);
  // Length prefix (one byte below 255; 0xFF + uint16 below 0xFFFE; 0xFF, 0xFFFF + uint32
  // above), then the bytes, no terminating zero.
  void WriteString(const std::string& s);

  int32_t ReadInt32();
  uint32_t ReadUInt32();
  int16_t ReadInt16();
  uint16_t ReadUInt16();
  uint8_t ReadByte();
  double ReadDouble();
  void ReadBytes(void* data, size_t size);  // all size bytes, or ArchiveError
  // Reads and drops size bytes (ArchiveError when the data ends first).
  void Skip(uint64_t size);
  // Throws ArchiveError (end of file) at once when the archive knows that fewer than size bytes
  // are left, so a stored count is refused before anything of its size is allocated. Sources of
  // unknown length pass; their reads throw when the data ends.
  void Require(uint64_t size) const;
  // The three prefix forms, and the wide form (0xFF, 0xFFFE, a length in one of the three
  // forms, then 16-bit characters, converted to UTF-8).
  std::string ReadString();

  // Bytes left to read, when known (memory archives, and file archives whose length is known).
  std::optional<uint64_t> Remaining() const;

  void Flush();  // storing: pushes buffered bytes to the file (throws FileError)
  void Close();  // Flush, then the archive takes no more bytes

 private:
  Archive() = default;
  void Need(size_t n);  // loading: makes n bytes available or throws
  void Put(const void* data, size_t n);
  void Take(void* data, size_t n);
  template <class T>
  void PutLe(T v);  // an unsigned value, little-endian
  template <class T>
  T TakeLe();

  bool storing_ = false;
  bool closed_ = false;
  File* file_ = nullptr;
  std::vector<uint8_t>* sink_ = nullptr;
  const uint8_t* mem_ = nullptr;
  size_t memSize_ = 0;
  size_t memPos_ = 0;
  std::vector<uint8_t> buffer_;  // file archives: pending bytes (storing) or read-ahead (loading)
  size_t bufferPos_ = 0;
  uint64_t fileRemaining_ = 0;   // loading from a file: bytes not yet pulled into buffer_
  bool remainingKnown_ = false;  // loading from a file: fileRemaining_ is meaningful
};

}  // namespace platform
