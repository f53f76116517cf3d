// BMP: read through the platform's BMP reader in the screen format, written as 24 bits.
#include "platform/bmp24.h"

#include <cstring>
#include <memory>

#include "platform/bmp_reader.h"
#include "platform/codecs/codec.h"
#include "platform/types.h"

namespace platform::codecs {

std::unique_ptr<ArgbImage> FromBitmap32(const Bitmap& bitmap, bool keepAlpha) {
  auto image = NewImage(bitmap.Width(), bitmap.Height());
  if (!image) return nullptr;
  for (int y = 0; y < image->Height(); ++y) {
    const auto* src = reinterpret_cast<const uint32_t*>(bitmap.Row(y));
    uint32_t* dst = image->Row(y);
    if (keepAlpha) {
      std::memcpy(dst, src, static_cast<size_t>(image->Width()) * 4);
      PremultiplyRow(dst, image->Width());
    } else {
      for (int x = 0; x < image->Width(); ++x) dst[x] = src[x] | 0xFF000000u;
    }
  }
  return image;
}

namespace {

std::unique_ptr<ArgbImage> DecodeBmp(const uint8_t* data, size_t size) {
  auto bitmap = LoadBmpMemory(data, size, BmpLoadMode::ScreenFormat);
  if (!bitmap) return nullptr;  // the reader has said why
  if (bitmap->BitsPerPixel() != 32) {
    SetLastError("corrupt BMP data");
    return nullptr;
  }
  return FromBitmap32(*bitmap, /*keepAlpha=*/false);
}

// 24 bits, 72 dpi: the picture flattened onto black, which is what the premultiplied pixels
// already hold.
bool EncodeBmp(const ArgbImage& image, const EncodeOptions&, Bytes* out) {
  constexpr int32_t k72Dpi = 2835;  // pixels per metre
  const std::optional<Bmp24Layout> layout = Bmp24LayoutFor(image.Width(), image.Height());
  if (!layout) {
    SetLastError("image too large for BMP");
    return false;
  }
  out->resize(layout->fileBytes);
  uint8_t* file = out->data();
  WriteBmp24Headers(file, image.Width(), image.Height(), *layout, k72Dpi);
  uint8_t* dst = file + Bmp24Layout::kHeadersSize;
  for (int y = image.Height() - 1; y >= 0; --y) {
    dst = PackBmp24Row(image.Row(y), image.Width(), layout->rowBytes, dst);
  }
  return true;
}

}  // namespace

constinit const Codec kBmp = {LooksLikeBmp, DecodeBmp, EncodeBmp, OpenBmpRows, ProbeBmp,
                              nullptr,      nullptr,   INT32_MAX, INT32_MAX};

}  // namespace platform::codecs
