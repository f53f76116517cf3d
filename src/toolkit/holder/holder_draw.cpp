// Drawing the held image, its drawing surfaces, single pixels and the colour editors.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "platform/canvas.h"
#include "platform/parallel.h"
#include "toolkit/core/color_scheme.h"
#include "toolkit/holder/bitmap_generic.h"

namespace {

// Drawing positions are truncated toward zero after the offset is added. Sums beyond the int
// range (or NaN) would make the conversion undefined; they land far off any target instead.
int DrawPosition(double position, double offset) {
  const double sum = std::trunc(position + offset);
  if (sum >= 2147483647.0) return INT_MAX;
  if (sum > -2147483648.0) return static_cast<int>(sum);
  return INT_MIN;
}

struct Hue {
  int mn = 0;
  int mx = 0;
  int nr = 0;
  int ng = 0;
  int nb = 0;
};

// The darkest and brightest channels and the colour's shape with its grey part taken out
// (scaled by the brightest channel; all 0 for a grey).
Hue HueOf(int r, int g, int b) {
  Hue h;
  h.mn = std::min({r, g, b});
  h.mx = std::max({r, g, b});
  if (r == g && g == b) return h;
  h.nr = (r - h.mn) * 255 / h.mx;
  h.ng = (g - h.mn) * 255 / h.mx;
  h.nb = (b - h.mn) * 255 / h.mx;
  return h;
}

// The key's order between two channels must hold in the pixel too.
bool OrderKept(int keyFirst, int keySecond, int first, int second) {
  if (keyFirst > keySecond) return first >= second;
  if (keyFirst < keySecond) return first <= second;
  return true;
}

// Large images are drawn in bands of rows on several threads: the copy is bound by memory and
// by first touches of fresh pages, both of which scale with cores.
constexpr int64_t kBandedDrawPixels = int64_t{1} << 20;
constexpr int kMaxBands = 8;
constexpr int kMinBandRows = 64;

// Source-over of image at (px, py) onto the 32-bit bitmap selected in dc (which has no clip
// region), through one canvas per band, each on its own surface clipped to its rows.
void DrawImageInBands(platform::Surface& dc, const platform::ArgbImage& image, int px, int py) {
  platform::Bitmap& target = *dc.SelectedBitmap();
  const int top = std::max(py, 0);
  const int bottom =
      static_cast<int>(std::min<int64_t>(int64_t{py} + image.Height(), int64_t{target.Height()}));
  const int rows = bottom - top;
  if (rows <= 0) return;
  const int bands = std::clamp(rows / kMinBandRows, 1, kMaxBands);

  auto drawBand = [&](size_t band) {
    platform::Surface surface;
    surface.SelectBitmap(&target);
    const platform::Region clip = platform::Region::FromRect(
        0, top + static_cast<int>(int64_t{rows} * static_cast<int64_t>(band) / bands),
        target.Width(),
        top + static_cast<int>(int64_t{rows} * static_cast<int64_t>(band + 1) / bands));
    surface.SelectClipRegion(&clip);
    platform::Canvas(surface).DrawImage(image, px, py);
    surface.SelectBitmap(nullptr);
  };

  // A band that ran out of memory before drawing is drawn again here once the others are done
  // and their memory is back.
  std::vector<char> failed(static_cast<size_t>(bands), 0);
  platform::ParallelFor(static_cast<size_t>(bands), [&](size_t band) {
    try {
      drawBand(band);
    } catch (const std::bad_alloc&) {
      failed[band] = 1;
    }
  });
  for (size_t band = 0; band < failed.size(); ++band) {
    if (failed[band]) drawBand(band);
  }
}

}  // namespace

platform::Surface* CKVR_BitmapGeneric::GetSurfaceDC() {
  switch (GetType()) {
    case kImageBmpAlpha32:
      if (CKVR_BmpAlpha32* image = HeldBmpAlpha32()) return image->m_dcMem.get();
      return nullptr;
    case kImageArgb:
      if (!m_pSurfaceDC) {
        if (platform::ArgbImage* image = HeldArgbImage()) m_pSurfaceDC = image->OpenSurface();
      }
      return m_pSurfaceDC.get();
    case kImageBitmap:
      if (CKVR_Bitmap* image = HeldBitmap()) return &image->m_dcImage;
      return nullptr;
    case kImageBmp8:
      if (CKVR_Bmp8* image = HeldBmp8()) return &image->m_dcMem;
      return nullptr;
    case kImageBmp16:
      if (CKVR_Bmp16* image = HeldBmp16()) return &image->m_dcMem;
      return nullptr;
    default:
      return nullptr;
  }
}

// The type-9 surface stays with the holder until Clear.
int CKVR_BitmapGeneric::ReleaseSurfaceDC(platform::Surface*) {
  return GetType() == kImageArgb ? 1 : 0;
}

