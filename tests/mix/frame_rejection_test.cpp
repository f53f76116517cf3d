// Leaving frames out by brightness, against a plain median / MAD reference.
#include "mix/frame_rejection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

double SortedMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

TEST(RejectFrames, LeavesOutHeadlightsAndCloudsOnly) {
  std::vector<double> b;
  for (int i = 0; i < 20; ++i) b.push_back(118 + (i % 5) - 2);
  b[4] = 512;  // headlights
  b[11] = 600;
  b[16] = 40;  // a cloud hides the stars
  const FrameRejection r = RejectFrames(b, 3);
  for (size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(r.leftOut[i], i == 4 || i == 11 || i == 16) << i;
  }
  EXPECT_EQ(r.median, 118);
}

TEST(RejectFrames, NothingLeftOutWhenTheSpreadIsZero) {
  const FrameRejection equal = RejectFrames(std::vector<double>(7, 99.5), 1);
  EXPECT_EQ(equal.spread, 0);
  EXPECT_EQ(std::count(equal.leftOut.begin(), equal.leftOut.end(), true), 0);
  // More than half the frames alike: the MAD is 0 however far the rest are.
  const FrameRejection most = RejectFrames(std::vector<double>{5, 5, 5, 700, 0}, 1);
  EXPECT_EQ(most.spread, 0);
  EXPECT_EQ(std::count(most.leftOut.begin(), most.leftOut.end(), true), 0);
}

TEST(RejectFrames, MatchesThePlainRuleOnRandomStacks) {
  std::mt19937 random(3);
  for (int trial = 0; trial < 200; ++trial) {
    const size_t n = 2 + random() % 30;
    std::vector<double> b(n);
    // Integers give exact medians, ties and deviations equal to the threshold's neighbours.
    for (double& v : b) v = trial % 2 == 0 ? double(random() % 20) : (random() % 76500) / 100.0;
    const double k = 1 + trial % 10;
    const double m = SortedMedian(b);
    std::vector<double> dev;
    for (double v : b) dev.push_back(std::fabs(v - m));
    const double s = 1.4826 * SortedMedian(dev);
    const FrameRejection r = RejectFrames(b, k);
    ASSERT_EQ(r.median, m);
    ASSERT_EQ(r.spread, s);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(r.leftOut[i], s != 0 && std::fabs(b[i] - m) > k * s) << trial << " " << i;
    }
  }
}

TEST(RejectFrames, LineNamesTheFrameAndRoundedValues) {
  EXPECT_EQ(LeftOutLine("IMG_0042.jpg", 511.6, 118.2),
            "left out: IMG_0042.jpg: brightness 512, the stack's median 118");
}

}  // namespace
