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

  // How many of values [begin, end) (at most 255) are <= t, per lane: v <= t exactly when
  // max(v, t) == t. Two counters, so that the additions do not wait on each other.
  static Vec CountAtMost(const uint8_t* buf, size_t begin, size_t end, Vec t) {
    Vec c0 = V::Zero(), c1 = V::Zero();
    size_t i = begin;
    for (; i + 2 <= end; i += 2) {
      c0 = V::Sub8(c0, V::CmpEq8(V::MaxU8(V::Load(buf + i * kBytes), t), t));
      c1 = V::Sub8(c1, V::CmpEq8(V::MaxU8(V::Load(buf + (i + 1) * kBytes), t), t));
    }
    if (i < end) c0 = V::Sub8(c0, V::CmpEq8(V::MaxU8(V::Load(buf + i * kBytes), t), t));
    return V::Add8(c0, c1);
  }

  // 0xFF in the lanes where at most k (< 32767) of the n values are <= t.
  static Vec FewAtMost(const uint8_t* buf, size_t n, Vec t, size_t k) {
    if (n <= 255) {
      const Vec count = CountAtMost(buf, 0, n, t);
      const Vec most = V::Set8(static_cast<uint8_t>(k < 255 ? k : 255));
      return V::CmpEq8(V::MinU8(count, most), count);
    }
    Vec lo = V::Zero(), hi = V::Zero();
    for (size_t g = 0; g < n; g += 255) {
      const Vec count = CountAtMost(buf, g, n - g < 255 ? n : g + 255, t);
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

  // Count, sum and sum of squares of the values in [low, high] of each lane, in lane order;
  // without Ranged, of every value (the first round's, with no range to test).
  template <bool Ranged>
  static void ClipSums(const uint8_t* buf, size_t n, Vec low, Vec high, uint32_t* count,
                       uint32_t* sum, uint32_t* squares) {
    const Vec zero = V::Zero();
    const Vec ones = V::Set16(1);
    Vec c16lo = zero, c16hi = zero, c8 = zero;
    // Named accumulators, so that they stay in registers.
    Vec s0 = zero, s1 = zero, s2 = zero, s3 = zero, q0 = zero, q1 = zero, q2 = zero, q3 = zero;
    // v where it lies in [low, high], else 0; the kept ones counted in c8.
    const auto keep = [&](Vec v) {
      if constexpr (Ranged) {
        const Vec k = V::CmpEq8(V::MinU8(V::MaxU8(v, low), high), v);
        c8 = V::Sub8(c8, k);
        return V::And(v, k);
      } else {
        return v;
      }
    };
    // A pair (a, b) of values of each lane side by side, so that one multiply-add gives a + b
    // and another a^2 + b^2 in 32 bits.
    const auto add = [&](Vec a, Vec b) {
      const Vec pairsLo = V::UnpackLo8(a, b), pairsHi = V::UnpackHi8(a, b);
      const Vec w0 = V::UnpackLo8(pairsLo, zero), w1 = V::UnpackHi8(pairsLo, zero);
      const Vec w2 = V::UnpackLo8(pairsHi, zero), w3 = V::UnpackHi8(pairsHi, zero);
      s0 = V::Add32(s0, V::Madd16(w0, ones));
      s1 = V::Add32(s1, V::Madd16(w1, ones));
      s2 = V::Add32(s2, V::Madd16(w2, ones));
      s3 = V::Add32(s3, V::Madd16(w3, ones));
      q0 = V::Add32(q0, V::Madd16(w0, w0));
      q1 = V::Add32(q1, V::Madd16(w1, w1));
      q2 = V::Add32(q2, V::Madd16(w2, w2));
      q3 = V::Add32(q3, V::Madd16(w3, w3));
    };
    // Byte counts go to 16 bits every 127 pairs; an odd last value pairs with 0.
    size_t i = 0;
    while (i < n) {
      const size_t end = n - i > 254 ? i + 254 : n;
      for (; i + 2 <= end; i += 2) {
        const Vec a = keep(V::Load(buf + i * kBytes));
        add(a, keep(V::Load(buf + (i + 1) * kBytes)));
      }
      if (i < end) add(keep(V::Load(buf + i++ * kBytes)), zero);
      c16lo = V::Add16(c16lo, V::UnpackLo8(c8, zero));
      c16hi = V::Add16(c16hi, V::UnpackHi8(c8, zero));
      c8 = zero;
    }
    const Vec s[4] = {s0, s1, s2, s3}, q[4] = {q0, q1, q2, q3};
    if constexpr (!Ranged) {
      c16lo = V::Set16(static_cast<uint16_t>(n));
      c16hi = c16lo;
    }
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

  // NarrowClipBounds in 64 bits without a branch, exact for n <= kMaxVectorStackCount: with
  // K = a / b (a <= 1000, b <= 100), n Q - S^2 <= n^2 127.5^2, so a^2 (n Q - S^2) < 2^64, and
  // (b (n v - S))^2 < 2^60. The floating-point bounds are within one of the exact ones, which
  // the integer test then settles (the exact upper bound is always a kept value).
  static void Narrow(const StackParams& params, uint64_t kappa2, uint64_t n, uint64_t sum,
                     uint64_t squares, int& low, int& high) {
    const uint64_t limit = kappa2 * (n * squares - sum * sum);
    const uint64_t den = params.kappaDen;
    const auto keeps = [&](int v) {
      const int64_t d = static_cast<int64_t>(n) * v - static_cast<int64_t>(sum);
      const uint64_t e = static_cast<uint64_t>(d < 0 ? -d : d) * den;
      return e * e <= limit;
    };
    const double mean = static_cast<double>(sum) / static_cast<double>(n);
    const double half = __builtin_sqrt(static_cast<double>(limit)) /
                        (static_cast<double>(den) * static_cast<double>(n));
    // Truncation is the floor here, as both are clamped to 0..255 first.
    const double top = mean + half < high ? mean + half : high;
    int hi = static_cast<int>(top);
    hi += hi < high && keeps(hi + 1);
    hi -= !keeps(hi);
    const double bottom = mean - half > low ? mean - half : low;
    int lo = static_cast<int>(bottom);
    lo += static_cast<double>(lo) < bottom;  // the ceiling
    lo -= lo > low && keeps(lo - 1);
    lo += !keeps(lo);
    if (lo <= hi) {
      low = lo;
      high = hi;
    }
  }

  static void SigmaClip(RowPtrs rows, size_t n, uint32_t* out, int32_t x0, int32_t x1,
                        const StackParams& params, uint8_t* buf) {
    const uint64_t kappa2 = uint64_t{params.kappaNum} * params.kappaNum;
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
      ClipSums<false>(buf, n, V::Zero(), V::Zero(), count, sum, squares);
      for (int round = 0; round < kMaxClipRounds; ++round) {
        bool narrowed = false;
        uint32_t before[kBytes];
        for (int l = 0; l < kBytes; ++l) {
          before[l] = count[l];
          if (!active[l]) continue;
          int lo = low[l], hi = high[l];
          Narrow(params, kappa2, count[l], sum[l], squares[l], lo, hi);
          if (lo == low[l] && hi == high[l]) {
            active[l] = false;  // nothing can drop
            continue;
          }
          low[l] = static_cast<uint8_t>(lo);
          high[l] = static_cast<uint8_t>(hi);
          narrowed = true;
        }
        if (!narrowed) break;
        ClipSums<true>(buf, n, V::Load(low), V::Load(high), count, sum, squares);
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
