// Filling a holder: loading files, copying decoded images in, creating, converting and
// cropping; and the ways a decoded image leaves it as a file.
#include <climits>
#include <new>
#include <string>
#include <typeinfo>
#include <utility>

#include "platform/codecs.h"
#include "platform/file.h"
#include "toolkit/holder/bitmap_generic.h"
#include "toolkit/holder/holder_temp_path.h"

namespace {

// Removes a temporary file when the scope ends, also when an exception passes.
class TempFileRemover {
 public:
  explicit TempFileRemover(std::string path) : path_(std::move(path)) {}
  ~TempFileRemover() { platform::DeleteFile(path_); }
  TempFileRemover(const TempFileRemover&) = delete;
  TempFileRemover& operator=(const TempFileRemover&) = delete;

 private:
  std::string path_;
};

bool IsOpaque(uint32_t argb) {
  return (argb >> 24) != 0;
}

void SwapContents(CKVR_ByteBuffer& a, CKVR_ByteBuffer& b) {
  std::swap(a.m_pData, b.m_pData);
  std::swap(a.m_nSize, b.m_nSize);
  std::swap(a.m_nCapacity, b.m_nCapacity);
}

// A measured size as the int the images take: truncated, and kept in range (NaN gives 0).
int TruncatedSize(double size) {
  if (!(size > -2147483648.0)) return size < 0 ? INT_MIN : 0;
  if (size >= 2147483647.0) return INT_MAX;
  return static_cast<int>(size);
}

// A new 8- or 16-bit image, created at w x h (a failed creation leaves it empty), and its
// memory surface; null without memory.
template <class Image>
std::unique_ptr<Image> NewSizedDibImage(int w, int h, platform::Surface** dc) {
  std::unique_ptr<Image> image(new (std::nothrow) Image());
  if (!image) return nullptr;
  image->Create(w, h);
  *dc = &image->m_dcMem;
  return image;
}

}  // namespace

int CKVR_BitmapGeneric::HoldDecodedImage(std::unique_ptr<platform::ArgbImage> image) {
  ReleaseHeld();
  std::unique_ptr<platform::Canvas> surface(new (std::nothrow) platform::Canvas(*image));
  if (!surface) return 0;
  HoldArgbImage(std::move(image));
  m_pSurface = std::move(surface);
  m_nType = kImageArgb;
  m_dWidth = MeasureWidth();
  m_dHeight = MeasureHeight();
  return 1;
}

int CKVR_BitmapGeneric::HoldLoadedImage(std::unique_ptr<platform::ArgbImage> decoded) {
  if (typeid(*this) == typeid(CKVR_BitmapGeneric)) {
    // The decoded image is already a premultiplied copy at the file's pixel size, exactly
    // what CopyFromImage would make of it; keeping it saves a pass over every pixel.
    return HoldDecodedImage(std::move(decoded));
  }
  return CopyFromImage(*decoded);  // a derived holder sees its own copy used
}

int CKVR_BitmapGeneric::CopyFromImage(const platform::ArgbImage& source) {
  const int height = source.Height();
  const int width = source.Width();
  std::unique_ptr<platform::ArgbImage> copy = platform::ArgbImage::Create(width, height);
  if (!copy) {
    ReleaseHeld();
    return 0;
  }
  // Drawn over the new, transparent pixels: a pixel-for-pixel copy, never scaled. Copied before
  // anything is released, as the source may be the image this holder holds.
  platform::Canvas(*copy).DrawImage(source, 0, 0);
  // Callers clear first; whatever is still held goes, so the new image never joins an old one.
  return HoldDecodedImage(std::move(copy));
}

int CKVR_BitmapGeneric::ReencodeAsPng(int) {
  if (GetType() != kImageArgb || HeldArgbImage() == nullptr) return 0;
  // The PNG goes into the private temporary folder only; without one there is nowhere safe.
  const std::string folder =
      CKVR_Path(HolderTempPath(kHolderTempStem, kHolderTempExtension)).GetFolder();
  if (folder.empty()) return 0;
  const std::string pngPath = folder + CKVR_Path(m_strSourcePath).GetTitle() + ".png";
  TempFileRemover remover(pngPath);
  if (SaveImageFile(pngPath, "image/png") == 0) return 0;
  return LoadFile(kImageArgb, pngPath);
}

