// The stacking kernels (median, sigma-clip, lighten, darken) at every instruction-set level
// against plain sort-and-count references, over ragged rows whose count changes along the row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mix/mix_engine.h"
#include "platform/kernel_level.h"
#include "toolkit/images/bmp_alpha32.h"

namespace {

using Wide = __int128;

int Median(std::vector<int> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The rule as written: drop every v with (n v - S)^2 > K^2 (n Q - S^2), K = hundredths / 100,
// at most five rounds, stop when none drops; the kept values' mean rounded down.
int SigmaClip(std::vector<int> v, int hundredths) {
  for (int round = 0; round < 5; ++round) {
    Wide n = static_cast<Wide>(v.size()), s = 0, q = 0;
    for (int x : v) s += x, q += x * x;
    std::vector<int> kept;
    for (int x : v) {
      const Wide d = n * x - s;
      if (Wide{10000} * d * d <= Wide{hundredths} * hundredths * (n * q - s * s)) kept.push_back(x);
    }
    if (kept.size() == v.size()) break;
    v = kept;
  }
  long sum = 0;
  for (int x : v) sum += x;
  return static_cast<int>(sum / static_cast<long>(v.size()));
}

int Reference(int mode, const std::vector<int>& v, int hundredths) {
  switch (mode) {
    case kMedianMix:
      return Median(v);
    case kSigmaClipMix:
      return SigmaClip(v, hundredths);
    case kLightenMix:
      return *std::max_element(v.begin(), v.end());
    default:
      return *std::min_element(v.begin(), v.end());
  }
}

enum class Values { Random, AllEqual, TwoClusters, OneOutlier };

// n rows, each as wide as `widths` says, filled by the kind of values asked for.
std::vector<std::vector<uint32_t>> MakeRows(size_t n, Values kind, int width, bool ragged,
                                            std::mt19937& random) {
  std::vector<std::vector<uint32_t>> rows(n);
  const auto channel = [&](size_t i, int x, int c) -> uint32_t {
    switch (kind) {
      case Values::Random:
        return random() & 0xFF;
      case Values::AllEqual:
        return 77u + static_cast<uint32_t>(c);
      case Values::TwoClusters:
        return (random() % 3 == 0 ? 40u : 200u) + random() % 5;
      case Values::OneOutlier:
        return i == n / 3 && x % 2 == 0 ? (c == 1 ? 0u : 255u) : 100u + random() % 7;
    }
    return 0;
  };
  for (size_t i = 0; i < n; ++i) {
    // Ragged: some rows stop early, at widths spread over the row, so the count changes.
    const int w = ragged && i % 3 == 1 ? static_cast<int>(random() % (width + 1)) : width;
    rows[i].resize(static_cast<size_t>(w));
    for (int x = 0; x < w; ++x) {
      rows[i][static_cast<size_t>(x)] = (random() & 0xFF) << 24 | channel(i, x, 2) << 16 |
                                        channel(i, x, 1) << 8 | channel(i, x, 0);
    }
  }
  return rows;
}

TEST(StackKernels, EveryLevelMatchesTheReference) {
  const size_t counts[] = {2, 3, 4, 17, 256, 257, 300};
  const int modes[] = {kMedianMix, kSigmaClipMix, kLightenMix, kDarkenMix};
  const int kappas[] = {300, 100, 157, 1000};
  const platform::KernelLevel levels[] = {platform::KernelLevel::Scalar,
                                          platform::KernelLevel::Sse2, platform::KernelLevel::Avx2};
  const int width = 45;  // chunks of four and eight pixels and their tails
  std::mt19937 random(30);
  for (size_t n : counts) {
    for (Values kind :
         {Values::Random, Values::AllEqual, Values::TwoClusters, Values::OneOutlier}) {
      for (bool ragged : {false, true}) {
        const auto rows = MakeRows(n, kind, width, ragged, random);
        std::vector<mix_detail::RowSource> sources;
        for (const auto& row : rows) {
          if (!row.empty()) sources.push_back({row.data(), static_cast<int32_t>(row.size())});
        }
        const int outWidth = width + 3;  // columns no input covers are opaque black
        for (int mode : modes) {
          for (int kappa : kappas) {
            if (mode != kSigmaClipMix && kappa != kappas[0]) continue;
            std::vector<uint32_t> expected(outWidth, 0xFF000000u);
            for (int x = 0; x < outWidth; ++x) {
              uint32_t pixel = 0xFF000000u;
              bool any = false;
              for (int c = 0; c < 3; ++c) {
                std::vector<int> v;
                for (const auto& row : rows) {
                  if (x < static_cast<int>(row.size())) {
                    v.push_back(static_cast<int>((row[static_cast<size_t>(x)] >> (8 * c)) & 0xFF));
                  }
                }
                if (v.empty()) break;
                any = true;
                pixel |= static_cast<uint32_t>(Reference(mode, v, kappa)) << (8 * c);
              }
              if (any) expected[static_cast<size_t>(x)] = pixel;
            }
            const MixRowKernel kernel(MixRule{mode, static_cast<uint32_t>(kappa)}, n);
            for (platform::KernelLevel level : levels) {
              const platform::KernelLevel previous = platform::SetKernelLevel(level);
              const bool has = platform::CurrentKernelLevel() == level;
              std::vector<uint32_t> out(outWidth, 0x12345678u);
              std::vector<const uint32_t*> scratch(n + 1);
              if (has)
                kernel.MixRow(sources.data(), sources.size(), scratch.data(), out.data(), outWidth);
              platform::SetKernelLevel(previous);
              if (!has) continue;
              for (int x = 0; x < outWidth; ++x) {
                ASSERT_EQ(out[static_cast<size_t>(x)], expected[static_cast<size_t>(x)])
                    << "mode " << mode << " kappa " << kappa << " n " << n << " values "
                    << int(kind) << " ragged " << ragged << " level " << int(level) << " x " << x;
              }
            }
          }
        }
      }
    }
  }
}

// Whole images of different sizes by a rule: every pixel as the reference has it, black where
// no input reaches; the described modes by a rule as by their number.
TEST(StackKernels, WholeImagesByARule) {
  std::mt19937 random(31);
  std::vector<CKVR_BmpAlpha32> images(3);
  const int sizes[3][2] = {{40, 30}, {25, 37}, {33, 20}};
  for (size_t i = 0; i < images.size(); ++i) {
    ASSERT_EQ(images[i].SetSize(sizes[i][0], sizes[i][1]), 1);
    for (int p = 0; p < sizes[i][0] * sizes[i][1]; ++p) images[i].m_pBits[p] = random();
  }
  const std::vector<const CKVR_BmpAlpha32*> inputs = {&images[0], &images[1], &images[2]};
  CKVR_BmpAlpha32 out, byNumber;
  ASSERT_EQ(out.SetSize(40, 37), 1);
  ASSERT_EQ(byNumber.SetSize(40, 37), 1);
  const auto at = [](const CKVR_BmpAlpha32& image, int x, int y) {
    return image.m_pBits[(image.m_nHeight - 1 - y) * image.m_nWidth + x];
  };
  for (int mode : {kMedianMix, kSigmaClipMix, kLightenMix, kDarkenMix}) {
    for (bool whole : {true, false}) {
      if (whole) {
        MixImages(inputs, MixRule{mode, 150}, out);
      } else {
        MixRows(inputs, MixRule{mode, 150}, out, 0, 11);
        MixRows(inputs, MixRule{mode, 150}, out, 11, 37);
      }
      for (int y = 0; y < 37; ++y) {
        for (int x = 0; x < 40; ++x) {
          uint32_t expected = 0xFF000000u;
          for (int c = 0; c < 3; ++c) {
            std::vector<int> v;
            for (const auto* in : inputs) {
              if (x < in->m_nWidth && y < in->m_nHeight)
                v.push_back((at(*in, x, y) >> (8 * c)) & 0xFF);
            }
            if (!v.empty()) expected |= static_cast<uint32_t>(Reference(mode, v, 150)) << (8 * c);
          }
          ASSERT_EQ(at(out, x, y), expected) << mode << " " << whole << " " << x << ", " << y;
        }
      }
    }
  }
  for (int mode = kNormalMix; mode <= kMiddleMix; ++mode) {
    MixImages(inputs, MixRule{mode}, out);
    MixImages(inputs, mode, byNumber);
    EXPECT_EQ(std::memcmp(out.m_pBits, byNumber.m_pBits, 40 * 37 * 4), 0) << mode;
  }
}

// The described front end's kernel keeps to the four modes: a stacking mode number given as a
// plain mode mixes as the average there.
TEST(StackKernels, PlainModeNumbersOutsideTheFourAverage) {
  const std::vector<uint32_t> a(9, 0xFF000000u), b(9, 0xFF0A0A0Au), c(9, 0xFF646464u);
  const mix_detail::RowSource sources[] = {{a.data(), 9}, {b.data(), 9}, {c.data(), 9}};
  std::vector<const uint32_t*> scratch(4);
  for (int mode : {kMedianMix, kDarkenMix}) {
    std::vector<uint32_t> out(9);
    MixRowKernel(mode, 3).MixRow(sources, 3, scratch.data(), out.data(), 9);
    EXPECT_EQ(out[0], 0xFF242424u) << mode;  // (0 + 10 + 100) / 3
    MixRowKernel(MixRule{mode}, 3).MixRow(sources, 3, scratch.data(), out.data(), 9);
    EXPECT_EQ(out[0], mode == kMedianMix ? 0xFF0A0A0Au : 0xFF000000u) << mode;
  }
}

}  // namespace
