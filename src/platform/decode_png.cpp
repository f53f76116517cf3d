// PNG through libpng. libpng reports errors with longjmp, so the functions that call it keep no
// object with a destructor in their frame: the image and the row table live in the caller.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/decoders.h"
#include "platform/png_transforms.h"
#include "platform/types.h"

namespace platform::decoders {

namespace {

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
  bool truncated;
};

void ReadBytes(png_structp png, png_bytep out, size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > src->size - src->pos) {
    src->truncated = true;
    png_error(png, "truncated");
  }
  std::memcpy(out, src->data + src->pos, length);
  src->pos += length;
}

[[noreturn]] void OnError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

struct Header {
  png_uint_32 width;
  png_uint_32 height;
};

// Reads up to the first image data and sets up the transforms to 8-bit B, G, R, A.
bool ReadHeader(png_structp png, png_infop info, Header* header) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  SetUpBgraTransforms(png, info);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool ReadPixels(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

}  // namespace

void SetUpBgraTransforms(png_structp png, png_infop info) {
  png_set_expand(png);  // palette to RGB, tRNS to alpha, low-bit grey to 8 bits
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  if (!(png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) &&
      !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_bgr(png);
}

bool LooksLikePng(const uint8_t* data, size_t size) {
  return size >= 8 && png_sig_cmp(data, 0, 8) == 0;
}

std::unique_ptr<ArgbImage> DecodePng(const uint8_t* data, size_t size) {
  PngSource source{data, size, 0, false};
  PngReader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
  if (reader.png) reader.info = png_create_info_struct(reader.png);
  if (!reader.png || !reader.info) {
    SetLastError("out of memory");
    return nullptr;
  }
  png_set_read_fn(reader.png, &source, ReadBytes);
  // Ancillary chunks are not kept, and no single chunk may claim more than 8 MiB of memory.
  png_set_keep_unknown_chunks(reader.png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_chunk_malloc_max(reader.png, 8u << 20);

  Header header{};
  if (!ReadHeader(reader.png, reader.info, &header)) {
    SetLastError(source.truncated ? "truncated PNG data" : "corrupt PNG data");
    return nullptr;
  }
  auto image = NewImage(header.width, header.height);
  if (!image) return nullptr;
  if (png_get_rowbytes(reader.png, reader.info) != static_cast<size_t>(image->Stride())) {
    SetLastError("corrupt PNG data");
    return nullptr;
  }
  std::vector<png_bytep> rows;
  try {
    rows.resize(header.height);
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return nullptr;
  }
  for (png_uint_32 y = 0; y < header.height; ++y) {
    rows[y] = reinterpret_cast<png_bytep>(image->Row(static_cast<int>(y)));
  }
  if (!ReadPixels(reader.png, rows.data())) {
    SetLastError(source.truncated ? "truncated PNG data" : "corrupt PNG data");
    return nullptr;
  }
  for (int y = 0; y < image->Height(); ++y) PremultiplyRow(image->Row(y), image->Width());
  return image;
}

}  // namespace platform::decoders
