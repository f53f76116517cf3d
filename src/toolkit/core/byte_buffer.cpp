#include "toolkit/core/byte_buffer.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "platform/file.h"
#include "platform/limits.h"
#include "platform/memory.h"

void CKVR_ByteBuffer::Serialize(platform::Archive& ar) {
  // Only the contents travel; the owner stores the size and calls SetSize before loading.
  if (m_pData == nullptr || m_nSize == 0) return;
  if (ar.IsStoring()) {
    ar.WriteBytes(m_pData, m_nSize);
  } else {
    ar.ReadBytes(m_pData, m_nSize);
  }
}

CKVR_ByteBuffer::~CKVR_ByteBuffer() {
  Free();
}

void CKVR_ByteBuffer::Free() {
  std::free(m_pData);
  m_pData = nullptr;
  m_nSize = 0;
  m_nCapacity = 0;
}

int CKVR_ByteBuffer::SetSize(uint32_t n) {
  if (n == 0) {
    Free();
    return 1;
  }
  const uint64_t wanted = uint64_t{n} + m_nMargin;
  if (wanted > std::numeric_limits<uint32_t>::max()) return 0;
  if (m_pData != nullptr) {
    if (n <= m_nCapacity && m_nCapacity <= wanted) {
      m_nSize = n;
      return 1;
    }
    void* block = std::realloc(m_pData, static_cast<size_t>(wanted));
    if (block == nullptr) return 0;  // the old block and size stay
    m_pData = static_cast<uint8_t*>(block);
  } else {
    m_pData = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(wanted)));
    if (m_pData == nullptr) {
      m_nSize = 0;
      m_nCapacity = 0;
      return 0;
    }
    platform::AdviseHugePages(m_pData, wanted);
  }
  m_nSize = n;
  m_nCapacity = static_cast<uint32_t>(wanted);
  return 1;
}

int CKVR_ByteBuffer::WriteToFile(const char* path) {
  if (m_pData == nullptr || m_nSize == 0 || path == nullptr) return 0;
  // Written beside the target and renamed over it, so a failing write never leaves a
  // truncated file where an old one stood. Write errors throw FileError through.
  auto writer = platform::AtomicFileWriter::Open(path);
  if (!writer) return 0;
  writer->Write(m_pData, m_nSize);
  writer->Commit();
  return 1;
}

int CKVR_ByteBuffer::ReadFromFile(const char* path) {
  if (path == nullptr) return 0;
  // Nothing is dropped until the file is open and its size fits; read errors throw FileError.
  const std::optional<size_t> got =
      platform::ReadWholeFile(path, platform::kMaxImageFileBytes, [this](size_t size) {
        Free();
        return SetSize(static_cast<uint32_t>(size)) != 0 ? m_pData : nullptr;
      });
  if (!got) return 0;
  // A file that shrank since its length was taken: keep only the bytes actually read.
  if (*got < m_nSize) SetSize(static_cast<uint32_t>(*got));
  return 1;
}
