// The per-row kernels of the 16-bit image's copies, blend and darkening: plain C++, SSE2 and
// AVX2 versions with identical results.
#pragma once

#include <cstddef>
#include <cstdint>

namespace toolkit_detail {

// floor(x / 255) by a multiply and a shift, exact for every x in 0..65535 (the kernels' sums
// stay below 64 x 255).
constexpr uint32_t Div255(uint32_t x) {
  return (x * 0x8081u) >> 23;
}

// Each row function runs the kernels of the level platform::CurrentKernelLevel() names.
// d[i] = s[i] unless s[i] == skip.
void CopySkippingRow(uint16_t* d, const uint16_t* s, size_t n, uint16_t skip);
// d[i] = 0 where s[i] == 0.
void PunchBlackRow(uint16_t* d, const uint16_t* s, size_t n);
// Each channel (blue bits 0-4, green 5-9, red the value >> 10) of d[i] becomes
// (d x (255 - a[i]) + s x a[i]) / 255, rounded down.
void BlendAlphaRow(uint16_t* d, const uint16_t* s, const uint8_t* a, size_t n);
// Each channel of d[i] becomes channel x k / 255, rounded down (k 0..255).
void DarkenRow(uint16_t* d, size_t n, unsigned k);

}  // namespace toolkit_detail
