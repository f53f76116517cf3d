#include "mix/mix_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include "platform/kernel_level.h"

namespace {

uint32_t Argb(uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
  return uint32_t{a} << 24 | uint32_t{r} << 16 | uint32_t{g} << 8 | b;
}

uint32_t& PixelAt(CKVR_BmpAlpha32& image, int x, int y) {
  return image.m_pBits[(image.m_nHeight - 1 - y) * image.m_nWidth + x];
}

std::unique_ptr<CKVR_BmpAlpha32> MakeImage(int width, int height, uint32_t fill = 0) {
  auto image = std::make_unique<CKVR_BmpAlpha32>();
  EXPECT_EQ(image->SetSize(width, height), 1);
  for (int i = 0; i < width * height; ++i) image->m_pBits[i] = fill;
  return image;
}

std::vector<const CKVR_BmpAlpha32*> Pointers(
    const std::vector<std::unique_ptr<CKVR_BmpAlpha32>>& images) {
  std::vector<const CKVR_BmpAlpha32*> out;
  for (const auto& image : images) out.push_back(image.get());
  return out;
}

// The rule written out plainly, one position at a time: inputs that do not cover a position
// are left out; none covering gives opaque black.
uint32_t Reference(const std::vector<const CKVR_BmpAlpha32*>& inputs, int mode, int x, int y) {
  if (mode < 0 || mode > 3) mode = 0;
  std::vector<uint32_t> px;
  for (const CKVR_BmpAlpha32* in : inputs) {
    if (x < in->m_nWidth && y < in->m_nHeight) {
      px.push_back(in->m_pBits[x + (in->m_nHeight - y - 1) * in->m_nWidth]);
    }
  }
  if (px.empty()) return 0xFF000000u;
  auto r = [](uint32_t p) { return int((p >> 16) & 255); };
  auto g = [](uint32_t p) { return int((p >> 8) & 255); };
  auto b = [](uint32_t p) { return int(p & 255); };
  if (mode == 0) {
    int sr = 0, sg = 0, sb = 0;
    for (uint32_t p : px) sr += r(p), sg += g(p), sb += b(p);
    const int n = int(px.size());
    return Argb(255, uint8_t(sr / n), uint8_t(sg / n), uint8_t(sb / n));
  }
  int best = mode == 2 ? 0 : 10000;
  size_t chosen = 0;
  for (size_t i = 0; i < px.size(); ++i) {
    const uint32_t p = px[i];
    const int key = mode == 3 ? std::abs(r(p) - 128) + std::abs(g(p) - 128) + std::abs(b(p) - 128)
                              : r(p) + g(p) + b(p);
    if (mode == 2 ? key > best : key < best) best = key, chosen = i;
  }
  return 0xFF000000u | (px[chosen] & 0x00FFFFFFu);
}

enum class Path { Pixel, Callback, Fast };

using platform::KernelLevel;
const KernelLevel kLevels[] = {KernelLevel::Scalar, KernelLevel::Sse2, KernelLevel::Avx2};

// Runs the fast path at one instruction-set level at most, for the lifetime of the object.
class LevelCap {
 public:
  explicit LevelCap(KernelLevel level) : previous_(platform::SetKernelLevel(level)) {}
  ~LevelCap() { platform::SetKernelLevel(previous_); }

