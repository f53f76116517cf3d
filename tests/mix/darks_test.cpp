// The master dark and its subtraction against plain per-pixel references.
#include "mix/darks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/kernel_level.h"

namespace {

uint32_t Channel(uint32_t pixel, int shift) {
  return (pixel >> shift) & 0xFF;
}

// The median the plain way: sort, take the middle, or the floor of the two middles' mean.
uint32_t ReferenceMaster(const std::vector<std::vector<uint32_t>>& darks, int x) {
  uint32_t pixel = 0;
  for (int shift = 0; shift < 24; shift += 8) {
    std::vector<uint32_t> v;
    for (const auto& dark : darks) v.push_back(Channel(dark[x], shift));
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    const uint32_t m = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    pixel |= m << shift;
  }
  return pixel;
}

std::vector<uint32_t> Master(const std::vector<std::vector<uint32_t>>& darks, int width) {
  std::vector<const uint32_t*> rows;
  for (const auto& dark : darks) rows.push_back(dark.data());
  std::vector<uint32_t> out(static_cast<size_t>(width), 0xDEADBEEFu);
  MasterDark(rows.size()).Row(rows.data(), out.data(), width);
  return out;
}

TEST(MasterDark, IsThePerChannelMedianOfAnyCount) {
  constexpr int kWidth = 257;
  std::mt19937 random(26);
  // 1, 2 and 3 darks as asked, and counts for the vector kernels' lanes and tails.
  for (size_t count : {1u, 2u, 3u, 4u, 10u, 33u, 34u}) {
    std::vector<std::vector<uint32_t>> darks(count, std::vector<uint32_t>(kWidth));
    for (auto& dark : darks) {
      // Narrow ranges give ties; wide ones odd sums of the two middles.
      for (uint32_t& p : dark) p = random() % 2 == 0 ? random() : (random() & 0xFF030303u);
    }
    const std::vector<uint32_t> out = Master(darks, kWidth);
    for (int x = 0; x < kWidth; ++x) {
      ASSERT_EQ(out[x], ReferenceMaster(darks, x)) << count << " darks, x = " << x;
    }
  }
}

TEST(MasterDark, EvenCountRoundsTheMiddlesDown) {
  const std::vector<std::vector<uint32_t>> darks = {{0xFF000001u}, {0xFF0A0302u}};
  // Red (0 + 10) / 2 = 5, green (0 + 3) / 2 = 1, blue (1 + 2) / 2 = 1; alpha 0.
  EXPECT_EQ(Master(darks, 1)[0], 0x00050101u);
}

TEST(SubtractDark, RemovesAHotPixelAndClampsAtZero) {
  // Light rows with a hot pixel at x = 2; the dark holds it and a little glow elsewhere.
  const std::vector<std::vector<uint32_t>> darks = {
      {0xFF020202u, 0xFF101010u, 0xFFFFFFFFu, 0xFF000000u},
      {0xFF040404u, 0xFF101010u, 0xFFF0F0F0u, 0xFF000000u},
      {0xFF030303u, 0xFF0E0E0Eu, 0xFFFFFFFFu, 0xFF000000u}};
  const std::vector<uint32_t> master = Master(darks, 4);
  std::vector<uint32_t> light = {0xFF805020u, 0xFF081020u, 0xFFFFFFFFu, 0x80406080u};
  SubtractDarkRow(light.data(), master.data(), light.data(), 4);  // in place
  EXPECT_EQ(light[0], 0xFF7D4D1Du);                               // v - 3
  EXPECT_EQ(light[1], 0xFF000010u);  // red 8 - 16 clamps at 0, green 16 - 16, blue 32 - 16
  EXPECT_EQ(light[2], 0xFF000000u);  // the hot pixel is gone
  EXPECT_EQ(light[3], 0x80406080u);  // no dark there: unchanged, alpha kept
}

TEST(SubtractDark, MatchesClampedDifferenceOnEveryChannel) {
  constexpr int kWidth = 1001;  // not a whole number of vectors
  std::mt19937 random(7);
  std::vector<uint32_t> light(kWidth), dark(kWidth);
  for (int x = 0; x < kWidth; ++x) {
    light[x] = random();
    dark[x] = random() & 0x00FFFFFFu;
  }
  std::vector<uint32_t> out(kWidth);
  SubtractDarkRow(light.data(), dark.data(), out.data(), kWidth);
  for (int x = 0; x < kWidth; ++x) {
    uint32_t want = light[x] & 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
      const int v =
          static_cast<int>(Channel(light[x], shift)) - static_cast<int>(Channel(dark[x], shift));
      want |= static_cast<uint32_t>(std::max(v, 0)) << shift;
    }
    ASSERT_EQ(out[x], want) << x;
  }
}

