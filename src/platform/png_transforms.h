// What both PNG decoders (whole picture and row by row) ask of libpng.
#pragma once

#include <png.h>

namespace platform::decoders {

// After png_read_info: every colour type and depth to 8-bit B, G, R, A (straight alpha).
void SetUpBgraTransforms(png_structp png, png_infop info);

}  // namespace platform::decoders