int CKVR_BitmapGeneric::ContainsPoint(int x, int y) {
  if (m_nType != kImageRegion) return 0;
  const RegionObject* object = HeldRegionObject();
  if (object == nullptr || !object->region) return 0;
  return object->region->Contains(x, y) ? 1 : 0;
}

platform::Region* CKVR_BitmapGeneric::GetRegion() {
  if (m_nType != kImageRegion) return nullptr;
  RegionObject* object = HeldRegionObject();
  if (object == nullptr || !object->region) return nullptr;
  return &*object->region;
}

int CKVR_BitmapGeneric::DrawExReserved(platform::Surface*, double, double, double, double) {
  return 0;
}

int CKVR_BitmapGeneric::DrawOnto(CKVR_BitmapGeneric* target, double x, double y) {
  if (target == nullptr) return 0;
  platform::Surface* dc = target->GetSurfaceDC();
  if (dc == nullptr) return 0;
  const int result = Draw(dc, x, y);
  target->ReleaseSurfaceDC(dc);
  return result;
}

int CKVR_BitmapGeneric::DrawEx(platform::Surface* dc, double x, double y, double, double) {
  return Draw(dc, x, y);
}

int CKVR_BitmapGeneric::Draw(platform::Surface* dc, double x, double y) {
  if (dc == nullptr) return 0;
  const int px = DrawPosition(x, m_dOffsetX);
  const int py = DrawPosition(y, m_dOffsetY);
  switch (GetType()) {
    case kImageBmpAlpha32: {
      const CKVR_BmpAlpha32* image = HeldBmpAlpha32();
      if (image != nullptr && image->m_pBits != nullptr) {
        dc->PutDib(px, py, image->m_nWidth, image->m_nHeight, 0, 0, 0, image->m_nHeight,
                   image->m_pBits, image->m_bmih);
      }
      return 1;
    }
    case kImageRegion: {
      const RegionObject* object = HeldRegionObject();
      if (object == nullptr || !object->region) return 0;
      platform::Region moved = *object->region;
      moved.Offset(px, py);
      const platform::Rect box = moved.Box();
      dc->SelectClipRegion(&moved);
      const platform::ColorRef fill = GetColorScheme().GetFillColor().GetColor();
      const uint32_t argb = 0x80000000u | (uint32_t{platform::RedOf(fill)} << 16) |
                            (uint32_t{platform::GreenOf(fill)} << 8) | platform::BlueOf(fill);
      // A box spanning the whole coordinate range is wider than an int: its start moves right
      // until the width fits. What that leaves out lies at negative coordinates, off any target.
      const auto start = [](int32_t from, int32_t to) {
        return static_cast<int32_t>(std::max<int64_t>(from, int64_t{to} - INT_MAX));
      };
      const int32_t left = start(box.left, box.right);
      const int32_t top = start(box.top, box.bottom);
      platform::Canvas(*dc).FillRect(left, top, box.right - left, box.bottom - top, argb);
      dc->SelectClipRegion(nullptr);
      // A region is tinted, not drawn: the result stays 0.
      return 0;
    }
    case kImageArgb: {
      const platform::ArgbImage* image = HeldArgbImage();
      if (image == nullptr) return 0;
      // The canvas copies fully opaque rows as they are (flipped row by row into bottom-up
      // targets) and skips fully transparent ones.
      const platform::Bitmap* target = dc->SelectedBitmap();
      if (target != nullptr && target->BitsPerPixel() == 32 && dc->ClipRegion() == nullptr &&
          int64_t{image->Width()} * image->Height() >= kBandedDrawPixels) {
        DrawImageInBands(*dc, *image, px, py);
      } else {
        platform::Canvas(*dc).DrawImage(*image, px, py);
      }
      return 1;
    }
    case kImageBmp8:
      if (CKVR_Bmp8* image = HeldBmp8()) image->Draw(dc, px, py);
      return 1;
    case kImageBmp16:
      if (CKVR_Bmp16* image = HeldBmp16()) image->Draw(dc, px, py);
      return 1;
    default:  // the device bitmap (type 1) draws nothing
      return 0;
  }
}

int CKVR_BitmapGeneric::FillAlpha(platform::ColorRef color, float opacity) {
  platform::Canvas* surface = GetSurface();
  if (surface == nullptr) return 0;
  // Clamped before the conversion, so huge or NaN opacities give 255 or 0 rather than garbage.
  const double scaled = std::trunc(opacity * 255.0);
  const int a = scaled >= 255.0 ? 255 : scaled > 0.0 ? static_cast<int>(scaled) : 0;
  const uint32_t argb = (static_cast<uint32_t>(a) << 24) |
                        (uint32_t{platform::RedOf(color)} << 16) |
                        (uint32_t{platform::GreenOf(color)} << 8) | platform::BlueOf(color);
  const int w = static_cast<int>(MeasureWidth());
  const int h = static_cast<int>(MeasureHeight());
  surface->FillRect(0, 0, w, h, argb);
  ReleaseSurface(surface);
  return 1;
}

