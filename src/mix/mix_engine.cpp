#include "mix/mix_engine.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <numeric>
#include <vector>

#include "mix/mix_kernels.h"
#include "platform/kernel_level.h"
#include "platform/parallel.h"
#include "platform/threads.h"

namespace mix_detail {

Reciprocal16 MakeReciprocal16(uint32_t n) {
  Reciprocal16 r;
  if (n < 2 || n > kMaxReciprocalCount) return r;
  // The finest shift whose multiplier still fits 16 bits, then checked over every sum.
  int shift = -1;
  uint32_t multiplier = 0;
  for (int s = 0; s < 16; ++s) {
    const uint64_t m = ((uint64_t{1} << (16 + s)) + n - 1) / n;
    if (m > 0xFFFF) break;
    shift = s;
    multiplier = static_cast<uint32_t>(m);
  }
  if (shift < 0) return r;
  for (uint32_t v = 0; v <= 255 * n; ++v) {
    if (((v * multiplier) >> (16 + shift)) != v / n) return r;
  }
  r.multiplier = static_cast<uint16_t>(multiplier);
  r.shift = shift;
  r.exact = true;
  return r;
}

// With m = ceil(2^k / n) = (2^k + e) / n, 0 <= e < n, and v = q n + r, 0 <= r < n:
// v m / 2^k = q + (r + v e / 2^k) / n, whose floor is q whenever v e < 2^k, as r <= n - 1.
// So m is exact over 0..255 n when 255 n e < 2^k; the largest k that keeps m in 32 bits makes
// that hold for every n up to about 2^23, and the check below catches the rest.
Reciprocal32 MakeReciprocal32(uint32_t n) {
  Reciprocal32 r;
  if (n < 2 || n > kMaxWideCount) return r;
  // 2^k / n < 2^32 for k = 32 + floor(log2 n), unless n is a power of two (then one less).
  int k = 31 + std::bit_width(n);
  uint64_t m = ((uint64_t{1} << k) + n - 1) / n;
  if (m > 0xFFFFFFFFu) m = ((uint64_t{1} << --k) + n - 1) / n;
  const uint64_t e = m * n - (uint64_t{1} << k);
  // 255 n < 2^32 and e < n < 2^25, so the product fits in 64 bits.
  if (uint64_t{255} * n * e >= uint64_t{1} << k) return r;
  r.multiplier = static_cast<uint32_t>(m);
  r.shift = k;
  r.exact = true;
  return r;
}

}  // namespace mix_detail

namespace {

using mix_detail::kOpaque;
using mix_detail::Reciprocal16;
using mix_detail::Reciprocal32;
using mix_detail::RowSource;

// Both reciprocals of one count; the 16-bit one only up to kMaxReciprocalCount.
struct Divisor {
  Reciprocal16 narrow;
  Reciprocal32 wide;
};

// Divisors met so far in one call, made once each.
class DividerCache {
 public:
  explicit DividerCache(size_t maxCount) : table_(maxCount + 1), made_(maxCount + 1, false) {}
  // Every divisor up front, so that Get only reads and threads may share the cache.
  void MakeAll() {
    for (size_t n = 2; n < table_.size(); ++n) Get(n);
  }
  const Divisor& Get(size_t n) {
    if (!made_[n]) {
      const uint32_t count = static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
      if (n <= mix_detail::kMaxReciprocalCount)
        table_[n].narrow = mix_detail::MakeReciprocal16(count);
      if (n <= mix_detail::kMaxWideCount) table_[n].wide = mix_detail::MakeReciprocal32(count);
      made_[n] = true;
    }
    return table_[n];
  }

