/*
 * Keeps a 32-bit bottom-up pixel store together with the memory surface it is selected into, and
 * loads it from BMP files or encodes it as an opaque picture. SetSize, Clear and Reset all end in
 * CreateSurface, which drops the old store and makes a new one when the size is positive. The size
 * fields, the header, the bitmap, the surface and m_pBits describe one store and have to change
 * together; an empty image has null pointers and a size of 0 x 0.
 */
#include "toolkit/images/bmp_alpha32.h"

#include <cstddef>
#include <new>
#include <utility>

#include "platform/argb_image.h"
#include "platform/bmp_reader.h"
#include "platform/codecs.h"

CKVR_BmpAlpha32::CKVR_BmpAlpha32() {
  Reset();
}

CKVR_BmpAlpha32::~CKVR_BmpAlpha32() {
  Clear();
}

// A size with either side at 0 or below makes an empty image and counts as success. The old pixels
// are lost in all cases, even when the new store cannot be made.
int CKVR_BmpAlpha32::SetSize(int width, int height) {
  if (width <= 0 || height <= 0) {
    width = 0;
    height = 0;
  }
  m_nWidth = width;
  m_nHeight = height;
  CreateSurface();
  // CreateSurface zeroes the members on failure, so the test uses the local width, which still
  // holds the size asked for.
  return (width > 0 && m_pBits == nullptr) ? 0 : 1;
}

void CKVR_BmpAlpha32::Clear() {
  // The surface goes first so that the bitmap is selected nowhere when it is freed.
  if (m_dcMem) m_dcMem->SelectBitmap(nullptr);
  m_dcMem.reset();
  m_bmpDib.reset();
  m_pBits = nullptr;
  Reset();
}

void CKVR_BmpAlpha32::Reset() {
  m_bmih = platform::BitmapInfoHeader{};
  m_bmih.biSize = 40;
  m_bmih.biPlanes = 1;
  m_bmih.biBitCount = 32;
  m_bmih.biCompression = platform::kBiRgb;
  m_nWidth = 0;
  m_nHeight = 0;
  CreateSurface();
}

void CKVR_BmpAlpha32::CreateSurface() {
  m_bmih.biWidth = m_nWidth;
  m_bmih.biHeight = m_nHeight;  // positive: bottom-up
  // The old store is released before the new one is made, so the two are never held at once.
  if (m_dcMem) m_dcMem->SelectBitmap(nullptr);
  m_dcMem.reset();
  m_bmpDib.reset();
  m_pBits = nullptr;
  if (m_nWidth <= 0 || m_nHeight <= 0) return;

  // Running out of memory here ends in an empty image, not in an exception, which lets SetSize
  // answer 0.
  std::unique_ptr<platform::Surface> surface(new (std::nothrow) platform::Surface());
  std::unique_ptr<platform::Bitmap> bitmap;
  if (surface) {
    try {
      bitmap = platform::Bitmap::CreateDibSection(m_bmih);
    } catch (const std::bad_alloc&) {
      bitmap.reset();
    }
  }
  if (!surface || !bitmap || bitmap->Bits() == nullptr) {
    m_nWidth = 0;
    m_nHeight = 0;
    m_bmih.biWidth = 0;
    m_bmih.biHeight = 0;
    return;
  }
  m_bmpDib = std::move(bitmap);
  m_dcMem = std::move(surface);
  m_dcMem->SelectBitmap(m_bmpDib.get());
  m_pBits = reinterpret_cast<uint32_t*>(m_bmpDib->Bits());
}

int CKVR_BmpAlpha32::LoadBmpFile(const char* path) {
  if (path == nullptr) return 0;
  std::unique_ptr<platform::Bitmap> loaded =
      platform::LoadBmpFile(path, platform::BmpLoadMode::ScreenFormat);
  if (!loaded) {
    // SaveBmp24 writes an empty image as a well-formed 0 x 0 file: it reads back as one.
    if (!platform::IsEmptyBmpFile(path)) return 0;
    Clear();
    return 1;
  }
  const int width = loaded->Width();
  const int height = loaded->Height();
  if (width <= 0 || height <= 0) return 0;

  // Built aside and swapped in, so that a failure leaves this image as it was.
  CKVR_BmpAlpha32 fresh;
  if (fresh.SetSize(width, height) == 0) return 0;
  platform::Surface source;
  source.SelectBitmap(loaded.get());
  const bool copied = fresh.m_dcMem->CopyPixels(0, 0, width, height, source, 0, 0);
  // Deselected on both outcomes, before loaded frees the bitmap at the end of the function.
  source.SelectBitmap(nullptr);
  platform::Flush();
  if (!copied) return 0;

  // After the swaps fresh owns the old store and its destructor releases it. m_pBits points into
  // m_bmpDib, so leaving out one field would tie this image to memory that fresh frees.
  std::swap(m_pBits, fresh.m_pBits);
  std::swap(m_nWidth, fresh.m_nWidth);
  std::swap(m_nHeight, fresh.m_nHeight);
  std::swap(m_dcMem, fresh.m_dcMem);
  std::swap(m_bmpDib, fresh.m_bmpDib);
  std::swap(m_bmih, fresh.m_bmih);
  return 1;
}

int SaveImageOpaque(const CKVR_BmpAlpha32& image, const std::string& path,
                    const platform::ImageEncoder& encoder, const platform::EncodeOptions& options) {
  if (image.m_pBits == nullptr) {
    platform::SetLastError("the image is empty");
    return 0;
  }
  std::unique_ptr<platform::ArgbImage> argb =
      platform::ArgbImage::Create(image.m_nWidth, image.m_nHeight);
  if (!argb) {
    platform::SetLastError("out of memory");
    return 0;
  }
  // Bottom-up rows to top-down ones; opaque pixels are their own premultiplied form.
  const int width = image.m_nWidth;
  for (int y = 0; y < image.m_nHeight; ++y) {
    // With a height of 3, y = 0 reads store row 2 and y = 2 reads store row 0.
    const uint32_t* src = image.m_pBits + static_cast<ptrdiff_t>(image.m_nHeight - 1 - y) * width;
    uint32_t* dst = argb->Row(y);
    // Sets the alpha byte and keeps the colour: 0x00123456 becomes 0xFF123456. The image itself is
    // not changed.
    for (int x = 0; x < width; ++x) dst[x] = src[x] | 0xFF000000u;
  }
  return platform::EncodeImageFile(*argb, path, encoder, options) ? 1 : 0;
}