 private:
  KernelLevel previous_;
};

void Mix(const std::vector<const CKVR_BmpAlpha32*>& inputs, int mode, CKVR_BmpAlpha32& output,
         Path path) {
  switch (path) {
    case Path::Pixel:
      for (int y = 0; y < output.m_nHeight; ++y) {
        for (int x = 0; x < output.m_nWidth; ++x)
          PixelAt(output, x, y) = MixPixel(inputs, mode, x, y);
      }
      break;
    case Path::Callback:
      MixImages(inputs, mode, output, [](int, int, uint32_t) {});
      break;
    case Path::Fast:
      MixImages(inputs, mode, output);
      break;
  }
}

// count copies of each colour, in order.
std::vector<uint32_t> Repeated(std::initializer_list<std::pair<int, uint32_t>> runs) {
  std::vector<uint32_t> out;
  for (const auto& [count, colour] : runs) out.insert(out.end(), size_t(count), colour);
  return out;
}

struct PositionCase {
  const char* what;
  int mode;
  std::vector<uint32_t> inputs;  // one uniform colour per input
  uint32_t expected;
};

// Uniform images 19 pixels wide, so that the four- and eight-at-a-time loops and the leftover
// columns all see every case, at every instruction-set level.
TEST(MixEngine, ModeRulesAndTies) {
  const PositionCase cases[] = {
      {"average truncates",
       0,
       {Argb(9, 255, 0, 0), Argb(9, 255, 0, 0), Argb(9, 254, 0, 0)},
       Argb(255, 254, 0, 0)},
      {"average of 0 and 255", 0, {Argb(0, 0, 0, 0), Argb(0, 255, 0, 0)}, Argb(255, 127, 0, 0)},
      {"channels apart", 0, {Argb(255, 255, 0, 0), Argb(255, 0, 0, 255)}, Argb(255, 127, 0, 127)},
      {"average of five",
       0,
       {Argb(0, 1, 2, 3), Argb(0, 250, 251, 252), Argb(0, 7, 8, 9), Argb(0, 100, 0, 255),
        Argb(0, 255, 255, 255)},
       Argb(255, 122, 103, 154)},
      {"minimum tie keeps first",
       1,
       {Argb(7, 10, 20, 30), Argb(7, 30, 20, 10)},
       Argb(255, 10, 20, 30)},
      {"minimum picks darkest",
       1,
       {Argb(0, 50, 50, 50), Argb(0, 0, 0, 149), Argb(0, 0, 0, 150)},
       Argb(255, 0, 0, 149)},
      {"maximum all black takes first",
       2,
       {Argb(3, 0, 0, 0), Argb(4, 0, 0, 0)},
       Argb(255, 0, 0, 0)},
      {"maximum tie keeps first",
       2,
       {Argb(0, 1, 1, 1), Argb(0, 200, 0, 100), Argb(0, 100, 100, 100), Argb(0, 150, 150, 0)},
       Argb(255, 200, 0, 100)},
      {"middle grey wins",
       3,
       {Argb(0, 129, 128, 128), Argb(0, 128, 128, 128), Argb(0, 128, 128, 127)},
       Argb(255, 128, 128, 128)},
      {"middle tie keeps first",
       3,
       {Argb(0, 100, 128, 128), Argb(0, 156, 128, 128)},
       Argb(255, 100, 128, 128)},
      {"middle tie keeps first, reversed",
       3,
       {Argb(0, 156, 128, 128), Argb(0, 100, 128, 128)},
       Argb(255, 156, 128, 128)},
      {"middle ignores alpha", 3, {Argb(0, 0, 0, 0), Argb(255, 1, 0, 0)}, Argb(255, 1, 0, 0)},
      {"alpha 0 still counts",
       0,
       {Argb(0, 200, 200, 200), Argb(255, 0, 0, 0)},
       Argb(255, 100, 100, 100)},
      {"mode 7 averages", 7, {Argb(0, 0, 0, 0), Argb(0, 255, 255, 255)}, Argb(255, 127, 127, 127)},
      // Sums past 16 bits: 258 * 255 = 65790.
      {"average of 258 at the top", 0, Repeated({{258, Argb(255, 255, 255, 255)}}),
       Argb(255, 255, 255, 255)},
      {"average of 258 just below a whole", 0,
       Repeated({{257, Argb(0, 255, 1, 128)}, {1, Argb(0, 0, 0, 0)}}), Argb(255, 254, 0, 127)},
      {"average of 1000 just below a whole", 0,
       Repeated({{999, Argb(0, 255, 255, 1)}, {1, Argb(0, 254, 0, 0)}}), Argb(255, 254, 254, 0)},
      {"maximum of 300 takes the first brightest", 2,
       Repeated({{150, Argb(0, 1, 2, 3)}, {1, Argb(0, 9, 9, 9)}, {149, Argb(0, 27, 0, 0)}}),
       Argb(255, 9, 9, 9)},
      {"mode -1 averages",
       -1,
       {Argb(0, 0, 0, 0), Argb(0, 255, 255, 255)},
       Argb(255, 127, 127, 127)},
  };
  for (const PositionCase& c : cases) {
    std::vector<std::unique_ptr<CKVR_BmpAlpha32>> images;
    for (uint32_t colour : c.inputs) images.push_back(MakeImage(19, 2, colour));
    const auto inputs = Pointers(images);
    for (Path path : {Path::Pixel, Path::Callback, Path::Fast}) {
      for (KernelLevel level : kLevels) {
        LevelCap cap(level);
        auto output = MakeImage(19, 2, 0x12345678);
        Mix(inputs, c.mode, *output, path);
        for (int i = 0; i < 38; ++i) {
          ASSERT_EQ(output->m_pBits[i], c.expected)
              << c.what << ", path " << int(path) << ", level " << int(level);
        }
      }
    }
  }
}

TEST(MixEngine, CallbackOrderColourAndStorage) {
  auto a = MakeImage(3, 2);
  auto b = MakeImage(3, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      PixelAt(*a, x, y) = Argb(0, uint8_t(10 * x), uint8_t(20 * y), 40);
      PixelAt(*b, x, y) = Argb(0, uint8_t(10 * x), uint8_t(20 * y), 60);
    }
  }
  auto output = MakeImage(3, 2);
  const CKVR_BmpAlpha32* inputs[] = {a.get(), b.get()};
  std::vector<std::tuple<int, int, uint32_t>> calls;
  MixImages(inputs, kNormalMix, *output, [&](int x, int y, uint32_t colour) {
    // The position is stored before it is reported.
    EXPECT_EQ(PixelAt(*output, x, y), Argb(255, uint8_t(10 * x), uint8_t(20 * y), 50));
    calls.emplace_back(x, y, colour);
  });
  const std::vector<std::tuple<int, int, uint32_t>> expected = {{0, 0, 0x320000}, {1, 0, 0x32000A},
                                                                {2, 0, 0x320014}, {0, 1, 0x321400},
                                                                {1, 1, 0x32140A}, {2, 1, 0x321414}};
  EXPECT_EQ(calls, expected);
  // (0, 0) is the first element of the last row in memory.
  EXPECT_EQ(output->m_pBits[3], Argb(255, 0, 0, 50));
}

