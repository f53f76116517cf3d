// Our own BMP reader: BITMAPCOREHEADER, BITMAPINFOHEADER, V4 and V5 headers; 1, 4, 8, 16, 24 and
// 32 bits; BI_RGB, BI_RLE4, BI_RLE8 and BI_BITFIELDS; top-down and bottom-up; short palettes.
// Every size, offset and count is checked against the data before use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/bitmap.h"

namespace platform {

enum class BmpLoadMode {
  // A DIB section in the file's own format where the platform has one (1, 4, 8, 24, 32 bpp and
  // 16-bit 5-5-5); RLE files come as 4 or 8 bpp, other bit-field layouts as 32 bpp.
  Native,
  // The screen format: 32 bits per pixel, bottom-up, byte 3 zero (a device bitmap).
  ScreenFormat,
};

// Null on failure, with a one-line reason in LastError(). Never over-reads or crashes.
std::unique_ptr<Bitmap> LoadBmpFile(const std::string& path, BmpLoadMode mode);
std::unique_ptr<Bitmap> LoadBmpMemory(const uint8_t* data, size_t size, BmpLoadMode mode);

class RowDecoder;
// An uncompressed BMP read a band of rows at a time from the open file fd (size bytes), in
// the screen format and opaque, as DecodeImageFile gives it. Owns fd on success. Null with a
// reason for a file the reader refuses, without one for an RLE file (it decodes whole).
std::unique_ptr<RowDecoder> OpenBmpRows(int fd, size_t size);

struct ImageHeader;
// The header probe of the table of formats (ImageProbe): the reader's own header checks, and for
// an RLE file, which decodes whole, the memory its decoding takes.
bool ProbeBmp(const uint8_t* data, size_t size, uint64_t fileSize, ImageHeader* header);

// True when data starts like a BMP file ("BM" and a plausible header size).
bool LooksLikeBmp(const uint8_t* data, size_t size);

// True for a well-formed uncompressed BMP that declares 0 x 0 pixels, as a writer makes of an
// empty image. The loaders above refuse it (there is no bitmap of that size); callers that hold
// images which may be empty can read it back as one.
bool IsEmptyBmp(const uint8_t* data, size_t size);
bool IsEmptyBmpFile(const std::string& path);

}  // namespace platform
