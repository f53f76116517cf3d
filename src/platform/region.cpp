/*
 * Works out regions by a sweep down y: the edges of the input rectangles cut the plane into slabs
 * within which the covered x spans stay the same. Normalise and Combine find the spans of each
 * slab, RoundRect those of its pixel rows, and all three hand them top to bottom to a BandWriter,
 * which joins equal neighbours. Rectangles are half-open, with right and bottom just outside.
 * Combine, Box and Contains take shortcuts that need this banded order in rects_.
 */
#include "platform/region.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

#include "platform/le_bytes.h"

namespace platform {

namespace {

struct Span {
  int32_t left;
  int32_t right;
  friend bool operator==(const Span&, const Span&) = default;
};

// Builds the banded rectangle list row band by row band, merging a band into the one above it
// when they touch and have the same spans, so equal shapes always give equal lists.
class BandWriter {
 public:
  // Bands must come in ascending y, their spans sorted and apart. When top meets the previous
  // bottom and the spans match, the last spans.size() rectangles are that previous band, so only
  // their bottom moves: {0, 10} for rows 0 to 5, then 5 to 8, leaves one rectangle for rows 0 to
  // 8.
  void Add(int32_t top, int32_t bottom, const std::vector<Span>& spans) {
    if (top >= bottom || spans.empty()) return;
    if (lastBottom_ == top && spans == lastSpans_) {
      for (size_t i = rects_.size() - spans.size(); i < rects_.size(); ++i)
        rects_[i].bottom = bottom;
    } else {
      for (const Span& s : spans) rects_.push_back(Rect{s.left, top, s.right, bottom});
      lastSpans_ = spans;
    }
    lastBottom_ = bottom;
  }
  std::vector<Rect> Take() { return std::move(rects_); }

 private:
  std::vector<Rect> rects_;
  std::vector<Span> lastSpans_;
  // Below every int32 value, so the first band never looks like a continuation, even at INT32_MIN.
  int64_t lastBottom_ = INT64_MIN;
};

// Sorted, merged spans from any list of (possibly overlapping) spans.
void MergeSpans(std::vector<Span>& spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.left < b.left; });
  // Compacts in place: out never passes the span being read. Touching spans join too: {0, 5}, {3,
  // 4}, {5, 9} becomes {0, 9}, and the max keeps {3, 4} from pulling the end back to 4.
  size_t out = 0;
  for (const Span& s : spans) {
    if (out > 0 && s.left <= spans[out - 1].right) {
      spans[out - 1].right = std::max(spans[out - 1].right, s.right);
    } else {
      spans[out++] = s;
    }
  }
  spans.resize(out);
}

// The union of any rectangles as a banded list.
std::vector<Rect> Normalise(std::vector<Rect> rects) {
  std::erase_if(rects, [](const Rect& r) { return r.IsEmpty(); });
  std::sort(rects.begin(), rects.end(), [](const Rect& a, const Rect& b) { return a.top < b.top; });
  std::vector<int32_t> ys;
  ys.reserve(rects.size() * 2);
  for (const Rect& r : rects) {
    ys.push_back(r.top);
    ys.push_back(r.bottom);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());

  // active holds the rectangles that cover the whole slab from y0 to y1. (0, 0)-(10, 10) and (5,
  // 5)-(15, 15) give edges 0, 5, 10, 15 and spans {0, 10}, {0, 15}, {5, 15}, so three rectangles
  // come out.
  BandWriter writer;
  std::vector<const Rect*> active;
  std::vector<Span> spans;
  size_t next = 0;
  for (size_t k = 0; k + 1 < ys.size(); ++k) {
    const int32_t y0 = ys[k], y1 = ys[k + 1];
    std::erase_if(active, [y0](const Rect* r) { return r->bottom <= y0; });
    while (next < rects.size() && rects[next].top <= y0) active.push_back(&rects[next++]);
    spans.clear();
    for (const Rect* r : active) spans.push_back(Span{r->left, r->right});
    MergeSpans(spans);
    writer.Add(y0, y1, spans);
  }
  return writer.Take();
}

