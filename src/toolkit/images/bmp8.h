// The 8-bit image: one byte per pixel, an index into a 256-entry colour table (blue, green,
// red, reserved); rows top-down, m_nWidth bytes each (the asked width rounded up to a multiple
// of 4), no gaps. Pixel (x, y) from the top-left is m_pBits[y * m_nWidth + x]. A new image has
// the platform's default palette in its first entries, black in the rest, every pixel 0.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/archive.h"
#include "platform/bitmap.h"
#include "platform/surface.h"
#include "toolkit/core/object.h"

class CKVR_Bmp8 : public CKVR_Object {
 public:
  CKVR_Bmp8();

  // Virtual operations: the base's, with Serialize and the destructor replaced, then these.
  // The record: m_nWidth, m_nHeight, then (only with a store) the 256 table entries as
  // COLORREFs and the pixels (no base record).
  int Serialize(platform::Archive& ar) override;
  ~CKVR_Bmp8() override;
  virtual int SetGreyPalette();
  virtual int SetDefaultPalette();
  virtual int LoadBmpFile(const char* path);
  virtual int LoadBmpResource(int id);
  virtual int LoadBmpFileGrey(const char* path);
  virtual int ClipCopyRect(const CKVR_Bmp8* src, int* sx, int* sy, int* w, int* h, int* dx,
                           int* dy);
  virtual void Copy(const CKVR_Bmp8* src, int sx, int sy, int w, int h, int dx, int dy);
  virtual void CopyAll(const CKVR_Bmp8* src, int dx, int dy);
  virtual void CopyTransparent(const CKVR_Bmp8* src, int sx, int sy, int w, int h, int dx, int dy);
  virtual void CopyTransparentAll(const CKVR_Bmp8* src, int dx, int dy);
  virtual int Draw(platform::Surface* dc, int x, int y);
  // Entry index (0-255) from or as a COLORREF (0x00BBGGRR); writing keeps the COLORREF's top
  // byte in the entry's reserved byte. Get answers 0 for an entry that cannot be read.
  virtual int SetPaletteColor(int index, unsigned color);
  virtual unsigned GetPaletteColor(int index);
  virtual void Fill(unsigned index);
  virtual int Create(int width, int height);
  virtual int Free();

  int32_t m_nRequestedWidth = 0;
  int32_t m_nWidth = 0;
  int32_t m_nHeight = 0;
  platform::Surface m_dcMem;
  uint8_t* m_pBits = nullptr;
  std::unique_ptr<platform::Bitmap> m_bmpDib;
};
