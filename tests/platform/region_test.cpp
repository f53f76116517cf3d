/*
 * Checks regions as sets of pixels that are kept in one canonical list of rectangles. Union builds
 * the inputs from overlapping or touching rectangles, ExpectBanded checks the form of the list,
 * and the combining test compares Contains with plain boolean logic pixel by pixel. The later
 * tests take the byte form, a 32-byte header followed by 16 bytes per rectangle, through writing,
 * reading back, refusal and normalising. Each test builds its own regions, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/region.h"

namespace platform {
namespace {

// A region built from several rectangles with Or.
Region Union(std::initializer_list<Rect> rects) {
  // Starts empty and is both source and target of each Combine, so the helper relies on Combine
  // allowing that overlap.
  Region r;
  for (const Rect& x : rects)
    r.Combine(r, Region::FromRect(x.left, x.top, x.right, x.bottom), RegionCombine::Or);
  return r;
}

// Checks the banded invariants: non-empty rectangles sorted by top then left, one height per
// band, no overlap or touching within a band, bands in order.
void ExpectBanded(const Region& r) {
  const auto& v = r.Rects();
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_FALSE(v[i].IsEmpty());
    if (i == 0) continue;
    if (v[i].top == v[i - 1].top) {
      EXPECT_EQ(v[i].bottom, v[i - 1].bottom);
      // Strictly greater, because rectangles that touch within a band must have been merged into
      // one. Bands themselves may touch, hence the GE below.
      EXPECT_GT(v[i].left, v[i - 1].right);
    } else {
      EXPECT_GE(v[i].top, v[i - 1].bottom);
    }
  }
}

void Put32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  // Writes in the machine's byte order at any alignment. The caller must leave four bytes from at
  // onwards.
  std::memcpy(&d[at], &v, 4);
}

TEST(RegionTest, RoundRectCorners) {
  // The last two arguments are the full width and height of the corner ellipse, so the radius is
  // 16. Pixel (4, 4) has its centre about 16.3 from (16, 16) and is out; (6, 6) is about 13.4 away
  // and is in.
  const Region r = Region::RoundRect(0, 0, 542, 275, 32, 32);
  ExpectBanded(r);
  struct Case {
    int x, y;
    bool inside;
  } cases[] = {
      {0, 0, false},    {541, 0, false},   {0, 274, false},   {541, 274, false},
      {271, 137, true}, {271, 0, true},    {271, 274, true},  {0, 137, true},
      {541, 137, true}, {542, 137, false}, {271, 275, false}, {4, 4, false},
      {6, 6, true},     {16, 0, true},     {0, 16, true},     {535, 268, true},
  };
  for (const Case& c : cases) EXPECT_EQ(r.Contains(c.x, c.y), c.inside) << c.x << "," << c.y;
  EXPECT_EQ(r.Box(), (Rect{0, 0, 542, 275}));
  // The shape is symmetric left/right and top/bottom.
  for (int y = 0; y < 275; y += 3)
    for (int x = 0; x < 40; ++x) {
      // Right and bottom are exclusive, so the mirror of x is 542 - 1 - x and that of y is 275 - 1
      // - y.
      ASSERT_EQ(r.Contains(x, y), r.Contains(541 - x, y));
      ASSERT_EQ(r.Contains(x, y), r.Contains(x, 274 - y));
    }
  // Tiny ellipses give the plain rectangle.
  EXPECT_EQ(Region::RoundRect(0, 0, 5, 5, 1, 40), Region::FromRect(0, 0, 5, 5));
}

TEST(RegionTest, CombineMatchesPixelLogic) {
  const Region a = Union({{0, 0, 6, 4}, {2, 2, 9, 7}});
  const Region b = Union({{4, -1, 5, 10}, {-2, 5, 3, 6}});
  ExpectBanded(a);
  ExpectBanded(b);
  struct Case {
    RegionCombine op;
    bool (*rule)(bool, bool);
  } cases[] = {
      {RegionCombine::And, [](bool x, bool y) { return x && y; }},
      {RegionCombine::Or, [](bool x, bool y) { return x || y; }},
      {RegionCombine::Diff, [](bool x, bool y) { return x && !y; }},
      {RegionCombine::Copy, [](bool x, bool) { return x; }},
  };
  for (const Case& c : cases) {
    Region r = Region::FromRect(50, 50, 60, 60);
    ASSERT_TRUE(r.Combine(a, b, c.op));
    ExpectBanded(r);
    // Together the inputs cover x from -2 to 8 and y from -1 to 9, so the scan also sees a margin
    // of empty pixels on each side.
    for (int y = -3; y < 12; ++y)
      for (int x = -3; x < 12; ++x)
        ASSERT_EQ(r.Contains(x, y), c.rule(a.Contains(x, y), b.Contains(x, y)))
            << static_cast<int>(c.op) << " at " << x << "," << y;
  }
  // Results are canonical: the same shape built two ways compares equal.
  EXPECT_EQ(Union({{0, 0, 2, 2}, {2, 0, 4, 2}, {0, 2, 4, 3}}), Region::FromRect(0, 0, 4, 3));
  // The same object is both sources and the target, so Combine must not overwrite its input while
  // still reading it.
  Region self = a;
  self.Combine(self, self, RegionCombine::Diff);
  EXPECT_TRUE(self.IsEmpty());
}

TEST(RegionTest, OffsetBoxContains) {
  Region r = Union({{0, 0, 2, 2}, {5, 3, 7, 4}});
  EXPECT_EQ(r.Box(), (Rect{0, 0, 7, 4}));
  r.Offset(-10, 20);
  EXPECT_EQ(r.Box(), (Rect{-10, 20, -3, 24}));
  EXPECT_TRUE(r.Contains(-10, 20));
  // The first rectangle's right edge moves from 2 to -8 and is exclusive, so this pixel is just
  // outside. In the next check, (-4, 23) is the last pixel of the second rectangle.
  EXPECT_FALSE(r.Contains(-8, 20));
  EXPECT_TRUE(r.Contains(-4, 23));
  EXPECT_EQ(Region().Box(), Rect{});
  EXPECT_TRUE(Region::FromRect(3, 3, 3, 9).IsEmpty());
}

TEST(RegionTest, DataRoundTrip) {
  const Region r = Region::RoundRect(10, 20, 60, 50, 12, 8);
  const std::vector<uint8_t> data = r.Data();
  const uint32_t n = static_cast<uint32_t>(r.Rects().size());
  ASSERT_EQ(data.size(), 32 + 16 * n);
  EXPECT_EQ(r.DataSize(), data.size());
  // The header holds its own size, the kind, the rectangle count, the bytes those rectangles take,
  // and then the bounding box.
  const int32_t header[8] = {32, 1, static_cast<int32_t>(n), static_cast<int32_t>(16 * n), 10, 20,
                             60, 50};
  EXPECT_EQ(std::memcmp(data.data(), header, 32), 0);

  auto back = Region::FromData(data.data(), data.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);

  std::vector<uint8_t> buffer(data.size());
  // A null buffer asks for the size needed. A buffer one byte too small gives 0, and one of the
  // exact size is filled.
  EXPECT_EQ(r.GetData(nullptr, 0), data.size());
  EXPECT_EQ(r.GetData(buffer.data(), static_cast<uint32_t>(buffer.size() - 1)), 0u);
  EXPECT_EQ(r.GetData(buffer.data(), static_cast<uint32_t>(buffer.size())), data.size());
  EXPECT_EQ(buffer, data);

  const Region empty;
  EXPECT_EQ(empty.DataSize(), 32u);
  auto emptyBack = Region::FromData(empty.Data().data(), 32);
  ASSERT_TRUE(emptyBack);
  EXPECT_TRUE(emptyBack->IsEmpty());
}

TEST(RegionTest, FromDataRefusesWhatDoesNotAddUp) {
  const std::vector<uint8_t> good = Union({{0, 0, 4, 4}, {6, 0, 8, 4}}).Data();
  ASSERT_TRUE(Region::FromData(good.data(), good.size()));
  // Each case spoils one thing in valid data of 32 + 2 * 16 bytes. The overflow case is chosen
  // with care: 0x10000002 * 16 wraps in 32 bits to 32, exactly the real rectangle size, so only a
  // wider calculation notices it.
  struct Case {
    const char* name;
    size_t at;  // offset of a 32-bit field to change, or SIZE_MAX for none
    uint32_t value;
    ptrdiff_t sizeChange;
  } cases[] = {
      {"header size", 0, 40, 0},
      {"kind", 4, 2, 0},
      {"count above the bytes", 8, 3, 0},
      {"count below the bytes", 8, 1, 0},
      {"count overflowing 16 x count", 8, 0x10000002u, 0},
      {"rectangle bytes", 12, 48, 0},
      {"truncated", SIZE_MAX, 0, -1},
      {"trailing bytes", SIZE_MAX, 0, 4},
      {"right < left", 32 + 8, static_cast<uint32_t>(-1), 0},
      {"bottom < top", 32 + 16 + 12, static_cast<uint32_t>(-5), 0},
      // Widths of such rectangles would not fit 32 bits.
      {"left below the coordinate range", 32, static_cast<uint32_t>(INT32_MIN), 0},
      {"top below the coordinate range", 32 + 4, static_cast<uint32_t>(-(1 << 27) - 1), 0},
      {"right above the coordinate range", 32 + 8, static_cast<uint32_t>(INT32_MAX), 0},
      {"bottom above the coordinate range", 32 + 12, 1u << 27, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d = good;
    if (c.at != SIZE_MAX) Put32(d, c.at, c.value);
    // The sum is formed in a signed type because the change may be -1. Added bytes are zero.
    d.resize(static_cast<size_t>(static_cast<ptrdiff_t>(d.size()) + c.sizeChange));
    EXPECT_FALSE(Region::FromData(d.data(), d.size())) << c.name;
  }
  // The ends of the range itself are accepted.
  std::vector<uint8_t> edge = good;
  // The first rectangle is stretched to the lowest left and top, the second to the highest right.
  // Both stay non-empty, so only the range check could refuse them.
  Put32(edge, 32, static_cast<uint32_t>(kMinRegionCoordinate));
  Put32(edge, 32 + 4, static_cast<uint32_t>(kMinRegionCoordinate));
  Put32(edge, 32 + 16 + 8, static_cast<uint32_t>(kMaxRegionCoordinate));
  EXPECT_TRUE(Region::FromData(edge.data(), edge.size()));
  EXPECT_FALSE(Region::FromData(good.data(), 31));
  EXPECT_FALSE(Region::FromData(nullptr, 64));
}

TEST(RegionTest, FromDataNormalisesAnyRectangles) {
  // Overlapping, unordered and empty rectangles, with the rectangle byte size left at 0.
  const Rect rects[] = {{2, 2, 9, 7}, {0, 0, 6, 4}, {3, 3, 3, 10}, {0, 0, 6, 4}};
  std::vector<uint8_t> d(32 + sizeof(rects));
  // Only the size, kind and count are filled in. The rectangle bytes and the bounding box stay 0,
  // so FromData must accept the data without them.
  Put32(d, 0, 32);
  Put32(d, 4, 1);
  Put32(d, 8, 4);
  std::memcpy(d.data() + 32, rects, sizeof(rects));
  auto r = Region::FromData(d.data(), d.size());
  ASSERT_TRUE(r);
  ExpectBanded(*r);
  // The empty rectangle adds nothing and neither does the duplicate, so the result equals the
  // union of the two distinct ones whatever their order.
  EXPECT_EQ(*r, Union({{0, 0, 6, 4}, {2, 2, 9, 7}}));
}

}  // namespace
}  // namespace platform