// The bands of a banded list: each run of rectangles with the same top.
struct BandView {
  int32_t top;
  int32_t bottom;
  size_t first;
  size_t count;
};
std::vector<BandView> BandsOf(const std::vector<Rect>& rects) {
  std::vector<BandView> bands;
  for (size_t i = 0; i < rects.size();) {
    size_t j = i;
    while (j < rects.size() && rects[j].top == rects[i].top) ++j;
    bands.push_back(BandView{rects[i].top, rects[i].bottom, i, j - i});
    i = j;
  }
  return bands;
}

// Walks the edges of both sorted lists from left to right, flipping inA or inB at each and asking
// inside whether the result covers what follows. inside must be false for (false, false), so that
// the last edge closes an open span. With a = {0, 10} and b = {5, 15}, Diff gives {0, 5}, And {5,
// 10} and Or {0, 15}.
template <typename Op>
void CombineSpans(const Rect* a, size_t na, const Rect* b, size_t nb, Op inside,
                  std::vector<Span>& out) {
  out.clear();
  size_t i = 0, j = 0;  // endpoint indices: 2k is left of rectangle k, 2k + 1 its right
  bool inA = false, inB = false, inResult = false;
  int32_t start = 0;
  while (i < 2 * na || j < 2 * nb) {
    const int64_t xa = i < 2 * na ? (i % 2 ? a[i / 2].right : a[i / 2].left) : INT64_MAX;
    const int64_t xb = j < 2 * nb ? (j % 2 ? b[j / 2].right : b[j / 2].left) : INT64_MAX;
    const int32_t x = static_cast<int32_t>(std::min(xa, xb));
    // Edges at the same x are both taken before inside is asked, so {0, 5} Or {5, 9} gives {0, 9}
    // without a break at 5.
    if (xa == x) {
      inA = !inA;
      ++i;
    }
    if (xb == x) {
      inB = !inB;
      ++j;
    }
    const bool now = inside(inA, inB);
    if (now && !inResult) {
      start = x;
      inResult = true;
    } else if (!now && inResult) {
      if (x > start) out.push_back(Span{start, x});
      inResult = false;
    }
  }
}

constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kRectSize = 16;
constexpr uint32_t kKindRectangles = 1;

int32_t ClampToInt32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

// Takes the list unchecked: it must already be banded, as BandWriter leaves it.
Region::Region(std::vector<Rect> rects) : rects_(std::move(rects)) {}

Region Region::FromRect(int left, int top, int right, int bottom) {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  if (right == left || bottom == top) return Region();
  return Region(std::vector<Rect>{Rect{left, top, right, bottom}});
}

Region Region::RoundRect(int left, int top, int right, int bottom, int ellipseWidth,
                         int ellipseHeight) {
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  // 64 bits hold the full int range of widths and the absolute value of INT_MIN.
  const int64_t width = int64_t{right} - left, height = int64_t{bottom} - top;
  const int64_t ew = std::min<int64_t>(std::abs(int64_t{ellipseWidth}), width);
  const int64_t eh = std::min<int64_t>(std::abs(int64_t{ellipseHeight}), height);
  if (ew < 2 || eh < 2) return FromRect(left, top, right, bottom);

  // A pixel belongs to a corner when its centre lies inside that corner's ellipse, which fills
  // an ew x eh box in the corner; so the very corner pixels are always outside.
  const double a = ew / 2.0, b = eh / 2.0;
  const double topCentre = top + b, bottomCentre = bottom - b;
  // ceil finds the first column whose centre is inside, floor + 1 the column past the last. For a
  // 10 x 10 square at the origin with a 4 x 4 ellipse, row 0 has dy = 1.5 and dx about 1.32, hence
  // {1, 9}; row 1 has dx about 1.94, hence {0, 10}.
  auto spanOfRow = [&](int64_t y) {
    const double py = static_cast<double>(y) + 0.5;
    double dy = 0;
    if (py < topCentre) dy = topCentre - py;
    if (py > bottomCentre) dy = py - bottomCentre;
    const double t = 1.0 - (dy / b) * (dy / b);
    const double dx = t > 0 ? a * std::sqrt(t) : 0.0;
    const int64_t l = std::max<int64_t>(left, std::ceil(left + a - dx - 0.5));
    const int64_t r = std::min<int64_t>(right, std::floor(right - a + dx - 0.5) + 1);
    return Span{static_cast<int32_t>(l), static_cast<int32_t>(std::max(l, r))};
  };

  BandWriter writer;
  std::vector<Span> spans(1);
  // Rounding up gives an odd ellipse's middle row to the top corners, and the max below stops the
  // bottom from adding it again: with height and eh both 5, bottomStart is 3, not 2.
  const int64_t cornerRows = (eh + 1) / 2;
  const int64_t topEnd = top + cornerRows;
  const int64_t bottomStart = std::max(topEnd, bottom - cornerRows);
  auto addRow = [&](int64_t y) {
    spans[0] = spanOfRow(y);
    if (spans[0].left < spans[0].right)
      writer.Add(static_cast<int32_t>(y), static_cast<int32_t>(y + 1), spans);
  };
  for (int64_t y = top; y < topEnd; ++y) addRow(y);
  if (bottomStart > topEnd) {
    spans[0] = Span{left, right};
    writer.Add(static_cast<int32_t>(topEnd), static_cast<int32_t>(bottomStart), spans);
  }
  for (int64_t y = bottomStart; y < bottom; ++y) addRow(y);
  return Region(writer.Take());
}

