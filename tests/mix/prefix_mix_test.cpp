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
#include "mix/mix_engine_deep.h"
#include "platform/deep_pixel.h"

namespace {

// Returns the byte that starts at bit `shift`: 0 is blue, 8 green, 16 red, the layout Rgb packs.
// The result is signed so that Grey can subtract 128 from it and go below zero.
int Ch(uint32_t p, int shift) {
  return static_cast<int>((p >> shift) & 0xFF);
}
// The brightness key of the minimum and maximum modes, 0 to 765. Alpha stays out of it, so two
// pixels that differ only in their top byte tie.
int Sum(uint32_t p) {
  return Ch(p, 0) + Ch(p, 8) + Ch(p, 16);
}
// The middle mode's key: the distance from mid-grey summed over the channels. It is 0 for (128,
// 128, 128), 384 for black and 381 for white; the smallest wins.
int Grey(uint32_t p) {
  return std::abs(Ch(p, 0) - 128) + std::abs(Ch(p, 8) - 128) + std::abs(Ch(p, 16) - 128);
}
// Packs without masking, so each argument must already lie in 0 to 255; a larger one would spill
// into the next channel. Alpha is left at zero and callers OR it in.
uint32_t Rgb(int r, int g, int b) {
  return static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | static_cast<uint32_t>(b);
}

// The mix of the pixels given (in input order) at one position, by the mode's rule.
uint32_t Plain(int mode, const std::vector<uint32_t>& px) {
  // A column that no input reaches is opaque black; returning here also keeps the division by n
  // and the reads of px[0] below valid.
  if (px.empty()) return 0xFF000000u;
  const int n = static_cast<int>(px.size());
  if (mode == kNormalMix) {
    int s[3] = {0, 0, 0};
    for (uint32_t p : px) {
      for (int c = 0; c < 3; ++c) s[c] += Ch(p, 8 * c);
    }
    // The sums are never negative, so integer division rounds down: samples 0 and 1 average to 0.
    // Index c stands for the byte at bit 8 * c, which is why red is s[2].
    return 0xFF000000u | Rgb(s[2] / n, s[1] / n, s[0] / n);
  }
  if (mode == kLightenMix || mode == kDarkenMix) {
    int v[3];
    for (int c = 0; c < 3; ++c) {
      // Starts from the first pixel and not from zero, which would hold every darken result at 0.
      v[c] = Ch(px[0], 8 * c);
      for (uint32_t p : px) {
        v[c] = mode == kLightenMix ? std::max(v[c], Ch(p, 8 * c)) : std::min(v[c], Ch(p, 8 * c));
      }
    }
    return 0xFF000000u | Rgb(v[2], v[1], v[0]);
  }
  // These modes copy one whole input pixel instead of mixing channels. The comparisons below are
  // strict, so the earliest input keeps a tie. That is visible in the output: (85, 0, 0) and (0,
  // 85, 0) have the same sum but are different colours.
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
  // The weight is a fraction of 65536 and each channel is rounded down: 200 with weight 32768
  // gives 100, and 1 gives 0. Rounding happens at every step, so fading once by a combined weight
  // would not give the same numbers. Alpha comes out as zero.
  return Rgb(Ch(p, 16) * w >> 16, Ch(p, 8) * w >> 16, Ch(p, 0) * w >> 16);
}
// Works on pixels without alpha; callers add the opaque byte only when comparing. The old result
// is faded first and then meets the new frame at full strength.
uint32_t FadeStep(int mode, uint32_t acc, uint32_t frame, uint32_t w) {
  const uint32_t f = Faded(acc, w);
  frame &= 0xFFFFFF;
  // Strictly greater, so the faded older pixel stays when the sums are equal. Lighten needs no
  // such rule, since it takes the larger value channel by channel.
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
    // The first input always has the full width, so every column holds at least one pixel from the
    // first prefix on.
    const int w = sameWidths || i == 0 ? width : widthOf(rng);
    std::vector<uint32_t> row(static_cast<size_t>(w));
    for (uint32_t& p : row) {
      // Channels are 0, 85, 170 or 255. The alpha of 0x7F differs from the expected 0xFF, so a
      // result that merely copied an input's top byte would fail the comparison.
      p = 0x7F000000u | Rgb(value(rng) * 85, value(rng) * 85, value(rng) * 85);
    }
    s.rows.push_back(std::move(row));
  }
  return s;
}

