/*
 * Copies, converts and fills pixels between selected bitmaps and raw DIB buffers of 1 to 32 bits
 * per pixel. A block copy is first cut to what both sides and the clip region allow, then both
 * sides are described as planes whose signed step hides the row order. A Blitter built from the
 * two planes picks one strategy for the whole call and runs it for each clip piece. Single pixels
 * and solid fills skip the Blitter but share its row helpers and colour matching. Planes only
 * borrow memory, so the bitmaps and tables behind them must stay put until the call ends.
 */
#include "platform/surface.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform {

namespace {

// Pixels travel between formats as 0x00RRGGBB values (blue in the low byte, the byte order of a
// 32-bit pixel in memory).
constexpr uint32_t ToPixel(ColorRef c) {
  // Swaps the red and blue bytes and drops byte 3: 0x0000FF, red as a ColorRef, becomes 0xFF0000.
  return ((c & 0xFFu) << 16) | (c & 0xFF00u) | ((c >> 16) & 0xFFu);
}
constexpr ColorRef ToColorRef(uint32_t p) {
  return ToPixel(p);
}  // the swap is symmetric
constexpr uint32_t QuadToPixel(const RgbQuad& q) {
  return q.rgbBlue | (uint32_t{q.rgbGreen} << 8) | (uint32_t{q.rgbRed} << 16);
}

// Refills the low three bits of each channel from its own top bits so the range stays full: 31
// gives 255, 16 gives 132 and 0 stays 0.
constexpr uint32_t Expand555(uint32_t v) {
  const uint32_t r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
  return ((b << 3) | (b >> 2)) | (((g << 3) | (g >> 2)) << 8) | (((r << 3) | (r >> 2)) << 16);
}
// Keeps the top five bits of each channel. Applied to a result of Expand555 it gives back the same
// 15 bits, so 16-bit colours survive the round trip.
constexpr uint16_t To555(uint32_t p) {
  return static_cast<uint16_t>((((p >> 19) & 31) << 10) | (((p >> 11) & 31) << 5) |
                               ((p >> 3) & 31));
}

// Rounds a row up to whole 32-bit words. Five pixels of 24 bits are 120 bits, which take 4 words
// or 16 bytes. The 64-bit arithmetic keeps width * bpp from overflowing for a 32-bit width.
int64_t RowBytesFor(int64_t width, int bpp) {
  return ((width * bpp + 31) / 32) * 4;
}

bool ValidDepth(int bpp) {
  return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

// A run of pixel rows: row y (from the top) starts at first + y * step.
template <typename Byte>
struct Plane {
  Byte* first = nullptr;
  // Bytes from one image row to the row below it; negative when the rows are stored bottom-up.
  ptrdiff_t step = 0;
  int width = 0;
  int height = 0;
  int bpp = 0;
  // Borrowed table; an index at or beyond colorCount reads as black wherever colours are looked
  // up.
  const RgbQuad* colors = nullptr;
  int colorCount = 0;
  bool opaque = false;  // 32-bit writes set byte 3 to 0xFF

  Byte* Row(int y) const { return first + static_cast<ptrdiff_t>(y) * step; }
};
using SrcPlane = Plane<const uint8_t>;
using DstPlane = Plane<uint8_t>;

template <typename Byte, typename B>
Plane<Byte> PlaneOf(B& bitmap) {
  Plane<Byte> p;
  p.first = bitmap.Row(0);
  // In a bottom-up bitmap the next row down the image lies at a lower address, hence the minus
  // sign. The cast comes first so that the negation is signed.
  p.step = bitmap.IsTopDown() ? bitmap.RowBytes() : -static_cast<ptrdiff_t>(bitmap.RowBytes());
  p.width = bitmap.Width();
  p.height = bitmap.Height();
  p.bpp = bitmap.BitsPerPixel();
  p.colors = bitmap.Colors().data();
  p.colorCount = bitmap.ColorCount();
  p.opaque = bitmap.OpaqueWrites();
  return p;
}

// A plane over a raw DIB buffer of rowCount rows; row 0 of the plane is the top row given.
template <typename Byte>
Plane<Byte> PlaneOverDib(Byte* bits, const BitmapInfoHeader& header, int rowCount,
                         const RgbQuad* colors, int colorCount) {
  Plane<Byte> p;
  const ptrdiff_t rowBytes = RowBytesFor(header.biWidth, header.biBitCount);
  const bool topDown = header.biHeight < 0;
  // A bottom-up buffer holds its top row last. With 3 rows of 16 bytes the plane starts at bits +
  // 32 and steps by -16.
  p.first = topDown ? bits : bits + (rowCount - 1) * rowBytes;
  p.step = topDown ? rowBytes : -rowBytes;
  p.width = header.biWidth;
  p.height = rowCount;
  p.bpp = header.biBitCount;
  p.colors = colors;
  // Without a table the count must be 0, so that no lookup touches the null pointer.
  p.colorCount = colors ? colorCount : 0;
  return p;
}

// The order of the entries matters: a 1-bit table with white first is treated as an ordinary
// palette.
bool IsMonochrome(const RgbQuad* colors, int count, int bpp) {
  return bpp == 1 && count >= 2 && QuadToPixel(colors[0]) == 0 &&
         QuadToPixel(colors[1]) == 0xFFFFFF;
}

// Expects planes of equal depth, at most 8 bits. Missing entries compare as black, the colour the
// Blitter gives them too, so equal tables mean that indices can be copied without changing a
// colour.
bool SameTable(const SrcPlane& a, const DstPlane& b) {
  const int n = 1 << a.bpp;
  for (int i = 0; i < n; ++i) {
    const uint32_t ca = i < a.colorCount ? QuadToPixel(a.colors[i]) : 0;
    const uint32_t cb = i < b.colorCount ? QuadToPixel(b.colors[i]) : 0;
    if (ca != cb) return false;
  }
  return true;
}

// First table entry nearest to colour (squared RGB distance).
uint8_t NearestEntry(const RgbQuad* colors, int count, uint32_t pixel) {
  const int r = (pixel >> 16) & 0xFF, g = (pixel >> 8) & 0xFF, b = pixel & 0xFF;
  // With an empty table the loop does not run and the result is index 0.
  int best = 0;
  int bestDistance = INT32_MAX;
  for (int i = 0; i < count; ++i) {
    const int dr = colors[i].rgbRed - r, dg = colors[i].rgbGreen - g, db = colors[i].rgbBlue - b;
    // At most 3 * 255 * 255 = 195075, well within an int.
    const int d = dr * dr + dg * dg + db * db;
    // The strict comparison keeps the first of several equally near entries.
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
      if (d == 0) break;
    }
  }
  return static_cast<uint8_t>(best);
}

// Nearest-entry lookups with a small direct-mapped cache: photos repeat colours a lot, and a
// full table search per pixel would dominate a conversion to 8 bits.
class NearestCache {
 public:
  NearestCache(const RgbQuad* colors, int count)
      : colors_(colors), count_(count), keys_(kSlots, kEmpty), values_(kSlots, 0) {}

