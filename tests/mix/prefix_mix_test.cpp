// Results input by input (fading trails, the frame sequence) against the rules written out
// plainly, and the frames' file names.
#include "mix/prefix_mix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "mix/frame_sequence.h"

namespace {

// Blue is at shift 0, green at 8 and red at 16. The result is signed so that Grey can subtract 128
// from it.
int Ch(uint32_t p, int shift) {
  return static_cast<int>((p >> shift) & 0xFF);
}
int Sum(uint32_t p) {
  return Ch(p, 0) + Ch(p, 8) + Ch(p, 16);
}
// Distance from mid grey, summed over the channels: (128, 128, 128) gives 0 and (0, 255, 128)
// gives 128 + 127 + 0 = 255. The smallest distance wins in the middle mode.
int Grey(uint32_t p) {
  return std::abs(Ch(p, 0) - 128) + std::abs(Ch(p, 8) - 128) + std::abs(Ch(p, 16) - 128);
}
uint32_t Rgb(int r, int g, int b) {
  return static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b);
}

// The mix of the pixels given (in input order) at one position, by the mode's rule.
uint32_t Plain(int mode, const std::vector<uint32_t>& px) {
  // A position without pixels is opaque black. Returning here also keeps the division by n and the
  // reads of px[0] below valid.
  if (px.empty()) return 0xFF000000u;
  const int n = static_cast<int>(px.size());
  if (mode == kNormalMix) {
    int s[3] = {0, 0, 0};
    for (uint32_t p : px) {
      for (int c = 0; c < 3; ++c) s[c] += Ch(p, 8 * c);
    }
    // Each channel's mean is rounded down: 0, 0 and 85 give 28.
    return 0xFF000000u | Rgb(s[2] / n, s[1] / n, s[0] / n);
  }
  // Channels are chosen independently, so the result may be a colour that no input has: lightening
  // (255, 0, 0) with (0, 0, 255) gives (255, 0, 255).
  if (mode == kLightenMix || mode == kDarkenMix) {
    int v[3];
    for (int c = 0; c < 3; ++c) {
      v[c] = Ch(px[0], 8 * c);
      for (uint32_t p : px) {
        v[c] = mode == kLightenMix ? std::max(v[c], Ch(p, 8 * c)) : std::min(v[c], Ch(p, 8 * c));
      }
    }
    return 0xFF000000u | Rgb(v[2], v[1], v[0]);
  }
  // These modes take one whole pixel. The comparisons are strict, so the earliest input wins a
  // tie: of (85, 0, 0) and then (0, 85, 0), both of sum 85, the first stays.
  size_t chosen = 0;
  for (size_t i = 1; i < px.size(); ++i) {
    const bool better = mode == kMinimumMix   ? Sum(px[i]) < Sum(px[chosen])
                        : mode == kMaximumMix ? Sum(px[i]) > Sum(px[chosen])
                                              : Grey(px[i]) < Grey(px[chosen]);
    if (better) chosen = i;
  }
  return 0xFF000000u | (px[chosen] & 0xFFFFFF);
}

// The fading recurrence: acc(1) = frame 1; acc(k) from fade(acc(k-1)) and frame k.
uint32_t Faded(uint32_t p, uint32_t w) {
  // The weight is a fraction of 65536 and the product is rounded down: 200 at weight 32768 gives
  // 100. With the weights used here, 255 * w fits easily in 32 bits.
  return Rgb(Ch(p, 16) * w >> 16, Ch(p, 8) * w >> 16, Ch(p, 0) * w >> 16);
}
uint32_t FadeStep(int mode, uint32_t acc, uint32_t frame, uint32_t w) {
  const uint32_t f = Faded(acc, w);
  // The accumulator carries no top byte; callers add 0xFF only when they compare, so the frame's
  // own top byte must go first.
  frame &= 0xFFFFFF;
  if (mode == kMaximumMix) return Sum(frame) > Sum(f) ? frame : f;
  return Rgb(std::max(Ch(f, 16), Ch(frame, 16)), std::max(Ch(f, 8), Ch(frame, 8)),
             std::max(Ch(f, 0), Ch(frame, 0)));
}

struct Stack {
  std::vector<std::vector<uint32_t>> rows;  // each input's row, as wide as it covers
};

// Random rows, some narrower than the output (width 0: the input does not reach the row);
// pixels from a few values so that ties are common.
Stack RandomStack(std::mt19937& rng, int inputs, int width, bool sameWidths) {
  Stack s;
  std::uniform_int_distribution<int> widthOf(0, width);
  std::uniform_int_distribution<int> value(0, 3);
  for (int i = 0; i < inputs; ++i) {
    // The first input always spans the full width, so every column has a pixel from the first
    // prefix on. The others may end early or have width 0.
    const int w = sameWidths || i == 0 ? width : widthOf(rng);
    std::vector<uint32_t> row(static_cast<size_t>(w));
    for (uint32_t& p : row) {
      // Channels are 0, 85, 170 or 255. The top byte is 0x7F while the expected pixels have 0xFF,
      // so a mixer that passed it through would fail.
      p = 0x7F000000u | Rgb(value(rng) * 85, value(rng) * 85, value(rng) * 85);
    }
    s.rows.push_back(std::move(row));
  }
  return s;
}

