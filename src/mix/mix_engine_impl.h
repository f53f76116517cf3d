// The inline parts of the mix engine: the per-position rules over row pointers and the
// MixImages template with its per-pixel callback.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace mix_detail {

// One input's row at the current y: its first pixel and how many columns it covers.
struct RowSource {
  const uint32_t* row;
  int32_t width;
};

inline constexpr uint32_t kOpaque = 0xFF000000u;

// Splits [0, width) where an input ends: for each piece, gathers into rows the inputs that reach
// across it and calls mixSpan(count, x0, x1). Serves the 8- and 16-bit row kernels alike.
template <typename Source, typename Row, typename MixSpan>
void ForEachInputSpan(const Source* sources, size_t n, Row* rows, int32_t width, MixSpan mixSpan) {
  int32_t x0 = 0;
  while (x0 < width) {
    int32_t x1 = width;
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) {
      if (sources[i].width > x0) {
        rows[k++] = sources[i].row;
        x1 = std::min(x1, sources[i].width);
      }
    }
    mixSpan(k, x0, x1);
    x0 = x1;
  }
}

// Colour sum r + g + b of a pixel (alpha ignored).
inline uint32_t ColourSum(uint32_t p) {
  return (p & 0xFF) + ((p >> 8) & 0xFF) + ((p >> 16) & 0xFF);
}

// |r - 128| + |g - 128| + |b - 128|.
inline uint32_t GreyDistance(uint32_t p) {
  auto d = [](uint32_t c) { return c >= 128 ? c - 128 : 128 - c; };
  return d(p & 0xFF) + d((p >> 8) & 0xFF) + d((p >> 16) & 0xFF);
}

// The reported colour of a stored pixel: red in the low byte, blue in byte 2.
inline uint32_t ReportedColour(uint32_t p) {
  return ((p >> 16) & 0xFF) | (p & 0xFF00) | ((p & 0xFF) << 16);
}

// floor(v / n) for every v in 0..255 n as ((v * multiplier) >> 16) >> shift, with a 16-bit
// multiplier; exact is false when no such pair exists (the caller divides instead).
struct Reciprocal16 {
  uint16_t multiplier = 0;
  int shift = 0;
  bool exact = false;
};
// 255 n must fit in 16 bits.
inline constexpr uint32_t kMaxReciprocalCount = 257;
Reciprocal16 MakeReciprocal16(uint32_t n);

// floor(v / n) for every v in 0..255 n as (v * multiplier) >> shift in 64 bits, with a 32-bit
// multiplier and a shift of 32 or more, for the 32-bit sums of more inputs than 16 bits hold.
struct Reciprocal32 {
  uint32_t multiplier = 0;
  int shift = 0;
  bool exact = false;
};
// 255 n must fit in 32 bits.
inline constexpr uint32_t kMaxWideCount = 0xFFFFFFFFu / 255;
Reciprocal32 MakeReciprocal32(uint32_t n);

// Modes outside the four mix as the average.
inline int NormaliseMode(int mode) {
  return mode >= kNormalMix && mode <= kMiddleMix ? mode : kNormalMix;
}

// Pointers to row y (from the top) of every input that reaches that row, in input order.
// Inputs that are null, empty or shorter than y are left out. Returns the count.
template <typename Inputs>
size_t GatherRows(const Inputs& inputs, int y, RowSource* out) {
  size_t n = 0;
  for (const auto* image : inputs) {
    if (image == nullptr || image->m_pBits == nullptr || image->m_nWidth <= 0 ||
        y >= image->m_nHeight) {
      continue;
    }
    out[n].row =
        image->m_pBits + static_cast<ptrdiff_t>(image->m_nHeight - 1 - y) * image->m_nWidth;
    out[n].width = image->m_nWidth;
    ++n;
  }
  return n;
}

// The output pixel at column x from the row sources; opaque black when none covers x.
template <int Mode>
inline uint32_t MixAt(const RowSource* src, size_t n, int32_t x) {
  if constexpr (Mode == kNormalMix) {
    uint32_t r = 0, g = 0, b = 0, count = 0;
    for (size_t i = 0; i < n; ++i) {
      if (x < src[i].width) {
        const uint32_t p = src[i].row[x];
        b += p & 0xFF;
        g += (p >> 8) & 0xFF;
        r += (p >> 16) & 0xFF;
        ++count;
      }
    }
    if (count == 0) return kOpaque;
    return kOpaque | (r / count) << 16 | (g / count) << 8 | (b / count);
  } else {
    bool found = false;
    uint32_t best = Mode == kMaximumMix ? 0 : 10000;
    uint32_t chosen = 0;
    for (size_t i = 0; i < n; ++i) {
      if (x >= src[i].width) continue;
      const uint32_t p = src[i].row[x];
      const uint32_t key = Mode == kMiddleMix ? GreyDistance(p) : ColourSum(p);
      // The first covering input is always taken, then only a strictly better one.
      if (!found || (Mode == kMaximumMix ? key > best : key < best)) {
        found = true;
        best = key;
        chosen = p;
      }
    }
    return kOpaque | (chosen & 0x00FFFFFFu);
  }
}

template <int Mode, typename Inputs, typename Output, typename OnPixel>
void MixImagesMode(RowSource* src, const Inputs& inputs, Output& output, OnPixel& onPixel) {
  const int32_t width = output.m_nWidth;
  for (int32_t y = 0; y < output.m_nHeight; ++y) {
    const size_t n = GatherRows(inputs, y, src);
    uint32_t* out = output.m_pBits + static_cast<ptrdiff_t>(output.m_nHeight - 1 - y) * width;
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t p = MixAt<Mode>(src, n, x);
      out[x] = p;
      onPixel(x, y, ReportedColour(p));
    }
  }
}

}  // namespace mix_detail

template <typename OnPixel>
void MixImages(MixInputs inputs, int mode, CKVR_BmpAlpha32& output, OnPixel&& onPixel) {
  if (output.m_pBits == nullptr || output.m_nWidth <= 0 || output.m_nHeight <= 0) return;
  std::vector<mix_detail::RowSource> scratch(inputs.size() + 1);
  switch (mix_detail::NormaliseMode(mode)) {
    case kMinimumMix:
      mix_detail::MixImagesMode<kMinimumMix>(scratch.data(), inputs, output, onPixel);
      break;
    case kMaximumMix:
      mix_detail::MixImagesMode<kMaximumMix>(scratch.data(), inputs, output, onPixel);
      break;
    case kMiddleMix:
      mix_detail::MixImagesMode<kMiddleMix>(scratch.data(), inputs, output, onPixel);
      break;
    default:
      mix_detail::MixImagesMode<kNormalMix>(scratch.data(), inputs, output, onPixel);
      break;
  }
}
