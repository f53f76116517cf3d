// Little-endian reads and writes of 16-, 32- and 64-bit values at unaligned byte addresses: the
// byte order of BMP, ICO, region data and archives, whatever the machine's own order.
#pragma once

#include <cstdint>

namespace platform {

inline uint16_t ReadLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

inline uint64_t ReadLe64(const uint8_t* p) {
  return uint64_t{ReadLe32(p)} | (uint64_t{ReadLe32(p + 4)} << 32);
}

inline int32_t ReadLeInt32(const uint8_t* p) {
  return static_cast<int32_t>(ReadLe32(p));
}

inline void WriteLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void WriteLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void WriteLe64(uint8_t* p, uint64_t v) {
  WriteLe32(p, static_cast<uint32_t>(v));
  WriteLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace platform
