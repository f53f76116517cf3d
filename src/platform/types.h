// Small value types shared by the whole platform layer.
#pragma once

#include <cstdint>
#include <string>

#include "platform/limits.h"

namespace platform {

// A colour as the drawing services take it: 0x00BBGGRR, red in the low byte.
using ColorRef = uint32_t;

// What a pixel read answers outside the bitmap.
inline constexpr ColorRef kInvalidColor = 0xFFFFFFFFu;

constexpr ColorRef Rgb(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<ColorRef>(r) | (static_cast<ColorRef>(g) << 8) |
         (static_cast<ColorRef>(b) << 16);
}
constexpr uint8_t RedOf(ColorRef c) {
  return static_cast<uint8_t>(c);
}
constexpr uint8_t GreenOf(ColorRef c) {
  return static_cast<uint8_t>(c >> 8);
}
constexpr uint8_t BlueOf(ColorRef c) {
  return static_cast<uint8_t>(c >> 16);
}

// Rectangle in pixels; right and bottom are exclusive.
struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool Contains(int32_t x, int32_t y) const {
    return x >= left && x < right && y >= top && y < bottom;
  }
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// The BMP information header (a documented file format, so the field names stay).
struct BitmapInfoHeader {
  uint32_t biSize = 40;
  int32_t biWidth = 0;
  int32_t biHeight = 0;  // positive: rows bottom-up; negative: top-down
  uint16_t biPlanes = 1;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;
};

inline constexpr uint32_t kBiRgb = 0;
inline constexpr uint32_t kBiRle8 = 1;
inline constexpr uint32_t kBiRle4 = 2;
inline constexpr uint32_t kBiBitfields = 3;

// One colour-table entry, in file order.
struct RgbQuad {
  uint8_t rgbBlue = 0;
  uint8_t rgbGreen = 0;
  uint8_t rgbRed = 0;
  uint8_t rgbReserved = 0;
  friend bool operator==(const RgbQuad&, const RgbQuad&) = default;
};

// A one-line reason for the last failure of a decoder, reader or file operation on this
// thread ("not an image file", "truncated PNG data", ...). Kept per thread, so two threads
// decoding at once never see each other's reasons.
const std::string& LastError();
void SetLastError(std::string reason);

}  // namespace platform
