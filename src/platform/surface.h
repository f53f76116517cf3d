// Drawing surfaces: one selected bitmap, a stack of saved states, a clip region, background and
// text colours, and the drawing operations of the platform, each clipped to the selected bitmap
// and to the clip region.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/bitmap.h"
#include "platform/region.h"
#include "platform/types.h"

namespace platform {

// Pixel rules of the drawing operations:
// - Writes into a 32-bit bitmap (copies between different formats, PutDib, SetPixel,
//   FillSolidRect) store byte 3 as 0; a bitmap made with WrapPixels32(opaqueWrites = true) gets
//   0xFF there in every pixel written, so drawing through it lands as opaque colour.
// - Same-format copies move whole rows unchanged, byte 3 included (then 0xFF in byte 3 for an
//   opaqueWrites target).
// - To 5-5-5 the low bits of each channel are dropped; from 5-5-5 each channel v expands to
//   v << 3 | v >> 2.
// - To 1, 4 or 8 bits: the exact colour-table entry, else the nearest one (squared RGB
//   distance, the first of equal distances).
// - Monochrome bitmaps (1 bit, table black and white) in CopyPixels: from a colour source,
//   pixels equal to the source surface's background colour (as the source format holds it)
//   become 1 (white) and all others 0; into a colour target, 0 bits take the target surface's
//   text colour and 1 bits its background colour. Raw DIBs always use their own colour table.
// - Every write is clipped to the selected bitmap and to the clip region; reads outside the
//   source are not drawn.

class Surface {
 public:
  // A memory surface compatible with the screen, with no bitmap selected.
  Surface();
  virtual ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  // Selects bitmap (not owned; null deselects) and returns the one selected before.
  Bitmap* SelectBitmap(Bitmap* bitmap);
  Bitmap* SelectedBitmap() const { return bitmap_; }

  // SaveDC / RestoreDC: SaveState returns the new depth (1, 2, ...); RestoreState(-1) restores
  // the last saved state, RestoreState(n) the state saved at depth n (other negative levels count
  // back from the last). False when there is no such state. A state holds the selected bitmap, the
  // clip region and both colours.
  int SaveState();
  bool RestoreState(int level);

  // Copies region as the clip region (null removes clipping). Coordinates are the surface's.
  void SelectClipRegion(const Region* region);
  const Region* ClipRegion() const { return clip_ ? &*clip_ : nullptr; }

  ColorRef SetBackgroundColor(ColorRef color);  // returns the previous one
  ColorRef BackgroundColor() const { return background_; }
  ColorRef SetTextColor(ColorRef color);
  ColorRef TextColor() const { return text_; }

  // BitBlt with SRCCOPY: width x height pixels from (srcX, srcY) of source to (x, y) here,
  // converting between any two formats. Same-format copies move whole rows. False when either
  // surface has no bitmap.
  bool CopyPixels(int x, int y, int width, int height, const Surface& source, int srcX, int srcY);

  // SetDIBitsToDevice: puts width x height pixels, taken from (srcX, srcY) of a raw DIB (bits
  // described by header and colors) to (x, y); startScan and scanCount select the DIB rows
  // given, counted from the bottom of the DIB as the platform does; srcY is likewise the lower
  // edge of the source rectangle counted from the bottom. bits holds scanCount rows in the DIB's
  // row order. Returns the number of scan lines set, 0 on failure.
  int PutDib(int x, int y, int width, int height, int srcX, int srcY, int startScan, int scanCount,
             const void* bits, const BitmapInfoHeader& header, const RgbQuad* colors = nullptr,
             int colorCount = 0);

  // SetPixelV: true when the point was inside the bitmap and the clip region.
  bool SetPixel(int x, int y, ColorRef color);
  // GetPixel: kInvalidColor outside the bitmap (or with no bitmap).
  ColorRef GetPixel(int x, int y) const;

  // FillSolidRect: fills rect with color (clipped) and makes color the background colour.
  void FillSolidRect(const Rect& rect, ColorRef color);

 private:
  struct State {
    Bitmap* bitmap;
    std::optional<Region> clip;
    ColorRef background;
    ColorRef text;
  };
  Bitmap* bitmap_ = nullptr;
  std::optional<Region> clip_;
  ColorRef background_ = 0xFFFFFF;
  ColorRef text_ = 0x000000;
  std::vector<State> saved_;
};

// GetDIBits: reads scanCount rows, starting at startScan counted from the bottom, of bitmap
// into bits in the format that header asks for (biBitCount 1, 4, 8, 16, 24 or 32, BI_RGB; the
// sign of biHeight picks the row order). With bits null, only fills in header (biSizeImage) and
// colors. colors receives the colour table for 8 bpp and fewer (2^bpp entries). Returns the
// number of rows read, 0 on failure.
int ReadDib(const Bitmap& bitmap, int startScan, int scanCount, void* bits,
            BitmapInfoHeader& header, RgbQuad* colors = nullptr);

// GdiFlush: drawing here is immediate, so this only reports success (non-zero).
int Flush();

}  // namespace platform