// Inputs of different sizes: uncovered inputs drop out; nothing covering gives opaque black.
TEST(MixEngine, DifferentSizesMatchTheRule) {
  std::mt19937 rng(7);
  const int sizes[][2] = {{9, 3}, {2, 6}, {13, 1}, {6, 5}};
  std::vector<std::unique_ptr<CKVR_BmpAlpha32>> images;
  for (const auto& s : sizes) {
    images.push_back(MakeImage(s[0], s[1]));
    for (int i = 0; i < s[0] * s[1]; ++i) images.back()->m_pBits[i] = rng();
  }
  const auto inputs = Pointers(images);
  for (int mode = 0; mode < 4; ++mode) {
    for (Path path : {Path::Pixel, Path::Callback, Path::Fast}) {
      for (KernelLevel level : kLevels) {
        LevelCap cap(level);
        auto output = MakeImage(15, 7, 0x11111111);  // larger than every input
        Mix(inputs, mode, *output, path);
        for (int y = 0; y < 7; ++y) {
          for (int x = 0; x < 15; ++x) {
            ASSERT_EQ(PixelAt(*output, x, y), Reference(inputs, mode, x, y))
                << "mode " << mode << " path " << int(path) << " level " << int(level) << " at "
                << x << "," << y;
          }
        }
        EXPECT_EQ(PixelAt(*output, 14, 6), 0xFF000000u);
      }
    }
  }
}

