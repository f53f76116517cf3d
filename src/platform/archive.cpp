/*
 * Reads and writes binary data in little-endian order, over either a file or memory. The typed
 * writers all end in Put, which appends to a vector or gathers bytes in a buffer for the file; the
 * typed readers all end in Take, which copies from memory or from a buffer that Need refills. An
 * archive works in one direction only, and a call for the other throws BadFormat once it moves at
 * least one byte. File, vector and memory block are held by pointer, so they must outlive the
 * archive. Call Close after storing to a file: the destructor also flushes, but swallows errors.
 */
#include "platform/archive.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/le_bytes.h"

namespace platform {

namespace {

// Limit of the store buffer, smallest refill when loading, and the size from which a block
// bypasses the buffer.
constexpr size_t kFileChunk = 64 * 1024;
// Strings of unknown-length sources grow in steps of this size, so a corrupt length cannot make
// one huge allocation ahead of the data.
constexpr size_t kStringStep = 1 << 20;

[[noreturn]] void ThrowEnd() {
  throw ArchiveError(ArchiveError::Kind::EndOfFile, "archive data ends early");
}

// Encodes one code point in one to four bytes: 0x20AC becomes E2 82 AC. Surrogates are not checked
// here, so ReadString pairs or replaces them first.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

Archive Archive::ForStoring(File& file) {
  Archive a;
  a.storing_ = true;
  a.file_ = &file;
  return a;
}

Archive Archive::ForLoading(File& file) {
  Archive a;
  a.file_ = &file;
  try {
    uint64_t length = file.Length();
    uint64_t at = file.Position();
    // Counts only bytes not yet read from the file; what sits in the buffer is added by
    // Remaining().
    a.fileRemaining_ = length > at ? length - at : 0;
    a.remainingKnown_ = true;
  } catch (const FileError&) {
    a.remainingKnown_ = false;  // a pipe or similar: read until the data ends
  }
  return a;
}

Archive Archive::ForStoring(std::vector<uint8_t>& sink) {
  Archive a;
  a.storing_ = true;
  a.sink_ = &sink;
  return a;
}

Archive Archive::ForLoading(const uint8_t* data, size_t size) {
  Archive a;
  a.mem_ = data;
  // A null block counts as empty, so the first read of a byte throws EndOfFile.
  a.memSize_ = data ? size : 0;
  return a;
}

Archive::Archive(Archive&& other) noexcept {
  *this = std::move(other);
}

Archive& Archive::operator=(Archive&& other) noexcept {
  if (this == &other) return *this;
  // Bytes still pending for the old file are written before its pointer is replaced. Errors are
  // dropped because this operator is noexcept.
  if (storing_ && file_ && !closed_) {
    try {
      Flush();
    } catch (...) {
    }
  }
  storing_ = other.storing_;
  closed_ = other.closed_;
  file_ = std::exchange(other.file_, nullptr);
  sink_ = std::exchange(other.sink_, nullptr);
  mem_ = std::exchange(other.mem_, nullptr);
  memSize_ = std::exchange(other.memSize_, 0);
  memPos_ = std::exchange(other.memPos_, 0);
  buffer_ = std::move(other.buffer_);
  other.buffer_.clear();
  bufferPos_ = std::exchange(other.bufferPos_, 0);
  fileRemaining_ = std::exchange(other.fileRemaining_, 0);
  remainingKnown_ = std::exchange(other.remainingKnown_, false);
  // The source gave up its file and buffer; marking it closed makes later use throw instead of
  // touching them.
  other.closed_ = true;
  return *this;
}

Archive::~Archive() {
  if (storing_ && file_ && !closed_) {
    try {
      Flush();
    } catch (...) {
    }
  }
}

void Archive::Put(const void* data, size_t n) {
  if (!storing_ || closed_)
    throw ArchiveError(ArchiveError::Kind::BadFormat, "archive is not open for storing");
  if (n == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  if (sink_) {
    sink_->insert(sink_->end(), p, p + n);
    return;
  }
  // With 65,000 bytes buffered, adding 1,000 would pass 65,536, so the buffer is flushed and the
  // 1,000 start a new one. Flushing first also keeps the order right when a large block is then
  // written directly.
  if (buffer_.size() + n > kFileChunk) {
    Flush();
    if (n >= kFileChunk) {
      file_->Write(p, n);
      return;
    }
  }
  buffer_.insert(buffer_.end(), p, p + n);
}

// Makes n unread bytes available without consuming them, or throws. For a file, this may move the
// buffer's contents and reset bufferPos_.
void Archive::Need(size_t n) {
  if (storing_ || closed_)
    throw ArchiveError(ArchiveError::Kind::BadFormat, "archive is not open for loading");
  if (!file_) {
    if (memSize_ - memPos_ < n) ThrowEnd();
    return;
  }
  size_t have = buffer_.size() - bufferPos_;
  if (have >= n) return;
  if (remainingKnown_ && fileRemaining_ < n - have) ThrowEnd();
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(bufferPos_));
  bufferPos_ = 0;
  // Reads ahead by a whole chunk, so a short read near the end is an error only if fewer than n
  // bytes are then available.
  size_t want = std::max(n - have, kFileChunk);
  buffer_.resize(have + want);
  size_t got = file_->Read(buffer_.data() + have, want);
  buffer_.resize(have + got);
  fileRemaining_ = got < fileRemaining_ ? fileRemaining_ - got : 0;
  if (have + got < n) ThrowEnd();
}

void Archive::Take(void* data, size_t n) {
  if (n == 0) return;
  auto* out = static_cast<uint8_t*>(data);
  // Storing or closed archives also come this way, since Need throws for them before the copy.
  if (!file_ || storing_ || closed_) {
    Need(n);
    std::memcpy(out, mem_ + memPos_, n);
    memPos_ += n;
    return;
  }
  size_t have = buffer_.size() - bufferPos_;
  // With 100 bytes buffered and 70,000 wanted, the 100 are copied and the other 69,900 read
  // directly.
  if (n > have && n - have >= kFileChunk) {
    // Large blocks go straight from the file to the caller.
    if (remainingKnown_ && fileRemaining_ < n - have) ThrowEnd();
    std::memcpy(out, buffer_.data() + bufferPos_, have);
    buffer_.clear();
    bufferPos_ = 0;
    size_t got = file_->Read(out + have, n - have);
    fileRemaining_ = got < fileRemaining_ ? fileRemaining_ - got : 0;
    if (got < n - have) ThrowEnd();
    return;
  }
  Need(n);
  std::memcpy(out, buffer_.data() + bufferPos_, n);
  bufferPos_ += n;
}

template <class T>
void Archive::PutLe(T v) {
  uint8_t b[sizeof(T)];
  WriteLe(b, v);
  Put(b, sizeof b);
}

template <class T>
T Archive::TakeLe() {
  uint8_t b[sizeof(T)];
  Take(b, sizeof b);
  return ReadLe<T>(b);
}

void Archive::WriteInt32(int32_t v) {
  WriteUInt32(static_cast<uint32_t>(v));
}

void Archive::WriteUInt32(uint32_t v) {
  PutLe(v);
}

void Archive::WriteInt16(int16_t v) {
  WriteUInt16(static_cast<uint16_t>(v));
}

void Archive::WriteUInt16(uint16_t v) {
  PutLe(v);
}

void Archive::WriteByte(uint8_t v) {
  Put(&v, 1);
}

void Archive::WriteDouble(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  PutLe(bits);
}

void Archive::WriteBytes(const void* data, size_t size) {
  Put(data, size);
}

void Archive::WriteString(const std::string& s) {
  uint64_t n = s.size();
  if (n > 0xFFFFFFFFu)
    throw ArchiveError(ArchiveError::Kind::BadFormat, "string too long for an archive");
  // A length of 300 is stored as FF 2C 01. Lengths from 0xFFFE up take the 32-bit form, because
  // ReadString treats 0xFFFE as the mark of a wide string.
  if (n < 0xFF) {
    WriteByte(static_cast<uint8_t>(n));
  } else if (n < 0xFFFE) {
    WriteByte(0xFF);
    WriteUInt16(static_cast<uint16_t>(n));
  } else {
    WriteByte(0xFF);
    WriteUInt16(0xFFFF);
    WriteUInt32(static_cast<uint32_t>(n));
  }
  Put(s.data(), s.size());
}

int32_t Archive::ReadInt32() {
  return static_cast<int32_t>(ReadUInt32());
}

uint32_t Archive::ReadUInt32() {
  return TakeLe<uint32_t>();
}

int16_t Archive::ReadInt16() {
  return static_cast<int16_t>(ReadUInt16());
}

uint16_t Archive::ReadUInt16() {
  return TakeLe<uint16_t>();
}

uint8_t Archive::ReadByte() {
  uint8_t b;
  Take(&b, 1);
  return b;
}

double Archive::ReadDouble() {
  const uint64_t bits = TakeLe<uint64_t>();
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}

void Archive::ReadBytes(void* data, size_t size) {
  Take(data, size);
}

void Archive::Skip(uint64_t size) {
  // Fails before consuming anything when the source is known to be too short; with an unknown
  // length, the loop finds the end itself.
  Require(size);
  uint8_t scratch[4096];
  while (size > 0) {
    const size_t step = static_cast<size_t>(std::min<uint64_t>(size, sizeof scratch));
    Take(scratch, step);
    size -= step;
  }
}

void Archive::Require(uint64_t size) const {
  // Passes when the remaining length is unknown, so success is no promise that the bytes exist.
  if (auto left = Remaining(); left && *left < size) ThrowEnd();
}

std::string Archive::ReadString() {
  bool wide = false;
  uint64_t n = ReadByte();
  if (n == 0xFF) {
    n = ReadUInt16();
    if (n == 0xFFFE) {
      // The wide form: the real length follows in one of the three forms, counting 16-bit units.
      wide = true;
      n = ReadByte();
      if (n == 0xFF) n = ReadUInt16();
    }
    // Serves both the plain length and the one after the wide mark.
    if (n == 0xFFFF) n = ReadUInt32();
  }
  uint64_t bytes = wide ? n * 2 : n;
  // Checked before allocating, so a corrupt length fails early where the size is known.
  if (auto left = Remaining(); left && *left < bytes) ThrowEnd();

  std::string raw;
  if (bytes <= kStringStep) {
    raw.resize(static_cast<size_t>(bytes));
    Take(raw.data(), raw.size());
  } else {
    while (raw.size() < bytes) {
      size_t step = static_cast<size_t>(std::min<uint64_t>(kStringStep, bytes - raw.size()));
      size_t at = raw.size();
      raw.resize(at + step);
      Take(raw.data() + at, step);
    }
  }
  // Narrow strings are returned byte for byte, with no conversion.
  if (!wide) return raw;

  std::string out;
  out.reserve(raw.size());
  auto unit = [&](size_t i) -> uint32_t {
    return ReadLe16(reinterpret_cast<const uint8_t*>(raw.data()) + 2 * i);
  };
  size_t count = raw.size() / 2;
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < count) {
      uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra increment skips
        // the second unit.
        AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    if (c >= 0xD800 && c < 0xE000) c = 0xFFFD;  // an unpaired surrogate
    AppendUtf8(out, c);
  }
  return out;
}

std::optional<uint64_t> Archive::Remaining() const {
  if (storing_) return std::nullopt;
  if (!file_) return memSize_ - memPos_;
  if (!remainingKnown_) return std::nullopt;
  return fileRemaining_ + (buffer_.size() - bufferPos_);
}

void Archive::Flush() {
  if (!storing_ || !file_ || buffer_.empty()) return;
  std::vector<uint8_t> pending;
  // The buffer is emptied before the write, so if Write throws, a later flush or the destructor
  // does not send the same bytes again.
  pending.swap(buffer_);
  file_->Write(pending.data(), pending.size());
}

void Archive::Close() {
  if (closed_) return;
  // Write errors reach the caller here, and closed_ is set only after the flush succeeds. The File
  // itself is not closed.
  Flush();
  closed_ = true;
}

}  // namespace platform
