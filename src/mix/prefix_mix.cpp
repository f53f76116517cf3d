#include "mix/prefix_mix.h"

#include <algorithm>
#include <bit>

namespace mix_detail {

namespace {

constexpr uint32_t kRgb = 0x00FFFFFFu;

inline uint32_t Channel(uint32_t p, int shift) {
  return (p >> shift) & 0xFF;
}

// Each channel times w, shifted right by 16.
inline uint32_t Fade(uint32_t p, uint32_t w) {
  return ((Channel(p, 16) * w) >> 16) << 16 | ((Channel(p, 8) * w) >> 16) << 8 |
         ((Channel(p, 0) * w) >> 16);
}

inline uint32_t ChannelMax(uint32_t a, uint32_t b) {
  return std::max(Channel(a, 16), Channel(b, 16)) << 16 |
         std::max(Channel(a, 8), Channel(b, 8)) << 8 | std::max(Channel(a, 0), Channel(b, 0));
}

inline uint32_t ChannelMin(uint32_t a, uint32_t b) {
  return std::min(Channel(a, 16), Channel(b, 16)) << 16 |
         std::min(Channel(a, 8), Channel(b, 8)) << 8 | std::min(Channel(a, 0), Channel(b, 0));
}

// The whole-pixel choices, where the state's alpha marks a column an input has reached.
template <int Mode>
void AddChoice(uint32_t* state, const uint32_t* row, int width) {
  for (int x = 0; x < width; ++x) {
    const uint32_t p = row[x] & kRgb;
    const uint32_t a = state[x];
    bool take;
    if constexpr (Mode == kMinimumMix) {
      take = a == 0 || ColourSum(p) < ColourSum(a);
    } else if constexpr (Mode == kMaximumMix) {
      take = ColourSum(p) > ColourSum(a);  // black so far is what a black input would give
    } else {
      take = a == 0 || GreyDistance(p) < GreyDistance(a);
    }
    state[x] = take ? p | kOpaque : a;
  }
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
  std::fill(state_.begin(), state_.end(), 0u);
}

void PrefixRow::Add(const uint32_t* row, int width) {
  uint32_t* s = state_.data();
  const uint32_t w = mixer_.rule_.fadeWeight;
  switch (mixer_.rule_.mode) {
    case kNormalMix: {
      uint32_t* b = s;
      uint32_t* g = s + width_;
      uint32_t* r = s + 2 * static_cast<size_t>(width_);
      uint32_t* count = s + 3 * static_cast<size_t>(width_);
      for (int x = 0; x < width; ++x) {
        const uint32_t p = row[x];
        b[x] += Channel(p, 0);
        g[x] += Channel(p, 8);
        r[x] += Channel(p, 16);
        count[x] += 1;
      }
      return;
    }
    case kMinimumMix:
      AddChoice<kMinimumMix>(s, row, width);
      return;
    case kMiddleMix:
      AddChoice<kMiddleMix>(s, row, width);
      return;
    case kMaximumMix:
      if (w == 0) {
        AddChoice<kMaximumMix>(s, row, width);
        return;
      }
      for (int x = 0; x < width; ++x) {
        const uint32_t p = row[x] & kRgb;
        const uint32_t faded = Fade(s[x], w);
        s[x] = ColourSum(p) > ColourSum(faded) ? p : faded;
      }
      break;
    case kLightenMix:
      if (w == 0) {
        for (int x = 0; x < width; ++x) s[x] = ChannelMax(s[x], row[x]);
        return;
      }
      for (int x = 0; x < width; ++x) s[x] = ChannelMax(Fade(s[x], w), row[x]);
      break;
    case kDarkenMix:
      for (int x = 0; x < width; ++x) {
        const uint32_t p = row[x] | kOpaque;
        s[x] = s[x] == 0 ? p : ChannelMin(s[x], p) | kOpaque;
      }
      return;
    default:
      return;
  }
  // Fading: what this input does not reach fades too.
  for (int x = width; x < width_; ++x) s[x] = Fade(s[x], w);
}

void PrefixRow::Skip() {
  const uint32_t w = mixer_.rule_.fadeWeight;
  if (w == 0) return;
  for (uint32_t& p : state_) p = Fade(p, w);
}

void PrefixRow::Emit(uint32_t* out) const {
  const uint32_t* s = state_.data();
  if (mixer_.rule_.mode != kNormalMix) {
    for (int x = 0; x < width_; ++x) out[x] = s[x] | kOpaque;
    return;
  }
  const uint32_t* b = s;
  const uint32_t* g = s + width_;
  const uint32_t* r = s + 2 * static_cast<size_t>(width_);
  const uint32_t* count = s + 3 * static_cast<size_t>(width_);
  // Each input covers the row from its left end, so the counts only fall along it: runs of one
  // count, each with one divisor.
  for (int x = 0; x < width_;) {
    const uint32_t n = count[x];
    int end = x + 1;
    while (end < width_ && count[end] == n) ++end;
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

}  // namespace mix_detail