void AddTo(mix_detail::PrefixRow& row, const std::vector<uint32_t>& input) {
  // An input that misses the row is still reported, through Skip, so the row gets exactly one call
  // per input.
  if (input.empty()) {
    row.Skip();
  } else {
    row.Add(input.data(), static_cast<int>(input.size()));
  }
}

TEST(PrefixMix, EveryPrefixIsTheModesMixOfItsInputs) {
  std::mt19937 rng(27);
  const int width = 41;
  for (int mode : {int{kNormalMix}, int{kMinimumMix}, int{kMaximumMix}, int{kMiddleMix},
                   int{kLightenMix}, int{kDarkenMix}}) {
    for (int trial = 0; trial < 20; ++trial) {
      // Stacks hold 1 to 9 inputs; even trials use equal widths and odd ones ragged widths.
      const Stack stack = RandomStack(rng, 1 + trial % 9, width, trial % 2 == 0);
      const mix_detail::PrefixMixer mixer({mode, 0}, stack.rows.size());
      mix_detail::PrefixRow row(mixer, width);
      row.Reset();
      std::vector<uint32_t> out(width);
      for (size_t k = 0; k < stack.rows.size(); ++k) {
        AddTo(row, stack.rows[k]);
        // Emit runs after every input with no Reset between, so reading out a prefix must not
        // disturb the state that the next one builds on.
        row.Emit(out.data());
        for (int x = 0; x < width; ++x) {
          std::vector<uint32_t> px;
          for (size_t i = 0; i <= k; ++i) {
            if (x < static_cast<int>(stack.rows[i].size())) px.push_back(stack.rows[i][x]);
          }
          ASSERT_EQ(out[x], Plain(mode, px)) << "mode " << mode << " k " << k << " x " << x;
        }
      }
    }
  }
}

TEST(PrefixMix, FadingFollowsTheRecurrenceAndTheOlderPixelWinsATie) {
  std::mt19937 rng(5);
  const int width = 33;
  for (int mode : {int{kMaximumMix}, int{kLightenMix}}) {
    for (uint32_t d : {1u, 5000u, 9000u, 9999u}) {
      const uint32_t w = FadeWeight(d);
      const mix_detail::PrefixMixer mixer({mode, w}, 12);
      mix_detail::PrefixRow row(mixer, width);
      row.Reset();
      std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFF);
      std::vector<uint32_t> acc(width, 0);
      std::vector<uint32_t> out(width);
      for (int k = 0; k < 12; ++k) {
        std::vector<uint32_t> frame(width);
        for (uint32_t& p : frame) p = 0xFF000000u | any(rng);
        // (200, 100, 0) fades by half to (100, 50, 0), of sum 150 as the new (0, 50, 100).
        if (k == 0) frame[0] = Rgb(200, 100, 0);
        if (k == 1) frame[0] = Rgb(0, 50, 100);
        for (int x = 0; x < width; ++x) {
          // The first frame enters unfaded. After it the accumulator fades once per frame, so
          // older frames have lost more.
          acc[x] = k == 0 ? frame[x] & 0xFFFFFF : FadeStep(mode, acc[x], frame[x], w);
        }
        row.Add(frame.data(), width);
        row.Emit(out.data());
        for (int x = 0; x < width; ++x) {
          ASSERT_EQ(out[x], 0xFF000000u | acc[x]) << mode << " " << d << " " << k << " " << x;
        }
      }
    }
  }
  // The tie on its own: the faded older pixel stays.
  const mix_detail::PrefixMixer mixer({kMaximumMix, FadeWeight(5000)}, 2);
  mix_detail::PrefixRow row(mixer, 1);
  row.Reset();
  const uint32_t first = Rgb(200, 100, 0), second = Rgb(0, 50, 100);
  row.Add(&first, 1);
  row.Add(&second, 1);
  uint32_t out = 0;
  // Both sums are 150 after the fade; had the newer pixel won, the result would be (0, 50, 100).
  row.Emit(&out);
  EXPECT_EQ(out, 0xFF000000u | Rgb(100, 50, 0));
}

