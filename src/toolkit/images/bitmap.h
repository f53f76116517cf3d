// The device bitmap with mask: an image bitmap and an optional 1-bit mask of the same size, each
// kept selected into its own memory surface so that others can draw into it or copy from it.
//
// Selection discipline: a bitmap is selected into its surface only after the surface's state
// was saved, and released by restoring that state (which deselects it) before it is freed. So
// each surface holds either its initial state or exactly one bitmap of this object.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/archive.h"
#include "platform/bitmap.h"
#include "platform/surface.h"
#include "toolkit/core/object.h"

class CKVR_Bitmap : public CKVR_Object {
 public:
  CKVR_Bitmap();

  // Virtual operations: the base's, with Serialize and the destructor replaced, then Resize.
  // The record: width, height, mask flag, the image's DIB data block, and the mask's block
  // when the flag is set (no base record).
  int Serialize(platform::Archive& ar) override;
  ~CKVR_Bitmap() override;
  // Changes the size keeping the top-left content; the new area is zero. The mask stays.
  virtual int Resize(int width, int height);

  void ReleaseImage();
  void ReleaseMask();
  void ReleaseAll();
  // The numbered bitmap resources (low 16 bits of each id), as DIB sections in their own
  // format; a mask only when maskId is not 0. A mask that fails gives 0 and leaves the image.
  int LoadBmpResource(int imageId, int maskId);
  // A BMP file as a DIB section in the picture's own bits per pixel and colour table.
  int LoadBmpFile(const char* path);
  // An empty image in the screen format, with a 1-bit mask when withMask is not 0; at the
  // current size only the mask is added or dropped, and the image keeps its content.
  int Create(int width, int height, int withMask);
  // Stores or loads *bitmap as a DIB data block (toolkit/images/dib_block.h). dc is the surface
  // the bitmap is selected in, or will be selected in by the caller. 0 when either is null.
  int SerializeDib(platform::Archive& ar, std::unique_ptr<platform::Bitmap>* bitmap,
                   platform::Surface* dc);

  int32_t m_bHasMask = 0;
  platform::Surface m_dcImage;
  platform::Surface m_dcMask;
  int32_t m_nWidth = 0;
  int32_t m_nHeight = 0;
  std::unique_ptr<platform::Bitmap> m_bmpImage;
  std::unique_ptr<platform::Bitmap> m_bmpMask;
};
