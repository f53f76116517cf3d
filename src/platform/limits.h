// The platform layer's size limits, side by side: what is refused before anything is allocated.
#pragma once

#include <cstdint>

namespace platform {

// The largest image (width x height) that any decoder, reader or image constructor of the
// platform layer accepts: 256 Mi pixels, 1 GiB at 32 bits. A file that declares more is
// refused before anything is allocated.
inline constexpr int64_t kMaxImagePixels = int64_t{1} << 28;

// True for a picture size that is positive and within kMaxImagePixels.
constexpr bool ImageSizeAllowed(int64_t width, int64_t height) {
  return width > 0 && height > 0 && width <= kMaxImagePixels && height <= kMaxImagePixels &&
         width * height <= kMaxImagePixels;
}

// The largest image file that is read at all: 8 bytes a pixel of the largest accepted picture
// (16-bit RGBA stored uncompressed) and 1 MiB for headers, tables and metadata. A larger file
// could only hold a picture that would be refused anyway.
inline constexpr uint64_t kMaxImageFileBytes = uint64_t{kMaxImagePixels} * 8 + (uint64_t{1} << 20);

// The largest ICC colour profile read from a file or embedded into one; real ones are a few
// kilobytes to a few hundred.
inline constexpr uint64_t kMaxIccProfileBytes = uint64_t{16} << 20;

// The largest file read whole into a byte buffer, whose sizes are 32-bit.
inline constexpr uint64_t kMaxBufferFileBytes = UINT32_MAX;

}  // namespace platform
