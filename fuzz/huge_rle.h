// RLE BMPs may declare up to the platform's pixel limit in a few bytes. Filling such a picture
// (a screen-format copy, a decoded image) takes most of a second and finds nothing new, so the
// fuzz targets leave those paths out for them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/le_bytes.h"

inline bool IsHugeRleBmp(const uint8_t* data, size_t size) {
  using platform::ReadLe32;
  using platform::ReadLeInt32;
  if (size < 34 || data[0] != 'B' || data[1] != 'M' || ReadLe32(data + 14) < 40) return false;
  const uint32_t compression = ReadLe32(data + 30);
  if (compression != 1 && compression != 2) return false;
  const int64_t w = ReadLeInt32(data + 18);
  const int64_t h = ReadLeInt32(data + 22);
  return std::llabs(w * h) > (int64_t{1} << 20);
}
