#include "mix/mix_run.h"

#include "toolkit/images/bmp_alpha32.h"

int MixHost::WriteOutput(CKVR_BmpAlpha32& image, const std::string& path) {
  return image.SaveBmp24(path.c_str());
}

void RunMix(MixHost& host, const platform::DropHandle& drop) {
  (void)host;
  (void)drop;
}
