// A growable block of raw bytes, written to or read from a file in one call.
#pragma once

#include <cstdint>

#include "platform/archive.h"

class CKVR_ByteBuffer {
 public:
  CKVR_ByteBuffer() = default;
  CKVR_ByteBuffer(const CKVR_ByteBuffer&) = delete;
  CKVR_ByteBuffer& operator=(const CKVR_ByteBuffer&) = delete;

  virtual void Serialize(platform::Archive& ar);
  virtual ~CKVR_ByteBuffer();

  void Free();
  int SetSize(uint32_t n);
  int WriteToFile(const char* path);
  int ReadFromFile(const char* path);

  uint8_t* m_pData = nullptr;
  uint32_t m_nSize = 0;
  uint32_t m_nMargin = 0;
  uint32_t m_nCapacity = 0;
};
