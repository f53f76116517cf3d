// Dark frames (shot with the lens capped): their per-channel median at each pixel is the master
// dark, taken off every light frame before it is mixed.
#pragma once

#include <cstddef>
#include <cstdint>

// The master dark's row from count dark rows (0xAARRGGBB, width pixels each): each of red, green
// and blue is the median of that channel over the darks at that pixel; for an even count the
// mean of the two middle values, rounded down. The alpha byte is 0, so that SubtractDarkRow
// leaves a light's alpha as it was.
void MasterDarkRow(const uint32_t* const* darks, size_t count, uint32_t* out, int width);

// In place: each of red, green and blue of row becomes max(v - d, 0), d the master dark's value
// at that pixel (alpha is taken off too, and is 0 in a master dark).
void SubtractDarkRow(uint32_t* row, const uint32_t* masterDark, int width);