int CKVR_BitmapGeneric::CropToOpaque(int moveOffsets) {
  platform::ArgbImage* image = HeldArgbImage();
  if (GetType() != kImageArgb || image == nullptr) return 0;
  const int w = static_cast<int>(GetWidth());
  const int h = static_cast<int>(GetHeight());
  if (w <= 0 || h <= 0) return 1;

  // A pixel that cannot be read counts as the one read before it (opaque before the first).
  uint32_t argb = 0xFF000000u;
  auto opaqueAt = [&](int x, int y) {
    image->GetPixel(x, y, &argb);
    return IsOpaque(argb);
  };
  auto columnHasOpaque = [&](int x) {
    for (int y = 0; y < h; ++y) {
      if (opaqueAt(x, y)) return true;
    }
    return false;
  };
  auto rowHasOpaque = [&](int y, int left, int right) {
    for (int x = left; x <= right; ++x) {
      if (opaqueAt(x, y)) return true;
    }
    return false;
  };

  int left = 0;
  while (left < w && !columnHasOpaque(left)) ++left;
  int right = w - 1;
  while (right >= left && !columnHasOpaque(right)) --right;
  int top = 0;
  while (top < h && !rowHasOpaque(top, left, right)) ++top;
  int bottom = h - 1;
  while (bottom >= top && !rowHasOpaque(bottom, left, right)) --bottom;

  const int nw = right - left + 1;
  const int nh = bottom - top + 1;
  if (nw == w && nh == h) return 1;
  // A fully transparent image gives an empty area, which cannot be cloned.
  std::unique_ptr<platform::ArgbImage> cropped = image->CloneArea(left, top, nw, nh);
  if (!cropped) return 0;

  const std::string sourcePath = m_strSourcePath;
  Clear();
  const int copied = CopyFromImage(*cropped);
  cropped.reset();
  SetSourcePath(sourcePath);
  // The image is gone with Clear; the loss is reported rather than passed off as a crop.
  if (copied == 0) return 0;
  if (moveOffsets != 0) {
    SetOffsetX(GetOffsetX() + left);
    SetOffsetY(GetOffsetY() + top);
  }
  return 1;
}

int CKVR_BitmapGeneric::ConvertTo(int type) {
  if (type == m_nType) return 1;
  if (type == kImageBitmap || type == kImageBmp8 || type == kImageBmp16 ||
      type == kImageBmpAlpha32) {
    const std::string sourcePath = m_strSourcePath;
    const double width = m_dWidth;
    const double height = m_dHeight;
    const double offsetX = m_dOffsetX;
    const double offsetY = m_dOffsetY;
    const int w = TruncatedSize(MeasureWidth());
    const int h = TruncatedSize(MeasureHeight());

    // The new object, sized to the current content (a failed sizing leaves it empty), and the
    // surface the content is drawn onto. Without a new object the current one stays.
    // view is the new object as its own class, which the typed views of the holder expect.
    std::unique_ptr<CKVR_Object> converted;
    void* view = nullptr;
    platform::Surface* dc = nullptr;
    const auto take = [&](auto image) {
      view = image.get();
      converted = std::move(image);
    };
    switch (type) {
      case kImageBitmap: {
        std::unique_ptr<CKVR_Bitmap> image(new (std::nothrow) CKVR_Bitmap());
        if (!image) return 0;
        image->Create(w, h, 0);
        dc = &image->m_dcImage;
        take(std::move(image));
        break;
      }
      case kImageBmp8:
        take(NewSizedDibImage<CKVR_Bmp8>(w, h, &dc));
        break;
      case kImageBmp16:
        take(NewSizedDibImage<CKVR_Bmp16>(w, h, &dc));
        break;
      default: {
        std::unique_ptr<CKVR_BmpAlpha32> image(new (std::nothrow) CKVR_BmpAlpha32());
        if (!image) return 0;
        image->SetSize(w, h);
        dc = image->m_dcMem.get();
        take(std::move(image));
        break;
      }
    }
    if (!converted) return 0;
    // Draw adds the offsets back, so the image lands at (0, 0).
    if (dc != nullptr && dc->SelectedBitmap() != nullptr) Draw(dc, -GetOffsetX(), -GetOffsetY());
    Clear();
    HoldToolkitObject(std::move(converted));
    m_pObject = view;
    m_nType = type;
    m_strSourcePath = sourcePath;
    m_dWidth = width;
    m_dHeight = height;
    m_dOffsetX = offsetX;
    m_dOffsetY = offsetY;
  } else if (type == kImageGameMap) {
    // A tile map has no pixels to take an image into: refused, nothing changes.
    return 0;
  }
  if (m_nType != kImageEmpty && m_pObject == nullptr) {
    m_nType = kImageEmpty;
    return 0;
  }
  return 1;
}

