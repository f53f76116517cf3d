// The decoders behind DecodeImageMemory, one per file format, and the small helpers they share.
// Each one sets LastError() and returns null on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/argb_image.h"

namespace platform::decoders {

std::unique_ptr<ArgbImage> DecodeJpeg(const uint8_t* data, size_t size);
std::unique_ptr<ArgbImage> DecodePng(const uint8_t* data, size_t size);
std::unique_ptr<ArgbImage> DecodeGif(const uint8_t* data, size_t size);
std::unique_ptr<ArgbImage> DecodeTiff(const uint8_t* data, size_t size);
std::unique_ptr<ArgbImage> DecodeWebp(const uint8_t* data, size_t size);
std::unique_ptr<ArgbImage> DecodeHeif(const uint8_t* data, size_t size);
std::unique_ptr<ArgbImage> DecodeBmp(const uint8_t* data, size_t size);
// ICO and CUR: the largest entry (then the deepest), stored as PNG or as a DIB with an AND mask.
std::unique_ptr<ArgbImage> DecodeIco(const uint8_t* data, size_t size);

bool LooksLikeJpeg(const uint8_t* data, size_t size);
bool LooksLikePng(const uint8_t* data, size_t size);
bool LooksLikeGif(const uint8_t* data, size_t size);
bool LooksLikeTiff(const uint8_t* data, size_t size);
bool LooksLikeWebp(const uint8_t* data, size_t size);
bool LooksLikeHeif(const uint8_t* data, size_t size);
bool LooksLikeIco(const uint8_t* data, size_t size);

// A new transparent image for a declared size; null with "image too large" above
// kMaxImagePixels (or for a size that is not positive) and "out of memory" when allocation fails.
std::unique_ptr<ArgbImage> NewImage(int64_t width, int64_t height);

// True when width x height is within kMaxImagePixels (both positive).
bool SizeAllowed(int64_t width, int64_t height);

// Opens path for reading as an image file: a regular file, not empty and no larger than any
// accepted picture could need. Returns the descriptor (the caller closes it) and its length, or
// -1 with the reason in LastError(). Never waits for a FIFO's writer.
int OpenImageFile(const std::string& path, size_t* size);
// Reads the size bytes of an open file and decodes them by content.
std::unique_ptr<ArgbImage> DecodeOpenImageFile(int fd, size_t size);

// CMYK samples as libjpeg gives them to opaque 0xAARRGGBB, in place; inverted when the file
// carries Adobe's marker (Photoshop stores the inks inverted).
void CmykToArgb(uint32_t* pixels, size_t count, bool inverted);

// In place: straight 0xAARRGGBB to premultiplied, with the rounding of Premultiply().
void PremultiplyRow(uint32_t* row, size_t count);

}  // namespace platform::decoders
