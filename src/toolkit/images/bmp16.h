// The 16-bit image: 5 bits each of red (bits 10-14), green (5-9) and blue (0-4), bit 15 0; rows
// top-down, m_nWidth pixels each (the asked width rounded up to a multiple of 4), no gaps.
// Pixel (x, y) from the top-left is m_pBits[y * m_nWidth + x]. Sprite-style: rectangle copies
// between 16-bit images, clipped against both, opaque, transparent (0), keyed (0xFFFE),
// black punch-out and blended through an 8-bit alpha image.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/archive.h"
#include "platform/bitmap.h"
#include "platform/surface.h"
#include "toolkit/core/object.h"

class CKVR_Bmp8;

class CKVR_Bmp16 : public CKVR_Object {
 public:
  // The colour key of CopyKeyed: bit 15 set, which no 5-5-5 colour has.
  static constexpr uint16_t kColorKey = 0xFFFE;

  CKVR_Bmp16();

  // Virtual operations: the base's, with Serialize and the destructor replaced, then these.
  // The record: m_nWidth, m_nHeight, then (only with a store) the pixels (no base record).
  int Serialize(platform::Archive& ar) override;
  ~CKVR_Bmp16() override;
  virtual int LoadBmpFile(const char* path);
  virtual int LoadBmpResource(int id);
  virtual int SaveBmp24(const char* path);
  virtual int ClipCopyRect(const CKVR_Bmp16* src, int* sx, int* sy, int* w, int* h, int* dx,
                           int* dy);
  virtual void Copy(const CKVR_Bmp16* src, int sx, int sy, int w, int h, int dx, int dy);
  virtual void CopyAll(const CKVR_Bmp16* src, int dx, int dy);
  virtual void CopyTransparent(const CKVR_Bmp16* src, int sx, int sy, int w, int h, int dx, int dy);
  virtual void CopyTransparentAll(const CKVR_Bmp16* src, int dx, int dy);
  virtual void CopyKeyed(const CKVR_Bmp16* src, int sx, int sy, int w, int h, int dx, int dy);
  virtual void CopyKeyedAll(const CKVR_Bmp16* src, int dx, int dy);
  virtual void PunchBlack(const CKVR_Bmp16* src, int sx, int sy, int w, int h, int dx, int dy);
  virtual void PunchBlackAll(const CKVR_Bmp16* src, int dx, int dy);
  // alpha gives a = 0..255 per source pixel and must be exactly as wide and as tall as src;
  // with any other alpha image (or none) nothing is blended.
  virtual void BlendAlpha(const CKVR_Bmp16* src, const CKVR_Bmp8* alpha, int sx, int sy, int w,
                          int h, int dx, int dy);
  virtual void BlendAlphaAll(const CKVR_Bmp16* src, const CKVR_Bmp8* alpha, int dx, int dy);
  virtual int Draw(platform::Surface* dc, int x, int y);
  virtual unsigned ColorFrom16(unsigned value);
  virtual unsigned short ColorTo16(unsigned color);
  virtual void Fill(unsigned value);
  virtual void Darken(int n);
  virtual int Create(int width, int height);
  virtual int Free();

  int32_t m_nRequestedWidth = 0;
  int32_t m_nWidth = 0;
  int32_t m_nHeight = 0;
  platform::Surface m_dcMem;
  uint16_t* m_pBits = nullptr;
  std::unique_ptr<platform::Bitmap> m_bmpDib;
};