// Many inputs, colours drawn from a few values so that ties are frequent. The counts above 16
// take the single-pixel mix off its stack buffer; 200 has no exact 16-bit reciprocal; above 257
// the average's sums leave 16 bits, and 70000 inputs reach sums past 2^24. Ragged inputs of four
// widths and three heights make the count change along the row, so spans of one row take the wide
// and the 16-bit kernels in turn.
TEST(MixEngine, EveryPathMatchesTheRuleForManyCounts) {
  std::mt19937 rng(11);
  const uint8_t levels[] = {0, 1, 10, 100, 127, 128, 129, 156, 200, 254, 255};
  auto channel = [&] { return rng() % 3 == 0 ? uint8_t(rng()) : levels[rng() % 11]; };
  for (int n : {2, 3, 4, 5, 8, 17, 200, 257, 258, 300, 1000, 70000}) {
    const bool huge = n > 5000;  // small images keep this quick
    for (bool ragged : {false, true}) {
      if (huge && ragged) continue;
      std::vector<std::unique_ptr<CKVR_BmpAlpha32>> images;
      for (int i = 0; i < n; ++i) {
        const int width = huge ? 9 : ragged ? 40 - (i % 4) * 9 : 23;
        const int height = huge ? 1 : ragged ? 5 - i % 3 : 5;
        images.push_back(MakeImage(width, height));
        for (int p = 0; p < width * height; ++p) {
          images.back()->m_pBits[p] = Argb(uint8_t(rng()), channel(), channel(), channel());
        }
      }
      const auto inputs = Pointers(images);
      const int outWidth = huge ? 9 : ragged ? 40 : 23;
      const int outHeight = huge ? 1 : 5;
      for (int mode = 0; mode < 4; ++mode) {
        for (Path path : {Path::Pixel, Path::Callback, Path::Fast}) {
          for (KernelLevel level : kLevels) {
            if (path != Path::Fast && level != KernelLevel::Scalar) continue;  // no kernels used
            LevelCap cap(level);
            auto output = MakeImage(outWidth, outHeight);
            Mix(inputs, mode, *output, path);
            for (int y = 0; y < outHeight; ++y) {
              for (int x = 0; x < outWidth; ++x) {
                ASSERT_EQ(PixelAt(*output, x, y), Reference(inputs, mode, x, y))
                    << "n " << n << (ragged ? " ragged" : "") << " mode " << mode << " path "
                    << int(path) << " level " << int(level) << " at " << x << "," << y;
              }
            }
          }
        }
      }
    }
  }
}

// Large enough to be split over threads; every row must match the single-threaded result.
TEST(MixEngine, ThreadedMatchesCallingThread) {
  std::mt19937 rng(3);
  std::vector<std::unique_ptr<CKVR_BmpAlpha32>> images;
  images.push_back(MakeImage(1500, 1200));
  images.push_back(MakeImage(1499, 1201));
  images.push_back(MakeImage(700, 1100));
  for (auto& image : images) {
    for (int i = 0; i < image->m_nWidth * image->m_nHeight; ++i) image->m_pBits[i] = rng();
  }
  const auto inputs = Pointers(images);
  for (int mode = 0; mode < 4; ++mode) {
    auto fast = MakeImage(1500, 1201);
    auto single = MakeImage(1500, 1201);
    MixImages(inputs, mode, *fast);
    MixRows(inputs, mode, *single, 0, 1201);
    ASSERT_EQ(0, std::memcmp(fast->m_pBits, single->m_pBits, size_t{1500} * 1201 * 4));
  }
}

TEST(MixEngine, MixRowsTouchesOnlyItsRows) {
  auto a = MakeImage(5, 6, Argb(0, 2, 4, 6));
  auto b = MakeImage(5, 6, Argb(0, 4, 8, 10));
  const CKVR_BmpAlpha32* inputs[] = {a.get(), b.get()};
  auto output = MakeImage(5, 6, 0xDEADBEEF);
  MixRows(inputs, kNormalMix, *output, 2, 4);
  MixRows(inputs, kNormalMix, *output, 5, 99);  // clamped to the image
  for (int y = 0; y < 6; ++y) {
    const bool mixed = y == 2 || y == 3 || y == 5;
    for (int x = 0; x < 5; ++x) {
      EXPECT_EQ(PixelAt(*output, x, y), mixed ? Argb(255, 3, 6, 8) : 0xDEADBEEFu) << y;
    }
  }
}

