/*
 * Builds a master dark row as the median of the dark frames' rows and subtracts it from a light's
 * row, stopping at zero. Each step exists for 32-bit pixels with 8-bit channels and for 64-bit
 * pixels with 16-bit channels. Row clears the top channel of the master, and the subtraction
 * relies on that to leave the light's top channel as it was.
 */
#include "mix/darks.h"

#include <cstring>
#include <vector>

#include "mix/mix_engine_impl.h"

MasterDark::MasterDark(size_t darks) : count_(darks), median_(MixRule{kMedianMix}, darks) {}

// The source and scratch lists are local to the call, so a const Row keeps nothing from one row to
// the next.
void MasterDark::Row(const uint32_t* const* darks, uint32_t* out, int width) const {
  std::vector<mix_detail::RowSource> sources(count_);
  std::vector<const uint32_t*> scratch(count_ + 1);
  for (size_t i = 0; i < count_; ++i) sources[i] = {darks[i], width};
  median_.MixRow(sources.data(), count_, scratch.data(), out, width);
  // With a top byte of 0, SubtractDarkRow takes nothing from the light's top byte.
  for (int x = 0; x < width; ++x) out[x] &= 0x00FFFFFFu;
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
  std::vector<mix_detail::DeepRowSource> sources(count_);
  std::vector<const uint64_t*> scratch(count_ + 1);
  for (size_t i = 0; i < count_; ++i) sources[i] = {darks[i], width};
  median_.MixRow(sources.data(), count_, scratch.data(), out, width);
  // Clears the top 16 bits, for the same reason as in MasterDark::Row.
  for (int x = 0; x < width; ++x) out[x] &= 0x0000FFFFFFFFFFFFull;
}

void SubtractDeepDarkRow(const uint64_t* row, const uint64_t* masterDark, uint64_t* out,
                         int width) {
  // Two pixels at a time as eight 16-bit lanes, as SubtractDarkRow does with bytes.
  using Lanes8 = uint16_t __attribute__((vector_size(16)));
  const size_t n = static_cast<size_t>(width);
  size_t x = 0;
  for (; x + 2 <= n; x += 2) {
    Lanes8 a, b;
    std::memcpy(&a, row + x, sizeof a);
    std::memcpy(&b, masterDark + x, sizeof b);
    a -= a < b ? a : b;
    std::memcpy(out + x, &a, sizeof a);
  }
  // Runs at most once, for the last pixel of an odd width.
  for (; x < n; ++x) {
    uint64_t p = 0;
    for (int shift = 0; shift < 64; shift += 16) {
      const uint64_t v = (row[x] >> shift) & 0xFFFF;
      const uint64_t d = (masterDark[x] >> shift) & 0xFFFF;
      // Each channel is worked out apart, so one that stops at zero borrows nothing from its
      // neighbour.
      p |= (v > d ? v - d : 0) << shift;
    }
    out[x] = p;
  }
}
