// The graphics object: source-over drawing of premultiplied images and solid fills with alpha,
// on a decoded image or on a surface, clipped to the target (and to the surface's clip region).
// Source-over, per channel of premultiplied pixels: dst = src + round(dst * (255 - srcA) / 255),
// rounded to the nearest. A fill colour is premultiplied first (see Premultiply).
#pragma once

#include <cstdint>

#include "platform/argb_image.h"
#include "platform/surface.h"

namespace platform {

class Canvas {
 public:
  explicit Canvas(ArgbImage& target);
  // Draws into whatever bitmap the surface has selected when a drawing call is made, treating
  // it as opaque RGB. 32-bpp bitmaps are drawn directly; other formats go through the
  // surface's pixel reads and writes.
  explicit Canvas(Surface& target);

  // GdipDrawImageI: image at (x, y) at its own size, source-over.
  bool DrawImage(const ArgbImage& image, int x, int y);
  // GdipFillRectangleI with a solid brush of straight colour argb, source-over.
  bool FillRect(int x, int y, int width, int height, uint32_t argb);

  ArgbImage* TargetImage() const { return image_; }
  Surface* TargetSurface() const { return surface_; }

 private:
  ArgbImage* image_ = nullptr;
  Surface* surface_ = nullptr;
};

}  // namespace platform
