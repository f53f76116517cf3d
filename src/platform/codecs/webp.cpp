// WebP through libwebp: still images (an animation is refused); written lossy at the asked quality.
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/codecs/codec.h"
#include "platform/image_metadata.h"
#include "platform/types.h"

namespace platform::codecs {

namespace {

struct WebPFreer {
  void operator()(uint8_t* buffer) const { WebPFree(buffer); }
};

bool LooksLikeWebp(const uint8_t* data, size_t size) {
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
}

// The size from the header (VP8, VP8L or VP8X), and the memory libwebp takes beside the picture:
// a lossless picture is decoded into a full 32-bit store of its own first, a lossy alpha plane
// needs a byte a pixel. A few dozen bytes of lossless data can declare 16k x 16k.
bool ProbeWebp(const uint8_t* data, size_t size, uint64_t, ImageHeader* header) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data, size, &features) != VP8_STATUS_OK) return true;  // the decoder says why
  if (!TakeDeclaredSize(features.width, features.height, header)) return false;
  const uint64_t pixels = static_cast<uint64_t>(features.width) * features.height;
  if (features.format == 2) {
    header->workBytes = pixels * 4;  // lossless
  } else if (features.has_alpha) {
    header->workBytes = pixels;
  }
  return true;
}

std::unique_ptr<ArgbImage> DecodeWebp(const uint8_t* data, size_t size) {
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data, size, &features);
  if (status != VP8_STATUS_OK) {
    SetLastError(status == VP8_STATUS_NOT_ENOUGH_DATA ? "truncated WebP data"
                                                      : "corrupt WebP data");
    return nullptr;
  }
  if (features.has_animation) {
    SetLastError("animated WebP is not supported");
    return nullptr;
  }
  auto image = NewImage(features.width, features.height);
  if (!image) return nullptr;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    SetLastError("cannot start the WebP decoder");
    return nullptr;
  }
  // BGRA in memory is 0xAARRGGBB, straight alpha; decoded straight into the image.
  config.output.colorspace = MODE_BGRA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = reinterpret_cast<uint8_t*>(image->Pixels());
  config.output.u.RGBA.stride = image->Stride();
  config.output.u.RGBA.size = static_cast<size_t>(image->Stride()) * image->Height();
  const VP8StatusCode decoded = WebPDecode(data, size, &config);
  WebPFreeDecBuffer(&config.output);
  if (decoded != VP8_STATUS_OK) {
    SetLastError(decoded == VP8_STATUS_NOT_ENOUGH_DATA ? "truncated WebP data"
                                                       : "corrupt WebP data");
    return nullptr;
  }
  if (features.has_alpha) {
    for (int y = 0; y < image->Height(); ++y) PremultiplyRow(image->Row(y), image->Width());
  }
  return image;
}

// Lossy at the asked quality, with alpha when the picture has any; no row form, since libwebp
// encodes the whole picture at once.
bool EncodeWebp(const ArgbImage& image, const EncodeOptions& options, Bytes* out) {
  if (image.Width() > WEBP_MAX_DIMENSION || image.Height() > WEBP_MAX_DIMENSION) {
    SetLastError("image too large for WebP");
    return false;
  }
  // As WebPEncodeBGRA sets it up, with libwebp's own threads, which leave the bytes as they are.
  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, static_cast<float>(options.quality)) ||
      !WebPPictureInit(&picture)) {
    SetLastError("cannot encode WebP");
    return false;
  }
  config.thread_level = 1;
  picture.width = image.Width();
  picture.height = image.Height();
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  bool ok = false;
  try {
    // Opaque pixels are their own straight colours: only a transparent picture needs a copy.
    std::vector<uint32_t> straight;
    const uint32_t* pixels = image.Pixels();
    if (!IsOpaque(image)) {
      straight.resize(static_cast<size_t>(image.Width()) * image.Height());
      for (int y = 0; y < image.Height(); ++y) {
        UnpremultiplyRow(image.Row(y), straight.data() + static_cast<size_t>(y) * image.Width(),
                         image.Width());
      }
      pixels = straight.data();
    }
    ok = WebPPictureImportBGRA(&picture, reinterpret_cast<const uint8_t*>(pixels),
                               image.Stride()) != 0;
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  ok = ok && WebPEncode(&config, &picture) != 0;
  WebPPictureFree(&picture);
  if (ok) {
    try {
      out->assign(writer.mem, writer.mem + writer.size);
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }
  WebPMemoryWriterClear(&writer);
  if (!ok) {
    SetLastError("cannot encode WebP");
    return false;
  }
  if (!options.iccProfile.empty()) EmbedIccProfile(*out, options.iccProfile);
  return true;
}

}  // namespace

constinit const Codec kWebp = {LooksLikeWebp, DecodeWebp,         EncodeWebp,
                               nullptr,       ProbeWebp,          nullptr,
                               nullptr,       WEBP_MAX_DIMENSION, WEBP_MAX_DIMENSION};

}  // namespace platform::codecs
