#include "mix/darks.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// Up to this many darks a pixel's values are sorted in place by insertion, which beats any
// partition for the usual ten or twenty.
constexpr size_t kInsertionMax = 32;

uint32_t MedianOf(uint8_t* values, size_t count) {
  if (count <= kInsertionMax) {
    for (size_t i = 1; i < count; ++i) {
      const uint8_t v = values[i];
      size_t j = i;
      for (; j > 0 && values[j - 1] > v; --j) values[j] = values[j - 1];
      values[j] = v;
    }
  } else {
    std::nth_element(values, values + count / 2, values + count);
    if (count % 2 == 0) std::nth_element(values, values + count / 2 - 1, values + count / 2);
  }
  const uint32_t high = values[count / 2];
  if (count % 2 == 1) return high;
  return (uint32_t{values[count / 2 - 1]} + high) / 2;
}

}  // namespace

void MasterDarkRow(const uint32_t* const* darks, size_t count, uint32_t* out, int width) {
  if (count == 1) {
    for (int x = 0; x < width; ++x) out[x] = darks[0][x] & 0x00FFFFFFu;
    return;
  }
  std::vector<uint8_t> values(count);
  for (int x = 0; x < width; ++x) {
    uint32_t pixel = 0;
    for (int shift = 0; shift < 24; shift += 8) {
      for (size_t i = 0; i < count; ++i) values[i] = static_cast<uint8_t>(darks[i][x] >> shift);
      pixel |= MedianOf(values.data(), count) << shift;
    }
    out[x] = pixel;
  }
}

void SubtractDarkRow(uint32_t* row, const uint32_t* masterDark, int width) {
  // Byte by byte, which compilers turn into saturating vector subtractions.
  const size_t bytes = static_cast<size_t>(width) * 4;
  auto* v = reinterpret_cast<uint8_t*>(row);
  const auto* d = reinterpret_cast<const uint8_t*>(masterDark);
  for (size_t i = 0; i < bytes; ++i) v[i] = v[i] > d[i] ? static_cast<uint8_t>(v[i] - d[i]) : 0;
}