TEST(MixEngine, EmptyAndMissingInputs) {
  CKVR_BmpAlpha32 empty;
  auto a = MakeImage(4, 1, Argb(0, 8, 8, 8));
  const CKVR_BmpAlpha32* inputs[] = {nullptr, &empty, a.get()};
  auto output = MakeImage(4, 1);
  MixImages(inputs, kMinimumMix, *output);
  EXPECT_EQ(output->m_pBits[0], Argb(255, 8, 8, 8));
  MixImages(std::span<const CKVR_BmpAlpha32* const>(), kNormalMix, *output);
  EXPECT_EQ(output->m_pBits[3], 0xFF000000u);
  // An empty output is left alone.
  MixImages(inputs, kNormalMix, empty);
  MixImages(inputs, kNormalMix, empty, [](int, int, uint32_t) { FAIL(); });
  EXPECT_EQ(empty.m_pBits, nullptr);
}

// The reciprocal replaces a division by n only where it is exact for every possible sum.
TEST(MixEngine, ReciprocalIsExactOverTheWholeRange) {
  for (uint32_t n = 2; n <= mix_detail::kMaxReciprocalCount; ++n) {
    const mix_detail::Reciprocal16 r = mix_detail::MakeReciprocal16(n);
    if (n <= 64) {
      EXPECT_TRUE(r.exact) << n;
    }
    if (!r.exact) continue;
    for (uint32_t v = 0; v <= 255 * n; ++v) {
      ASSERT_EQ(((v * r.multiplier) >> 16) >> r.shift, v / n) << "n " << n << " v " << v;
    }
  }
}

// The 32-bit reciprocal, tried on every sum for the counts up to 600 and a table of larger
// ones. Beyond that a shorter proof: (v * m) >> k never falls below floor(v / n), as m >= 2^k / n,
// and never falls as v grows, so it is exact over a run of sums with one quotient q when it is
// exact at the run's last sum q n + n - 1. The 256 run ends then cover every sum up to 255 n.
TEST(MixEngine, WideReciprocalIsExactOverTheWholeRange) {
  auto divide = [](const mix_detail::Reciprocal32& r, uint64_t v) {
    return (v * r.multiplier) >> r.shift;
  };
  std::vector<uint32_t> everySum;
  for (uint32_t n = 2; n <= 600; ++n) everySum.push_back(n);
  for (uint32_t n : {1000u, 4095u, 4096u, 4097u, 70000u}) {
    everySum.push_back(n);
  }
  for (uint32_t n : everySum) {
    const mix_detail::Reciprocal32 r = mix_detail::MakeReciprocal32(n);
    ASSERT_TRUE(r.exact) << n;
    for (uint64_t q = 0, v = 0; q <= 255; ++q) {
      for (uint32_t rest = 0; rest < n && v <= uint64_t{255} * n; ++rest, ++v) {
        ASSERT_EQ(divide(r, v), q) << "n " << n << " v " << v;
      }
    }
  }
  std::vector<uint32_t> runEnds;
  for (uint32_t n = 601; n <= 100000; ++n) runEnds.push_back(n);
  for (int bits = 17; bits < 25; ++bits) {
    for (int64_t d = -1; d <= 1; ++d) runEnds.push_back(uint32_t((int64_t{1} << bits) + d));
  }
  runEnds.push_back(mix_detail::kMaxWideCount);
  for (uint32_t n : runEnds) {
    const mix_detail::Reciprocal32 r = mix_detail::MakeReciprocal32(n);
    if (n < (1u << 23)) {
      ASSERT_TRUE(r.exact) << n;  // beyond, the engine may divide instead
    }
    if (!r.exact) continue;
    for (uint64_t q = 0; q <= 255; ++q) {
      const uint64_t last = q == 255 ? 255 * uint64_t{n} : q * n + n - 1;
      ASSERT_EQ(divide(r, last), q) << "n " << n << " q " << q;
      ASSERT_EQ(divide(r, q * n), q) << "n " << n << " q " << q;
    }
  }
  for (uint32_t n : {0u, 1u, mix_detail::kMaxWideCount + 1}) {
    EXPECT_FALSE(mix_detail::MakeReciprocal32(n).exact) << n;
  }
}

}  // namespace
