// The DIB data block: how the toolkit's archive records hold one bitmap.
//
//   present  int32   0: no bitmap, and the block ends here; otherwise a bitmap follows
//   L        int32   44 + 4 x C, where C = 2^bpp colours for 8 bits per pixel or fewer, else 0
//   info     L       a 40-byte BITMAPINFOHEADER (biHeight negative: top-down), C colours
//                    (blue, green, red, 0), then 4 zero bytes
//   N        int32   R x h, R = ((bpp x w + 31) / 32) x 4, the row length
//   pixels   N       h rows of R bytes, top row first, in the bitmap's own bits per pixel
//
// Loading trusts nothing. A block is taken only as a writer makes it: a header with biSize 40,
// a positive width, a non-zero height, one plane, 1, 4, 8, 16, 24 or 32 bits, BI_RGB and at most
// kMaxImagePixels pixels; L equal to 44 + 4 x C for that bit count; and N equal to R x h. Any
// other block, and one whose bitmap cannot be made, gives no bitmap, and its bytes are skipped
// so that what follows it still reads right. L and N are counts of stored bytes: a count beyond
// what the archive holds raises the archive's end-of-file error before anything of its size is
// allocated.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/archive.h"
#include "platform/bitmap.h"
#include "platform/types.h"

// The colour count C of a block for a bit count: 2^bpp up to 8 bits, else 0.
int DibColorCount(int bitsPerPixel);

// A top-down description of width x height pixels in bitmap's format: the header (biSize 40,
// biHeight -height, its planes and bits per pixel, the rest 0) and its first C colours.
struct DibDescription {
  platform::BitmapInfoHeader header;
  std::vector<platform::RgbQuad> colors;
};
DibDescription DescribeTopDown(const platform::Bitmap& bitmap, int width, int height);

// Writes the block of bitmap (null: the present flag 0 alone).
void StoreDibBlock(platform::Archive& ar, const platform::Bitmap* bitmap);

// Reads one block; null for "no bitmap" (see above). Throws what the archive throws.
std::unique_ptr<platform::Bitmap> LoadDibBlock(platform::Archive& ar);