  uint8_t operator()(uint32_t pixel) {
    // Multiplicative hash: the top 12 bits of the product give a slot from 0 to 4095.
    const uint32_t slot = (pixel * 2654435761u) >> (32 - kSlotBits);
    // The whole pixel value is the key, so two colours that share a slot evict each other but
    // never receive each other's entry.
    if (keys_[slot] != pixel) {
      keys_[slot] = pixel;
      values_[slot] = NearestEntry(colors_, count_, pixel);
    }
    return values_[slot];
  }

 private:
  static constexpr int kSlotBits = 12;
  static constexpr int kSlots = 1 << kSlotBits;
  static constexpr uint32_t kEmpty = 0xFFFFFFFFu;  // no pixel value has byte 3 set
  const RgbQuad* colors_;
  int count_;
  std::vector<uint32_t> keys_;
  std::vector<uint8_t> values_;
};

// The leftmost pixel sits in the high bits of a byte. Pixel 5 is the low nibble of byte 2 at 4
// bits, and bit 2 of byte 0 at 1 bit.
inline uint32_t GetIndex(const uint8_t* row, int x, int bpp) {
  switch (bpp) {
    case 8:
      return row[x];
    case 4:
      return (row[x >> 1] >> ((x & 1) ? 0 : 4)) & 0x0F;
    default:
      return (row[x >> 3] >> (7 - (x & 7))) & 1;
  }
}

// Below 8 bits this rewrites part of a byte and keeps the neighbouring pixels: index 3 written at
// an odd x into 0xAB gives 0xA3.
inline void SetIndex(uint8_t* row, int x, int bpp, uint32_t index) {
  switch (bpp) {
    case 8:
      row[x] = static_cast<uint8_t>(index);
      break;
    case 4: {
      const int shift = (x & 1) ? 0 : 4;
      uint8_t& b = row[x >> 1];
      b = static_cast<uint8_t>((b & ~(0x0F << shift)) | ((index & 0x0F) << shift));
      break;
    }
    default: {
      const int shift = 7 - (x & 7);
      uint8_t& b = row[x >> 3];
      b = static_cast<uint8_t>((b & ~(1 << shift)) | ((index & 1) << shift));
      break;
    }
  }
}

// Goes through memcpy because the address may be unaligned, where a direct 32-bit read would be
// undefined.
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline void Store32(uint8_t* p, uint32_t v) {
  std::memcpy(p, &v, 4);
}

// Reads n pixels from (x, y) as 0x00RRGGBB; lut maps indices for 8 bits and fewer.
void ReadPixels(const SrcPlane& p, int x, int y, int n, const uint32_t* lut, uint32_t* out) {
  const uint8_t* row = p.Row(y);
  switch (p.bpp) {
    case 32: {
      const uint8_t* s = row + static_cast<ptrdiff_t>(x) * 4;
      // Byte 3 is cleared so that the value can be compared with table colours and used as a
      // NearestCache key.
      for (int i = 0; i < n; ++i) out[i] = Load32(s + 4 * i) & 0xFFFFFFu;
      break;
    }
    case 24: {
      const uint8_t* s = row + static_cast<ptrdiff_t>(x) * 3;
      for (int i = 0; i < n; ++i, s += 3)
        out[i] = s[0] | (uint32_t{s[1]} << 8) | (uint32_t{s[2]} << 16);
      break;
    }
    case 16: {
      const uint8_t* s = row + static_cast<ptrdiff_t>(x) * 2;
      for (int i = 0; i < n; ++i, s += 2) out[i] = Expand555(s[0] | (uint32_t{s[1]} << 8));
      break;
    }
    case 8: {
      const uint8_t* s = row + x;
      // Any byte value can turn up here, so lut must have all 256 entries, even for a shorter
      // colour table.
      for (int i = 0; i < n; ++i) out[i] = lut[s[i]];
      break;
    }
    default:
      // Goes pixel by pixel because x may fall in the middle of a byte.
      for (int i = 0; i < n; ++i) out[i] = lut[GetIndex(row, x + i, p.bpp)];
      break;
  }
}

// Writes n pixels given as 0x00RRGGBB at (x, y); palette targets take the nearest entry.
void WritePixels(const DstPlane& p, int x, int y, int n, const uint32_t* in,
                 NearestCache* nearest) {
  uint8_t* row = p.Row(y);
  switch (p.bpp) {
    case 32: {
      uint8_t* d = row + static_cast<ptrdiff_t>(x) * 4;
      // The values in in[] carry 0 in byte 3, so OR-ing is enough to set it for opaque targets.
      const uint32_t alpha = p.opaque ? 0xFF000000u : 0u;
      for (int i = 0; i < n; ++i) Store32(d + 4 * i, in[i] | alpha);
      break;
    }
    case 24: {
      uint8_t* d = row + static_cast<ptrdiff_t>(x) * 3;
      for (int i = 0; i < n; ++i, d += 3) {
        d[0] = static_cast<uint8_t>(in[i]);
        d[1] = static_cast<uint8_t>(in[i] >> 8);
        d[2] = static_cast<uint8_t>(in[i] >> 16);
      }
      break;
    }
    case 16: {
      uint8_t* d = row + static_cast<ptrdiff_t>(x) * 2;
      for (int i = 0; i < n; ++i, d += 2) {
        const uint16_t v = To555(in[i]);
        d[0] = static_cast<uint8_t>(v);
        d[1] = static_cast<uint8_t>(v >> 8);
      }
      break;
    }
    case 8: {
      uint8_t* d = row + x;
      // nearest must not be null for targets of 8 bits and fewer; the deeper formats never touch
      // it.
      for (int i = 0; i < n; ++i) d[i] = (*nearest)(in[i]);
      break;
    }
    default:
      for (int i = 0; i < n; ++i) SetIndex(row, x + i, p.bpp, (*nearest)(in[i]));
      break;
  }
}

// Stores ready-made indices without any colour matching, as the monochrome rule needs.
void WriteIndices(const DstPlane& p, int x, int y, int n, const uint8_t* indices) {
  uint8_t* row = p.Row(y);
  for (int i = 0; i < n; ++i) SetIndex(row, x + i, p.bpp, indices[i]);
}

// Raw DIB buffers come from callers and need not be word-aligned.
bool Aligned(const void* p) {
  // Testing the first row is enough for a whole plane, since rows are a multiple of 4 bytes apart.
  return reinterpret_cast<uintptr_t>(p) % alignof(uint32_t) == 0;
}

// The defaults suit raw DIBs: tables are taken literally and byte 3 of a 32-bit target is not
// carried over.
struct BlitRules {
  bool monoRules = false;  // black-and-white 1-bit bitmaps follow the background-colour rules
  bool keepAlpha = false;  // same-format 32-bit copies keep byte 3
  ColorRef srcBackground = 0xFFFFFF;
  ColorRef dstText = 0;
  ColorRef dstBackground = 0xFFFFFF;
};

// One conversion from a source plane to a destination plane, set up once per call.
class Blitter {
 public:
  Blitter(const SrcPlane& src, const DstPlane& dst, const BlitRules& rules)
      : src_(src), dst_(dst), rules_(rules) {
    const bool srcMono = rules.monoRules && IsMonochrome(src.colors, src.colorCount, src.bpp);
    const bool dstMono = rules.monoRules && IsMonochrome(dst.colors, dst.colorCount, dst.bpp);
    if (src.bpp <= 8) {
      // Filling all 256 slots gives indices past the end of the table a defined colour, black.
      for (int i = 0; i < 256; ++i) lut_[i] = i < src.colorCount ? QuadToPixel(src.colors[i]) : 0;
      // A monochrome source takes on the target's colours. With text colour 0x0000FF, 0 bits are
      // read as pixel 0xFF0000, red. Between two monochrome bitmaps the bits are copied as they
      // are.
      if (srcMono && !dstMono) {
        lut_[0] = ToPixel(rules.dstText);
        lut_[1] = ToPixel(rules.dstBackground);
      }
    }
    // Equal formats need no colour work. Palette formats count as equal only if their tables
    // agree; otherwise the same index could mean another colour.
    if (src.bpp == dst.bpp && (src.bpp > 8 || SameTable(src, dst))) {
      // From 8 bits up pixels are whole bytes and rows can be moved as blocks. At 1 and 4 bits the
      // two sides may start at different positions within a byte.
      mode_ = src.bpp >= 8 ? Mode::kRows : Mode::kIndices;
    } else if (dstMono && !srcMono) {
      mode_ = Mode::kToMono;
      // Computed once here, after lut_ has been filled, because a palette source looks its key up
      // there.
      monoKey_ = BackgroundInSourceFormat();
    } else {
      mode_ = Mode::kConvert;
      // Only palette targets need matching; for the others nearest_ stays empty and Copy passes
      // null.
      if (dst.bpp <= 8) nearest_.emplace(dst.colors, dst.colorCount);
    }
  }

