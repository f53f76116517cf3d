// WebP through libwebp (still images; an animation is refused).
#include <webp/decode.h>

#include <cstring>
#include <memory>

#include "platform/decoders.h"
#include "platform/types.h"

namespace platform::decoders {

// Bytes 4 to 7 hold the RIFF length and are not compared. The size test comes first, so that
// memcmp cannot read past shorter data.
bool LooksLikeWebp(const uint8_t* data, size_t size) {
  return size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0;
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
  // NewImage has already set the reason.
  if (!image) return nullptr;
  WebPDecoderConfig config;
  if (!WebPInitDecoderConfig(&config)) {
    SetLastError("cannot start the WebP decoder");
    return nullptr;
  }
  // BGRA in memory is 0xAARRGGBB, straight alpha; decoded straight into the image.
  config.output.colorspace = MODE_BGRA;
  // libwebp writes into the image's own pixels instead of allocating a buffer; size bounds what it
  // may write there.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = reinterpret_cast<uint8_t*>(image->Pixels());
  config.output.u.RGBA.stride = image->Stride();
  config.output.u.RGBA.size = static_cast<size_t>(image->Stride()) * image->Height();
  const VP8StatusCode decoded = WebPDecode(data, size, &config);
  // Called before the status test, so success and failure both pass through it; external memory is
  // left alone, so the pixels survive.
  WebPFreeDecBuffer(&config.output);
  if (decoded != VP8_STATUS_OK) {
    SetLastError(decoded == VP8_STATUS_NOT_ENOUGH_DATA ? "truncated WebP data"
                                                       : "corrupt WebP data");
    return nullptr;
  }
  // For a file without alpha libwebp fills the alpha byte with 0xFF, and premultiplying would
  // change nothing.
  if (features.has_alpha) {
    for (int y = 0; y < image->Height(); ++y) PremultiplyRow(image->Row(y), image->Width());
  }
  return image;
}

}  // namespace platform::decoders
