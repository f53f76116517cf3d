#include "mix/prefix_mix.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

#include "platform/kernel_level.h"

namespace mix_detail {

namespace {

constexpr uint32_t kRgb = 0x00FFFFFFu;

inline uint32_t Channel(uint32_t p, int shift) {
  return (p >> shift) & 0xFF;
}

// The loops below are written plainly over bytes and pixels for the compiler to vectorize (this
// file is built for that); (c x w) >> 16 on 16-bit lanes is one multiply-high.
void FadeBytes(uint8_t* bytes, size_t count, uint32_t w) {
  size_t i = 0;
#if defined(__SSE2__)
  // Compilers widen to 32 bits here rather than finding the multiply-high themselves.
  const __m128i weight = _mm_set1_epi16(static_cast<int16_t>(static_cast<uint16_t>(w)));
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= count; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i low = _mm_mulhi_epu16(_mm_unpacklo_epi8(v, zero), weight);
    const __m128i high = _mm_mulhi_epu16(_mm_unpackhi_epi8(v, zero), weight);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(low, high));
  }
#endif
  for (; i < count; ++i) bytes[i] = static_cast<uint8_t>((uint32_t{bytes[i]} * w) >> 16);
}

void MaxBytes(uint8_t* state, const uint8_t* row, size_t count) {
  for (size_t i = 0; i < count; ++i) state[i] = std::max(state[i], row[i]);
}

void MinBytes(uint8_t* state, const uint8_t* row, size_t count) {
  for (size_t i = 0; i < count; ++i) state[i] = std::min(state[i], row[i]);
}

// The whole-pixel choices: the input's pixel replaces the one kept when its key is strictly
// better. The state starts at a colour that no input can beat except by a different colour
// (white for the minimum, black for the maximum and for the middle), so the first input that
// reaches a column needs no test of its own.
template <int Mode>
void AddChoice(uint32_t* state, const uint32_t* row, int width) {
  for (int x = 0; x < width; ++x) {
    const uint32_t p = row[x] & kRgb;
    const uint32_t a = state[x];
    bool take;
    if constexpr (Mode == kMinimumMix) {
      take = ColourSum(p) < ColourSum(a);
    } else if constexpr (Mode == kMaximumMix) {
      take = ColourSum(p) > ColourSum(a);
    } else {
      take = GreyDistance(p) < GreyDistance(a);
    }
    state[x] = take ? p : a;
  }
}

uint32_t StartOf(int mode) {
  return mode == kMinimumMix || mode == kDarkenMix ? kRgb : 0u;
}

}  // namespace

PrefixMixer::PrefixMixer(const PrefixRule& rule, size_t maxInputs) : rule_(rule) {
  if (rule_.mode != kNormalMix) return;
  divisors_.resize(maxInputs + 1);
  for (size_t n = 2; n <= maxInputs && n <= kMaxWideCount; ++n) {
    const Reciprocal32 r = MakeReciprocal32(static_cast<uint32_t>(n));
    divisors_[n] = {r.multiplier, r.shift, r.exact};
  }
}

PrefixRow::PrefixRow(const PrefixMixer& mixer, int width)
    : mixer_(mixer),
      width_(width),
      state_(static_cast<size_t>(width) * (mixer.rule_.mode == kNormalMix ? 4 : 1)) {}

void PrefixRow::Reset() {
  std::fill(state_.begin(), state_.end(), StartOf(mixer_.rule_.mode));
  covered_ = 0;
}

void PrefixRow::Add(const uint32_t* row, int width) {
  covered_ = std::max(covered_, width);
  uint32_t* s = state_.data();
  auto* bytes = reinterpret_cast<uint8_t*>(s);
  const auto* rowBytes = reinterpret_cast<const uint8_t*>(row);
  const size_t count = static_cast<size_t>(width) * 4;
  const uint32_t w = mixer_.rule_.fadeWeight;
  switch (mixer_.rule_.mode) {
    case kNormalMix: {
      uint32_t* b = s;
      uint32_t* g = s + width_;
      uint32_t* r = s + 2 * static_cast<size_t>(width_);
      uint32_t* n = s + 3 * static_cast<size_t>(width_);
      for (int x = 0; x < width; ++x) {
        const uint32_t p = row[x];
        b[x] += Channel(p, 0);
        g[x] += Channel(p, 8);
        r[x] += Channel(p, 16);
        n[x] += 1;
      }
      return;
    }
    case kMinimumMix:
      AddChoice<kMinimumMix>(s, row, width);
      return;
    case kMiddleMix:
      AddChoice<kMiddleMix>(s, row, width);
      return;
    case kDarkenMix:
      MinBytes(bytes, rowBytes, count);  // the alpha bytes are never looked at
      return;
    case kMaximumMix:
      if (w != 0) FadeBytes(bytes, state_.size() * 4, w);
      AddChoice<kMaximumMix>(s, row, width);  // the faded older pixel stays on a tie
      return;
    case kLightenMix:
      if (w != 0) FadeBytes(bytes, state_.size() * 4, w);
      MaxBytes(bytes, rowBytes, count);
      return;
    default:
      return;
  }
}

