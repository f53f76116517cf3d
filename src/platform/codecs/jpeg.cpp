// JPEG through TurboJPEG: decoded straight into the image's store, encoded from it.
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/codecs/codec.h"
#include "platform/limits.h"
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

// What the frame header tells: the size, the components' sampling and how the scans are coded.
struct JpegFrame {
  int width = 0;
  int height = 0;
  int components = 0;
  int hSampling[4] = {};
  int vSampling[4] = {};
  bool progressive = false;
  bool arithmetic = false;
};

enum class FrameSearch { kFound, kNotInData, kCorrupt };

bool IsFrameMarker(uint8_t marker) {
  // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the markers from the start of the file to the frame header.
FrameSearch FindFrame(const uint8_t* data, size_t size, JpegFrame* frame) {
  size_t pos = 2;
  while (pos + 4 <= size) {
    if (data[pos] != 0xFF) return FrameSearch::kCorrupt;
    const uint8_t marker = data[pos + 1];
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9 || marker == 0xD8) return FrameSearch::kCorrupt;
    const size_t length = (size_t{data[pos + 2]} << 8) | data[pos + 3];
    if (length < 2) return FrameSearch::kCorrupt;
    if (IsFrameMarker(marker)) {
      if (pos + 2 + length > size) return FrameSearch::kNotInData;
      const uint8_t* p = data + pos + 4;
      if (length < 8) return FrameSearch::kCorrupt;
      frame->height = (p[1] << 8) | p[2];
      frame->width = (p[3] << 8) | p[4];
      frame->components = p[5];
      if (frame->components < 1 || frame->components > 4 ||
          length < 8 + size_t{3} * frame->components) {
        return FrameSearch::kCorrupt;
      }
      for (int c = 0; c < frame->components; ++c) {
        frame->hSampling[c] = p[7 + 3 * c] >> 4;
        frame->vSampling[c] = p[7 + 3 * c] & 15;
        if (frame->hSampling[c] < 1 || frame->vSampling[c] < 1) return FrameSearch::kCorrupt;
      }
      const int kind = marker & 0x0F;
      frame->progressive = kind == 2 || kind == 6 || kind == 10 || kind == 14;
      frame->arithmetic = marker >= 0xC9;
      return FrameSearch::kFound;
    }
    pos += 2 + length;
  }
  return FrameSearch::kNotInData;
}

// Refuses a size above kMaxImagePixels, and a Huffman-coded size that the file is too short to
// hold (see kJpegMaxPixelsPerByte), before TurboJPEG allocates anything. A progressive picture
// also needs all of its coefficients in memory, two bytes each, until the last scan.
bool ProbeJpeg(const uint8_t* data, size_t size, uint64_t fileSize, ImageHeader* header) {
  JpegFrame frame;
  switch (FindFrame(data, size, &frame)) {
    case FrameSearch::kNotInData:
      return true;
    case FrameSearch::kCorrupt:
      SetLastError("corrupt JPEG data");
      return false;
    case FrameSearch::kFound:
      break;
  }
  // A height of 0 would come later in a DNL marker, which the decoder does not support.
  if (frame.width == 0 || frame.height == 0) {
    SetLastError("corrupt JPEG data");
    return false;
  }
  if (!ImageSizeAllowed(frame.width, frame.height)) {
    SetLastError("image too large");
    return false;
  }
  const uint64_t pixels = uint64_t(frame.width) * uint64_t(frame.height);
  if (!frame.arithmetic && pixels > fileSize * kJpegMaxPixelsPerByte) {
    return RefuseTooShort("JPEG", fileSize, frame.width, frame.height);
  }
  header->width = frame.width;
  header->height = frame.height;
  if (frame.progressive) {
    int hMax = 1, vMax = 1;
    for (int c = 0; c < frame.components; ++c) {
      hMax = std::max(hMax, frame.hSampling[c]);
      vMax = std::max(vMax, frame.vSampling[c]);
    }
    for (int c = 0; c < frame.components; ++c) {
      const uint64_t blocksWide =
          (uint64_t(frame.width) * frame.hSampling[c] + 8 * hMax - 1) / (8 * hMax);
      const uint64_t blocksHigh =
          (uint64_t(frame.height) * frame.vSampling[c] + 8 * vMax - 1) / (8 * vMax);
      header->workBytes += blocksWide * blocksHigh * 64 * sizeof(int16_t);
    }
  }
  return true;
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

constinit const Codec kJpeg = {LooksLikeJpeg, DecodeJpeg, EncodeJpeg, ProbeJpeg};

}  // namespace platform::codecs