TEST(PrefixMix, FadeSpanKernelsFollowTheRecurrence) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFFFF);
  // 37 is four spans of eight and a tail of five.
  const int width = 37;  // spans of eight and a tail
  std::vector<mix_detail::FadeSpanKernel> kernels = {mix_detail::FadeSpanScalar};
  // The AVX2 getter may return null; then only the scalar kernel is tested.
  if (mix_detail::FadeSpanAvx2() != nullptr) kernels.push_back(mix_detail::FadeSpanAvx2());
  for (int mode : {int{kMaximumMix}, int{kLightenMix}}) {
    for (uint32_t d : {1u, 5000u, 9700u}) {
      const uint32_t w = FadeWeight(d);
      std::vector<std::vector<uint32_t>> frames(9, std::vector<uint32_t>(width));
      for (auto& frame : frames) {
        // The top byte is random here as well, so a kernel must ignore it on input and write 0xFF
        // on output.
        for (uint32_t& p : frame) p = any(rng);
      }
      frames[0][3] = Rgb(200, 100, 0);  // fades by half to a tie with the next
      frames[1][3] = Rgb(0, 50, 100);
      std::vector<const uint32_t*> rows;
      for (const auto& frame : frames) rows.push_back(frame.data());
      std::vector<uint32_t> expected(width);
      for (int x = 0; x < width; ++x) {
        uint32_t acc = frames[0][x] & 0xFFFFFF;
        // A kernel returns only the state after the last frame, so the reference folds all nine
        // before comparing.
        for (size_t k = 1; k < frames.size(); ++k) acc = FadeStep(mode, acc, frames[k][x], w);
        expected[x] = 0xFF000000u | acc;
      }
      for (const auto kernel : kernels) {
        std::vector<uint32_t> out(width);
        kernel(rows.data(), rows.size(), out.data(), 0, width, w, mode == kLightenMix);
        EXPECT_EQ(out, expected) << mode << " " << d;
      }
    }
  }
}

TEST(PrefixMix, FadeWeightsRoundToNearest) {
  EXPECT_EQ(FadeWeight(1), 7u);  // 6.5536
  EXPECT_EQ(FadeWeight(5000), 32768u);
  EXPECT_EQ(FadeWeight(9000), 58982u);  // 58982.4
  EXPECT_EQ(FadeWeight(9999), 65529u);  // 65529.4464
  for (uint32_t d = 1; d < 10000; ++d) {
    // 65536 / 10000 reduces to 4096 / 625. With an odd denominator no exact half can occur, so the
    // error stays strictly below 0.5 for every d.
    const double exact = 65536.0 * d / 10000.0;
    ASSERT_LT(std::abs(static_cast<double>(FadeWeight(d)) - exact), 0.5) << d;
  }
}

TEST(FrameNames, FourDigitsOrAsManyAsTheCountHas) {
  struct Case {
    size_t k, count;
    const char* name;
  };
  // The width follows the count, not the number itself: frame 1 of 10000 is already 00001, so
  // names of one sequence have equal length and sort in frame order.
  const Case cases[] = {
      {1, 2, "d/t-0001.jpg"},         {9999, 9999, "d/t-9999.jpg"},
      {1, 10000, "d/t-00001.jpg"},    {10000, 10000, "d/t-10000.jpg"},
      {42, 123456, "d/t-000042.jpg"}, {123456, 123456, "d/t-123456.jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mix_detail::FrameFileName("d", "t", c.k, c.count, "jpg"), c.name);
    // A folder that already ends in a slash must not get a second one.
    EXPECT_EQ(mix_detail::FrameFileName("d/", "t", c.k, c.count, "jpg"), c.name);
  }
}

TEST(FrameNames, LongTitlesLeaveRoomForTheNumber) {
  std::vector<MixFile> files;
  // Titles repeat one letter each, so the tenth is all j, which shows below where the list was
  // cut.
  for (int i = 0; i < 300; ++i) {
    MixFile file;
    file.path = "/p/" + std::string(20, static_cast<char>('a' + i % 26)) + ".jpg";
    files.push_back(file);
  }
  MixRequest request;
  request.frames.folder = "/out";
  const std::vector<std::string> paths = mix_detail::FramePaths(request, files, files.size());
  ASSERT_EQ(paths.size(), 300u);
  // Drops the five characters of "/out/", since the limit applies to the file name alone.
  const std::string name = paths.back().substr(5);
  // Ten titles with hyphens take 209 bytes, "-and-290-more-Mix" 17, "-0300" 5 and ".bmp" 4,
  // together 235. An eleventh would add 21 and reach 256, one too many.
  EXPECT_LE(name.size(), 255u);
  // Ten titles of 20 letters fit with the tail and the number; eleven would not.
  EXPECT_TRUE(name.ends_with("jjjj-and-290-more-Mix-0300.bmp")) << name;
  // Numbering starts at 1, and the first frame has the same four digits as the last.
  EXPECT_EQ(paths.front().substr(paths.front().size() - 9), "-0001.bmp");
}

}  // namespace