  // Copies w x h pixels from (sx, sy) of the source to (dx, dy); both rectangles are inside.
  void Copy(int dx, int dy, int w, int h, int sx, int sy) {
    if (w <= 0 || h <= 0) return;
    if (mode_ == Mode::kRows) return CopyRows(dx, dy, w, h, sx, sy);
    if (mode_ == Mode::kIndices) {
      for (int j = 0; j < h; ++j) {
        const uint8_t* s = src_.Row(sy + j);
        uint8_t* d = dst_.Row(dy + j);
        // Source and target may start at different bit offsets, such as sx = 3 and dx = 0, so each
        // index is unpacked and packed again.
        for (int i = 0; i < w; ++i) SetIndex(d, dx + i, dst_.bpp, GetIndex(s, sx + i, src_.bpp));
      }
      return;
    }
    if (mode_ == Mode::kConvert && dst_.bpp == 32 && Aligned(dst_.first)) {
      // Straight into the target row (rows are whole 32-bit words apart).
      const uint32_t alpha = dst_.opaque ? 0xFF000000u : 0u;
      for (int j = 0; j < h; ++j) {
        auto* d = reinterpret_cast<uint32_t*>(dst_.Row(dy + j)) + dx;
        // The target row doubles as the output buffer. ReadPixels leaves byte 3 at 0, which is the
        // final value unless the target is opaque.
        ReadPixels(src_, sx, sy + j, w, lut_, d);
        if (alpha)
          for (int i = 0; i < w; ++i) d[i] |= alpha;
      }
      return;
    }
    // Palette targets must stay out of this shortcut: NearestCache would see byte 3, and a raw
    // 0xFFFFFFFF would match an empty slot and return index 0 without a search.
    if (mode_ == Mode::kConvert && src_.bpp == 32 && (dst_.bpp == 24 || dst_.bpp == 16) &&
        Aligned(src_.first)) {
      // These writers ignore byte 3, so the source row serves as the pixel buffer.
      for (int j = 0; j < h; ++j) {
        const auto* s = reinterpret_cast<const uint32_t*>(src_.Row(sy + j)) + sx;
        WritePixels(dst_, dx, dy + j, w, s, nullptr);
      }
      return;
    }
    // The row buffers are members so that their memory is reused from one clip piece to the next.
    pixels_.resize(static_cast<size_t>(w));
    if (mode_ == Mode::kToMono) indices_.resize(static_cast<size_t>(w));
    for (int j = 0; j < h; ++j) {
      ReadPixels(src_, sx, sy + j, w, lut_, pixels_.data());
      if (mode_ == Mode::kToMono) {
        // The monochrome rule: a pixel equal to the source background becomes 1, any other 0.
        for (int i = 0; i < w; ++i) indices_[i] = pixels_[i] == monoKey_ ? 1 : 0;
        WriteIndices(dst_, dx, dy + j, w, indices_.data());
      } else {
        WritePixels(dst_, dx, dy + j, w, pixels_.data(), nearest_ ? &*nearest_ : nullptr);
      }
    }
  }

