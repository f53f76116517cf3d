// Inputs turned upright in their bottom-up 32-bit store.
#include "mix/orient.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "toolkit/images/bmp_alpha32.h"

namespace {

TEST(OrientImage, TurnsTheBottomUpStoreUpright) {
  // Stored 3 x 2, as seen from the top-left:  1 2 3
  //                                           4 5 6
  struct Case {
    int orientation;
    int width;
    std::vector<uint32_t> upright;  // rows top-down
  };
  // Orientation 6 moves the left column, read upwards, into the top row: stored 1 2 3 over 4 5 6
  // becomes 4 1, then 5 2, then 6 3. The value 9 lies outside the range 1 to 8 and must leave the
  // image as it is, still with result 1.
  const Case cases[] = {
      {1, 3, {1, 2, 3, 4, 5, 6}}, {2, 3, {3, 2, 1, 6, 5, 4}}, {3, 3, {6, 5, 4, 3, 2, 1}},
      {4, 3, {4, 5, 6, 1, 2, 3}}, {5, 2, {1, 4, 2, 5, 3, 6}}, {6, 2, {4, 1, 5, 2, 6, 3}},
      {7, 2, {6, 3, 5, 2, 4, 1}}, {8, 2, {3, 6, 2, 5, 1, 4}}, {9, 3, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    CKVR_BmpAlpha32 image;
    ASSERT_EQ(image.SetSize(3, 2), 1);
    // The store's first row is the bottom one, so the 1 goes to index 3 and the 4 to index 0.
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x)
        image.m_pBits[(1 - y) * 3 + x] = static_cast<uint32_t>(y * 3 + x + 1);
    }
    EXPECT_EQ(OrientImage(image, c.orientation), 1);
    // A wrong size ends the test here, before the loops below index by it.
    ASSERT_EQ(image.m_nWidth, c.width);
    ASSERT_EQ(image.m_nHeight, 6 / c.width);
    std::vector<uint32_t> seen;
    for (int y = 0; y < image.m_nHeight; ++y) {
      for (int x = 0; x < image.m_nWidth; ++x) {
        seen.push_back(image.m_pBits[(image.m_nHeight - 1 - y) * image.m_nWidth + x]);
      }
    }
    EXPECT_EQ(seen, c.upright);
  }
}

}  // namespace