uint64_t Channel16(uint64_t pixel, int shift) {
  return (pixel >> shift) & 0xFFFF;
}

// A random 16-bit pixel: any value, or near the ends of the range and in narrow steps there (for
// ties and odd sums of the two middles).
uint64_t DeepValue(std::mt19937& random) {
  uint64_t p = uint64_t{random()} << 32 | random();
  if (random() % 2 == 0) {
    p &= 0xFFFF000700070007ull;
    if (random() % 2 == 0) p ^= 0x0000FFFFFFFFFFFFull;
  }
  return p;
}

TEST(DeepMasterDark, IsThePerChannelMedianOfAnyCountAtEveryLevel) {
  constexpr int kWidth = 257;  // not a whole number of vectors
  std::mt19937 random(25);
  for (size_t count : {1u, 2u, 3u, 4u, 10u, 33u, 34u, 301u}) {
    std::vector<std::vector<uint64_t>> darks(count, std::vector<uint64_t>(kWidth));
    std::vector<const uint64_t*> rows;
    for (auto& dark : darks) {
      for (uint64_t& p : dark) p = DeepValue(random);
      rows.push_back(dark.data());
    }
    std::vector<uint64_t> want(kWidth);
    for (int x = 0; x < kWidth; ++x) {
      for (int shift = 0; shift < 48; shift += 16) {
        std::vector<uint64_t> v;
        for (const auto& dark : darks) v.push_back(Channel16(dark[x], shift));
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        want[x] |= (n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2) << shift;
      }
    }
    for (platform::KernelLevel level : {platform::KernelLevel::Scalar, platform::KernelLevel::Sse2,
                                        platform::KernelLevel::Avx2}) {
      const platform::KernelLevel previous = platform::SetKernelLevel(level);
      std::vector<uint64_t> out(kWidth, 0xDEADBEEFDEADBEEFull);
      DeepMasterDark(count).Row(rows.data(), out.data(), kWidth);
      platform::SetKernelLevel(previous);
      ASSERT_EQ(out, want) << count << " darks, level " << static_cast<int>(level);
    }
  }
}

TEST(SubtractDeepDark, MatchesClampedDifferenceOnEveryChannel) {
  std::mt19937 random(8);
  for (int width : {1, 2, 3, 1001}) {
    std::vector<uint64_t> light(width), dark(width);
    for (int x = 0; x < width; ++x) {
      light[x] = DeepValue(random);
      dark[x] = DeepValue(random) & 0x0000FFFFFFFFFFFFull;
    }
    std::vector<uint64_t> want(width);
    for (int x = 0; x < width; ++x) {
      want[x] = light[x] & 0xFFFF000000000000ull;
      for (int shift = 0; shift < 48; shift += 16) {
        const int64_t v = static_cast<int64_t>(Channel16(light[x], shift)) -
                          static_cast<int64_t>(Channel16(dark[x], shift));
        want[x] |= static_cast<uint64_t>(std::max<int64_t>(v, 0)) << shift;
      }
    }
    std::vector<uint64_t> out(width);
    SubtractDeepDarkRow(light.data(), dark.data(), out.data(), width);
    EXPECT_EQ(out, want) << width;
    SubtractDeepDarkRow(light.data(), dark.data(), light.data(), width);  // in place
    EXPECT_EQ(light, want) << width;
  }
}

}  // namespace
