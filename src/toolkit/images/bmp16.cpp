/*
 * Works on 5-5-5 pixels mostly by handing the work on: loading, storing, clipping and allocation
 * go to helpers shared with other image types. The copies that look at pixel values, and the
 * blend, share one path: ForEachClippedRow cuts the rectangle against both images and gives a
 * lambda the rows that remain, and the lambda calls a row kernel. The forms ending in All pass the
 * source's whole area to their rectangle form. Darken skips the clipping and runs its kernel over
 * the whole store.
 */
#include "toolkit/images/bmp16.h"

#include "platform/types.h"
#include "toolkit/images/bmp16_kernels.h"
#include "toolkit/images/bmp8.h"
#include "toolkit/images/bmp_alpha32.h"
#include "toolkit/images/dib_image.h"

namespace td = toolkit_detail;

CKVR_Bmp16::CKVR_Bmp16() = default;

CKVR_Bmp16::~CKVR_Bmp16() {
  // A derived class's part is already gone here, so the qualified name states which Free runs.
  CKVR_Bmp16::Free();
}

int CKVR_Bmp16::Serialize(platform::Archive& ar) {
  const auto none = [](platform::Archive&) {};
  return td::SerializeDib(*this, ar, 0, none, none);
}

int CKVR_Bmp16::LoadBmpFile(const char* path) {
  return td::LoadDibFile(*this, path, [] {});
}

int CKVR_Bmp16::LoadBmpResource(int id) {
  return td::LoadDibResource(*this, id);
}

int CKVR_Bmp16::SaveBmp24(const char* path) {
  // At the row width, so the file is as wide as the rows.
  CKVR_BmpAlpha32 picture;
  if (picture.SetSize(m_nWidth, m_nHeight) == 0) return 0;
  if (picture.m_dcMem) {
    picture.m_dcMem->CopyPixels(0, 0, m_nWidth, m_nHeight, m_dcMem, 0, 0);
    // The flush stands between the surface copy and the save so that pending drawing is finished
    // before the picture is written out.
    platform::Flush();
  }
  return picture.SaveBmp24(path);
}

int CKVR_Bmp16::ClipCopyRect(const CKVR_Bmp16* src, int* sx, int* sy, int* w, int* h, int* dx,
                             int* dy) {
  return td::ClipDibRect(*this, src, sx, sy, w, h, dx, dy);
}

void CKVR_Bmp16::Copy(const CKVR_Bmp16* src, int sx, int sy, int w, int h, int dx, int dy) {
  td::CopyDibRect(*this, src, sx, sy, w, h, dx, dy);
}

void CKVR_Bmp16::CopyAll(const CKVR_Bmp16* src, int dx, int dy) {
  // The null test must come first because the source's size is read here. m_nWidth is the rounded
  // row width, so padding columns belong to the rectangle.
  if (src != nullptr) Copy(src, 0, 0, src->m_nWidth, src->m_nHeight, dx, dy);
}

void CKVR_Bmp16::CopyTransparent(const CKVR_Bmp16* src, int sx, int sy, int w, int h, int dx,
                                 int dy) {
  td::ForEachClippedRow(*this, src, sx, sy, w, h, dx, dy,
                        [](uint16_t* d, const uint16_t* s, int n, int, int) {
                          // Skipping 0 means black source pixels leave the destination as it was.
                          td::CopySkippingRow(d, s, static_cast<size_t>(n), 0);
                        });
}

void CKVR_Bmp16::CopyTransparentAll(const CKVR_Bmp16* src, int dx, int dy) {
  if (src != nullptr) CopyTransparent(src, 0, 0, src->m_nWidth, src->m_nHeight, dx, dy);
}

void CKVR_Bmp16::CopyKeyed(const CKVR_Bmp16* src, int sx, int sy, int w, int h, int dx, int dy) {
  td::ForEachClippedRow(*this, src, sx, sy, w, h, dx, dy,
                        [](uint16_t* d, const uint16_t* s, int n, int, int) {
                          // Black is copied here like other colours; only pixels equal to the key
                          // are left out.
                          td::CopySkippingRow(d, s, static_cast<size_t>(n), kColorKey);
                        });
}

void CKVR_Bmp16::CopyKeyedAll(const CKVR_Bmp16* src, int dx, int dy) {
  if (src != nullptr) CopyKeyed(src, 0, 0, src->m_nWidth, src->m_nHeight, dx, dy);
}

