#include "toolkit/core/byte_buffer.h"

#include <cstdlib>

void CKVR_ByteBuffer::Serialize(platform::Archive&) {}
CKVR_ByteBuffer::~CKVR_ByteBuffer() {
  Free();
}
void CKVR_ByteBuffer::Free() {
  std::free(m_pData);
  m_pData = nullptr;
  m_nSize = m_nMargin = m_nCapacity = 0;
}
int CKVR_ByteBuffer::SetSize(uint32_t) {
  return 0;
}
int CKVR_ByteBuffer::WriteToFile(const char*) {
  return 0;
}
int CKVR_ByteBuffer::ReadFromFile(const char*) {
  return 0;
}
