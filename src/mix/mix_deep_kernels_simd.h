// The 16-bit median and sigma-clipped mean written once over a vector type, for the SSE2 and
// AVX2 16-bit kernel files to instantiate with their own (a type in that file's anonymous
// namespace, so each instance is built with its file's flags and has internal linkage, as with
// mix_stack_simd.h). V gives 16-bit lanes of kBytes bytes (kBytes / 8 pixels: blue, green, red,
// alpha), in 16-byte halves that unpacking keeps apart, as x86 does. Each lane is one channel of
// one pixel, the same loops as the 8-bit kernels' on wider lanes.
//
// The working copy holds every value with its top bit flipped, v - 32768 as a signed 16-bit
// number: signed comparisons (the only ones SSE2 has) then order the values as unsigned ones,
// and the signed multiply-add squares them exactly.
//
// Ranges, for n <= kMaxDeepVectorStackCount = 32767 values a lane:
// - counts (of values above a bound, or outside the kept range) are at most n < 2^15, so they
//   stay in signed 16-bit lanes, and so do the thresholds n - k - 1 they are compared with;
// - a multiply-add of two flipped values w with itself gives a^2 + b^2 <= 2 x 32768^2 = 2^31,
//   exact read as unsigned 32 bits (the one case past the signed range, both -32768, comes out
//   as 0x80000000), widened to 64 bits at once: the 64-bit sums of squares stay below
//   2^30 n < 2^45;
// - a multiply-add with ones gives a + b in [-65536, 65534]; the 32-bit sums stay within
//   32768 n < 2^30 of 0;
// - back from the flipped sums S', Q' with c values kept: S = S' + 32768 c < 2^31 and
//   Q = Q' + 65536 S' + 2^30 c <= 65535^2 n < 2^47, exact in 64 bits (Narrow below for the
//   bounds).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mix/mix_deep_kernels.h"

namespace mix_detail {

template <class V>
struct DeepStackSimd {
  using Vec = typename V::Vec;
  static constexpr int kBytes = V::kBytes;
  static constexpr int kLanes = kBytes / 2;
  static constexpr int kPixels = kBytes / 8;

  static Vec Flip() { return V::Set16(0x8000); }

  // The chunk at x of every row, flipped, side by side, for the passes that read it again.
  static void Gather(DeepRowPtrs rows, size_t n, int32_t x, uint16_t* buf) {
    const Vec flip = Flip();
    for (size_t i = 0; i < n; ++i) {
      QUILLMERE_PREFETCH_AHEAD(rows[i] + x, kPrefetchBytes);
      V::Store(buf + i * kLanes, V::Xor(V::Load(rows[i] + x), flip));
    }
  }

  // How many of the n (flipped) values lie above the flipped t, per lane. Two counters, so that
  // the additions do not wait on each other.
  static Vec CountAbove(const uint16_t* buf, size_t n, Vec t) {
    Vec c0 = V::Zero(), c1 = V::Zero();
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
      c0 = V::Sub16(c0, V::CmpGt16(V::Load(buf + i * kLanes), t));
      c1 = V::Sub16(c1, V::CmpGt16(V::Load(buf + (i + 1) * kLanes), t));
    }
    if (i < n) c0 = V::Sub16(c0, V::CmpGt16(V::Load(buf + i * kLanes), t));
    return V::Add16(c0, c1);
  }

  static void StorePixels(Vec v, uint64_t* out) { V::Store(out, V::Or(v, V::Set64(kDeepOpaque))); }

  // The rank-k value of every lane, bit by bit from the top: r keeps a bit when at most k values
  // are <= r with the bits below it set, that is when at least n - k values lie above it.
  static void Median(DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1,
                     const StackParams& params, uint16_t* buf) {
    const size_t k = (n - 1) / 2;
    const Vec flip = Flip();
    const Vec fewerAbove = V::Set16(static_cast<uint16_t>(n - k - 1));
    int32_t x = x0;
    for (; x + kPixels <= x1; x += kPixels) {
      Gather(rows, n, x, buf);
      Vec r = V::Zero();  // not flipped
      for (int bit = 0x8000; bit >= 1; bit >>= 1) {
        const Vec below = V::Xor(V::Or(r, V::Set16(static_cast<uint16_t>(bit - 1))), flip);
        const Vec take = V::CmpGt16(CountAbove(buf, n, below), fewerAbove);
        r = V::Or(r, V::And(take, V::Set16(static_cast<uint16_t>(bit))));
      }
      if (n % 2 == 0) {
        // The upper middle value: r again when fewer than n - k - 1 values lie above r (more
        // than k + 1 are <= r), else the smallest value above r (there is one, as at most
        // k + 1 < n values are <= r).
        const Vec rf = V::Xor(r, flip);
        const Vec none = V::Set16(0x7FFF);  // the largest flipped value
        Vec above = none, c0 = V::Zero();
        for (size_t i = 0; i < n; ++i) {
          const Vec v = V::Load(buf + i * kLanes);
          const Vec greater = V::CmpGt16(v, rf);
          c0 = V::Sub16(c0, greater);
          above = V::MinS16(above, V::Select(greater, v, none));
        }
        const Vec upper = V::Xor(V::Select(V::CmpGt16(fewerAbove, c0), rf, above), flip);
        // floor((r + upper) / 2): the rounded-up average less the odd bit.
        r = V::Sub16(V::AvgU16(r, upper), V::And(V::Xor(r, upper), V::Set16(1)));
      }
      StorePixels(r, out + x);
    }
    ScalarDeepMixKernels().stack[0](rows, n, out, x, x1, params, buf);
  }

