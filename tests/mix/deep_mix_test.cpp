// The 16-bit mix kernels at every instruction-set level against plain readings of each rule,
// and the 8-bit kernels' results again from 8-bit rows widened by 257.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mix/mix_engine.h"
#include "mix/mix_engine_deep.h"
#include "platform/deep_pixel.h"
#include "platform/kernel_level.h"

namespace {

using Wide = unsigned __int128;

constexpr platform::KernelLevel kLevels[] = {
    platform::KernelLevel::Scalar, platform::KernelLevel::Sse2, platform::KernelLevel::Avx2};

// Channel 0 is the lowest 16 bits and channel 3 the alpha at the top: channel 1 of
// 0x0000'8081'807F'8080 is 0x807F.
uint64_t Channel(uint64_t p, int c) {
  return (p >> (16 * c)) & 0xFFFF;
}

// The rule's result from the values of the inputs that cover a position, in input order.
uint64_t Reference(const MixRule& rule, const std::vector<uint64_t>& px) {
  const uint64_t opaque = 0xFFFFull << 48;
  if (px.empty()) return opaque;
  const size_t n = px.size();
  const int mode = rule.mode;
  // Modes in this range take one input's pixel whole, so its three colours stay together. The
  // other modes work out each channel apart and can give a colour that no input has.
  if (mode >= kMinimumMix && mode <= kMiddleMix) {
    auto key = [&](uint64_t p) {
      uint64_t k = 0;
      for (int c = 0; c < 3; ++c) {
        const int64_t v = static_cast<int64_t>(Channel(p, c));
        // The middle is 32896 = 128 * 257, so a widened channel's distance from it is exactly 257
        // times the 8-bit distance from 128, and inputs rank the same at both depths.
        k += mode == kMiddleMix ? static_cast<uint64_t>(v > 32896 ? v - 32896 : 32896 - v)
                                : static_cast<uint64_t>(v);
      }
      return k;
    };
    size_t chosen = 0;
    for (size_t i = 1; i < n; ++i) {
      // Strict comparisons keep the earliest of equal keys, so px must stay in input order.
      const bool better =
          mode == kMaximumMix ? key(px[i]) > key(px[chosen]) : key(px[i]) < key(px[chosen]);
      if (better) chosen = i;
    }
    // The OR sets alpha to 0xFFFF whatever the chosen input held; the key leaves alpha out as
    // well.
    return px[chosen] | opaque;
  }
  uint64_t out = opaque;
  for (int c = 0; c < 3; ++c) {
    std::vector<uint64_t> v;
    for (uint64_t p : px) v.push_back(Channel(p, c));
    uint64_t value = 0;
    if (mode == kMedianMix) {
      std::sort(v.begin(), v.end());
      value = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    } else if (mode == kLightenMix) {
      value = *std::max_element(v.begin(), v.end());
    } else if (mode == kDarkenMix) {
      value = *std::min_element(v.begin(), v.end());
    } else if (mode == kSigmaClipMix) {
      // Each round drops every v with (n v - S)^2 > K^2 (n Q - S^2), K = kappa / 100.
      std::vector<uint64_t> kept = v;
      for (int round = 0; round < 5; ++round) {
        // 128 bits leave room for the products below: with 300 inputs d can near 300 * 65535, and
        // 100 * 100 * d * d is then about 3.9e18, within a factor of five of the unsigned 64-bit
        // limit.
        Wide s = 0, q = 0;
        for (uint64_t x : kept) {
          s += x;
          q += Wide{x} * x;
        }
        const Wide m = kept.size();
        const Wide k = rule.kappaHundredths;
        std::vector<uint64_t> next;
        for (uint64_t x : kept) {
          const Wide nv = m * x;
          const Wide d = nv > s ? nv - s : s - nv;
          // Squared and multiplied through, the test needs no division or root, so nothing is
          // rounded. For 0, 0, 0, 100 at kappa 150, m = 4, s = 100 and q = 10000, and the right
          // side is 22500 * 30000 = 6.75e8. The value 100 has d = 300 and a left side of 9e8, so
          // it goes; each 0 has 1e8 and stays. Equality keeps a value, so equal inputs (0 <= 0)
          // all survive.
          if (Wide{100} * 100 * d * d <= k * k * (m * q - s * s)) next.push_back(x);
        }
        if (next.size() == kept.size()) break;
        kept = next;
      }
      uint64_t sum = 0;
      for (uint64_t x : kept) sum += x;
      // Some value is always within one standard deviation of the mean, so with kappa at 100 or
      // more kept cannot become empty and this division is defined.
      value = sum / kept.size();
    } else {
      uint64_t sum = 0;
      for (uint64_t x : v) sum += x;
      value = sum / n;
    }
    out |= value << (16 * c);
  }
  return out;
}

// Advances the caller's state, so a fixed seed repeats the same pixels. Both constants are odd, so
// the lowest bit merely alternates; choices need the top bits.
uint32_t Next(uint32_t& h) {
  h = h * 1664525u + 1013904223u;
  return h;
}

// How a stack's values are drawn.
enum class Values {
  kRandom,   // any 16-bit value
  kFew,      // one of three pixels, so keys and values tie often
  kEdges,    // channels next to 0, 32768 and 65535, where sums and squares are largest
  kCluster,  // a scene with noise and one value in eight far out, for sigma-clip's rounds
};

// n rows of 16-bit pixels.
std::vector<std::vector<uint64_t>> Stack(size_t n, int width, Values kind, uint32_t seed) {
  std::vector<std::vector<uint64_t>> rows(n, std::vector<uint64_t>(width));
  const uint64_t palette[3] = {0x1234'8080'8080'8080ull, 0x0000'8081'807F'8080ull,
                               0xFFFF'FFFF'0000'0001ull};
  const uint64_t edges[8] = {0, 1, 2, 32767, 32768, 65533, 65534, 65535};
  std::vector<uint64_t> scene(width);
  for (uint64_t& p : scene) p = uint64_t{Next(seed)} << 32 | Next(seed);
  for (auto& row : rows) {
    for (int x = 0; x < width; ++x) {
      uint64_t& p = row[x];
      if (kind == Values::kFew) {
        p = palette[Next(seed) >> 30 & 1 ? 2 : (Next(seed) >> 31)];
      } else if (kind == Values::kRandom) {
        p = uint64_t{Next(seed)} << 32 | Next(seed);
      } else {
        p = uint64_t{Next(seed) >> 16} << 48;
        for (int c = 0; c < 3; ++c) {
          const uint32_t r = Next(seed);
          uint64_t v = edges[r >> 29];
          if (kind == Values::kCluster) {
            const int64_t near = static_cast<int64_t>(Channel(scene[x], c)) + (r >> 20) % 601 - 300;
            v = r % 8 == 0 ? (r >> 8) & 0xFFFF
                           : static_cast<uint64_t>(std::clamp<int64_t>(near, 0, 65535));
          }
          p |= v << (16 * c);
        }
      }
    }
  }
  return rows;
}

// Mixes the stack at every level and compares each with the rule at every position.
void ExpectEveryLevelMatches(const MixRule& rule,
                             const std::vector<mix_detail::DeepRowSource>& sources, int width,
                             const std::string& what) {
  const size_t n = sources.size();
  std::vector<uint64_t> want(width);
  for (int x = 0; x < width; ++x) {
    std::vector<uint64_t> px;
    for (const auto& s : sources) {
      if (x < s.width) px.push_back(s.row[x]);
    }
    want[x] = Reference(rule, px);
  }
  for (platform::KernelLevel level : kLevels) {
    SCOPED_TRACE(what + " mode " + std::to_string(rule.mode) + " kappa " +
                 std::to_string(rule.kappaHundredths) + " level " +
                 std::to_string(static_cast<int>(level)));
    const platform::KernelLevel previous = platform::SetKernelLevel(level);
    const DeepMixRowKernel kernel(rule, n);
    std::vector<const uint64_t*> scratch(n + 1);
    std::vector<uint64_t> got(width, 0);
    kernel.MixRow(sources.data(), n, scratch.data(), got.data(), width);
    platform::SetKernelLevel(previous);
    ASSERT_EQ(got, want);
  }
}

TEST(DeepMixTest, EveryModeAtEveryLevelMatchesTheRules) {
  const int width = 37;  // not a whole number of vectors at any level
  const struct {
    size_t n;
    Values kind;
    bool ragged;  // inputs of several widths
  } stacks[] = {
      {1, Values::kRandom, false},   {2, Values::kRandom, false},  {2, Values::kEdges, false},
      {3, Values::kFew, false},      {4, Values::kEdges, true},    {5, Values::kRandom, true},
      {8, Values::kFew, true},       {17, Values::kCluster, true}, {33, Values::kRandom, true},
      {64, Values::kCluster, false}, {256, Values::kEdges, false}, {257, Values::kCluster, false},
      {300, Values::kRandom, false}, {300, Values::kCluster, true}};
  for (const auto& st : stacks) {
    const auto rows = Stack(st.n, width, st.kind,
                            static_cast<uint32_t>(st.n * 31) + static_cast<uint32_t>(st.kind));
    std::vector<mix_detail::DeepRowSource> sources;
    for (size_t i = 0; i < st.n; ++i) {
      const int32_t w = st.ragged ? static_cast<int32_t>(width - (i * 7) % 23) : width;
      sources.push_back({rows[i].data(), w});
    }
    for (int mode = kNormalMix; mode <= kDarkenMix; ++mode) {
      for (uint32_t kappa : {300u, 100u, 157u, 1000u}) {
        if (kappa != 300 && mode != kSigmaClipMix) continue;
        ExpectEveryLevelMatches(
            MixRule{mode, kappa}, sources, width,
            "n " + std::to_string(st.n) + " kind " + std::to_string(static_cast<int>(st.kind)));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// At the vector stacking kernels' largest count, with every value at an edge so that the sums
// of squares are near their largest, and one past it (the plain kernels).
TEST(DeepMixTest, TheLargestCountsOfTheVectorStackingKernels) {
  const int width = 9;
  const auto edges = Stack(5, width, Values::kEdges, 11);
  const auto cluster = Stack(6, width, Values::kCluster, 12);
  for (size_t n :
       {mix_detail::kMaxDeepVectorStackCount, mix_detail::kMaxDeepVectorStackCount + 1}) {
    for (const auto* rows : {&edges, &cluster}) {
      std::vector<mix_detail::DeepRowSource> sources;
      for (size_t i = 0; i < n; ++i) sources.push_back({(*rows)[i % rows->size()].data(), width});
      for (const MixRule rule : {MixRule{kMedianMix}, MixRule{kSigmaClipMix, 100},
                                 MixRule{kSigmaClipMix, 157}, MixRule{kSigmaClipMix, 300}}) {
        ExpectEveryLevelMatches(rule, sources, width, "n " + std::to_string(n));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Past the vector averages' counts: the sums stay exact.
TEST(DeepMixTest, TheMeanOfMoreInputsThanVectorSumsHold) {
  const int width = 9;
  const auto rows = Stack(3, width, Values::kRandom, 5);
  const size_t n = mix_detail::kMaxDeepVectorCount + 5;
  std::vector<mix_detail::DeepRowSource> sources;
  for (size_t i = 0; i < n; ++i) sources.push_back({rows[i % 3].data(), width});
  std::vector<uint64_t> want(width);
  for (int x = 0; x < width; ++x) {
    std::vector<uint64_t> px;
    for (const auto& s : sources) px.push_back(s.row[x]);
    want[x] = Reference(MixRule{}, px);
  }
  for (platform::KernelLevel level : kLevels) {
    const platform::KernelLevel previous = platform::SetKernelLevel(level);
    const DeepMixRowKernel kernel(MixRule{}, n);
    std::vector<const uint64_t*> scratch(n + 1);
    std::vector<uint64_t> got(width);
    kernel.MixRow(sources.data(), n, scratch.data(), got.data(), width);
    platform::SetKernelLevel(previous);
    EXPECT_EQ(got, want) << static_cast<int>(level);
  }
}

// The mean of 8-bit rows taken as they are (MixNarrowRow) is the plain mean of the rows widened,
// at every level: ragged widths, every count the vector sums hold and one past them, samples at
// 0 and 255.
TEST(DeepMixTest, TheMeanOfEightBitRowsIsTheMeanOfThemWidened) {
  const int width = 43;
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{300},
                   mix_detail::kMaxDeepVectorCount, mix_detail::kMaxDeepVectorCount + 1}) {
    uint32_t h = static_cast<uint32_t>(n) * 7 + 1;
    const size_t distinct = std::min<size_t>(n, 301);
    std::vector<std::vector<uint32_t>> rows(distinct, std::vector<uint32_t>(width));
    for (auto& row : rows) {
      for (int x = 0; x < width; ++x) {
        // The last columns all 255 or all 0: the largest and smallest sums.
        row[x] = x >= width - 2 ? (x == width - 1 ? 0xFFFFFFFFu : 0xFF000000u) : Next(h);
      }
    }
    const bool ragged = n <= 300;
    std::vector<mix_detail::RowSource> sources;
    for (size_t i = 0; i < n; ++i) {
      const int32_t w = ragged ? static_cast<int32_t>(width - (i * 5) % 19) : width;
      sources.push_back({rows[i % distinct].data(), w});
    }
    std::vector<uint64_t> want(width);
    for (int x = 0; x < width; ++x) {
      std::vector<uint64_t> px;
      for (const auto& src : sources) {
        if (x < src.width) px.push_back(platform::WidenPixel(src.row[x]));
      }
      want[x] = px.empty() ? mix_detail::kDeepOpaque : Reference(MixRule{}, px);
    }
    const DeepMixRowKernel kernel(MixRule{}, n);
    ASSERT_TRUE(kernel.MixesNarrowRows());
    for (platform::KernelLevel level : kLevels) {
      const platform::KernelLevel previous = platform::SetKernelLevel(level);
      std::vector<const uint32_t*> scratch(n + 1);
      std::vector<uint64_t> got(width);
      kernel.MixNarrowRow(sources.data(), n, scratch.data(), got.data(), width);
      platform::SetKernelLevel(previous);
      ASSERT_EQ(got, want) << "n " << n << " level " << static_cast<int>(level);
    }
  }
  EXPECT_FALSE(DeepMixRowKernel(MixRule{kMaximumMix}, 2).MixesNarrowRows());
}

// 8-bit rows widened by 257 and mixed at 16 bits give, divided by 257 and rounded down, the
// 8-bit kernel's pixels in every mode.
TEST(DeepMixTest, WidenedEightBitInputsMixAsAtEightBits) {
  const int width = 41;
  for (size_t n : {2u, 4u, 7u, 64u}) {
    uint32_t h = static_cast<uint32_t>(n);
    std::vector<std::vector<uint32_t>> narrow(n, std::vector<uint32_t>(width));
    std::vector<std::vector<uint64_t>> wide(n, std::vector<uint64_t>(width));
    for (size_t i = 0; i < n; ++i) {
      for (int x = 0; x < width; ++x) {
        // Every third stack position from a few grey levels, for ties.
        const uint32_t v = x % 3 == 0 ? 0xFF000000u | 0x010101u * (120 + (Next(h) >> 30))
                                      : 0xFF000000u | (Next(h) >> 8);
        narrow[i][x] = v;
        // For example, 120 and 121 widen to 30840 and 31097; their mean rounds down to 30968,
        // which over 257 gives 120, the same as 241 / 2 at 8 bits.
        wide[i][x] = platform::WidenPixel(v);
      }
    }
    std::vector<mix_detail::RowSource> sources8;
    std::vector<mix_detail::DeepRowSource> sources16;
    for (size_t i = 0; i < n; ++i) {
      const int32_t w = static_cast<int32_t>(width - (i * 5) % 17);
      sources8.push_back({narrow[i].data(), w});
      sources16.push_back({wide[i].data(), w});
    }
    for (int mode = kNormalMix; mode <= kDarkenMix; ++mode) {
      // Sigma clipping keeps the same inputs at both depths, as both sides of its test grow by 257
      // squared.
      const MixRule rule{mode, 200};
      std::vector<const uint32_t*> scratch8(n + 1);
      std::vector<uint32_t> want(width);
      // Worked out once per mode, before the loop sets a level, and compared with the 16-bit
      // result of each level.
      MixRowKernel(rule, n).MixRow(sources8.data(), n, scratch8.data(), want.data(), width);
      for (platform::KernelLevel level : kLevels) {
        const platform::KernelLevel previous = platform::SetKernelLevel(level);
        std::vector<const uint64_t*> scratch(n + 1);
        std::vector<uint64_t> got(width);
        DeepMixRowKernel(rule, n).MixRow(sources16.data(), n, scratch.data(), got.data(), width);
        platform::SetKernelLevel(previous);
        for (int x = 0; x < width; ++x) {
          ASSERT_EQ(platform::NarrowPixel(got[x]), want[x])
              << "n " << n << " mode " << mode << " level " << static_cast<int>(level) << " x "
              << x;
        }
      }
    }
  }
}

}  // namespace
