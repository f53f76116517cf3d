#include "toolkit/images/bitmap.h"

#include <utility>

#include "platform/bmp_reader.h"
#include "platform/resources.h"
#include "toolkit/images/dib_block.h"

namespace {

// Releasing restores the state saved before the bitmap was selected, which deselects it. A
// bitmap still selected after that (selected by someone who saved no state) is deselected
// directly: the surface must never be left pointing at a freed bitmap.
void Deselect(platform::Surface& dc, const platform::Bitmap* bitmap) {
  dc.RestoreState(-1);
  if (bitmap != nullptr && dc.SelectedBitmap() == bitmap) dc.SelectBitmap(nullptr);
}

std::unique_ptr<platform::Bitmap> NewMask(int width, int height) {
  return platform::Bitmap::CreateDeviceBitmap(width, height, 1, 1);
}

}  // namespace

CKVR_Bitmap::CKVR_Bitmap() = default;

CKVR_Bitmap::~CKVR_Bitmap() {
  ReleaseAll();
}

void CKVR_Bitmap::ReleaseImage() {
  Deselect(m_dcImage, m_bmpImage.get());
  m_bmpImage.reset();
}

void CKVR_Bitmap::ReleaseMask() {
  Deselect(m_dcMask, m_bmpMask.get());
  m_bmpMask.reset();
  m_bHasMask = 0;
}

void CKVR_Bitmap::ReleaseAll() {
  ReleaseImage();
  ReleaseMask();
  m_nWidth = 0;
  m_nHeight = 0;
}

int CKVR_Bitmap::LoadBmpResource(int imageId, int maskId) {
  ReleaseAll();
  m_dcImage.SaveState();
  m_dcMask.SaveState();
  m_bmpImage = platform::LoadBitmapResource(imageId & 0xFFFF, platform::BmpLoadMode::Native);
  if (!m_bmpImage) return 0;
  m_dcImage.SelectBitmap(m_bmpImage.get());
  const platform::BitmapInfo info = m_bmpImage->Query();
  m_nWidth = info.width;
  m_nHeight = info.height;
  if (maskId == 0) return 1;

  // The mask's own size is not compared with the image's.
  m_bmpMask = platform::LoadBitmapResource(maskId & 0xFFFF, platform::BmpLoadMode::Native);
  if (!m_bmpMask) return 0;
  m_dcMask.SelectBitmap(m_bmpMask.get());
  m_bHasMask = 1;
  return 1;
}

int CKVR_Bitmap::LoadBmpFile(const char* path) {
  ReleaseAll();
  m_dcImage.SaveState();
  m_dcMask.SaveState();
  if (path == nullptr) return 0;
  m_bmpImage = platform::LoadBmpFile(path, platform::BmpLoadMode::Native);
  if (!m_bmpImage) return 0;
  m_dcImage.SelectBitmap(m_bmpImage.get());
  const platform::BitmapInfo info = m_bmpImage->Query();
  m_nWidth = info.width;
  m_nHeight = info.height;
  return 1;
}

int CKVR_Bitmap::Create(int width, int height, int withMask) {
  if (width == m_nWidth && height == m_nHeight) {
    // The image and its content stay; only the mask changes.
    if (withMask == 0) {
      if (m_bHasMask != 0) ReleaseMask();
      return 1;
    }
    if (m_bHasMask != 0) return 1;
    std::unique_ptr<platform::Bitmap> mask = NewMask(width, height);
    if (!mask) return 0;
    // A state saved for a mask that never came (a new size without one) is taken off first, so
    // the surface never holds more saved states than the one a later release restores.
    m_dcMask.RestoreState(-1);
    m_dcMask.SaveState();
    m_bmpMask = std::move(mask);
    m_dcMask.SelectBitmap(m_bmpMask.get());
    m_bHasMask = 1;
    return 1;
  }

  ReleaseAll();
  m_dcImage.SaveState();
  m_dcMask.SaveState();
  m_bmpImage = platform::Bitmap::CreateDeviceBitmap(width, height, platform::kScreenPlanes,
                                                    platform::kScreenBitsPerPixel);
  if (!m_bmpImage) return 0;
  m_dcImage.SelectBitmap(m_bmpImage.get());
  m_nWidth = width;
  m_nHeight = height;
  if (withMask == 0) return 1;

  m_bmpMask = NewMask(width, height);
  if (!m_bmpMask) return 0;  // the image stays, without a mask
  m_dcMask.SelectBitmap(m_bmpMask.get());
  m_bHasMask = 1;
  return 1;
}

