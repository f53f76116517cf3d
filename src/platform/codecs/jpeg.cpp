// JPEG through TurboJPEG: decoded straight into the image's store, encoded from it.
#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/codecs/codec.h"
#include "platform/types.h"

namespace platform::codecs {

namespace {

struct TjCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjCloser>;

struct TjFreer {
  void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

bool MentionsEndOfData(const char* message) {
  return message &&
         (std::strstr(message, "Premature end") || std::strstr(message, "premature end"));
}

// Adobe's APP14 marker before the first scan means CMYK samples are stored inverted, as
// Photoshop writes them.
bool HasAdobeMarker(const uint8_t* data, size_t size) {
  size_t pos = 2;
  while (pos + 4 <= size) {
    if (data[pos] != 0xFF) return false;
    const uint8_t marker = data[pos + 1];
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return false;  // start of scan, end of image
    const size_t length = (size_t{data[pos + 2]} << 8) | data[pos + 3];
    if (length < 2) return false;
    if (marker == 0xEE && length >= 7 && pos + 4 + 5 <= size &&
        std::memcmp(data + pos + 4, "Adobe", 5) == 0) {
      return true;
    }
    pos += 2 + length;
  }
  return false;
}

// CMYK samples (in the order TurboJPEG gives them) to opaque 0xAARRGGBB, in place.
void CmykToArgb(uint32_t* pixels, size_t count, bool inverted) {
  auto* bytes = reinterpret_cast<uint8_t*>(pixels);
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = bytes[i * 4], m = bytes[i * 4 + 1], y = bytes[i * 4 + 2], k = bytes[i * 4 + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Now each value is the amount of light left: 255 = no ink.
    const uint32_t r = (c * k + 127) / 255;
    const uint32_t g = (m * k + 127) / 255;
    const uint32_t b = (y * k + 127) / 255;
    pixels[i] = 0xFF000000u | (r << 16) | (g << 8) | b;
  }
}

bool LooksLikeJpeg(const uint8_t* data, size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

std::unique_ptr<ArgbImage> DecodeJpeg(const uint8_t* data, size_t size) {
  TjHandle tj(tjInitDecompress());
  if (!tj) {
    SetLastError("cannot start the JPEG decoder");
    return nullptr;
  }
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data, static_cast<unsigned long>(size), &width, &height,
                          &subsampling, &colorspace) != 0) {
    const char* message = tjGetErrorStr2(tj.get());
    SetLastError(MentionsEndOfData(message) ? "truncated JPEG data" : "corrupt JPEG data");
    return nullptr;
  }
  auto image = NewImage(width, height);
  if (!image) return nullptr;

  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  // TJPF_BGRA is 0xAARRGGBB in little-endian memory, with the alpha bytes set to 0xFF.
  const int format = cmyk ? TJPF_CMYK : TJPF_BGRA;
  const int flags = TJFLAG_LIMITSCANS;
  if (tjDecompress2(tj.get(), data, static_cast<unsigned long>(size),
                    reinterpret_cast<unsigned char*>(image->Pixels()), width, image->Stride(),
                    height, format, flags) != 0) {
    const char* message = tjGetErrorStr2(tj.get());
    if (tjGetErrorCode(tj.get()) != TJERR_WARNING || MentionsEndOfData(message)) {
      // A warning about missing data means the rest of the picture was made up.
      SetLastError(MentionsEndOfData(message) ? "truncated JPEG data" : "corrupt JPEG data");
      return nullptr;
    }
    // Other warnings (stray bytes between markers and the like) leave a usable picture.
  }
  if (cmyk) {
    CmykToArgb(image->Pixels(), static_cast<size_t>(width) * height, HasAdobeMarker(data, size));
  }
  return image;
}

// 4:2:0 at the asked quality. The premultiplied pixels are the picture over black; the alpha byte
// is skipped.
bool EncodeJpeg(const ArgbImage& image, const EncodeOptions& options, Bytes* out) {
  TjHandle tj(tjInitCompress());
  if (!tj) {
    SetLastError("cannot start the JPEG encoder");
    return false;
  }
  unsigned char* raw = nullptr;
  unsigned long jpegSize = 0;
  const int rc = tjCompress2(tj.get(), reinterpret_cast<const unsigned char*>(image.Pixels()),
                             image.Width(), image.Stride(), image.Height(), TJPF_BGRX, &raw,
                             &jpegSize, TJSAMP_420, options.quality, 0);
  const std::unique_ptr<unsigned char, TjFreer> jpeg(raw);
  if (rc != 0) {
    SetLastError("cannot encode JPEG");
    return false;
  }
  out->assign(jpeg.get(), jpeg.get() + jpegSize);
  return true;
}

}  // namespace

constinit const Codec kJpeg = {LooksLikeJpeg, DecodeJpeg, EncodeJpeg};

}  // namespace platform::codecs