int CKVR_BitmapGeneric::FillSolid(platform::ColorRef color) {
  platform::Surface* dc = GetSurfaceDC();
  if (dc == nullptr) return 0;
  const int w = static_cast<int>(MeasureWidth());
  const int h = static_cast<int>(MeasureHeight());
  dc->FillSolidRect(platform::Rect{0, 0, w, h}, color);
  ReleaseSurfaceDC(dc);
  return 1;
}

platform::ColorRef CKVR_BitmapGeneric::GetPixelColor(int x, int y) {
  platform::Surface* dc = GetSurfaceDC();
  if (dc == nullptr) return 0;
  const platform::ColorRef color = dc->GetPixel(x, y);
  ReleaseSurfaceDC(dc);
  return color;
}

int CKVR_BitmapGeneric::SetPixelColor(int x, int y, platform::ColorRef color) {
  platform::Surface* dc = GetSurfaceDC();
  if (dc == nullptr) return 0;
  dc->SetPixel(x, y, color);
  ReleaseSurfaceDC(dc);
  return 1;
}

int CKVR_BitmapGeneric::MakeColorTransparent(platform::ColorRef key) {
  platform::ArgbImage* image = HeldArgbImage();
  if (GetType() != kImageArgb || image == nullptr) return 0;
  const int w = static_cast<int>(GetWidth());
  const int h = static_cast<int>(GetHeight());
  const uint32_t keyRgb = (uint32_t{platform::RedOf(key)} << 16) |
                          (uint32_t{platform::GreenOf(key)} << 8) | platform::BlueOf(key);
  // A pixel that cannot be read counts as the one read before it.
  uint32_t argb = 0xFF000000u;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      image->GetPixel(x, y, &argb);
      if ((argb & 0x00FFFFFFu) == keyRgb) image->SetPixel(x, y, argb & 0x00FFFFFFu);
    }
  }
  return 1;
}

int CKVR_BitmapGeneric::ReplaceSimilarColor(int keyRed, int keyGreen, int keyBlue, int, int newRed,
                                            int newGreen, int newBlue, int newAlpha,
                                            int hueTolerance, int minTolerance, int maxTolerance) {
  platform::ArgbImage* image = HeldArgbImage();
  if (GetType() != kImageArgb || image == nullptr) return 0;
  const int kr = keyRed & 0xFF;
  const int kg = keyGreen & 0xFF;
  const int kb = keyBlue & 0xFF;
  const int nr = newRed & 0xFF;
  const int ng = newGreen & 0xFF;
  const int nb = newBlue & 0xFF;
  const int na = newAlpha & 0xFF;
  const Hue key = HueOf(kr, kg, kb);
  const int w = static_cast<int>(GetWidth());
  const int h = static_cast<int>(GetHeight());
  const int tolerance = hueTolerance;
  const int half = tolerance / 2;

  uint32_t argb = 0xFF000000u;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      image->GetPixel(x, y, &argb);
      const int a = static_cast<int>(argb >> 24);
      const int r = static_cast<int>((argb >> 16) & 0xFF);
      const int g = static_cast<int>((argb >> 8) & 0xFF);
      const int b = static_cast<int>(argb & 0xFF);
      if (!OrderKept(kr, kg, r, g) || !OrderKept(kg, kb, g, b) || !OrderKept(kb, kr, b, r)) {
        continue;
      }
      const Hue pixel = HueOf(r, g, b);
      const int d =
          std::abs(key.nb - pixel.nb) + std::abs(key.ng - pixel.ng) + std::abs(key.nr - pixel.nr);
      if (d > tolerance) continue;
      if (std::abs(key.mn - pixel.mn) > minTolerance) continue;
      if (std::abs(key.mx - pixel.mx) > maxTolerance) continue;
      const int k = d < half ? 0 : (d - half) * 2;
      // With no tolerance only exact matches reach here; they take the new colour fully. The old
      // pixel's share grows to all of it at d = T: for an odd T, k reaches T + 1 there, and an
      // unclamped share above 1 would wrap the channels through their low 8 bits.
      const double m =
          tolerance == 0 ? 0.0 : std::clamp(static_cast<double>(k) / tolerance, 0.0, 1.0);
      const double n = 1.0 - m;
      auto mix = [m, n](int old, int fresh) {
        return static_cast<uint32_t>(static_cast<int>(old * m + fresh * n)) & 0xFFu;
      };
      image->SetPixel(x, y,
                      (mix(a, na) << 24) | (mix(r, nr) << 16) | (mix(g, ng) << 8) | mix(b, nb));
    }
  }
  return 1;
}