  // Count, sum and sum of squares of the values in [low, high] (flipped) of each lane, in lane
  // order; without Ranged, of every value (the first round's, with no range to test).
  template <bool Ranged>
  static void ClipSums(const uint16_t* buf, size_t n, Vec low, Vec high, uint64_t* count,
                       uint64_t* sum, uint64_t* squares) {
    const Vec zero = V::Zero();
    const Vec ones = V::Set16(1);
    Vec outside = zero;
    // Named accumulators, so that they stay in registers: sums of lanes 0..3 and 4..7 of each
    // half, squares of lanes 0..1, 2..3, 4..5, 6..7.
    Vec s0 = zero, s1 = zero, q0 = zero, q1 = zero, q2 = zero, q3 = zero;
    // v where it lies in [low, high], else 0 (which adds nothing); the others counted.
    const auto keep = [&](Vec v) {
      if constexpr (Ranged) {
        const Vec o = V::Or(V::CmpGt16(low, v), V::CmpGt16(v, high));
        outside = V::Sub16(outside, o);
        return V::AndNot(o, v);
      } else {
        return v;
      }
    };
    // A pair (a, b) of values of each lane side by side, so that one multiply-add gives a + b
    // and another a^2 + b^2 in 32 bits.
    const auto add = [&](Vec a, Vec b) {
      const Vec w0 = V::UnpackLo16(a, b), w1 = V::UnpackHi16(a, b);
      s0 = V::Add32(s0, V::Madd16(w0, ones));
      s1 = V::Add32(s1, V::Madd16(w1, ones));
      const Vec m0 = V::Madd16(w0, w0), m1 = V::Madd16(w1, w1);
      q0 = V::Add64(q0, V::UnpackLo32(m0, zero));
      q1 = V::Add64(q1, V::UnpackHi32(m0, zero));
      q2 = V::Add64(q2, V::UnpackLo32(m1, zero));
      q3 = V::Add64(q3, V::UnpackHi32(m1, zero));
    };
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
      const Vec a = keep(V::Load(buf + i * kLanes));
      add(a, keep(V::Load(buf + (i + 1) * kLanes)));
    }
    if (i < n) add(keep(V::Load(buf + i * kLanes)), zero);  // an odd last value pairs with 0
    alignas(32) uint16_t outsideCount[kLanes];
    alignas(32) int32_t sl[2][kLanes / 2];
    alignas(32) uint64_t ql[4][kLanes / 4];
    V::Store(outsideCount, outside);
    V::Store(sl[0], s0);
    V::Store(sl[1], s1);
    V::Store(ql[0], q0);
    V::Store(ql[1], q1);
    V::Store(ql[2], q2);
    V::Store(ql[3], q3);
    // Lane l of half h: its 32-bit sum came from the (l % 8) / 4 th unpack, its 64-bit sum of
    // squares from the (l % 8) / 2 th.
    for (int l = 0; l < kLanes; ++l) {
      const int h = l / 8, w = l % 8;
      const uint64_t c = n - outsideCount[l];
      const int64_t s = sl[w / 4][h * 4 + w % 4];
      const int64_t q = static_cast<int64_t>(ql[w / 2][h * 2 + w % 2]);
      count[l] = c;
      sum[l] = static_cast<uint64_t>(s + 32768 * static_cast<int64_t>(c));
      squares[l] =
          static_cast<uint64_t>(q + 65536 * s + (int64_t{1} << 30) * static_cast<int64_t>(c));
    }
  }

  // NarrowClipBounds in 64 bits, where its products fit (else that function itself). The rule
  // keeps v when (den |n v - S|)^2 <= limit = num^2 (n Q - S^2), that is when
  // den |n v - S| <= r = floor(sqrt(limit)), when |n v - S| <= t = floor(r / den): the values
  // from ceil((S - t) / n) to floor((S + t) / n), the interval the plain form finds by search.
  // For n <= 32767, n Q <= n^2 65535^2 < 2^62 and S^2 < 2^62, so n Q - S^2 is exact; only its
  // product with num^2 may not fit, and r < 2^32.
  static void Narrow(const StackParams& params, uint64_t n, uint64_t sum, uint64_t squares,
                     int& low, int& high) {
    uint64_t limit;
    if (n == 0 || __builtin_mul_overflow(uint64_t{params.kappaNum} * params.kappaNum,
                                         n * squares - sum * sum, &limit)) {
      return NarrowClipBounds(params, n, sum, squares, low, high);
    }
    constexpr uint64_t kMaxRoot = 0xFFFFFFFF;
    uint64_t r = static_cast<uint64_t>(__builtin_sqrt(static_cast<double>(limit)));
    if (r > kMaxRoot) r = kMaxRoot;
    while (r * r > limit) --r;
    while (r < kMaxRoot && (r + 1) * (r + 1) <= limit) ++r;
    const uint64_t t = r / params.kappaDen;
    const uint64_t top = (sum + t) / n;
    const uint64_t bottom = sum > t ? (sum - t + n - 1) / n : 0;
    const int hi = top < static_cast<uint64_t>(high) ? static_cast<int>(top) : high;
    const int lo = bottom > static_cast<uint64_t>(low) ? static_cast<int>(bottom) : low;
    if (lo > hi) return;  // keeps nothing: cannot happen with K >= 1; the bounds stay
    low = lo;
    high = hi;
  }

  // The plain kernel's rounds, lane by lane: a lane whose round keeps every value it kept
  // stops, as the plain kernel does, while the others go on.
  static void SigmaClip(DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1,
                        const StackParams& params, uint16_t* buf) {
    int32_t x = x0;
    for (; x + kPixels <= x1; x += kPixels) {
      Gather(rows, n, x, buf);
      alignas(32) uint16_t low[kLanes], high[kLanes];  // flipped
      uint64_t count[kLanes], sum[kLanes], squares[kLanes];
      bool active[kLanes];
      for (int l = 0; l < kLanes; ++l) {
        low[l] = 0x0000 ^ 0x8000;
        high[l] = 0xFFFF ^ 0x8000;
        active[l] = l % 4 != 3;  // alpha is not mixed
      }
      ClipSums<false>(buf, n, V::Zero(), V::Zero(), count, sum, squares);
      for (int round = 0; round < kMaxClipRounds; ++round) {
        bool narrowed = false;
        uint64_t before[kLanes];
        for (int l = 0; l < kLanes; ++l) {
          before[l] = count[l];
          if (!active[l]) continue;
          const int lowWas = low[l] ^ 0x8000, highWas = high[l] ^ 0x8000;
          int lo = lowWas, hi = highWas;
          Narrow(params, count[l], sum[l], squares[l], lo, hi);
          if (lo == lowWas && hi == highWas) {
            active[l] = false;  // the same values again
            continue;
          }
          low[l] = static_cast<uint16_t>(lo ^ 0x8000);
          high[l] = static_cast<uint16_t>(hi ^ 0x8000);
          narrowed = true;
        }
        if (!narrowed) break;
        ClipSums<true>(buf, n, V::Load(low), V::Load(high), count, sum, squares);
        for (int l = 0; l < kLanes; ++l) {
          if (count[l] == before[l]) active[l] = false;  // narrower, but nothing dropped
        }
      }
      for (int p = 0; p < kPixels; ++p) {
        uint64_t pixel = kDeepOpaque;
        for (int c = 0; c < 3; ++c) pixel |= (sum[4 * p + c] / count[4 * p + c]) << (16 * c);
        out[x + p] = pixel;
      }
    }
    ScalarDeepMixKernels().stack[1](rows, n, out, x, x1, params, buf);
  }

  // The table entries: counts beyond what the 16-bit counters hold go plain.
  static void MedianEntry(DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1,
                          const StackParams& params, uint16_t* buf) {
    if (n > kMaxDeepVectorStackCount)
      return ScalarDeepMixKernels().stack[0](rows, n, out, x0, x1, params, buf);
    Median(rows, n, out, x0, x1, params, buf);
  }
  static void SigmaClipEntry(DeepRowPtrs rows, size_t n, uint64_t* out, int32_t x0, int32_t x1,
                             const StackParams& params, uint16_t* buf) {
    if (n > kMaxDeepVectorStackCount)
      return ScalarDeepMixKernels().stack[1](rows, n, out, x0, x1, params, buf);
    SigmaClip(rows, n, out, x0, x1, params, buf);
  }
};

}  // namespace mix_detail
