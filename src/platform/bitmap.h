// Bitmaps: a pixel store of 1, 4, 8, 16 (5-5-5), 24 or 32 bits per pixel with rows padded to
// 4 bytes, top-down or bottom-up, and a colour table for 8 bits and fewer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/types.h"

namespace platform {

// The screen's pixel format, as a surface compatible with the screen reports it (GetDeviceCaps
// BITSPIXEL and PLANES): what device bitmaps are made in.
inline constexpr int kScreenBitsPerPixel = 32;
inline constexpr int kScreenPlanes = 1;

// What a query of a bitmap answers (the toolkit reads this where a BITMAP record was read).
struct BitmapInfo {
  int32_t width = 0;
  int32_t height = 0;
  int32_t widthBytes = 0;  // bytes in one row, padded to 4
  uint16_t planes = 1;
  uint16_t bitsPerPixel = 0;
};

class Bitmap {
 public:
  // A DIB section described by header (biWidth, biHeight with its sign, biBitCount 1, 4, 8, 16,
  // 24 or 32, biCompression kBiRgb or, for 16 and 32 bits, kBiBitfields with the standard
  // 5-5-5 / 8-8-8 masks); colors gives up to 2^bpp colour-table entries for 8 bpp and fewer
  // (missing entries are black). The pixel store is zeroed. Null when the header is invalid,
  // the size is above kMaxImagePixels, or memory runs out.
  static std::unique_ptr<Bitmap> CreateDibSection(const BitmapInfoHeader& header,
                                                  const RgbQuad* colors = nullptr,
                                                  int colorCount = 0);
  // A device bitmap: planes 1 and bitsPerPixel 1 give a monochrome bitmap (colour table black,
  // white); anything else gives the screen format, 32 bits per pixel, bottom-up. Zeroed.
  static std::unique_ptr<Bitmap> CreateDeviceBitmap(int width, int height, int planes,
                                                    int bitsPerPixel);
  // A bitmap in the screen format (32 bpp), as made compatible with a screen surface.
  static std::unique_ptr<Bitmap> CreateCompatible(int width, int height);
  // A 32-bit top-down view over memory owned elsewhere (stride 4 x width). With opaqueWrites,
  // every drawing operation that writes a pixel stores 0xFF in its byte 3.
  static std::unique_ptr<Bitmap> WrapPixels32(uint32_t* pixels, int width, int height,
                                              bool opaqueWrites);

  ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  int BitsPerPixel() const { return bitsPerPixel_; }
  int Planes() const { return 1; }
  int RowBytes() const { return rowBytes_; }
  bool IsTopDown() const { return topDown_; }
  bool OpaqueWrites() const { return opaqueWrites_; }
  BitmapInfo Query() const;

  // The first byte of the store (the first row in memory: the bottom row when bottom-up).
  uint8_t* Bits() { return bits_; }
  const uint8_t* Bits() const { return bits_; }
  size_t StoreSize() const { return static_cast<size_t>(rowBytes_) * height_; }
  // Row y counted from the top of the picture, whatever the storage order.
  uint8_t* Row(int y) { return bits_ + static_cast<ptrdiff_t>(RowIndex(y)) * rowBytes_; }
  const uint8_t* Row(int y) const {
    return bits_ + static_cast<ptrdiff_t>(RowIndex(y)) * rowBytes_;
  }

  // Colour table (empty above 8 bpp); Get/SetDIBColorTable semantics: the number of entries
  // actually read or written.
  int ColorCount() const { return static_cast<int>(colors_.size()); }
  const std::vector<RgbQuad>& Colors() const { return colors_; }
  int GetColorTable(int start, int count, RgbQuad* out) const;
  int SetColorTable(int start, int count, const RgbQuad* in);

 private:
  Bitmap() = default;
  int RowIndex(int y) const { return topDown_ ? y : height_ - 1 - y; }

  int width_ = 0;
  int height_ = 0;
  int bitsPerPixel_ = 0;
  int rowBytes_ = 0;
  bool topDown_ = false;
  bool opaqueWrites_ = false;
  bool ownsBits_ = false;
  uint8_t* bits_ = nullptr;
  std::vector<RgbQuad> colors_;

  friend class BitmapFactory;
};

// The platform's stock default palette (DEFAULT_PALETTE): the conventional 20 static colours of
// the system palette, in order (reserved bytes 0). The first ten: black, dark red, dark green,
// olive, navy, purple, teal, silver (192, 192, 192), money green (192, 220, 192) and sky blue
// (166, 202, 240); the last ten: cream (255, 251, 240), medium grey (160, 160, 164), grey
// (128, 128, 128), red, green, yellow, blue, magenta, cyan and white. The dark colours are 128
// in their channels. A new 8-bit image starts with these in its first table entries.
const std::vector<RgbQuad>& DefaultPalette();

}  // namespace platform
