/*
 * Implements an image of one-byte colour-table indices, mostly by handing the work to the
 * templates shared with the 16-bit image and adding what concerns the colour table. Creation
 * installs the default palette, so a load or an archive read starts from it and then may replace
 * it. The templates call back into the virtual operations here, so an override of Create, Free or
 * ClipCopyRect also changes the loads and the copies. The palette calls answer 0 until a store
 * exists.
 */
#include "toolkit/images/bmp8.h"

#include "platform/types.h"
#include "toolkit/images/dib_image.h"

namespace td = toolkit_detail;

namespace {

constexpr int kColorCount = 256;

}  // namespace

CKVR_Bmp8::CKVR_Bmp8() = default;

// The store is deselected and freed here, because m_bmpDib is declared after m_dcMem and would
// otherwise be destroyed first, while still selected.
CKVR_Bmp8::~CKVR_Bmp8() {
  CKVR_Bmp8::Free();
}

int CKVR_Bmp8::Serialize(platform::Archive& ar) {
  // Before the pixels: the 256 table entries as little-endian COLORREFs.
  const auto storeTable = [this](platform::Archive& out) {
    for (int i = 0; i < kColorCount; ++i) out.WriteUInt32(GetPaletteColor(i));
  };
  const auto loadTable = [this](platform::Archive& in) {
    for (int i = 0; i < kColorCount; ++i) SetPaletteColor(i, in.ReadUInt32());
  };
  // The 1024 bytes announced here must equal what loadTable reads, since the same total is checked
  // against the archive and skipped when the image is refused.
  return td::SerializeDib(*this, ar, uint64_t{kColorCount} * 4, storeTable, loadTable);
}

int CKVR_Bmp8::SetGreyPalette() {
  if (!m_bmpDib) return 0;
  platform::RgbQuad grey[kColorCount];
  for (int i = 0; i < kColorCount; ++i) {
    const auto v = static_cast<uint8_t>(i);
    grey[i] = platform::RgbQuad{v, v, v, 0};
  }
  m_bmpDib->SetColorTable(0, kColorCount, grey);
  return 1;
}

int CKVR_Bmp8::SetDefaultPalette() {
  if (!m_bmpDib) return 0;
  const std::vector<platform::RgbQuad>& stock = platform::DefaultPalette();
  m_bmpDib->SetColorTable(0, static_cast<int>(stock.size()), stock.data());
  return 1;
}

int CKVR_Bmp8::LoadBmpFile(const char* path) {
  return td::LoadDibFile(*this, path, [] {});
}

int CKVR_Bmp8::LoadBmpResource(int id) {
  return td::LoadDibResource(*this, id);
}

int CKVR_Bmp8::LoadBmpFileGrey(const char* path) {
  // The grey table has to be in place before the pixels are copied, because the copy matches
  // colours to the nearest entry of the table it finds.
  return td::LoadDibFile(*this, path, [this] { SetGreyPalette(); });
}

int CKVR_Bmp8::ClipCopyRect(const CKVR_Bmp8* src, int* sx, int* sy, int* w, int* h, int* dx,
                            int* dy) {
  return td::ClipDibRect(*this, src, sx, sy, w, h, dx, dy);
}

void CKVR_Bmp8::Copy(const CKVR_Bmp8* src, int sx, int sy, int w, int h, int dx, int dy) {
  td::CopyDibRect(*this, src, sx, sy, w, h, dx, dy);
}

void CKVR_Bmp8::CopyAll(const CKVR_Bmp8* src, int dx, int dy) {
  if (src != nullptr) Copy(src, 0, 0, src->m_nWidth, src->m_nHeight, dx, dy);
}

void CKVR_Bmp8::CopyTransparent(const CKVR_Bmp8* src, int sx, int sy, int w, int h, int dx,
                                int dy) {
  td::ForEachClippedRow(*this, src, sx, sy, w, h, dx, dy,
                        [](uint8_t* d, const uint8_t* s, int n, int, int) {
                          // Index 0 means transparent, whatever colour entry 0 holds; such pixels
                          // keep the destination's index.
                          for (int i = 0; i < n; ++i) d[i] = s[i] != 0 ? s[i] : d[i];
                        });
}

void CKVR_Bmp8::CopyTransparentAll(const CKVR_Bmp8* src, int dx, int dy) {
  if (src != nullptr) CopyTransparent(src, 0, 0, src->m_nWidth, src->m_nHeight, dx, dy);
}

int CKVR_Bmp8::Draw(platform::Surface* dc, int x, int y) {
  return td::DrawDib(*this, dc, x, y);
}

int CKVR_Bmp8::SetPaletteColor(int index, unsigned color) {
  if (!m_bmpDib) return 0;
  // The two layouts hold the channels in opposite order: color 0x00102030 gives blue 0x10, green
  // 0x20 and red 0x30.
  const platform::RgbQuad entry{platform::BlueOf(color), platform::GreenOf(color),
                                platform::RedOf(color), static_cast<uint8_t>(color >> 24)};
  return m_bmpDib->SetColorTable(index, 1, &entry) == 1 ? 1 : 0;
}

unsigned CKVR_Bmp8::GetPaletteColor(int index) {
  platform::RgbQuad entry;
  // The 0 returned on failure is also the value of a black entry, so a caller cannot tell them
  // apart.
  if (!m_bmpDib || m_bmpDib->GetColorTable(index, 1, &entry) != 1) return 0;
  return platform::Rgb(entry.rgbRed, entry.rgbGreen, entry.rgbBlue);
}

void CKVR_Bmp8::Fill(unsigned index) {
  td::FillDib(*this, static_cast<uint8_t>(index));
}

int CKVR_Bmp8::Create(int width, int height) {
  if (td::CreateDib(*this, width, height) == 0) return 0;
  SetDefaultPalette();
  return 1;
}

int CKVR_Bmp8::Free() {
  return td::FreeDib(*this);
}