 private:
  enum class Mode { kRows, kIndices, kToMono, kConvert };

  void CopyRows(int dx, int dy, int w, int h, int sx, int sy) {
    const int bytesPerPixel = src_.bpp / 8;
    const size_t n = static_cast<size_t>(w) * bytesPerPixel;
    for (int j = 0; j < h; ++j) {
      uint8_t* d = dst_.Row(dy + j) + static_cast<ptrdiff_t>(dx) * bytesPerPixel;
      // memmove allows overlap inside one row. Overlap between different rows is not handled here;
      // CopyPixels and PutDib avoid it by taking a snapshot of the source first.
      std::memmove(d, src_.Row(sy + j) + static_cast<ptrdiff_t>(sx) * bytesPerPixel, n);
      // Only 32-bit pixels have a spare byte to settle after the move.
      if (dst_.bpp != 32) continue;
      // An opaque target wins over keepAlpha: byte 3 becomes 0xFF whatever the source held.
      if (dst_.opaque) {
        for (int i = 0; i < w; ++i) Store32(d + 4 * i, Load32(d + 4 * i) | 0xFF000000u);
      } else if (!rules_.keepAlpha) {
        for (int i = 0; i < w; ++i) Store32(d + 4 * i, Load32(d + 4 * i) & 0x00FFFFFFu);
      }
    }
  }