void PrefixRow::Skip() {
  const uint32_t w = mixer_.rule_.fadeWeight;
  if (w != 0) FadeBytes(reinterpret_cast<uint8_t*>(state_.data()), state_.size() * 4, w);
}

void PrefixRow::Emit(uint32_t* out) const {
  const uint32_t* s = state_.data();
  // Where no input has reached: black.
  const int covered = mixer_.rule_.fadeWeight != 0 ? width_ : covered_;
  std::fill(out + covered, out + width_, kOpaque);
  if (mixer_.rule_.mode != kNormalMix) {
    for (int x = 0; x < covered; ++x) out[x] = (s[x] & kRgb) | kOpaque;
    return;
  }
  const uint32_t* b = s;
  const uint32_t* g = s + width_;
  const uint32_t* r = s + 2 * static_cast<size_t>(width_);
  const uint32_t* count = s + 3 * static_cast<size_t>(width_);
  // Each input covers the row from its left end, so the counts only fall along it: runs of one
  // count, each with one divisor.
  for (int x = 0; x < covered;) {
    const uint32_t n = count[x];
    int end = x + 1;
    while (end < covered && count[end] == n) ++end;
    if (n <= 1) {
      for (; x < end; ++x) out[x] = kOpaque | r[x] << 16 | g[x] << 8 | b[x];
      continue;
    }
    const PrefixMixer::Divisor d = mixer_.divisors_[n];
    if (d.exact) {
      const auto div = [&](uint32_t v) {
        return static_cast<uint32_t>((v * d.multiplier) >> d.shift);
      };
      for (; x < end; ++x) out[x] = kOpaque | div(r[x]) << 16 | div(g[x]) << 8 | div(b[x]);
    } else {
      for (; x < end; ++x) out[x] = kOpaque | (r[x] / n) << 16 | (g[x] / n) << 8 | (b[x] / n);
    }
  }
}

void FadeSpanScalar(const uint32_t* const* rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                    uint32_t fadeWeight, bool lighten) {
  const auto fade = [fadeWeight](uint32_t p) {
    return ((Channel(p, 16) * fadeWeight) >> 16) << 16 | ((Channel(p, 8) * fadeWeight) >> 16) << 8 |
           ((Channel(p, 0) * fadeWeight) >> 16);
  };
  for (int32_t x = x0; x < x1; ++x) {
    uint32_t acc = rows[0][x] & kRgb;
    for (size_t k = 1; k < n; ++k) {
      const uint32_t f = fade(acc);
      const uint32_t p = rows[k][x] & kRgb;
      if (lighten) {
        acc = std::max(Channel(f, 16), Channel(p, 16)) << 16 |
              std::max(Channel(f, 8), Channel(p, 8)) << 8 | std::max(Channel(f, 0), Channel(p, 0));
      } else {
        acc = ColourSum(p) > ColourSum(f) ? p : f;
      }
    }
    out[x] = acc | kOpaque;
  }
}

void FadeDeepAdd(uint64_t* acc, int accWidth, const uint64_t* row, int width, uint32_t fadeWeight,
                 bool lighten) {
  const auto channel = [](uint64_t p, int shift) { return (p >> shift) & 0xFFFF; };
  const auto fade = [&](uint64_t p) {
    return ((channel(p, 32) * fadeWeight) >> 16) << 32 |
           ((channel(p, 16) * fadeWeight) >> 16) << 16 | ((channel(p, 0) * fadeWeight) >> 16);
  };
  const auto sum = [&](uint64_t p) { return channel(p, 32) + channel(p, 16) + channel(p, 0); };
  for (int x = 0; x < accWidth; ++x) {
    const uint64_t f = fade(acc[x]);
    if (x >= width) {
      acc[x] = f;
      continue;
    }
    const uint64_t p = row[x] & 0x0000FFFFFFFFFFFFull;
    if (lighten) {
      acc[x] = std::max(channel(f, 32), channel(p, 32)) << 32 |
               std::max(channel(f, 16), channel(p, 16)) << 16 |
               std::max(channel(f, 0), channel(p, 0));
    } else {
      acc[x] = sum(p) > sum(f) ? p : f;  // the faded older pixel stays on a tie
    }
  }
}

FadeSpanKernel FadeSpan() {
  static const FadeSpanKernel avx2 = FadeSpanAvx2();
  return platform::CurrentKernelLevel() == platform::KernelLevel::Avx2 && avx2 != nullptr
             ? avx2
             : FadeSpanScalar;
}

}  // namespace mix_detail
