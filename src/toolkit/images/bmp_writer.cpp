#include "toolkit/images/bmp_alpha32.h"

int CKVR_BmpAlpha32::SaveBmp24(const char*) {
  return 0;
}
