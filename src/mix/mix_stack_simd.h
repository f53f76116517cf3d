// The stacking kernels written once over a vector type, for the SSE2 and AVX2 kernel files to
// instantiate with their own (so each instance is built with its file's flags and has internal
// linkage). V gives 8-bit lanes of kBytes bytes (kBytes / 4 pixels, bytes blue, green, red,
// alpha), in kBytes / 16 halves that unpacking and packing keep apart, as x86 does.
//
// Each lane is one channel of one pixel, so a kernel for 16-bit samples is the same loops over
// 16-bit lanes with wider counters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mix/mix_kernels.h"

namespace mix_detail {

template <class V>
struct StackSimd {
  using Vec = typename V::Vec;
  static constexpr int kBytes = V::kBytes;
  static constexpr int kPixels = kBytes / 4;

  // The chunk at x of every row, side by side, for the passes that read it again.
  static void Gather(RowPtrs rows, size_t n, int32_t x, uint8_t* buf) {
    for (size_t i = 0; i < n; ++i) {
      QUILLMERE_PREFETCH_AHEAD(rows[i] + x, kPrefetchBytes);
      V::Store(buf + i * kBytes, V::Load(rows[i] + x));
    }
  }

  // 0xFF in the lanes where at most k (< 32767) of the n values are <= t.
  static Vec FewAtMost(const uint8_t* buf, size_t n, Vec t, size_t k) {
    if (n <= 255) {
      Vec count = V::Zero();
      for (size_t i = 0; i < n; ++i) {
        const Vec v = V::Load(buf + i * kBytes);
        count = V::Sub8(count, V::CmpEq8(V::MinU8(v, t), v));
      }
      const Vec most = V::Set8(static_cast<uint8_t>(k < 255 ? k : 255));
      return V::CmpEq8(V::MinU8(count, most), count);
    }
    Vec lo = V::Zero(), hi = V::Zero();
    for (size_t g = 0; g < n; g += 255) {
      const size_t end = n - g < 255 ? n : g + 255;
      Vec count = V::Zero();
      for (size_t i = g; i < end; ++i) {
        const Vec v = V::Load(buf + i * kBytes);
        count = V::Sub8(count, V::CmpEq8(V::MinU8(v, t), v));
      }
      lo = V::Add16(lo, V::UnpackLo8(count, V::Zero()));
      hi = V::Add16(hi, V::UnpackHi8(count, V::Zero()));
    }
    const Vec limit = V::Set16(static_cast<uint16_t>(k + 1));
    return V::Packs16(V::CmpGt16(limit, lo), V::CmpGt16(limit, hi));
  }

  static void StorePixels(Vec v, uint32_t* out) { V::Store(out, V::Or(v, V::Set32(kOpaque))); }

  // The rank-k value of every lane, bit by bit from the top: r keeps a bit when at most k
  // values lie below r with that bit set.
  static void Median(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                     const StackParams& params, uint8_t* buf) {
    const size_t k = (n - 1) / 2;
    int32_t x = x0;
    for (; x + kPixels <= x1; x += kPixels) {
      Gather(rows, n, x, buf);
      Vec r = V::Zero();
      for (int bit = 128; bit >= 1; bit >>= 1) {
        const Vec below = V::Or(r, V::Set8(static_cast<uint8_t>(bit - 1)));
        const Vec take = FewAtMost(buf, n, below, k);
        r = V::Or(r, V::And(take, V::Set8(static_cast<uint8_t>(bit))));
      }
      if (n % 2 == 0) {
        // The upper middle value: r again when more than k + 1 values are <= r, else the
        // smallest value above r.
        Vec above = V::Set8(0xFF);
        for (size_t i = 0; i < n; ++i) {
          const Vec v = V::Load(buf + i * kBytes);
          above = V::MinU8(above, V::Or(v, V::CmpEq8(V::MinU8(v, r), v)));
        }
        const Vec upper = V::Select(FewAtMost(buf, n, r, k + 1), above, r);
        // floor((r + upper) / 2): the rounded-up average less the odd bit.
        r = V::Sub8(V::AvgU8(r, upper), V::And(V::Xor(r, upper), V::Set8(1)));
      }
      StorePixels(r, out + x);
    }
    ScalarMixKernels().stack[0](rows, n, out, x, x1, params, buf);
  }