std::optional<Region> Region::FromData(const uint8_t* data, size_t size) {
  if (!data || size < kHeaderSize) return std::nullopt;
  const uint32_t headerSize = ReadLe32(data);
  const uint32_t kind = ReadLe32(data + 4);
  const uint32_t count = ReadLe32(data + 8);
  const uint32_t rectBytes = ReadLe32(data + 12);
  if (headerSize != kHeaderSize || kind != kKindRectangles) return std::nullopt;
  // Computed in 64 bits because count * 16 can overflow 32. It must match size before the reserve
  // below, so a false count cannot ask for memory the data does not back.
  const uint64_t expected = uint64_t{count} * kRectSize;
  // The format lets writers leave the rectangle byte size at 0 when they do not know it.
  if (rectBytes != 0 && rectBytes != expected) return std::nullopt;
  if (size - kHeaderSize != expected) return std::nullopt;

  std::vector<Rect> rects;
  rects.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = data + kHeaderSize + size_t{i} * kRectSize;
    const Rect r{ReadLeInt32(p), ReadLeInt32(p + 4), ReadLeInt32(p + 8), ReadLeInt32(p + 12)};
    if (r.right < r.left || r.bottom < r.top) return std::nullopt;
    if (r.left < kMinRegionCoordinate || r.top < kMinRegionCoordinate ||
        r.right > kMaxRegionCoordinate || r.bottom > kMaxRegionCoordinate) {
      return std::nullopt;
    }
    rects.push_back(r);
  }
  // The input may overlap, be unsorted or hold empty rectangles; Normalise settles all that. The
  // header's bounds are not read.
  return Region(Normalise(std::move(rects)));
}

// this may be a or b, since rects_ is replaced only after both have been read. An unknown op
// leaves it unchanged.
bool Region::Combine(const Region& a, const Region& b, RegionCombine op) {
  if (op == RegionCombine::Copy) {
    if (this != &a) rects_ = a.rects_;
    return true;
  }
  bool (*inside)(bool, bool) = nullptr;
  switch (op) {
    case RegionCombine::And:
      inside = [](bool x, bool y) { return x && y; };
      break;
    case RegionCombine::Or:
      inside = [](bool x, bool y) { return x || y; };
      break;
    case RegionCombine::Diff:
      inside = [](bool x, bool y) { return x && !y; };
      break;
    default:
      return false;
  }

  const std::vector<BandView> ba = BandsOf(a.rects_), bb = BandsOf(b.rects_);
  std::vector<int32_t> ys;
  ys.reserve(2 * (ba.size() + bb.size()));
  for (const BandView& v : ba) {
    ys.push_back(v.top);
    ys.push_back(v.bottom);
  }
  for (const BandView& v : bb) {
    ys.push_back(v.top);
    ys.push_back(v.bottom);
  }
  std::sort(ys.begin(), ys.end());
  ys.erase(std::unique(ys.begin(), ys.end()), ys.end());

  BandWriter writer;
  std::vector<Span> spans;
  size_t ia = 0, ib = 0;
  // No band starts or ends inside a slab, so at most one band of each region matters. y0 only
  // grows, so ia and ib never step back; a band that starts below y0 leaves its side empty here.
  for (size_t k = 0; k + 1 < ys.size(); ++k) {
    const int32_t y0 = ys[k], y1 = ys[k + 1];
    while (ia < ba.size() && ba[ia].bottom <= y0) ++ia;
    while (ib < bb.size() && bb[ib].bottom <= y0) ++ib;
    const bool hasA = ia < ba.size() && ba[ia].top <= y0;
    const bool hasB = ib < bb.size() && bb[ib].top <= y0;
    CombineSpans(hasA ? &a.rects_[ba[ia].first] : nullptr, hasA ? ba[ia].count : 0,
                 hasB ? &b.rects_[bb[ib].first] : nullptr, hasB ? bb[ib].count : 0, inside, spans);
    writer.Add(y0, y1, spans);
  }
  rects_ = writer.Take();
  return true;
}

