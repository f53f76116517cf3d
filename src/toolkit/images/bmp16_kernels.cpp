/*
 * Holds the plain C++ row kernels and the dispatch in front of all levels. A row function asks
 * Kernels() for the current level's table and calls through it. The vector kernels call the scalar
 * table for their tails, so a change to the arithmetic here must be made there too.
 */
#include "toolkit/images/bmp16_kernels.h"

#include "platform/kernel_level.h"
#include "toolkit/images/bmp16_kernel_levels.h"

namespace toolkit_detail {

namespace {

// Green and blue stay within 5 bits, so the sums never carry into a neighbouring channel.
uint16_t Pack(uint32_t red, uint32_t green, uint32_t blue) {
  return static_cast<uint16_t>((red << 10) + (green << 5) + blue);
}

// Red is not masked, so bit 15 counts as its sixth bit. Alpha 0 keeps d and 255 gives s; channels
// 10 and 20 at alpha 128 give (1270 + 2560) / 255 = 15.
uint16_t BlendPixel(uint32_t d, uint32_t s, uint32_t a) {
  const uint32_t ia = 255 - a;
  return Pack(Div255((d >> 10) * ia + (s >> 10) * a),
              Div255(((d >> 5) & 31) * ia + ((s >> 5) & 31) * a),
              Div255((d & 31) * ia + (s & 31) * a));
}

uint16_t DarkenPixel(uint32_t p, uint32_t k) {
  return Pack(Div255((p >> 10) * k), Div255(((p >> 5) & 31) * k), Div255((p & 31) * k));
}

void CopySkippingScalar(uint16_t* d, const uint16_t* s, size_t n, uint16_t skip) {
  for (size_t i = 0; i < n; ++i) d[i] = s[i] != skip ? s[i] : d[i];  // no branch to mispredict
}

void PunchBlackScalar(uint16_t* d, const uint16_t* s, size_t n) {
  for (size_t i = 0; i < n; ++i) d[i] = s[i] != 0 ? d[i] : 0;
}

void BlendAlphaScalar(uint16_t* d, const uint16_t* s, const uint8_t* a, size_t n) {
  for (size_t i = 0; i < n; ++i) d[i] = BlendPixel(d[i], s[i], a[i]);
}

void DarkenScalar(uint16_t* d, size_t n, unsigned k) {
  for (size_t i = 0; i < n; ++i) d[i] = DarkenPixel(d[i], k);
}

const Bmp16Kernels& Kernels() {
  // The tables are fetched once, but the level is asked for on every call.
  static const Bmp16Kernels* const avx2 = Avx2Bmp16Kernels();
  static const Bmp16Kernels* const sse2 = Sse2Bmp16Kernels();
  return platform::KernelsForCurrentLevel(avx2, sse2, ScalarBmp16Kernels());
}

}  // namespace

const Bmp16Kernels& ScalarBmp16Kernels() {
  static const Bmp16Kernels kernels{CopySkippingScalar, PunchBlackScalar, BlendAlphaScalar,
                                    DarkenScalar};
  return kernels;
}

void CopySkippingRow(uint16_t* d, const uint16_t* s, size_t n, uint16_t skip) {
  Kernels().copySkipping(d, s, n, skip);
}

void PunchBlackRow(uint16_t* d, const uint16_t* s, size_t n) {
  Kernels().punchBlack(d, s, n);
}

void BlendAlphaRow(uint16_t* d, const uint16_t* s, const uint8_t* a, size_t n) {
  Kernels().blendAlpha(d, s, a, n);
}

void DarkenRow(uint16_t* d, size_t n, unsigned k) {
  Kernels().darken(d, n, k);
}

}  // namespace toolkit_detail