  // Count, sum and sum of squares of the values in [low, high] of each lane, in lane order.
  static void ClipSums(const uint8_t* buf, size_t n, Vec low, Vec high, uint32_t* count,
                       uint32_t* sum, uint32_t* squares) {
    const Vec zero = V::Zero();
    const Vec ones = V::Set16(1);
    Vec c16lo = zero, c16hi = zero, c8 = zero;
    Vec s[4] = {zero, zero, zero, zero}, q[4] = {zero, zero, zero, zero};
    size_t inByte = 0;
    for (size_t i = 0; i < n; i += 2) {
      Vec a = V::Load(buf + i * kBytes);
      const Vec ka = V::CmpEq8(V::MinU8(V::MaxU8(a, low), high), a);
      a = V::And(a, ka);
      c8 = V::Sub8(c8, ka);
      Vec b = zero;
      if (i + 1 < n) {
        b = V::Load(buf + (i + 1) * kBytes);
        const Vec kb = V::CmpEq8(V::MinU8(V::MaxU8(b, low), high), b);
        b = V::And(b, kb);
        c8 = V::Sub8(c8, kb);
      }
      inByte += 2;
      if (inByte >= 254) {
        c16lo = V::Add16(c16lo, V::UnpackLo8(c8, zero));
        c16hi = V::Add16(c16hi, V::UnpackHi8(c8, zero));
        c8 = zero;
        inByte = 0;
      }
      // Pairs (a, b) of one lane side by side, so that one multiply-add gives a + b and
      // another a^2 + b^2 in 32 bits.
      const Vec pairsLo = V::UnpackLo8(a, b), pairsHi = V::UnpackHi8(a, b);
      const Vec w[4] = {V::UnpackLo8(pairsLo, zero), V::UnpackHi8(pairsLo, zero),
                        V::UnpackLo8(pairsHi, zero), V::UnpackHi8(pairsHi, zero)};
      for (int j = 0; j < 4; ++j) {
        s[j] = V::Add32(s[j], V::Madd16(w[j], ones));
        q[j] = V::Add32(q[j], V::Madd16(w[j], w[j]));
      }
    }
    c16lo = V::Add16(c16lo, V::UnpackLo8(c8, zero));
    c16hi = V::Add16(c16hi, V::UnpackHi8(c8, zero));
    alignas(32) uint16_t cl[kBytes / 2], ch[kBytes / 2];
    alignas(32) uint32_t sl[4][kBytes / 4], ql[4][kBytes / 4];
    V::Store(cl, c16lo);
    V::Store(ch, c16hi);
    for (int j = 0; j < 4; ++j) {
      V::Store(sl[j], s[j]);
      V::Store(ql[j], q[j]);
    }
    // Lane l of half h: its 16-bit count came from the low or high unpack, its 32-bit sums
    // from the (l % 16) / 4 th.
    for (int l = 0; l < kBytes; ++l) {
      const int h = l / 16, w16 = l % 16;
      count[l] = w16 < 8 ? cl[h * 8 + w16] : ch[h * 8 + w16 - 8];
      sum[l] = sl[w16 / 4][h * 4 + w16 % 4];
      squares[l] = ql[w16 / 4][h * 4 + w16 % 4];
    }
  }

  static void SigmaClip(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                        const StackParams& params, uint8_t* buf) {
    int32_t x = x0;
    for (; x + kPixels <= x1; x += kPixels) {
      Gather(rows, n, x, buf);
      alignas(32) uint8_t low[kBytes], high[kBytes];
      uint32_t count[kBytes], sum[kBytes], squares[kBytes];
      bool active[kBytes];
      for (int l = 0; l < kBytes; ++l) {
        low[l] = 0;
        high[l] = 255;
        active[l] = l % 4 != 3;  // alpha is not mixed
      }
      ClipSums(buf, n, V::Load(low), V::Load(high), count, sum, squares);
      for (int round = 0; round < kMaxClipRounds; ++round) {
        bool narrowed = false;
        uint32_t before[kBytes];
        for (int l = 0; l < kBytes; ++l) {
          before[l] = count[l];
          if (!active[l]) continue;
          int lo = low[l], hi = high[l];
          NarrowClipBounds(params, count[l], sum[l], squares[l], lo, hi);
          if (lo == low[l] && hi == high[l]) {
            active[l] = false;  // nothing can drop
            continue;
          }
          low[l] = static_cast<uint8_t>(lo);
          high[l] = static_cast<uint8_t>(hi);
          narrowed = true;
        }
        if (!narrowed) break;
        ClipSums(buf, n, V::Load(low), V::Load(high), count, sum, squares);
        for (int l = 0; l < kBytes; ++l) {
          if (count[l] == before[l]) active[l] = false;  // narrower, but nothing dropped
        }
      }
      for (int p = 0; p < kPixels; ++p) {
        uint32_t pixel = kOpaque;
        for (int c = 0; c < 3; ++c) pixel |= (sum[4 * p + c] / count[4 * p + c]) << (8 * c);
        out[x + p] = pixel;
      }
    }
    ScalarMixKernels().stack[1](rows, n, out, x, x1, params, buf);
  }

  template <bool Lighten>
  static void Extreme(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                      const StackParams& params, uint8_t* buf) {
    int32_t x = x0;
    for (; x + kPixels <= x1; x += kPixels) {
      Vec m = V::Load(rows[0] + x);
      for (size_t i = 1; i < n; ++i) {
        QUILLMERE_PREFETCH_AHEAD(rows[i] + x, kPrefetchBytes);
        const Vec v = V::Load(rows[i] + x);
        m = Lighten ? V::MaxU8(m, v) : V::MinU8(m, v);
      }
      StorePixels(m, out + x);
    }
    ScalarMixKernels().stack[Lighten ? 2 : 3](rows, n, out, x, x1, params, buf);
  }

  // The table entries: counts beyond what the 16-bit counters hold go plain.
  static void MedianEntry(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                          const StackParams& params, uint8_t* buf) {
    if (n > kMaxVectorStackCount)
      return ScalarMixKernels().stack[0](rows, n, out, x0, x1, params, buf);
    Median(rows, n, out, x0, x1, params, buf);
  }
  static void SigmaClipEntry(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                             const StackParams& params, uint8_t* buf) {
    if (n > kMaxVectorStackCount)
      return ScalarMixKernels().stack[1](rows, n, out, x0, x1, params, buf);
    SigmaClip(rows, n, out, x0, x1, params, buf);
  }
};

}  // namespace mix_detail
