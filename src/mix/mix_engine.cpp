#include "mix/mix_engine.h"

uint32_t MixPixel(MixInputs inputs, int mode, int x, int y) {
  std::vector<mix_detail::RowSource> src(inputs.size() + 1);
  const size_t n = mix_detail::GatherRows(inputs, y, src.data());
  switch (mix_detail::NormaliseMode(mode)) {
    case 1:
      return mix_detail::MixAt<1>(src.data(), n, x);
    case 2:
      return mix_detail::MixAt<2>(src.data(), n, x);
    case 3:
      return mix_detail::MixAt<3>(src.data(), n, x);
    default:
      return mix_detail::MixAt<0>(src.data(), n, x);
  }
}

void MixRows(MixInputs inputs, int mode, CKVR_BmpAlpha32& output, int yBegin, int yEnd) {
  (void)inputs;
  (void)mode;
  (void)output;
  (void)yBegin;
  (void)yEnd;
}

void MixImages(MixInputs inputs, int mode, CKVR_BmpAlpha32& output) {
  MixImages(inputs, mode, output, [](int, int, uint32_t) {});
}
