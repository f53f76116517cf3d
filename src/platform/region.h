// Regions as lists of non-overlapping rectangles, sorted by top then left (y-x banded), with the
// platform's RGNDATA bytes as their exchange format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/types.h"

namespace platform {

enum class RegionCombine { And, Or, Diff, Copy };

// The coordinates that region data from outside may use: the platform's 28-bit coordinate space,
// so that every width and height of such a region fits 32 bits.
inline constexpr int32_t kMinRegionCoordinate = -(1 << 27);
inline constexpr int32_t kMaxRegionCoordinate = (1 << 27) - 1;

class Region {
 public:
  Region() = default;  // empty
  static Region FromRect(int left, int top, int right, int bottom);
  // CreateRoundRectRgn: the rectangle (left, top)-(right, bottom) with corner ellipses of
  // ellipseWidth x ellipseHeight.
  static Region RoundRect(int left, int top, int right, int bottom, int ellipseWidth,
                          int ellipseHeight);
  // ExtCreateRegion from RGNDATA bytes (32-byte header: size 32, kind 1, count, byte size of
  // the rectangles, bounds; then 16 bytes a rectangle). Nothing when any count or size does not
  // add up with the bytes given, or a rectangle is inverted or lies outside
  // kMinRegionCoordinate..kMaxRegionCoordinate.
  static std::optional<Region> FromData(const uint8_t* data, size_t size);

  // CombineRgn: this becomes a op b (Copy: a). Returns false on failure.
  bool Combine(const Region& a, const Region& b, RegionCombine op);
  void Offset(int dx, int dy);
  Rect Box() const;  // bounding box, all zero when empty
  bool Contains(int x, int y) const;
  bool IsEmpty() const { return rects_.empty(); }
  const std::vector<Rect>& Rects() const { return rects_; }

  // GetRegionData: the byte size of the RGNDATA form, and the bytes themselves.
  uint32_t DataSize() const;
  std::vector<uint8_t> Data() const;
  // Copies the RGNDATA bytes into buffer when size is at least DataSize(); returns the number
  // of bytes written, or DataSize() when buffer is null, 0 when it is too small.
  uint32_t GetData(uint8_t* buffer, uint32_t size) const;

  friend bool operator==(const Region&, const Region&) = default;

 private:
  explicit Region(std::vector<Rect> rects);
  std::vector<Rect> rects_;
};

}  // namespace platform