// The next input to a PrefixRow or a DeepPrefixRow; an empty row does not reach.
template <typename Row, typename Pixel>
void AddTo(Row& row, const std::vector<Pixel>& input) {
  // An input that misses the row must still be announced: in a fading mix it counts as a step in
  // which the older pixels fade, as FadeStepDeep does for a null frame.
  if (input.empty()) {
    row.Skip();
  } else {
    row.Add(input.data(), static_cast<int>(input.size()));
  }
}

// The result of a one-pixel row after two inputs.
template <typename Row, typename Pixel>
Pixel AfterTwo(const PrefixRule& rule, Pixel first, Pixel second) {
  const mix_detail::PrefixMixer mixer(rule, 2);
  Row row(mixer, 1);
  // Reset comes before the first Add, here and in every test, and puts the row in its starting
  // state.
  row.Reset();
  row.Add(&first, 1);
  row.Add(&second, 1);
  Pixel out = 0;
  row.Emit(&out);
  return out;
}

TEST(PrefixMix, EveryPrefixIsTheModesMixOfItsInputs) {
  std::mt19937 rng(27);
  const int width = 41;
  for (int mode : {int{kNormalMix}, int{kMinimumMix}, int{kMaximumMix}, int{kMiddleMix},
                   int{kLightenMix}, int{kDarkenMix}}) {
    for (int trial = 0; trial < 20; ++trial) {
      const Stack stack = RandomStack(rng, 1 + trial % 9, width, trial % 2 == 0);
      // A weight of 0 in the rule means no fading, which is why the results can be compared with
      // Plain. The mixer is told the total number of inputs up front, while the row is read after
      // each one.
      const mix_detail::PrefixMixer mixer({mode, 0}, stack.rows.size());
      mix_detail::PrefixRow row(mixer, width);
      row.Reset();
      std::vector<uint32_t> out(width);
      for (size_t k = 0; k < stack.rows.size(); ++k) {
        AddTo(row, stack.rows[k]);
        // Emitting after every input also checks that Emit leaves the accumulated state alone: if
        // it changed anything, the next prefix would come out wrong.
        row.Emit(out.data());
        for (int x = 0; x < width; ++x) {
          std::vector<uint32_t> px;
          // The reference starts again from input 0 for each prefix and takes only the rows that
          // cover column x, so for the average the divisor is the number of inputs reaching that
          // column and not k + 1.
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
          // The first frame enters unfaded, with its alpha removed; each later one goes through
          // FadeStep on the previous result.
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
  EXPECT_EQ(AfterTwo<mix_detail::PrefixRow>({kMaximumMix, FadeWeight(5000)}, Rgb(200, 100, 0),
                                            Rgb(0, 50, 100)),
            0xFF000000u | Rgb(100, 50, 0));
}

TEST(PrefixMix, FadeSpanKernelsFollowTheRecurrence) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFFFF);
  const int width = 37;  // spans of eight and a tail
  std::vector<mix_detail::FadeSpanKernel> kernels = {mix_detail::FadeSpanScalar};
  // FadeSpanAvx2 may return null, in which case the scalar kernel alone is checked.
  if (mix_detail::FadeSpanAvx2() != nullptr) kernels.push_back(mix_detail::FadeSpanAvx2());
  for (int mode : {int{kMaximumMix}, int{kLightenMix}}) {
    for (uint32_t d : {1u, 5000u, 9700u}) {
      const uint32_t w = FadeWeight(d);
      std::vector<std::vector<uint32_t>> frames(9, std::vector<uint32_t>(width));
      for (auto& frame : frames) {
        // Random over all 32 bits, so the kernels are also given arbitrary alpha bytes, which must
        // affect neither the choice nor the output.
        for (uint32_t& p : frame) p = any(rng);
      }
      // Column 3 lies inside the first span of eight, so the tie is met by the wide path and not
      // by the tail. It is a tie only at d = 5000, where the weight is exactly one half.
      frames[0][3] = Rgb(200, 100, 0);  // fades by half to a tie with the next
      frames[1][3] = Rgb(0, 50, 100);
      std::vector<const uint32_t*> rows;
      for (const auto& frame : frames) rows.push_back(frame.data());
      std::vector<uint32_t> expected(width);
      for (int x = 0; x < width; ++x) {
        uint32_t acc = frames[0][x] & 0xFFFFFF;
        for (size_t k = 1; k < frames.size(); ++k) acc = FadeStep(mode, acc, frames[k][x], w);
        expected[x] = 0xFF000000u | acc;
      }
      for (const auto kernel : kernels) {
        std::vector<uint32_t> out(width);
        // A kernel takes the whole stack at once and writes the columns from 0 up to width. The
        // last argument selects the channelwise maximum; false selects the pixel with the greater
        // sum.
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
    const double exact = 65536.0 * d / 10000.0;
    // The strict bound can hold for every d: 65536 d / 10000 reduces to 4096 d / 625, and with an
    // odd denominator the fraction is never exactly one half.
    ASSERT_LT(std::abs(static_cast<double>(FadeWeight(d)) - exact), 0.5) << d;
  }
}

// The same rules at 16 bits a sample.
int64_t Ch16(uint64_t p, int c) {
  // Here c is a channel number, 0 for blue to 2 for red, not a bit shift as in Ch.
  return static_cast<int64_t>((p >> (16 * c)) & 0xFFFF);
}
int64_t Sum16(uint64_t p) {
  return Ch16(p, 0) + Ch16(p, 1) + Ch16(p, 2);
}
int64_t Grey16(uint64_t p) {
  int64_t d = 0;
  for (int c = 0; c < 3; ++c) d += std::abs(Ch16(p, c) - 32896);
  return d;
}
uint64_t Rgb16(int64_t r, int64_t g, int64_t b) {
  return static_cast<uint64_t>(r) << 32 | static_cast<uint64_t>(g) << 16 | static_cast<uint64_t>(b);
}
constexpr uint64_t kOpaque16 = 0xFFFF000000000000ull;

uint64_t PlainDeep(int mode, const std::vector<uint64_t>& px) {
  if (px.empty()) return kOpaque16;
  int64_t v[3];
  for (int c = 0; c < 3; ++c) {
    // The mean accumulates from zero, whereas lighten and darken start from the first pixel's
    // sample.
    v[c] = mode == kNormalMix ? 0 : Ch16(px[0], c);
    for (uint64_t p : px) {
      if (mode == kNormalMix) v[c] += Ch16(p, c);
      if (mode == kLightenMix) v[c] = std::max(v[c], Ch16(p, c));
      if (mode == kDarkenMix) v[c] = std::min(v[c], Ch16(p, c));
    }
    if (mode == kNormalMix) v[c] /= static_cast<int64_t>(px.size());
  }
  if (mode == kNormalMix || mode == kLightenMix || mode == kDarkenMix) {
    return kOpaque16 | Rgb16(v[2], v[1], v[0]);
  }
  size_t chosen = 0;
  for (size_t i = 1; i < px.size(); ++i) {
    const bool better = mode == kMinimumMix   ? Sum16(px[i]) < Sum16(px[chosen])
                        : mode == kMaximumMix ? Sum16(px[i]) > Sum16(px[chosen])
                                              : Grey16(px[i]) < Grey16(px[chosen]);
    if (better) chosen = i;
  }
  return kOpaque16 | (px[chosen] & 0xFFFFFFFFFFFFull);
}

// acc(0) is black; acc(k) = fade(acc(k-1)), then where input k reaches, its choice with it.
uint64_t FadeStepDeep(int mode, uint64_t acc, const uint64_t* frame, uint32_t w) {
  const uint64_t f = Rgb16(Ch16(acc, 2) * w >> 16, Ch16(acc, 1) * w >> 16, Ch16(acc, 0) * w >> 16);
  // Beyond a frame's edge the older pixel goes on fading; it is neither kept at its level nor
  // cleared.
  if (frame == nullptr) return f;
  const uint64_t p = *frame & 0xFFFFFFFFFFFFull;
  if (mode == kMaximumMix) return Sum16(p) > Sum16(f) ? p : f;
  return Rgb16(std::max(Ch16(f, 2), Ch16(p, 2)), std::max(Ch16(f, 1), Ch16(p, 1)),
               std::max(Ch16(f, 0), Ch16(p, 0)));
}

// Random 16-bit rows as RandomStack's, the first one too: some narrower or not reaching; channels
// mostly from a few values (ties of every key), else anything.
std::vector<std::vector<uint64_t>> RandomDeepStack(std::mt19937& rng, int inputs, int width,
                                                   bool sameWidths) {
  std::uniform_int_distribution<int> widthOf(0, width);
  std::uniform_int_distribution<int> pick(0, 4);
  std::uniform_int_distribution<int64_t> any(0, 0xFFFF);
  const int64_t few[] = {0, 32896, 65535, 21845};
  std::vector<std::vector<uint64_t>> rows;
  for (int i = 0; i < inputs; ++i) {
    // Unlike RandomStack, the first row may be short or empty too, so some columns stay uncovered
    // for several prefixes and must come out opaque black.
    const int w = sameWidths ? width : widthOf(rng);
    std::vector<uint64_t> row(static_cast<size_t>(w));
    for (uint64_t& p : row) {
      int64_t c[3];
      for (int64_t& v : c) {
        const int k = pick(rng);
        // Four picks in five come from the short list. Its values also give ties between different
        // colours: 3 x 21845 = 65535, so (21845, 21845, 21845) has the same sum as (65535, 0, 0).
        v = k < 4 ? few[k] : any(rng);
      }
      p = static_cast<uint64_t>(any(rng)) << 48 | Rgb16(c[2], c[1], c[0]);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

constexpr int kPrefixModes[] = {kNormalMix, kMinimumMix, kMaximumMix,
                                kMiddleMix, kLightenMix, kDarkenMix};

TEST(DeepPrefixMix, EveryPrefixIsTheModesMixOfItsInputs) {
  std::mt19937 rng(25);
  const int width = 41;
  for (int mode : kPrefixModes) {
    for (int trial = 0; trial < 24; ++trial) {
      const auto stack = RandomDeepStack(rng, 1 + trial % 12, width, trial % 3 == 0);
      const size_t n = stack.size();
      const mix_detail::PrefixMixer mixer({mode, 0}, n);
      mix_detail::DeepPrefixRow row(mixer, width);
      std::vector<uint64_t> out(width);
      // Twice over: a row used again after Reset starts from nothing.
      for (int pass = 0; pass < 2; ++pass) {
        row.Reset();
        for (size_t k = 0; k < n; ++k) {
          AddTo(row, stack[k]);
          row.Emit(out.data());
          for (int x = 0; x < width; ++x) {
            std::vector<uint64_t> px;
            for (size_t i = 0; i <= k; ++i) {
              if (x < static_cast<int>(stack[i].size())) px.push_back(stack[i][x]);
            }
            ASSERT_EQ(out[x], PlainDeep(mode, px))
                << "mode " << mode << " k " << k << " x " << x << " pass " << pass;
          }
        }
      }
      // After the last input: the engine's row of the whole stack.
      std::vector<mix_detail::DeepRowSource> sources;
      // Rows of width 0 are passed on as well, so the engine sees the same number of inputs as the
      // prefix row did.
      for (const auto& input : stack) sources.push_back({input.data(), int32_t(input.size())});
      std::vector<const uint64_t*> scratch(n + 1);
      std::vector<uint64_t> engine(width);
      DeepMixRowKernel(MixRule{mode, 300}, n)
          .MixRow(sources.data(), n, scratch.data(), engine.data(), width);
      // At this point `out` holds the last Emit of the second pass, the mix of all n inputs, so
      // the incremental path and the whole-stack path must agree bit for bit.
      ASSERT_EQ(out, engine) << "mode " << mode << " trial " << trial;
    }
  }
}

// The mean's division, exact for every sum: per column, n inputs whose samples add up to a
// chosen sum, including q n + n - 1 and the largest, 65535 n.
TEST(DeepPrefixMix, MeanIsTheFlooredQuotientOfAnySum) {
  std::mt19937 rng(7);
  for (size_t n : {2u, 3u, 7u, 255u, 256u, 257u, 300u, 1000u, 4099u}) {
    const int width = 64;
    std::vector<int64_t> sums(width * 3);
    const int64_t top = 65535 * static_cast<int64_t>(n);
    std::uniform_int_distribution<int64_t> any(0, top);
    for (size_t i = 0; i < sums.size(); ++i) {
      // q is 0, 16383, 32766, 49149 or 65532. A sum of q n + n - 1 is one short of the next
      // multiple: with n = 7 and q = 16383 it is 114687, whose mean must be 16383, so a division
      // that errs even slightly upwards shows.
      const int64_t q = static_cast<int64_t>(i % 5) * 16383;  // near the top and below
      sums[i] = i < 6   ? top - static_cast<int64_t>(i)
                : i % 2 ? std::min(top, q * static_cast<int64_t>(n) + static_cast<int64_t>(n) - 1)
                        : any(rng);
    }
    const mix_detail::PrefixMixer mixer({kNormalMix, 0}, n);
    mix_detail::DeepPrefixRow row(mixer, width);
    row.Reset();
    std::vector<uint64_t> input(width);
    for (size_t k = 0; k < n; ++k) {
      for (int x = 0; x < width; ++x) {
        int64_t c[3];
        for (int ch = 0; ch < 3; ++ch) {
          const int64_t s = sums[static_cast<size_t>(x * 3 + ch)];
          const int64_t nn = static_cast<int64_t>(n);
          // Splits the sum into n samples that add up to it exactly: the first s mod n inputs get
          // one more than the rest, so 10 over 3 inputs is 4, 3, 3. No sample passes 65535,
          // because at the largest sum the remainder is 0.
          c[ch] = s / nn + (static_cast<int64_t>(k) < s % nn ? 1 : 0);
        }
        input[x] = Rgb16(c[2], c[1], c[0]);
      }
      row.Add(input.data(), width);
    }
    std::vector<uint64_t> out(width);
    row.Emit(out.data());
    for (int x = 0; x < width; ++x) {
      const int64_t nn = static_cast<int64_t>(n);
      const uint64_t want =
          kOpaque16 | Rgb16(sums[x * 3 + 2] / nn, sums[x * 3 + 1] / nn, sums[x * 3] / nn);
      ASSERT_EQ(out[x], want) << "n " << n << " x " << x;
    }
  }
}

// More inputs than 32-bit sums of 16-bit samples hold: 70,000 x 65535 > 2^32.
TEST(DeepPrefixMix, MeanSumsHoldAnyCount) {
  const size_t n = 70000;
  const mix_detail::PrefixMixer mixer({kNormalMix, 0}, n);
  mix_detail::DeepPrefixRow row(mixer, 3);
  row.Reset();
  uint64_t sums[3] = {0, 0, 0};
  std::vector<uint64_t> out(3);
  for (size_t k = 1; k <= n; ++k) {
    // Only the middle channel is checked. It is constant in the first and last columns, and in the
    // second it switches between 65535 and 0, so the mean there after all inputs is 32767.5
    // rounded down to 32767.
    const uint64_t input[3] = {Rgb16(65535, 65535, 65535), Rgb16(65535, k % 2 ? 65535 : 0, 1),
                               Rgb16(k % 7, 65534, 65535)};
    const int width = k % 3 == 0 ? 2 : 3;  // the last column is reached by fewer
    row.Add(input, width);
    for (int c = 0; c < 3; ++c) {
      if (c < width) sums[c] += Ch16(input[c], 1);
    }
    // Checks at each multiple of 9973 and at the end, eight times in all, instead of after every
    // one of the 70,000 inputs.
    if (k % 9973 != 0 && k != n) continue;
    row.Emit(out.data());
    // The last column misses every third input, so it needs its own divisor: at k = 9973 it has
    // been reached 9973 - 3324 = 6649 times.
    const uint64_t count[3] = {k, k, k - k / 3};
    for (int c = 0; c < 3; ++c) ASSERT_EQ(Ch16(out[c], 1), int64_t(sums[c] / count[c])) << k;
  }
}

TEST(DeepPrefixMix, FadingFollowsTheRecurrenceAndTheOlderPixelWinsATie) {
  std::mt19937 rng(11);
  const int width = 35;
  for (int mode : {int{kMaximumMix}, int{kLightenMix}}) {
    for (uint32_t w : {7u, 32768u, 58982u, 65529u}) {
      const auto stack = RandomDeepStack(rng, 14, width, false);
      const mix_detail::PrefixMixer mixer({mode, w}, stack.size());
      mix_detail::DeepPrefixRow row(mixer, width);
      row.Reset();
      std::vector<uint64_t> acc(width, 0);
      std::vector<uint64_t> kernelAcc(width, 0);  // FadeDeepAdd, the run without frames
      std::vector<uint64_t> out(width);
      for (size_t k = 0; k < stack.size(); ++k) {
        // A copy, because the first two frames are altered below to set up the tie.
        std::vector<uint64_t> frame = stack[k];
        // (51400, 25700, 0) fades by half to (25700, 12850, 0), of the sum of (0, 12850, 25700).
        if (k == 0) frame.assign(width, Rgb16(51400, 25700, 0));
        // This frame may be empty, and then there is no first pixel to set.
        if (k == 1 && !frame.empty()) frame[0] = Rgb16(0, 12850, 25700);
        for (int x = 0; x < width; ++x) {
          const bool reaches = x < static_cast<int>(frame.size());
          acc[x] = FadeStepDeep(mode, acc[x], reaches ? &frame[x] : nullptr, w);
        }
        AddTo(row, frame);
        row.Emit(out.data());
        // The kernel is called for empty frames too, with a width of 0, and must still fade all of
        // the accumulator. Starting from black, the first frame comes through unchanged.
        mix_detail::FadeDeepAdd(kernelAcc.data(), width, frame.data(),
                                static_cast<int>(frame.size()), w, mode == kLightenMix);
        for (int x = 0; x < width; ++x) {
          ASSERT_EQ(out[x], kOpaque16 | acc[x]) << mode << " " << w << " " << k << " " << x;
          // The accumulator's top 16 bits are masked off: only the colour is compared here, while
          // Emit's output above must be opaque.
          ASSERT_EQ(kernelAcc[x] & 0xFFFFFFFFFFFFull, acc[x]) << mode << " " << w << " " << k;
        }
      }
    }
  }
  // The tie on its own: the faded older pixel stays.
  EXPECT_EQ(AfterTwo<mix_detail::DeepPrefixRow>({kMaximumMix, 32768}, Rgb16(51400, 25700, 0),
                                                Rgb16(0, 12850, 25700)),
            kOpaque16 | Rgb16(25700, 12850, 0));
}

// 8-bit inputs widened by 257: every prefix result divided by 257 (rounded down) is the 8-bit
// one. The mean as floor(floor(257 s / n) / 257) = floor(s / n); the choices because 257 x the
// 8-bit key is the 16-bit key (32896 = 257 x 128), lighten and darken sample by sample. Not so
// with a fade: (257 c x w) >> 16 is not 257 x ((c x w) >> 16).
TEST(DeepPrefixMix, WidenedEightBitInputsNarrowToTheEightBitResults) {
  std::mt19937 rng(257);
  const int width = 29;
  std::uniform_int_distribution<uint32_t> any(0, 0xFFFFFFFF);
  for (int mode : kPrefixModes) {
    for (int trial = 0; trial < 16; ++trial) {
      Stack stack = RandomStack(rng, 2 + trial % 10, width, trial % 4 == 0);
      // Odd trials replace the few tied values with arbitrary ones and keep the row widths; even
      // trials keep the ties, which the choosing modes need.
      if (trial % 2 != 0) {
        for (auto& input : stack.rows) {
          for (uint32_t& p : input) p = any(rng);  // every value, for the mean's rounding
        }
      }
      const mix_detail::PrefixMixer mixer({mode, 0}, stack.rows.size());
      mix_detail::PrefixRow narrow(mixer, width);
      mix_detail::DeepPrefixRow deep(mixer, width);
      narrow.Reset();
      deep.Reset();
      std::vector<uint32_t> want(width);
      std::vector<uint64_t> got(width);
      for (const auto& input : stack.rows) {
        std::vector<uint64_t> wide(input.size());
        for (size_t x = 0; x < input.size(); ++x) wide[x] = platform::WidenPixel(input[x]);
        AddTo(narrow, input);
        AddTo(deep, wide);
        narrow.Emit(want.data());
        deep.Emit(got.data());
        for (int x = 0; x < width; ++x) {
          ASSERT_EQ(platform::NarrowPixel(got[x]), want[x]) << "mode " << mode << " x " << x;
        }
      }
    }
  }
}

TEST(FrameNames, FourDigitsOrAsManyAsTheCountHas) {
  struct Case {
    size_t k, count;
    const char* name;
  };
  // The number of digits follows the count and not k, so that all frames of one sequence have
  // names of equal length: frame 1 of 10000 is 00001.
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
  for (int i = 0; i < 300; ++i) {
    MixFile file;
    file.path = "/p/" + std::string(20, static_cast<char>('a' + i % 26)) + ".jpg";
    files.push_back(file);
  }
  MixRequest request;
  // Only the folder is set. The inputs are .jpg files, yet the expected names end in .bmp, so the
  // extension comes from the request and not from the inputs.
  request.frames.folder = "/out";
  const std::vector<std::string> paths = mix_detail::FramePaths(request, files, files.size());
  ASSERT_EQ(paths.size(), 300u);
  // Drops "/out/", because the limit of 255 bytes applies to the file name alone. Ten titles with
  // their dashes take 209 bytes, "-and-290-more-Mix" 17, "-0300" 5 and ".bmp" 4: 235 in all. An
  // eleventh title adds 21 and makes 256.
  const std::string name = paths.back().substr(5);
  EXPECT_LE(name.size(), 255u);
  // Ten titles of 20 letters fit with the tail and the number; eleven would not.
  EXPECT_TRUE(name.ends_with("jjjj-and-290-more-Mix-0300.bmp")) << name;
  EXPECT_EQ(paths.front().substr(paths.front().size() - 9), "-0001.bmp");
}

}  // namespace
