// HEIF/HEIC and AVIF through libheif: the primary image, as coded (no rotation, mirroring or
// cropping from the container applied, like the Exif orientation elsewhere).
#include <libheif/heif.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/codecs/codec.h"
#include "platform/types.h"

namespace platform::codecs {

namespace {

struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleRelease {
  void operator()(const heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageRelease {
  void operator()(const heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

// The library registers its decoders once; it is never shut down, as other users may remain.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

void SetReason(const heif_error& error) {
  if (error.code == heif_error_Memory_allocation_error) {
    SetLastError("out of memory");
  } else if (error.subcode == heif_suberror_End_of_data) {
    SetLastError("truncated HEIF data");
  } else if (error.code == heif_error_Unsupported_feature ||
             error.code == heif_error_Unsupported_filetype) {
    SetLastError("unsupported HEIF data");
  } else if (error.subcode == heif_suberror_Security_limit_exceeded) {
    SetLastError("image too large");
  } else {
    SetLastError("corrupt HEIF data");
  }
}

bool LooksLikeHeif(const uint8_t* data, size_t size) {
  if (size < 12 || std::memcmp(data + 4, "ftyp", 4) != 0) return false;
  const heif_filetype_result r = heif_check_filetype(data, static_cast<int>(size > 64 ? 64 : size));
  return r == heif_filetype_yes_supported || r == heif_filetype_yes_unsupported ||
         r == heif_filetype_maybe;
}

std::unique_ptr<ArgbImage> DecodeHeif(const uint8_t* data, size_t size) {
  InitOnce();
  std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
  if (!context) {
    SetLastError("out of memory");
    return nullptr;
  }
  heif_error error = heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr);
  if (error.code != heif_error_Ok) {
    SetReason(error);
    return nullptr;
  }
  heif_image_handle* rawHandle = nullptr;
  error = heif_context_get_primary_image_handle(context.get(), &rawHandle);
  std::unique_ptr<const heif_image_handle, HandleRelease> handle(rawHandle);
  if (error.code != heif_error_Ok || !handle) {
    SetReason(error);
    return nullptr;
  }
  // Refuse an oversized picture before anything is decoded (both the coded and the displayed
  // size; the coded one may be missing).
  const int shownWidth = heif_image_handle_get_width(handle.get());
  const int shownHeight = heif_image_handle_get_height(handle.get());
  const int codedWidth = heif_image_handle_get_ispe_width(handle.get());
  const int codedHeight = heif_image_handle_get_ispe_height(handle.get());
  if (shownWidth <= 0 || shownHeight <= 0) {
    SetLastError("corrupt HEIF data");
    return nullptr;
  }
  if (!ImageSizeAllowed(shownWidth, shownHeight) ||
      (codedWidth > 0 && codedHeight > 0 && !ImageSizeAllowed(codedWidth, codedHeight))) {
    SetLastError("image too large");
    return nullptr;
  }
  const bool premultiplied = heif_image_handle_is_premultiplied_alpha(handle.get()) != 0;
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;

  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
  if (!options) {
    SetLastError("out of memory");
    return nullptr;
  }
  options->ignore_transformations = 1;
  options->convert_hdr_to_8bit = 1;
  // AV1 through libaom: dav1d writes its complaints about bad data to stderr.
  if (heif_has_compatible_brand(data, static_cast<int>(std::min<size_t>(size, 1 << 16)), "avif") ||
      heif_has_compatible_brand(data, static_cast<int>(std::min<size_t>(size, 1 << 16)), "avis")) {
    options->decoder_id = "aom";
  }
  heif_image* rawImage = nullptr;
  error = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                            heif_chroma_interleaved_RGBA, options.get());
  std::unique_ptr<const heif_image, ImageRelease> decoded(rawImage);
  if (error.code != heif_error_Ok || !decoded) {
    SetReason(error);
    return nullptr;
  }
  const int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane =
      heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  if (!plane || width <= 0 || height <= 0 || stride < width * 4 ||
      heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved) != 8) {
    SetLastError("corrupt HEIF data");
    return nullptr;
  }
  auto image = NewImage(width, height);
  if (!image) return nullptr;
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = plane + static_cast<ptrdiff_t>(y) * stride;
    uint32_t* dst = image->Row(y);
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = src + x * 4;  // R, G, B, A
      dst[x] = (uint32_t{alpha ? p[3] : uint8_t{255}} << 24) | (uint32_t{p[0]} << 16) |
               (uint32_t{p[1]} << 8) | p[2];
    }
    if (alpha && !premultiplied) PremultiplyRow(dst, width);
  }
  return image;
}

}  // namespace

constinit const Codec kHeif = {LooksLikeHeif, DecodeHeif, nullptr};

}  // namespace platform::codecs