void CKVR_Bmp16::PunchBlack(const CKVR_Bmp16* src, int sx, int sy, int w, int h, int dx, int dy) {
  td::ForEachClippedRow(*this, src, sx, sy, w, h, dx, dy,
                        [](uint16_t* d, const uint16_t* s, int n, int, int) {
                          // The source serves purely as a stencil: its zero pixels blacken the
                          // destination, and its other colours are never copied.
                          td::PunchBlackRow(d, s, static_cast<size_t>(n));
                        });
}

void CKVR_Bmp16::PunchBlackAll(const CKVR_Bmp16* src, int dx, int dy) {
  if (src != nullptr) PunchBlack(src, 0, 0, src->m_nWidth, src->m_nHeight, dx, dy);
}

void CKVR_Bmp16::BlendAlpha(const CKVR_Bmp16* src, const CKVR_Bmp8* alpha, int sx, int sy, int w,
                            int h, int dx, int dy) {
  // The alpha bytes are read at the source's positions with the source's row width: only an
  // alpha image of exactly the source's size has a byte for every one of them.
  if (src == nullptr || alpha == nullptr || alpha->m_pBits == nullptr ||
      alpha->m_nWidth != src->m_nWidth || alpha->m_nHeight != src->m_nHeight) {
    return;
  }
  td::ForEachClippedRow(*this, src, sx, sy, w, h, dx, dy,
                        [alpha](uint16_t* d, const uint16_t* s, int n, int x, int y) {
                          // x and y are the source position of the row's first pixel after
                          // clipping. With a row width of 8, position (3, 2) reads alpha byte 2 x
                          // 8 + 3 = 19.
                          const uint8_t* a =
                              alpha->m_pBits + static_cast<ptrdiff_t>(y) * alpha->m_nWidth + x;
                          td::BlendAlphaRow(d, s, a, static_cast<size_t>(n));
                        });
}

void CKVR_Bmp16::BlendAlphaAll(const CKVR_Bmp16* src, const CKVR_Bmp8* alpha, int dx, int dy) {
  if (src != nullptr) BlendAlpha(src, alpha, 0, 0, src->m_nWidth, src->m_nHeight, dx, dy);
}

int CKVR_Bmp16::Draw(platform::Surface* dc, int x, int y) {
  return td::DrawDib(*this, dc, x, y);
}

// The result has red in the low byte. The low three bits of a channel stay 0, so full white 0x7FFF
// becomes 0xF8F8F8, not 0xFFFFFF.
unsigned CKVR_Bmp16::ColorFrom16(unsigned value) {
  const unsigned red = ((value >> 10) & 31) << 3;
  const unsigned green = ((value >> 5) & 31) << 3;
  const unsigned blue = (value & 31) << 3;
  return red | (green << 8) | (blue << 16);
}

// Drops the low three bits of a channel: 200 and 207 both become 25, which ColorFrom16 turns back
// into 200.
unsigned short CKVR_Bmp16::ColorTo16(unsigned color) {
  return static_cast<unsigned short>(((platform::RedOf(color) >> 3) << 10) |
                                     ((platform::GreenOf(color) >> 3) << 5) |
                                     (platform::BlueOf(color) >> 3));
}

// Takes a pixel value already in 16-bit form, of which the low 16 bits count; a colour has to go
// through ColorTo16 first.
void CKVR_Bmp16::Fill(unsigned value) {
  td::FillDib(*this, static_cast<uint16_t>(value));
}

void CKVR_Bmp16::Darken(int n) {
  if (m_pBits == nullptr) return;
  // Just the low byte of n counts, so 256 changes nothing and -1 acts as 255, giving black. With n
  // = 55, k is 200 and a channel of 31 becomes 31 x 200 / 255 = 24.
  const unsigned k = 255 - (static_cast<unsigned>(n) & 0xFF);
  if (k == 255) return;  // n's low byte 0: every channel stays
  // Rows have no gaps, so the whole image is handled as a single run of pixels.
  td::DarkenRow(m_pBits, static_cast<size_t>(m_nWidth) * m_nHeight, k);
}

int CKVR_Bmp16::Create(int width, int height) {
  return td::CreateDib(*this, width, height);
}

int CKVR_Bmp16::Free() {
  return td::FreeDib(*this);
}
