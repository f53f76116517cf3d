// Little-endian reads and writes of 16-, 32- and 64-bit values at unaligned byte addresses: the
// byte order of BMP, ICO, region data and archives, whatever the machine's own order.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

namespace platform {

template <std::unsigned_integral T>
inline T ReadLe(const uint8_t* p) {
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{p[i]} << (8 * i));
  return v;
}

template <std::unsigned_integral T>
inline void WriteLe(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t ReadLe16(const uint8_t* p) {
  return ReadLe<uint16_t>(p);
}
inline uint32_t ReadLe32(const uint8_t* p) {
  return ReadLe<uint32_t>(p);
}
inline uint64_t ReadLe64(const uint8_t* p) {
  return ReadLe<uint64_t>(p);
}
inline int32_t ReadLeInt32(const uint8_t* p) {
  return static_cast<int32_t>(ReadLe32(p));
}

inline void WriteLe16(uint8_t* p, uint16_t v) {
  WriteLe(p, v);
}
inline void WriteLe32(uint8_t* p, uint32_t v) {
  WriteLe(p, v);
}
inline void WriteLe64(uint8_t* p, uint64_t v) {
  WriteLe(p, v);
}

}  // namespace platform