int CKVR_BitmapGeneric::SaveRawFile(std::string path) {
  if (m_rawFile.m_nSize < 1) return 0;
  return m_rawFile.WriteToFile(path.c_str());
}

int CKVR_BitmapGeneric::LoadFile(int type, std::string path) {
  Clear();
  m_strSourcePath = path;
  // The bytes are kept as they are; whether they could be read does not decide the load.
  m_rawFile.ReadFromFile(path.c_str());
  int result = 0;
  switch (type) {
    case kImageBmpAlpha32:
    case kImageBmp16: {
      // CreateEmpty starts from Clear, which would drop the path and the bytes just read.
      CKVR_ByteBuffer bytes;
      SwapContents(bytes, m_rawFile);
      const int made = CreateEmpty(type);
      SwapContents(bytes, m_rawFile);
      m_strSourcePath = path;
      if (made != 0) {
        result = type == kImageBmp16 ? HeldBmp16()->LoadBmpFile(path.c_str())
                                     : HeldBmpAlpha32()->LoadBmpFile(path.c_str());
      }
      break;
    }
    case kImageArgb: {
      // The bytes just kept are the file: decoding them saves a second read and makes the held
      // image match m_rawFile even if the file changes meanwhile.
      std::unique_ptr<platform::ArgbImage> decoded =
          m_rawFile.m_nSize > 0 ? platform::DecodeImageMemory(m_rawFile.m_pData, m_rawFile.m_nSize)
                                : platform::DecodeImageFile(path);
      if (decoded) result = HoldLoadedImage(std::move(decoded));
      break;
    }
    default:  // the device bitmap and the 8-bit image load no files
      break;
  }
  if (result == 0) {
    Clear();
    return 0;
  }
  return 1;
}

int CKVR_BitmapGeneric::SaveImageFile(std::string path, std::string mimeType) {
  const platform::ArgbImage* image = HeldArgbImage();
  if (GetType() != kImageArgb || image == nullptr) return 0;
  const platform::ImageEncoder* encoder = platform::FindImageEncoder(mimeType);
  if (encoder == nullptr) return 0;
  return platform::EncodeImageFile(*image, path, *encoder) ? 1 : 0;
}

int CKVR_BitmapGeneric::Create(int type, int width, int height, platform::WindowHandle window) {
  if (type == kImageDisplayBuffer || type == kImageGameDisplayBuffer ||
      type == kImageDirectXDisplayBuffer) {
    type = kImageBmpAlpha32;
  }
  if (type == GetType() && MeasureWidth() == width && MeasureHeight() == height) return 1;
  Clear();
  if (width < 1) width = 1;
  if (height < 1) height = 1;
  switch (type) {
    case kImageBmpAlpha32: {
      if (CreateEmpty(kImageBmpAlpha32) == 0) return 0;
      CKVR_BmpAlpha32* image = HeldBmpAlpha32();
      if (image->SetSize(width, height) == 0) return 0;
      m_pSurface.reset(new (std::nothrow) platform::Canvas(*image->m_dcMem));
      return 1;
    }
    case kImageArgb: {
      // The window only vouches for the pixel format; an invalid one still fails.
      if (!platform::IsWindow(window)) return 0;
      std::unique_ptr<platform::ArgbImage> image = platform::ArgbImage::Create(width, height);
      if (!image) return 0;
      std::unique_ptr<platform::Canvas> surface(new (std::nothrow) platform::Canvas(*image));
      HoldArgbImage(std::move(image));
      m_nType = kImageArgb;
      if (!surface) return 0;
      m_pSurface = std::move(surface);
      m_dWidth = width;
      m_dHeight = height;
      return 1;
    }
    case kImageBitmap:
    case kImageBmp8:
    case kImageBmp16: {
      if (CreateEmpty(type) == 0) return 0;
      const int made = type == kImageBitmap ? HeldBitmap()->Create(width, height, 0)
                       : type == kImageBmp8 ? HeldBmp8()->Create(width, height)
                                            : HeldBmp16()->Create(width, height);
      if (made == 0) return 0;  // the type stays, with the unsized object
      // GetSurfaceDC may be replaced; without a surface there is nothing to open a canvas on.
      platform::Surface* dc = GetSurfaceDC();
      if (dc == nullptr) return 0;
      m_pSurface.reset(new (std::nothrow) platform::Canvas(*dc));
      return 1;
    }
    default:
      return 0;
  }
}
