#include "toolkit/images/bmp_alpha32.h"

CKVR_BmpAlpha32::CKVR_BmpAlpha32() = default;
CKVR_BmpAlpha32::~CKVR_BmpAlpha32() = default;
int CKVR_BmpAlpha32::SetSize(int, int) {
  return 0;
}
void CKVR_BmpAlpha32::Clear() {}
int CKVR_BmpAlpha32::LoadBmpFile(const char*) {
  return 0;
}
void CKVR_BmpAlpha32::Reset() {}
void CKVR_BmpAlpha32::CreateSurface() {}