// Sums are made in 64 bits and clamped, so a rectangle pushed partly past the int32 range is cut,
// and one pushed wholly past it collapses and is removed.
void Region::Offset(int dx, int dy) {
  for (Rect& r : rects_) {
    r.left = ClampToInt32(int64_t{r.left} + dx);
    r.right = ClampToInt32(int64_t{r.right} + dx);
    r.top = ClampToInt32(int64_t{r.top} + dy);
    r.bottom = ClampToInt32(int64_t{r.bottom} + dy);
  }
  std::erase_if(rects_, [](const Rect& r) { return r.IsEmpty(); });
}

Rect Region::Box() const {
  if (rects_.empty()) return Rect{};
  // Band order gives top and bottom at once; left and right may come from any band.
  Rect box{rects_.front().left, rects_.front().top, rects_.front().right, rects_.back().bottom};
  for (const Rect& r : rects_) {
    box.left = std::min(box.left, r.left);
    box.right = std::max(box.right, r.right);
  }
  return box;
}

bool Region::Contains(int x, int y) const {
  // Bands are ordered, so the first rectangle ending below y starts the only band that can
  // hold the point.
  auto it = std::partition_point(rects_.begin(), rects_.end(),
                                 [y](const Rect& r) { return r.bottom <= y; });
  if (it == rects_.end() || it->top > y) return false;
  // An x before left lies in a gap. With {0, 5} and {8, 12} in the band, x = 5 passes the first
  // and fails at the second.
  for (const int32_t top = it->top; it != rects_.end() && it->top == top; ++it) {
    if (x < it->left) return false;
    if (x < it->right) return true;
  }
  return false;
}

uint32_t Region::DataSize() const {
  return kHeaderSize + kRectSize * static_cast<uint32_t>(rects_.size());
}

std::vector<uint8_t> Region::Data() const {
  std::vector<uint8_t> data(DataSize());
  GetData(data.data(), static_cast<uint32_t>(data.size()));
  return data;
}

uint32_t Region::GetData(uint8_t* buffer, uint32_t size) const {
  const uint32_t needed = DataSize();
  if (!buffer) return needed;
  if (size < needed) return 0;
  // An empty region still gets its full 32-byte header, with zero count and bounds.
  const Rect box = Box();
  WriteLe32(buffer, kHeaderSize);
  WriteLe32(buffer + 4, kKindRectangles);
  WriteLe32(buffer + 8, static_cast<uint32_t>(rects_.size()));
  WriteLe32(buffer + 12, kRectSize * static_cast<uint32_t>(rects_.size()));
  WriteLe32(buffer + 16, static_cast<uint32_t>(box.left));
  WriteLe32(buffer + 20, static_cast<uint32_t>(box.top));
  WriteLe32(buffer + 24, static_cast<uint32_t>(box.right));
  WriteLe32(buffer + 28, static_cast<uint32_t>(box.bottom));
  uint8_t* p = buffer + kHeaderSize;
  for (const Rect& r : rects_) {
    WriteLe32(p, static_cast<uint32_t>(r.left));
    WriteLe32(p + 4, static_cast<uint32_t>(r.top));
    WriteLe32(p + 8, static_cast<uint32_t>(r.right));
    WriteLe32(p + 12, static_cast<uint32_t>(r.bottom));
    p += kRectSize;
  }
  return needed;
}

}  // namespace platform
