// What each codec file offers the table of formats (formats.cpp), and the helpers they share.
// One file per library: jpeg.cpp (TurboJPEG), png.cpp (libpng), gif.cpp (giflib), tiff.cpp
// (libtiff), webp.cpp (libwebp), heif.cpp (libheif), bmp.cpp and ico.cpp (our own BMP reader).
// Decoders set LastError() and return null on failure; encoders build the whole file in memory
// and set LastError() when they return false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/argb_image.h"
#include "platform/bitmap.h"
#include "platform/codecs.h"

namespace platform::codecs {

using Bytes = std::vector<uint8_t>;

// A library's entry points, as the table of formats takes them: whether bytes look like the
// format, the decoder, the encoder (null for a format that is only read) and the header probe
// (null where the decoder's own checks suffice).
struct Codec {
  bool (*looksLike)(const uint8_t* data, size_t size);
  std::unique_ptr<ArgbImage> (*decode)(const uint8_t* data, size_t size);
  bool (*encode)(const ArgbImage& image, const EncodeOptions& options, Bytes* file);
  // The row decoder over an open file (at offset 0, size bytes long), null where the format
  // only decodes whole. See RowDecoderOpener.
  RowDecoderOpener openRows = nullptr;
  ImageProbe probe = nullptr;
};

extern const Codec kBmp;   // through the platform's BMP reader; written as 24 bits
extern const Codec kJpeg;  // TurboJPEG
extern const Codec kTiff;  // libtiff
extern const Codec kPng;   // libpng
extern const Codec kWebp;  // libwebp
extern const Codec kGif;   // giflib, the first frame
extern const Codec kHeif;  // libheif: HEIF/HEIC and AVIF
// ICO and CUR: the largest entry (then the deepest), stored as PNG or as a DIB with an AND mask.
extern const Codec kIco;

// A JPEG decoded at 1/denominator of its size (1, 2, 4 or 8; each side rounded up) by the
// library's scaled decoding, never from an embedded thumbnail; null with LastError() set.
std::unique_ptr<ArgbImage> DecodeJpegScaled(const uint8_t* data, size_t size, int denominator);

// A 32-bpp bitmap (rows read top-down) into a new image; with keepAlpha byte 3 is straight
// alpha, otherwise every pixel is opaque.
std::unique_ptr<ArgbImage> FromBitmap32(const Bitmap& bitmap, bool keepAlpha);

// A new transparent image for a declared size; null with "image too large" above
// kMaxImagePixels (or for a size that is not positive) and "out of memory" when allocation fails.
std::unique_ptr<ArgbImage> NewImage(int64_t width, int64_t height);

// A probe's refusal of a declared size the file is too short to hold: sets LastError() to
// "truncated <format> data: <n> bytes cannot hold <w> x <h> pixels" and returns false.
bool RefuseTooShort(const char* format, uint64_t fileSize, int64_t width, int64_t height);

// In place: straight 0xAARRGGBB to premultiplied, with the rounding of Premultiply().
void PremultiplyRow(uint32_t* row, size_t count);

// Premultiplied to straight 0xAARRGGBB, count pixels from src to dst.
void UnpremultiplyRow(const uint32_t* src, uint32_t* dst, int count);

// True when every pixel has alpha 255.
bool IsOpaque(const ArgbImage& image);

}  // namespace platform::codecs
