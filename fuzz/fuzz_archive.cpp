// Feeds arbitrary bytes to the toolkit's archive loaders: the first byte chooses one holder
// record, several holder records in a row, the device bitmap's record, the tile map's record,
// or the 8-bit or the 16-bit image's record. Whatever loads is measured and drawn, and must store
// a record that loads back and stores the same again. Any crash, over-read, leak, undefined
// behaviour or unstable record is a finding.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/huge_rle.h"
#include "platform/archive.h"
#include "platform/bitmap.h"
#include "platform/surface.h"
#include "toolkit/holder/bitmap_generic.h"
#include "toolkit/images/bitmap.h"
#include "toolkit/images/bmp16.h"
#include "toolkit/images/bmp8.h"
#include "toolkit/sprites/game_map.h"
#include "toolkit/sprites/image_bank.h"

namespace {

template <class T>
std::vector<uint8_t> Record(T& object) {
  std::vector<uint8_t> bytes;
  platform::Archive ar = platform::Archive::ForStoring(bytes);
  object.Serialize(ar);
  return bytes;
}

// What an object stores must load back whole and store the same bytes again.
template <class T>
void CheckRoundTrip(T& object) {
  const std::vector<uint8_t> first = Record(object);
  T again;
  try {
    platform::Archive ar = platform::Archive::ForLoading(first.data(), first.size());
    again.Serialize(ar);
    if (ar.Remaining() != 0u) std::abort();
  } catch (...) {
    std::abort();
  }
  if (Record(again) != first) std::abort();
}

void Exercise(CKVR_BitmapGeneric& h) {
  h.GetWidth();
  h.GetHeight();
  h.GetDataSize();
  auto target = platform::Bitmap::CreateCompatible(8, 8);
  platform::Surface dc;
  dc.SelectBitmap(target.get());
  h.Draw(&dc, 0, 0);
  h.Draw(&dc, -3.5, 2);
  dc.SelectBitmap(nullptr);
}

// Copies, blends and draws a loaded image with itself and with a small image of its class, at
// positions taken from its own size, so the clipping meets every edge.
template <class Image, class Op>
void ExerciseCopies(Image& image, Op moreOps) {
  Image small;
  small.Create(5, 3);
  small.Fill(0xFFFE);
  const int w = image.m_nWidth;
  const int h = image.m_nHeight;
  for (const int at : {-w, -2, 0, 1, w - 1, w}) {
    image.Copy(&small, 0, 0, 5, 3, at, h - 1);
    image.CopyAll(&image, at, -at);
    image.CopyTransparent(&image, at, 1, w, h, 2, at);
    small.CopyTransparentAll(&image, -at, at);
    moreOps(image, small, at);
  }
  image.Fill(7);
  auto target = platform::Bitmap::CreateCompatible(8, 8);
  platform::Surface dc;
  dc.SelectBitmap(target.get());
  image.Draw(&dc, -1, 2);
  dc.SelectBitmap(nullptr);
}

// A loaded map is looked up, drawn through a bank of two tiles (a 32-bit image and a decoded
// one) from views inside, left of and far off the map, and edited.
void Exercise(CKVR_GameMap& map) {
  static CKVR_SimpleImageBank* bank = [] {
    auto* made = new CKVR_SimpleImageBank();
    auto pixels = std::make_unique<CKVR_BitmapGeneric>();
    pixels->Create(kImageBmpAlpha32, 3, 2, 0);
    made->AddImage(std::move(pixels));
    auto decoded = platform::ArgbImage::Create(2, 3);
    auto image = std::make_unique<CKVR_BitmapGeneric>();
    if (decoded) image->CopyFromImage(*decoded);
    made->AddImage(std::move(image));
    return made;
  }();
  static CKVR_BitmapGeneric* target = [] {
    auto* made = new CKVR_BitmapGeneric();
    made->Create(kImageBmpAlpha32, 8, 8, 0);
    return made;
  }();
  for (int v : {0, 31, 95, -1, INT_MAX, INT_MIN}) {
    map.ColumnAtX(v);
    map.RowAtY(v);
    map.GetCell(v, 1);
  }
  const platform::Rect area{0, 0, 64, 48};
  map.DrawOnto(bank, target, 0, 0, area);
  map.DrawOnto(bank, target, -40, -3, area);
  map.Draw(bank, target->GetSurfaceDC(), 5, 70, area);
  map.DrawOnto(bank, target, INT_MIN, INT_MAX, area);
  map.DrawOnto(bank, target, 3, 3, platform::Rect{INT_MAX, INT_MAX, INT_MIN, INT_MIN});
  map.InsertRow(1);
  map.InsertColumn(-1);
  map.SetCell(0, 0, 1);
  map.RemoveRow(0);
  map.RemoveColumn(map.GetColumnCount() - 1);
}

// A type-9 record may carry a huge RLE BMP anywhere in it; see huge_rle.h.
bool HoldsHugeRleBmp(const uint8_t* data, size_t size) {
  for (size_t at = 0; at + 1 < size; ++at) {
    if (data[at] == 'B' && data[at + 1] == 'M' && IsHugeRleBmp(data + at, size - at)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (data == nullptr || size < 1 || HoldsHugeRleBmp(data, size)) return 0;
  // The first byte: 0x80 and 0x81 choose the 8- and the 16-bit image; any other value modulo 4
  // the holder, the holders, the device bitmap or the tile map (the corpus relies on these).
  const int mode = data[0] == 0x80 ? 4 : data[0] == 0x81 ? 5 : data[0] % 4;
  platform::Archive ar = platform::Archive::ForLoading(data + 1, size - 1);
  try {
    if (mode == 3) {
      CKVR_GameMap map;
      map.Serialize(ar);
      CheckRoundTrip(map);
      Exercise(map);
      CheckRoundTrip(map);
      return 0;
    }
    if (mode == 2) {
      CKVR_Bitmap bitmap;
      bitmap.Serialize(ar);
      CheckRoundTrip(bitmap);
      bitmap.Resize(3, 2);
      bitmap.Create(3, 2, 1);
      CheckRoundTrip(bitmap);
      return 0;
    }
    if (mode == 4) {
      CKVR_Bmp8 image;
      image.Serialize(ar);
      CheckRoundTrip(image);
      ExerciseCopies(image, [](CKVR_Bmp8& i, CKVR_Bmp8&, int at) { i.SetPaletteColor(at, 0); });
      CheckRoundTrip(image);
      return 0;
    }
    if (mode == 5) {
      CKVR_Bmp16 image;
      image.Serialize(ar);
      CheckRoundTrip(image);
      CKVR_Bmp8 alpha;
      alpha.Create(image.m_nRequestedWidth, image.m_nHeight);
      alpha.Fill(200);
      ExerciseCopies(image, [&alpha](CKVR_Bmp16& i, CKVR_Bmp16& small, int at) {
        i.CopyKeyed(&small, 0, 0, 5, 3, at, 0);
        i.PunchBlack(&i, 1, at, 3, 3, at, 1);
        i.BlendAlphaAll(&i, &alpha, at, 1);
        i.BlendAlpha(&small, &alpha, 0, 0, 5, 3, at, at);
        i.Darken(at);
      });
      CheckRoundTrip(image);
      return 0;
    }
    const int records = mode == 0 ? 1 : 8;
    for (int i = 0; i < records; ++i) {
      CKVR_BitmapGeneric holder;
      holder.Serialize(ar);
      Exercise(holder);
      CheckRoundTrip(holder);
    }
  } catch (const platform::ArchiveError&) {
    // Data that ends early, or counts beyond the data: the archive's own refusal.
  }
  return 0;
}