int CKVR_Bitmap::Resize(int width, int height) {
  if (width == m_nWidth && height == m_nHeight) return 1;
  if (m_nWidth == 0 && m_nHeight == 0) return Create(width, height, m_bHasMask);
  if (!m_bmpImage) return 1;
  // No bitmap has such a size; the image stays as it is rather than being lost.
  if (width <= 0 || height <= 0) return 0;

  // A top-down DIB section in the image's own format and colours.
  const DibDescription d = DescribeTopDown(*m_bmpImage, width, height);
  std::unique_ptr<platform::Bitmap> resized = platform::Bitmap::CreateDibSection(
      d.header, d.colors.data(), static_cast<int>(d.colors.size()));
  if (!resized) return 0;
  {
    // The new store is zero, so what lies beyond the old width or height stays 0.
    platform::Surface copy;
    copy.SelectBitmap(resized.get());
    copy.CopyPixels(0, 0, width, height, m_dcImage, 0, 0);
    copy.SelectBitmap(nullptr);
  }

  ReleaseImage();
  m_dcImage.SaveState();
  m_bmpImage = std::move(resized);
  m_dcImage.SelectBitmap(m_bmpImage.get());
  m_nWidth = width;
  m_nHeight = height;
  return 1;
}

int CKVR_Bitmap::Serialize(platform::Archive& ar) {
  if (ar.IsStoring()) {
    ar.WriteInt32(m_nWidth);
    ar.WriteInt32(m_nHeight);
    ar.WriteInt32(m_bHasMask);
    SerializeDib(ar, &m_bmpImage, &m_dcImage);
    if (m_bHasMask != 0) SerializeDib(ar, &m_bmpMask, &m_dcMask);
    return 1;
  }

  ReleaseAll();
  m_dcImage.SaveState();
  m_dcMask.SaveState();
  try {
    // The size is taken as stored, whatever the blocks hold: every drawing and copy is clipped
    // to the bitmaps themselves.
    m_nWidth = ar.ReadInt32();
    m_nHeight = ar.ReadInt32();
    const int32_t maskFlag = ar.ReadInt32();
    SerializeDib(ar, &m_bmpImage, &m_dcImage);
    if (m_bmpImage) m_dcImage.SelectBitmap(m_bmpImage.get());
    if (maskFlag != 0) {
      SerializeDib(ar, &m_bmpMask, &m_dcMask);
      if (m_bmpMask) m_dcMask.SelectBitmap(m_bmpMask.get());
    }
  } catch (...) {
    // Data ending early leaves the object empty, as every load starts.
    ReleaseAll();
    throw;
  }
  // The flag, unlike the size, says whether there is a mask: 1 only when a mask block was
  // really there, so a flag naming an absent block never claims a mask that does not exist.
  m_bHasMask = m_bmpMask ? 1 : 0;
  return 1;
}

int CKVR_Bitmap::SerializeDib(platform::Archive& ar, std::unique_ptr<platform::Bitmap>* bitmap,
                              platform::Surface* dc) {
  if (bitmap == nullptr || dc == nullptr) return 0;
  if (ar.IsStoring()) {
    StoreDibBlock(ar, bitmap->get());
    return 1;
  }
  if (*bitmap) {
    if (dc->SelectedBitmap() == bitmap->get()) Deselect(*dc, bitmap->get());
    bitmap->reset();
  }
  *bitmap = LoadDibBlock(ar);
  return 1;
}