 private:
  std::vector<Divisor> table_;
  std::vector<bool> made_;
};

// Columns [x0, x1) of one output row from the n rows given, all of which cover those columns.
const mix_detail::MixKernels& LevelKernels() {
  static const mix_detail::MixKernels* const avx2 = mix_detail::Avx2MixKernels();
  static const mix_detail::MixKernels* const sse2 = mix_detail::Sse2MixKernels();
  return platform::KernelsForCurrentLevel(avx2, sse2, mix_detail::ScalarMixKernels());
}

// What a span needs besides its rows: the divisors, the level's kernels, the stacking options.
struct SpanContext {
  DividerCache& divs;
  const mix_detail::MixKernels& kernels;
  mix_detail::StackParams stack;
};

// The stacking kernels' working room, per thread, kept between calls.
uint8_t* StackScratch(size_t n) {
  thread_local std::vector<uint8_t> scratch;
  const size_t bytes = mix_detail::StackScratchBytes(n);
  if (scratch.size() < bytes) scratch.resize(bytes);
  return scratch.data();
}

template <int Mode>
void MixSpan(const uint32_t* const* rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
             const SpanContext& context) {
  if (n == 0) {
    std::fill(out + x0, out + x1, kOpaque);
    return;
  }
  if (n == 1) {
    const uint32_t* row = rows[0];
    for (int32_t x = x0; x < x1; ++x) out[x] = row[x] | kOpaque;
    return;
  }
  const mix_detail::MixKernels& kernels = context.kernels;
  if constexpr (Mode == kNormalMix) {
    // Sums of more inputs than 16 bits hold, or without an exact 16-bit reciprocal, go wide.
    const Divisor& d = context.divs.Get(n);
    if (d.narrow.exact) return kernels.average(rows, n, out, x0, x1, d.narrow);
    if (d.wide.exact) return kernels.averageWide(rows, n, out, x0, x1, d.wide);
    return mix_detail::ScalarMixKernels().averageWide(rows, n, out, x0, x1, d.wide);
  } else if constexpr (Mode <= kMiddleMix) {
    return kernels.choose[Mode - 1](rows, n, out, x0, x1);
  } else {
    if (Mode == kSigmaClipMix && mix_detail::ClipKeepsAll(context.stack, n)) {
      return MixSpan<kNormalMix>(rows, n, out, x0, x1, context);
    }
    return kernels.stack[Mode - kMedianMix](rows, n, out, x0, x1, context.stack, StackScratch(n));
  }
}

// One output row from the row sources, split where an input ends; each piece mixes the inputs
// that reach across it.
template <int Mode>
void MixSourcesRow(const RowSource* sources, size_t n, const uint32_t** rows, uint32_t* out,
                   int32_t width, const SpanContext& context) {
  mix_detail::ForEachInputSpan(sources, n, rows, width, [&](size_t k, int32_t x0, int32_t x1) {
    MixSpan<Mode>(rows, k, out, x0, x1, context);
  });
}

template <int Mode>
void MixRowsMode(MixInputs inputs, CKVR_BmpAlpha32& output, int yBegin, int yEnd) {
  const int32_t width = output.m_nWidth;
  const size_t count = inputs.size();
  std::vector<RowSource> sources(count + 1);
  std::vector<const uint32_t*> rows(count + 1);
  DividerCache divs(count);
  const SpanContext context{divs, LevelKernels(), {}};
  uint32_t* out = output.m_pBits + static_cast<ptrdiff_t>(output.m_nHeight - 1 - yBegin) * width;
  for (int y = yBegin; y < yEnd; ++y, out -= width) {
    const size_t n = mix_detail::GatherRows(inputs, y, sources.data());
    MixSourcesRow<Mode>(sources.data(), n, rows.data(), out, width, context);
  }
}

bool HasPixels(const CKVR_BmpAlpha32& image) {
  return image.m_pBits != nullptr && image.m_nWidth > 0 && image.m_nHeight > 0;
}

// Below this many output pixels a second band (and thread) costs more than it saves.
constexpr int64_t kPixelsPerThread = int64_t{1} << 19;
constexpr int kMinRowsPerThread = 16;

}  // namespace

uint32_t MixPixel(MixInputs inputs, int mode, int x, int y) {
  constexpr size_t kOnStack = 16;
  RowSource onStack[kOnStack + 1];
  std::vector<RowSource> onHeap;
  RowSource* src = onStack;
  if (inputs.size() > kOnStack) {
    onHeap.resize(inputs.size() + 1);
    src = onHeap.data();
  }
  if (x < 0 || y < 0) return kOpaque;
  const size_t n = mix_detail::GatherRows(inputs, y, src);
  switch (mix_detail::NormaliseMode(mode)) {
    case kMinimumMix:
      return mix_detail::MixAt<kMinimumMix>(src, n, x);
    case kMaximumMix:
      return mix_detail::MixAt<kMaximumMix>(src, n, x);
    case kMiddleMix:
      return mix_detail::MixAt<kMiddleMix>(src, n, x);
    default:
      return mix_detail::MixAt<kNormalMix>(src, n, x);
  }
}

void MixRows(MixInputs inputs, int mode, CKVR_BmpAlpha32& output, int yBegin, int yEnd) {
  if (!HasPixels(output)) return;
  yBegin = std::clamp(yBegin, 0, output.m_nHeight);
  yEnd = std::clamp(yEnd, yBegin, output.m_nHeight);
  if (yBegin == yEnd) return;
  switch (mix_detail::NormaliseMode(mode)) {
    case kMinimumMix:
      MixRowsMode<kMinimumMix>(inputs, output, yBegin, yEnd);
      break;
    case kMaximumMix:
      MixRowsMode<kMaximumMix>(inputs, output, yBegin, yEnd);
      break;
    case kMiddleMix:
      MixRowsMode<kMiddleMix>(inputs, output, yBegin, yEnd);
      break;
    default:
      MixRowsMode<kNormalMix>(inputs, output, yBegin, yEnd);
      break;
  }
}

