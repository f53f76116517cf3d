#include "mix/darks.h"

#include <cstring>
#include <vector>

#include "mix/mix_engine_impl.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The median kernel over the darks' rows at one y, then out's alpha cleared: the one master
// dark row of either depth.
template <typename Source, typename Pixel, typename Kernel>
void MedianOfDarks(const Kernel& median, size_t count, const Pixel* const* darks, Pixel* out,
                   int width, Pixel colours) {
  std::vector<Source> sources(count);
  std::vector<const Pixel*> scratch(count + 1);
  for (size_t i = 0; i < count; ++i) sources[i] = {darks[i], width};
  median.MixRow(sources.data(), count, scratch.data(), out, width);
  for (int x = 0; x < width; ++x) out[x] &= colours;
}

}  // namespace

MasterDark::MasterDark(size_t darks) : count_(darks), median_(MixRule{kMedianMix}, darks) {}

void MasterDark::Row(const uint32_t* const* darks, uint32_t* out, int width) const {
  MedianOfDarks<mix_detail::RowSource>(median_, count_, darks, out, width, 0x00FFFFFFu);
}

void SubtractDarkRow(const uint32_t* row, const uint32_t* masterDark, uint32_t* out, int width) {
  // Sixteen bytes at a time in the compilers' portable vectors (a saturating subtraction on
  // x86 and ARM alike): the plain byte loop is left scalar, as the rows might overlap.
  using Bytes16 = uint8_t __attribute__((vector_size(16)));
  const size_t bytes = static_cast<size_t>(width) * 4;
  const auto* v = reinterpret_cast<const uint8_t*>(row);
  const auto* d = reinterpret_cast<const uint8_t*>(masterDark);
  auto* o = reinterpret_cast<uint8_t*>(out);
  size_t i = 0;
  for (; i + sizeof(Bytes16) <= bytes; i += sizeof(Bytes16)) {
    Bytes16 a, b;
    // Copying with memcpy allows rows at any alignment. Both operands are loaded before the store,
    // so out may be the same row as the input.
    std::memcpy(&a, v + i, sizeof a);
    std::memcpy(&b, d + i, sizeof b);
    // Subtracting the smaller of the two stops each byte at zero: 200 - 30 gives 170, but 10 - 30
    // becomes 10 - 10 = 0 instead of wrapping to 236.
    a -= a < b ? a : b;
    std::memcpy(o + i, &a, sizeof a);
  }
  // Takes the last one to three pixels: a width of 5 is 20 bytes, 16 done above and 4 here.
  for (; i < bytes; ++i) o[i] = v[i] > d[i] ? static_cast<uint8_t>(v[i] - d[i]) : 0;
}

DeepMasterDark::DeepMasterDark(size_t darks) : count_(darks), median_(MixRule{kMedianMix}, darks) {}

void DeepMasterDark::Row(const uint64_t* const* darks, uint64_t* out, int width) const {
  MedianOfDarks<mix_detail::DeepRowSource>(median_, count_, darks, out, width,
                                           uint64_t{0x0000FFFFFFFFFFFFull});
}

void SubtractDeepDarkRow(const uint64_t* row, const uint64_t* masterDark, uint64_t* out,
                         int width) {
  const size_t n = static_cast<size_t>(width);
  size_t x = 0;
#if defined(__SSE2__)
  // Two pixels at a time, one saturating subtraction of eight 16-bit lanes (SSE2 is part of
  // every x86-64 processor, so this file needs no flags of its own).
  for (; x + 2 <= n; x += 2) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(masterDark + x));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_subs_epu16(v, d));
  }
#else
  // Elsewhere the compilers' portable vectors, as SubtractDarkRow does with bytes.
  using Lanes8 = uint16_t __attribute__((vector_size(16)));
  for (; x + 2 <= n; x += 2) {
    Lanes8 a, b;
    std::memcpy(&a, row + x, sizeof a);
    std::memcpy(&b, masterDark + x, sizeof b);
    a -= a < b ? a : b;
    std::memcpy(out + x, &a, sizeof a);
  }
#endif
  for (; x < n; ++x) {
    uint64_t p = 0;
    for (int shift = 0; shift < 64; shift += 16) {
      const uint64_t v = (row[x] >> shift) & 0xFFFF;
      const uint64_t d = (masterDark[x] >> shift) & 0xFFFF;
      p |= (v > d ? v - d : 0) << shift;
    }
    out[x] = p;
  }
}
