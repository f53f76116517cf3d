// The 32-bit pixel image: bytes blue, green, red, alpha; rows bottom-up; stride 4 x width.
// Pixel (x, y) from the top-left is m_pBits[(m_nHeight - 1 - y) * m_nWidth + x].
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/bitmap.h"
#include "platform/codecs.h"
#include "platform/surface.h"
#include "platform/types.h"
#include "toolkit/core/object.h"

class CKVR_BmpAlpha32 : public CKVR_Object {
 public:
  CKVR_BmpAlpha32();
  ~CKVR_BmpAlpha32() override;

  int SetSize(int width, int height);
  void Clear();
  int LoadBmpFile(const char* path);
  int SaveBmp24(const char* path);

  uint32_t* m_pBits = nullptr;
  int32_t m_nHeight = 0;
  int32_t m_nWidth = 0;
  // The memory surface with the pixel store selected; null while the image is empty.
  std::unique_ptr<platform::Surface> m_dcMem;
  std::unique_ptr<platform::Bitmap> m_bmpDib;
  platform::BitmapInfoHeader m_bmih;

 protected:
  void Reset();
  void CreateSurface();
};

// Writes image through one of platform::ImageEncoders() as an opaque picture (the alpha bytes
// are not written): 1 when written, 0 otherwise with a one-line reason in platform::LastError().
int SaveImageOpaque(const CKVR_BmpAlpha32& image, const std::string& path,
                    const platform::ImageEncoder& encoder,
                    const platform::EncodeOptions& options = platform::EncodeOptions{});
