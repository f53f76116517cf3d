#include "platform/region.h"

namespace platform {

Region::Region(std::vector<Rect> rects) : rects_(std::move(rects)) {}

Region Region::FromRect(int left, int top, int right, int bottom) {
  if (right <= left || bottom <= top) return Region();
  return Region(std::vector<Rect>{Rect{left, top, right, bottom}});
}

Region Region::RoundRect(int left, int top, int right, int bottom, int, int) {
  return FromRect(left, top, right, bottom);
}

std::optional<Region> Region::FromData(const uint8_t*, size_t) {
  return std::nullopt;
}

bool Region::Combine(const Region& a, const Region&, RegionCombine op) {
  if (op != RegionCombine::Copy) return false;
  rects_ = a.rects_;
  return true;
}

void Region::Offset(int dx, int dy) {
  for (Rect& r : rects_) {
    r.left += dx;
    r.right += dx;
    r.top += dy;
    r.bottom += dy;
  }
}

Rect Region::Box() const {
  return rects_.empty() ? Rect{} : rects_.front();
}

bool Region::Contains(int x, int y) const {
  for (const Rect& r : rects_)
    if (r.Contains(x, y)) return true;
  return false;
}

uint32_t Region::DataSize() const {
  return 32 + 16 * static_cast<uint32_t>(rects_.size());
}

std::vector<uint8_t> Region::Data() const {
  return std::vector<uint8_t>(DataSize(), 0);
}

uint32_t Region::GetData(uint8_t*, uint32_t) const {
  return 0;
}

}  // namespace platform