  // The source background colour as the source format can hold it, for the monochrome rule.
  uint32_t BackgroundInSourceFormat() const {
    const uint32_t bg = ToPixel(rules_.srcBackground);
    switch (src_.bpp) {
      case 32:
      case 24:
        return bg;
      case 16:
        // Rounds the background as a 16-bit pixel would be: 0x123456 becomes 0x103152. Compared
        // unrounded, it could never equal a pixel read from the source.
        return Expand555(To555(bg));
      default: {
        const int n = std::min(src_.colorCount, 1 << src_.bpp);
        // A palette source can only hold its table's colours, so the nearest entry stands for the
        // background, and each index with that same colour matches as well.
        return n > 0 ? lut_[NearestEntry(src_.colors, n, bg)] : 0;
      }
    }
  }

  SrcPlane src_;
  DstPlane dst_;
  BlitRules rules_;
  Mode mode_ = Mode::kConvert;
  uint32_t lut_[256] = {};
  uint32_t monoKey_ = 0;
  std::optional<NearestCache> nearest_;
  std::vector<uint32_t> pixels_;
  std::vector<uint8_t> indices_;
};

// The parts of the destination rectangle that lie inside the clip region (all of it without
// one), already inside the destination plane.
std::vector<Rect> ClipPieces(const Rect& r, const Region* clip) {
  std::vector<Rect> pieces;
  if (r.IsEmpty()) return pieces;
  if (!clip) {
    pieces.push_back(r);
    return pieces;
  }
  for (const Rect& c : clip->Rects()) {
    // Every later rectangle starts at least as low, so none of them can reach r.
    if (c.top >= r.bottom) break;  // rectangles are sorted by top
    const Rect p{std::max(r.left, c.left), std::max(r.top, c.top), std::min(r.right, c.right),
                 std::min(r.bottom, c.bottom)};
    if (!p.IsEmpty()) pieces.push_back(p);
  }
  return pieces;
}

// Clips a copy of w x h pixels from (sx, sy) of a sw x sh source to (x, y) of a dw x dh target,
// against both edges; empty result when nothing is left.
struct CopyRect {
  Rect dst;
  int sx = 0;
  int sy = 0;
};
// Works in 64 bits so that sums of extreme int coordinates cannot overflow. Example: x = -3, w =
// 10, sx = 2, with a source 100 wide and a target 5 wide. The left cut gives x = 0, sx = 5, w = 7,
// and the target's right edge then reduces w to 5.
CopyRect ClipCopy(int64_t x, int64_t y, int64_t w, int64_t h, int64_t sx, int64_t sy, int sw,
                  int sh, int dw, int dh) {
  if (sx < 0) {
    // sx is negative here, so this moves the target right by the columns missing from the source,
    // keeping each pixel at its place.
    x -= sx;
    w += sx;
    sx = 0;
  }
  if (sy < 0) {
    y -= sy;
    h += sy;
    sy = 0;
  }
  w = std::min(w, sw - sx);
  h = std::min(h, sh - sy);
  if (x < 0) {
    // sx grows by exactly what w loses, so sx + w is unchanged and the source limit applied above
    // still holds.
    sx -= x;
    w += x;
    x = 0;
  }
  if (y < 0) {
    sy -= y;
    h += y;
    y = 0;
  }
  w = std::min(w, dw - x);
  h = std::min(h, dh - y);
  CopyRect result;
  if (w <= 0 || h <= 0) return result;
  result.dst = Rect{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(x + w),
                    static_cast<int32_t>(y + h)};
  result.sx = static_cast<int>(sx);
  result.sy = static_cast<int>(sy);
  return result;
}

bool Overlaps(const uint8_t* a, size_t aSize, const uint8_t* b, size_t bSize) {
  const auto pa = reinterpret_cast<uintptr_t>(a), pb = reinterpret_cast<uintptr_t>(b);
  // Both ranges are half-open, so stores that merely touch do not overlap. Integers are compared
  // because ordering pointers into unrelated buffers is unspecified.
  return pa < pb + bSize && pb < pa + aSize;
}

// The colour table a read of scan lines into a palette format reports when the bitmap has a
// different depth: black and white, the 16 VGA colours, or a 6x6x6 cube with a grey ramp.
std::vector<RgbQuad> DefaultTable(int bpp) {
  std::vector<RgbQuad> table(size_t{1} << bpp);
  // Takes red, green, blue and reorders them, since RgbQuad starts with blue.
  auto set = [&](size_t i, uint8_t r, uint8_t g, uint8_t b) { table[i] = RgbQuad{b, g, r, 0}; };
  if (bpp == 1) {
    set(1, 255, 255, 255);
  } else if (bpp == 4) {
    static const uint8_t vga[16][3] = {
        {0, 0, 0},     {128, 0, 0},     {0, 128, 0},     {128, 128, 0},  {0, 0, 128}, {128, 0, 128},
        {0, 128, 128}, {192, 192, 192}, {128, 128, 128}, {255, 0, 0},    {0, 255, 0}, {255, 255, 0},
        {0, 0, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
    for (size_t i = 0; i < 16; ++i) set(i, vga[i][0], vga[i][1], vga[i][2]);
  } else {
    // The cube takes 6 * 6 * 6 = 216 entries, with channel steps of 51 from 0 to 255.
    size_t i = 0;
    for (int r = 0; r < 6; ++r)
      for (int g = 0; g < 6; ++g)
        for (int b = 0; b < 6; ++b)
          set(i++, static_cast<uint8_t>(r * 51), static_cast<uint8_t>(g * 51),
              static_cast<uint8_t>(b * 51));
    // The remaining 40 entries are greys, k = 0 to 39, so that the last one is 39 * 255 / 39 =
    // 255, white.
    for (int k = 0; i < table.size(); ++k)
      set(i++, static_cast<uint8_t>(k * 255 / 39), static_cast<uint8_t>(k * 255 / 39),
          static_cast<uint8_t>(k * 255 / 39));
  }
  return table;
}

bool ValidDibHeader(const BitmapInfoHeader& h) {
  // INT32_MIN is refused because its negation does not fit in 32 bits; the callers negate biHeight
  // to get the row count of a top-down DIB.
  if (!ValidDepth(h.biBitCount) || h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN) {
    return false;
  }
  if (h.biCompression != kBiRgb &&
      !(h.biCompression == kBiBitfields && (h.biBitCount == 16 || h.biBitCount == 32))) {
    return false;
  }
  const int64_t height = h.biHeight < 0 ? -int64_t{h.biHeight} : h.biHeight;
  return RowBytesFor(h.biWidth, h.biBitCount) * height <= (int64_t{1} << 40) &&
         int64_t{h.biWidth} * height <= kMaxImagePixels;
}

}  // namespace

Surface::Surface() = default;
Surface::~Surface() = default;

Bitmap* Surface::SelectBitmap(Bitmap* bitmap) {
  Bitmap* previous = bitmap_;
  bitmap_ = bitmap;
  return previous;
}

int Surface::SaveState() {
  // Stores a copy of the clip region, so later clip changes leave the saved state alone. The
  // current state itself stays in force.
  saved_.push_back(State{bitmap_, clip_, background_, text_});
  return static_cast<int>(saved_.size());
}

bool Surface::RestoreState(int level) {
  const int depth = static_cast<int>(saved_.size());
  // Negative levels count back from the last saved state, as RestoreDC does.
  const int target = level < 0 ? depth + level + 1 : level;
  // Level 0 names no state. With 3 states saved, -1 means 3 and -3 means 1, while -4 gives 0 and
  // is refused before anything changes.
  if (level == 0 || target < 1 || target > depth) return false;
  State& state = saved_[target - 1];
  bitmap_ = state.bitmap;
  // The region can be moved out because this entry is dropped below.
  clip_ = std::move(state.clip);
  background_ = state.background;
  text_ = state.text;
  // Discards the restored state and all those saved after it: restoring level 2 of 3 leaves one.
  saved_.resize(target - 1);
  return true;
}

void Surface::SelectClipRegion(const Region* region) {
  if (region)
    clip_ = *region;
  else
    clip_.reset();
}

ColorRef Surface::SetBackgroundColor(ColorRef color) {
  ColorRef previous = background_;
  background_ = color;
  return previous;
}

ColorRef Surface::SetTextColor(ColorRef color) {
  ColorRef previous = text_;
  text_ = color;
  return previous;
}

bool Surface::CopyPixels(int x, int y, int width, int height, const Surface& source, int srcX,
                         int srcY) {
  if (!bitmap_ || !source.bitmap_) return false;
  const Bitmap& from = *source.bitmap_;
  const CopyRect c = ClipCopy(x, y, width, height, srcX, srcY, from.Width(), from.Height(),
                              bitmap_->Width(), bitmap_->Height());
  const std::vector<Rect> pieces = ClipPieces(c.dst, ClipRegion());
  // A copy that is clipped away entirely still counts as a success.
  if (pieces.empty()) return true;

  BlitRules rules;
  // Only this operation applies the monochrome rules; PutDib and ReadDib leave them off.
  rules.monoRules = true;
  rules.keepAlpha = true;
  rules.srcBackground = source.background_;
  rules.dstText = text_;
  rules.dstBackground = background_;

  SrcPlane src = PlaneOf<const uint8_t>(from);
  const DstPlane dst = PlaneOf<uint8_t>(*bitmap_);
  int sy = c.sy;
  // Copying within one store: take the source rows aside first, so no pixel is read after it
  // has been overwritten.
  std::vector<uint8_t> snapshot;
  // Compares memory rather than Bitmap pointers, so two bitmaps that view the same store are
  // caught as well.
  if (Overlaps(from.Bits(), from.StoreSize(), bitmap_->Bits(), bitmap_->StoreSize())) {
    const size_t rowBytes = static_cast<size_t>(from.RowBytes());
    snapshot.resize(rowBytes * c.dst.Height());
    for (int j = 0; j < c.dst.Height(); ++j)
      std::memcpy(snapshot.data() + j * rowBytes, src.Row(c.sy + j), rowBytes);
    // The snapshot is top-down and starts at source row c.sy, so sy restarts at 0. Its rows are
    // kept at full width, which is why c.sx still applies.
    src.first = snapshot.data();
    src.step = static_cast<ptrdiff_t>(rowBytes);
    src.height = c.dst.Height();
    sy = 0;
  }

  // Must come after the snapshot switch, because the Blitter keeps its own copy of the plane.
  Blitter blitter(src, dst, rules);
  for (const Rect& p : pieces) {
    // Each piece is shifted in the source by its offset from the corner of the clipped rectangle,
    // so all pieces show parts of one image.
    blitter.Copy(p.left, p.top, p.Width(), p.Height(), c.sx + (p.left - c.dst.left),
                 sy + (p.top - c.dst.top));
  }
  return true;
}

int Surface::PutDib(int x, int y, int width, int height, int srcX, int srcY, int startScan,
                    int scanCount, const void* bits, const BitmapInfoHeader& header,
                    const RgbQuad* colors, int colorCount) {
  if (!bitmap_ || !bits || !ValidDibHeader(header) || startScan < 0 || scanCount <= 0) return 0;
  const int dibHeight = header.biHeight < 0 ? -header.biHeight : header.biHeight;
  if (startScan >= dibHeight) return 0;
  // Rows announced beyond the top of the DIB are ignored, and the return value counts only these.
  const int rows = std::min(scanCount, dibHeight - startScan);
  // An empty rectangle draws nothing but still reports the rows as processed, as does one that is
  // clipped away.
  if (width <= 0 || height <= 0) return rows;

  // Source coordinates count rows from the bottom of the DIB; the plane's row 0 is the top
  // scan line given, startScan + rows - 1.
  const int64_t planeY = int64_t{startScan} + rows - srcY - height;
  const CopyRect c = ClipCopy(x, y, width, height, srcX, planeY, header.biWidth, rows,
                              bitmap_->Width(), bitmap_->Height());
  const std::vector<Rect> pieces = ClipPieces(c.dst, ClipRegion());
  if (pieces.empty()) return rows;

  // DIB rows that lie in the target's own store are taken aside first, as in CopyPixels.
  const auto* dibBits = static_cast<const uint8_t*>(bits);
  // bits must hold at least this many bytes, even if clipping leaves only a small part visible.
  const size_t dibBytes = static_cast<size_t>(RowBytesFor(header.biWidth, header.biBitCount)) *
                          static_cast<size_t>(rows);
  std::vector<uint8_t> snapshot;
  if (Overlaps(dibBits, dibBytes, bitmap_->Bits(), bitmap_->StoreSize())) {
    // Copies every given row in its stored order, so the header still describes the snapshot.
    snapshot.assign(dibBits, dibBits + dibBytes);
    dibBits = snapshot.data();
  }
  // Caps the table at what the depth can address; above 8 bits no table is used.
  const int tableSize = header.biBitCount <= 8 ? (1 << header.biBitCount) : 0;
  const SrcPlane src =
      PlaneOverDib(dibBits, header, rows, colors, std::min(std::max(colorCount, 0), tableSize));
  Blitter blitter(src, PlaneOf<uint8_t>(*bitmap_), BlitRules{});
  for (const Rect& p : pieces) {
    blitter.Copy(p.left, p.top, p.Width(), p.Height(), c.sx + (p.left - c.dst.left),
                 c.sy + (p.top - c.dst.top));
  }
  return rows;
}

bool Surface::SetPixel(int x, int y, ColorRef color) {
  if (!bitmap_ || x < 0 || y < 0 || x >= bitmap_->Width() || y >= bitmap_->Height()) return false;
  if (clip_ && !clip_->Contains(x, y)) return false;
  const uint32_t pixel = ToPixel(color);
  const DstPlane dst = PlaneOf<uint8_t>(*bitmap_);
  if (dst.bpp <= 8) {
    // One direct search is cheaper than setting up a NearestCache for a single pixel.
    SetIndex(dst.Row(y), x, dst.bpp, NearestEntry(dst.colors, dst.colorCount, pixel));
  } else {
    WritePixels(dst, x, y, 1, &pixel, nullptr);
  }
  return true;
}

// Only the bitmap's bounds matter here; the clip region does not limit reading.
ColorRef Surface::GetPixel(int x, int y) const {
  if (!bitmap_ || x < 0 || y < 0 || x >= bitmap_->Width() || y >= bitmap_->Height()) {
    return kInvalidColor;
  }
  const SrcPlane src = PlaneOf<const uint8_t>(*bitmap_);
  uint32_t pixel;
  if (src.bpp <= 8) {
    const uint32_t index = GetIndex(src.Row(y), x, src.bpp);
    pixel = static_cast<int>(index) < src.colorCount ? QuadToPixel(src.colors[index]) : 0;
  } else {
    ReadPixels(src, x, y, 1, nullptr, &pixel);
  }
  return ToColorRef(pixel);
}

void Surface::FillSolidRect(const Rect& rect, ColorRef color) {
  // Set before the bitmap check, so the background colour changes even when nothing can be drawn.
  background_ = color;
  if (!bitmap_) return;
  const Rect r{std::max(rect.left, 0), std::max(rect.top, 0),
               std::min(rect.right, bitmap_->Width()), std::min(rect.bottom, bitmap_->Height())};
  const DstPlane dst = PlaneOf<uint8_t>(*bitmap_);
  const uint32_t pixel = ToPixel(color);
  // The colour is matched once and the index serves the whole fill.
  const uint32_t index = dst.bpp <= 8 ? NearestEntry(dst.colors, dst.colorCount, pixel) : 0;
  std::vector<uint32_t> rowPixels;
  for (const Rect& p : ClipPieces(r, ClipRegion())) {
    const int w = p.Width();
    // Rebuilt for each piece, since pieces may differ in width, and then written to each of its
    // rows.
    if (dst.bpp > 8) rowPixels.assign(static_cast<size_t>(w), pixel);
    for (int y = p.top; y < p.bottom; ++y) {
      if (dst.bpp == 8) {
        std::memset(dst.Row(y) + p.left, static_cast<int>(index), static_cast<size_t>(w));
      } else if (dst.bpp < 8) {
        for (int x = p.left; x < p.right; ++x) SetIndex(dst.Row(y), x, dst.bpp, index);
      } else {
        WritePixels(dst, p.left, y, w, rowPixels.data(), nullptr);
      }
    }
  }
}

int ReadDib(const Bitmap& bitmap, int startScan, int scanCount, void* bits,
            BitmapInfoHeader& header, RgbQuad* colors) {
  if (!bitmap.Bits()) return 0;
  // The query falls through to the code below, so biSizeImage and the colour table are filled in
  // as well. The positive height describes bottom-up rows.
  if (header.biBitCount == 0 && !bits) {
    // A query of the format: describe the bitmap itself.
    header.biWidth = bitmap.Width();
    header.biHeight = bitmap.Height();
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(bitmap.BitsPerPixel());
    header.biCompression = kBiRgb;
  }
  if (!ValidDepth(header.biBitCount) || header.biCompression != kBiRgb || header.biWidth <= 0 ||
      header.biHeight == 0 || header.biHeight == INT32_MIN) {
    return 0;
  }
  const int outHeight = header.biHeight < 0 ? -header.biHeight : header.biHeight;
  const int64_t rowBytes = RowBytesFor(header.biWidth, header.biBitCount);
  // biSizeImage is a 32-bit field, so a larger image is refused.
  if (rowBytes * outHeight > UINT32_MAX) return 0;
  header.biSizeImage = static_cast<uint32_t>(rowBytes * outHeight);

  const int bpp = header.biBitCount;
  std::vector<RgbQuad> table;
  if (bpp <= 8) {
    // At equal depth the bitmap's own table is used and the indices pass through unchanged. Any
    // other palette read is matched to the default table.
    table = bpp == bitmap.BitsPerPixel() ? bitmap.Colors() : DefaultTable(bpp);
    if (colors) std::copy(table.begin(), table.end(), colors);
  }
  // Comes after the header and table are written, so a call with scanCount 0 fills those in
  // although it returns 0.
  if (startScan < 0 || scanCount <= 0 || startScan >= bitmap.Height()) return 0;
  const int rows = std::min({scanCount, bitmap.Height() - startScan, outHeight});
  if (!bits) return rows;

  DstPlane dst = PlaneOverDib(static_cast<uint8_t*>(bits), header, rows, table.data(),
                              static_cast<int>(table.size()));
  BlitRules rules;
  // A 32-bit read keeps byte 3 as the bitmap holds it.
  rules.keepAlpha = true;
  Blitter blitter(PlaneOf<const uint8_t>(bitmap), dst, rules);
  // Plane row 0 is scan line startScan + rows - 1, counted from the bottom of the bitmap.
  blitter.Copy(0, 0, std::min(header.biWidth, bitmap.Width()), rows, 0,
               bitmap.Height() - startScan - rows);
  return rows;
}

int Flush() {
  return 1;
}

}  // namespace platform
