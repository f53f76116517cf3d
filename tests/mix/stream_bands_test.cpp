// The streaming mix's bands are sized by bytes: a tall, narrow picture makes a few tall bands
// (each a trip through the pipeline), photos make bands that stay small.
#include <gtest/gtest.h>

#include <vector>

#include "mix/stream_mix.h"

namespace {

TEST(StreamBands, RoundsStayFewForTallNarrowPictures) {
  struct Case {
    int width;
    int height;
    int inputs;
    int maxBands;
  } cases[] = {
      {1, 20000000, 2, 100},  // 80 MB of BMP rows
      {5, 3932202, 2, 100},   // the RLE BMP of the fuzz corpus
      {1, 1, 2, 1},
  };
  for (const Case& c : cases) {
    const int rows = mix_detail::StreamBandRows(std::vector<int>(c.inputs, c.width), c.width);
    ASSERT_GE(rows, 1);
    EXPECT_LE((c.height + rows - 1) / rows, c.maxBands) << c.width << " x " << c.height;
  }
}

TEST(StreamBands, PhotoBandsStaySmallAndManyInputsShareTheBudget) {
  const int photo = mix_detail::StreamBandRows(std::vector<int>(16, 4000), 4000);
  EXPECT_GE(photo, 16);
  EXPECT_LE(photo, 128);
  // Three hundred 12 MP inputs: every band of every input held a few times stays within
  // 96 MiB, however short the bands get.
  const int many = mix_detail::StreamBandRows(std::vector<int>(300, 4000), 4000);
  EXPECT_GE(many, 1);
  EXPECT_LE(uint64_t(many) * 301 * 4000 * 4 * 3, uint64_t{96} << 20);
}

// At 16 bits 8-bit inputs keep their 8-bit bands (widened only where they are mixed), so a
// stack of 8-bit photos to a 16-bit output has nearly the bands of the 8-bit run; 16-bit inputs
// take twice the bytes a row, and a band of one still holds at most 1 MiB.
TEST(StreamBands, SixteenBitRunsCountEachPictureAtItsOwnDepth) {
  const std::vector<int> many(300, 4000);
  const int eight = mix_detail::StreamBandRows(many, 4000);
  const int wide = mix_detail::StreamBandRows(many, 4000, 8, 16);
  EXPECT_GE(wide, eight - 1);
  EXPECT_LE(uint64_t(wide) * (300 * 3 * 4 + 8 * 8) * 4000, uint64_t{96} << 20);
  const int deep = mix_detail::StreamBandRows(std::vector<int>(16, 4000), 4000, 16, 16);
  EXPECT_GE(deep, 16);
  EXPECT_LE(uint64_t(deep) * 4000 * 8, uint64_t{1} << 20);
}

}  // namespace