namespace {

// Rows [yBegin, yEnd) by a row kernel, from the inputs' rows.
void KernelRows(const MixRowKernel& kernel, MixInputs inputs, CKVR_BmpAlpha32& output, int yBegin,
                int yEnd) {
  const int32_t width = output.m_nWidth;
  std::vector<RowSource> sources(inputs.size() + 1);
  std::vector<const uint32_t*> rows(inputs.size() + 1);
  uint32_t* out = output.m_pBits + static_cast<ptrdiff_t>(output.m_nHeight - 1 - yBegin) * width;
  for (int y = yBegin; y < yEnd; ++y, out -= width) {
    const size_t n = mix_detail::GatherRows(inputs, y, sources.data());
    kernel.MixRow(sources.data(), n, rows.data(), out, width);
  }
}

// Spreads rows over threads in bands, each band filled by mixBand(yBegin, yEnd).
template <typename MixBand>
void InBands(const CKVR_BmpAlpha32& output, MixBand&& mixBand) {
  const int height = output.m_nHeight;
  const int64_t pixels = int64_t{output.m_nWidth} * height;
  const int64_t cores = static_cast<int64_t>(platform::UsableCores());
  const int64_t bands = std::max<int64_t>(
      1, std::min({cores, pixels / kPixelsPerThread, int64_t{height / kMinRowsPerThread}}));
  // Each task fills its own band of rows; no two bands share a row.
  auto bandStart = [&](size_t b) {
    return static_cast<int>(height * static_cast<int64_t>(b) / bands);
  };
  platform::ParallelFor(static_cast<size_t>(bands),
                        [&](size_t b) { mixBand(bandStart(b), bandStart(b + 1)); });
}

}  // namespace

void MixRows(MixInputs inputs, const MixRule& rule, CKVR_BmpAlpha32& output, int yBegin, int yEnd) {
  if (!HasPixels(output)) return;
  yBegin = std::clamp(yBegin, 0, output.m_nHeight);
  yEnd = std::clamp(yEnd, yBegin, output.m_nHeight);
  if (yBegin == yEnd) return;
  KernelRows(MixRowKernel(rule, inputs.size()), inputs, output, yBegin, yEnd);
}

void MixImages(MixInputs inputs, const MixRule& rule, CKVR_BmpAlpha32& output) {
  if (!HasPixels(output)) return;
  const MixRowKernel kernel(rule, inputs.size());
  InBands(output, [&](int yBegin, int yEnd) { KernelRows(kernel, inputs, output, yBegin, yEnd); });
}

void MixImages(MixInputs inputs, int mode, CKVR_BmpAlpha32& output) {
  if (!HasPixels(output)) return;
  InBands(output, [&](int yBegin, int yEnd) { MixRows(inputs, mode, output, yBegin, yEnd); });
}

namespace mix_detail {

mix_detail::StackParams StackParamsOf(uint32_t kappaHundredths) {
  const uint32_t hundredths = std::clamp<uint32_t>(kappaHundredths, 100, 1000);
  const uint32_t common = std::gcd(hundredths, 100u);
  return {hundredths / common, 100 / common};
}

int RuleMode(int mode) {
  return mode >= kNormalMix && mode <= kDarkenMix ? mode : kNormalMix;
}

}  // namespace mix_detail

using mix_detail::RuleMode;
using mix_detail::StackParamsOf;

struct MixRowKernel::State {
  // Only the average divides, and sigma-clip of so few values that it is the average.
  State(const MixRule& rule, size_t maxInputs)
      : mode(RuleMode(rule.mode)),
        stack(StackParamsOf(rule.kappaHundredths)),
        divs(mode == kNormalMix      ? maxInputs
             : mode == kSigmaClipMix ? std::min(maxInputs, mix_detail::kMaxKeepAllCount)
                                     : 0) {
    divs.MakeAll();
  }
  int mode;
  mix_detail::StackParams stack;
  DividerCache divs;
};

MixRowKernel::MixRowKernel(int mode, size_t maxInputs)
    : MixRowKernel(MixRule{mix_detail::NormaliseMode(mode)}, maxInputs) {}

MixRowKernel::MixRowKernel(const MixRule& rule, size_t maxInputs)
    : state_(std::make_unique<State>(rule, maxInputs)) {}

MixRowKernel::~MixRowKernel() = default;

void MixRowKernel::MixRow(const RowSource* sources, size_t n, const uint32_t** scratch,
                          uint32_t* out, int32_t width) const {
  State& s = *state_;
  const SpanContext context{s.divs, LevelKernels(), s.stack};
  switch (s.mode) {
    case kMinimumMix:
      return MixSourcesRow<kMinimumMix>(sources, n, scratch, out, width, context);
    case kMaximumMix:
      return MixSourcesRow<kMaximumMix>(sources, n, scratch, out, width, context);
    case kMiddleMix:
      return MixSourcesRow<kMiddleMix>(sources, n, scratch, out, width, context);
    case kMedianMix:
      return MixSourcesRow<kMedianMix>(sources, n, scratch, out, width, context);
    case kSigmaClipMix:
      return MixSourcesRow<kSigmaClipMix>(sources, n, scratch, out, width, context);
    case kLightenMix:
      return MixSourcesRow<kLightenMix>(sources, n, scratch, out, width, context);
    case kDarkenMix:
      return MixSourcesRow<kDarkenMix>(sources, n, scratch, out, width, context);
    default:
      return MixSourcesRow<kNormalMix>(sources, n, scratch, out, width, context);
  }
}
