// Decoded images: 32-bit premultiplied ARGB, top-down, stride 4 x width. Single-pixel reads and
// writes exchange straight (not premultiplied) 0xAARRGGBB.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/surface.h"

namespace platform {

class ArgbImage {
 public:
  // A new, all-zero (transparent) image. Null for a zero or negative size, above
  // kMaxImagePixels, or when memory runs out.
  static std::unique_ptr<ArgbImage> Create(int width, int height);
  ~ArgbImage();
  ArgbImage(const ArgbImage&) = delete;
  ArgbImage& operator=(const ArgbImage&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  int Stride() const { return width_ * 4; }
  // Premultiplied 0xAARRGGBB pixels, row y (from the top) at Pixels() + y * Width().
  uint32_t* Pixels() { return pixels_; }
  const uint32_t* Pixels() const { return pixels_; }
  uint32_t* Row(int y) { return pixels_ + static_cast<ptrdiff_t>(y) * width_; }
  const uint32_t* Row(int y) const { return pixels_ + static_cast<ptrdiff_t>(y) * width_; }

  // GdipBitmapGetPixel: the straight colour at (x, y); false outside the image.
  bool GetPixel(int x, int y, uint32_t* argb) const;
  // GdipBitmapSetPixel: stores argb premultiplied; false outside the image.
  bool SetPixel(int x, int y, uint32_t argb);

  // GdipCloneBitmapAreaI: a copy of the area; null when it is empty or not inside the image.
  std::unique_ptr<ArgbImage> CloneArea(int x, int y, int width, int height) const;

  // GdipGetDC: a drawing surface over this image's pixels; whatever is drawn through it reaches
  // the image as opaque colours. The surface must not outlive the image.
  std::unique_ptr<Surface> OpenSurface();

 private:
  ArgbImage() = default;
  int width_ = 0;
  int height_ = 0;
  uint32_t* pixels_ = nullptr;
  size_t mappedBytes_ = 0;  // non-zero when the store was mapped rather than allocated
};

// Premultiplies a straight 0xAARRGGBB colour, and the inverse, as the platform rounds them:
// c' = (c * a + 127) / 255 (to the nearest) and c = min(255, (c' * 255 + a / 2) / a); alpha 0
// gives 0x00000000 both ways.
uint32_t Premultiply(uint32_t argb);
uint32_t Unpremultiply(uint32_t pargb);

}  // namespace platform
