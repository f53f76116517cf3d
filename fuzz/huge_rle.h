// RLE BMPs may declare up to the platform's pixel limit in a few bytes. Filling such a picture
// (a screen-format copy, a decoded image) takes most of a second and finds nothing new, so the
// fuzz targets leave those paths out for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

inline bool IsHugeRleBmp(const uint8_t* data, size_t size) {
  auto u32 = [](const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  };
  if (size < 34 || data[0] != 'B' || data[1] != 'M' || u32(data + 14) < 40) return false;
  const uint32_t compression = u32(data + 30);
  if (compression != 1 && compression != 2) return false;
  const int64_t w = static_cast<int32_t>(u32(data + 18));
  const int64_t h = static_cast<int32_t>(u32(data + 22));
  return std::llabs(w * h) > (int64_t{1} << 20);
}
