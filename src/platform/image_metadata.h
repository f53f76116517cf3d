// What an image file says about its pixels beyond the pixels themselves: the EXIF orientation
// and the embedded ICC colour profile. Decoding never applies either; front ends that want them
// read them here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/limits.h"

namespace platform {

struct ImageMetadata {
  // The EXIF orientation 1 to 8 that the decoded pixels still need (1: upright); 1 when absent or
  // out of range. For TIFF, what the TIFF decoder leaves of the file's own orientation tag.
  int orientation = 1;
  // The ICC profile's bytes; empty when the file carries none (or a damaged one).
  std::vector<uint8_t> iccProfile;
};

// Reads the orientation and the ICC profile of a JPEG, PNG, TIFF, WebP or HEIF/AVIF file held
// in memory (for HEIF the orientation is what its rotation and mirroring properties come to).
// Other formats, and anything damaged, give the defaults; never throws except std::bad_alloc.
ImageMetadata ReadImageMetadata(const uint8_t* data, size_t size);
// The same for a file; the defaults when it cannot be read.
ImageMetadata ReadImageMetadataFile(const std::string& path);

// HEIF/AVIF: the size the primary item's ispe property declares (as coded, before any rotation),
// from the meta box within the size bytes at data; false when they tell none.
bool ReadHeifDeclaredSize(const uint8_t* data, size_t size, int64_t* width, int64_t* height);

// Embeds an ICC profile into an encoded JPEG (APP2 segments after SOI and any JFIF segment), PNG
// (an iCCP chunk after IHDR), classic TIFF (the first directory rewritten at the end with the
// profile tag) or WebP (an ICCP chunk, the file made extended where it was simple). False, with
// the bytes unchanged, for anything else, an empty or oversized profile, or a file that
// already carries a profile.
bool EmbedIccProfile(std::vector<uint8_t>& encoded, const std::vector<uint8_t>& profile);

// The orientation's size: width and height swap for orientations 5 to 8.
bool OrientationSwapsAxes(int orientation);

// Writes into dst the picture src (width x height 32-bit pixels, rows top-down, stride = width)
// turned upright as EXIF orientation says. dst holds the same number of pixels; it is
// height x width for orientations 5 to 8. Orientations out of 1..8 copy unchanged.
void ApplyOrientation(int orientation, const uint32_t* src, int width, int height, uint32_t* dst);

}  // namespace platform
