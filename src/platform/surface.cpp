#include "platform/surface.h"

namespace platform {

Surface::Surface() = default;
Surface::~Surface() = default;

Bitmap* Surface::SelectBitmap(Bitmap* bitmap) {
  Bitmap* previous = bitmap_;
  bitmap_ = bitmap;
  return previous;
}

int Surface::SaveState() {
  saved_.push_back(State{bitmap_, clip_, background_, text_});
  return static_cast<int>(saved_.size());
}

bool Surface::RestoreState(int level) {
  if (saved_.empty()) return false;
  (void)level;
  State state = saved_.back();
  saved_.pop_back();
  bitmap_ = state.bitmap;
  clip_ = state.clip;
  background_ = state.background;
  text_ = state.text;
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

bool Surface::CopyPixels(int, int, int, int, const Surface& source, int, int) {
  return bitmap_ && source.bitmap_;
}

int Surface::PutDib(int, int, int, int, int, int, int, int, const void*, const BitmapInfoHeader&,
                    const RgbQuad*, int) {
  return 0;
}

bool Surface::SetPixel(int, int, ColorRef) {
  return false;
}

ColorRef Surface::GetPixel(int, int) const {
  return kInvalidColor;
}

void Surface::FillSolidRect(const Rect&, ColorRef color) {
  background_ = color;
}

int ReadDib(const Bitmap&, int, int, void*, BitmapInfoHeader&, RgbQuad*) {
  return 0;
}

int Flush() {
  return 1;
}

}  // namespace platform
