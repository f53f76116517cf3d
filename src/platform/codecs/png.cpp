// PNG through libpng. libpng reports errors with longjmp, so the functions that call it keep no
// object with a destructor in their frame: the image, the rows and the output live in the caller.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/codecs/codec.h"
#include "platform/types.h"

namespace platform::codecs {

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
  int bitDepth = 0, colorType = 0;
  png_get_IHDR(png, info, &header->width, &header->height, &bitDepth, &colorType, nullptr, nullptr,
               nullptr);
  png_set_expand(png);  // palette to RGB, tRNS to alpha, low-bit grey to 8 bits
  png_set_strip_16(png);
  png_set_gray_to_rgb(png);
  if (!(colorType & PNG_COLOR_MASK_ALPHA) && !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_bgr(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return true;
}

bool ReadPixels(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

// A libpng reader or writer with its info block; ok() is false when either could not be made.
class PngHandle {
 public:
  explicit PngHandle(bool writing) : writing_(writing) {
    png = writing ? png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning)
                  : png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    if (png) info = png_create_info_struct(png);
  }
  ~PngHandle() {
    if (writing_) {
      png_destroy_write_struct(&png, info ? &info : nullptr);
    } else {
      png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    }
  }
  PngHandle(const PngHandle&) = delete;
  PngHandle& operator=(const PngHandle&) = delete;
  bool ok() const { return png && info; }

  png_structp png = nullptr;
  png_infop info = nullptr;

 private:
  bool writing_;
};

struct PngSink {
  Bytes* out;
  bool outOfMemory;
};

void WriteBytes(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->out->insert(sink->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    sink->outOfMemory = true;
    png_error(png, "out of memory");
  }
}

void FlushBytes(png_structp) {}

struct PngRows {
  const ArgbImage* image;
  uint32_t* scratch;  // one row, for un-premultiplied pixels
  bool alpha;
};

bool WriteAll(png_structp png, png_infop info, const PngRows* rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int width = rows->image->Width();
  png_set_IHDR(png, info, static_cast<png_uint_32>(width),
               static_cast<png_uint_32>(rows->image->Height()), 8,
               rows->alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  if (!rows->alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drop byte 3
  for (int y = 0; y < rows->image->Height(); ++y) {
    const uint32_t* src = rows->image->Row(y);
    if (rows->alpha) {
      UnpremultiplyRow(src, rows->scratch, width);
      src = rows->scratch;
    }
    png_write_row(png, reinterpret_cast<png_const_bytep>(src));
  }
  png_write_end(png, info);
  return true;
}

bool LooksLikePng(const uint8_t* data, size_t size) {
  return size >= 8 && png_sig_cmp(data, 0, 8) == 0;
}

std::unique_ptr<ArgbImage> DecodePng(const uint8_t* data, size_t size) {
  PngSource source{data, size, 0, false};
  PngHandle reader(/*writing=*/false);
  if (!reader.ok()) {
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

// 8-bit RGB, or RGBA (straight alpha) when the picture has any transparency.
bool EncodePng(const ArgbImage& image, const EncodeOptions&, Bytes* out) {
  const bool alpha = !IsOpaque(image);
  std::vector<uint32_t> scratch(alpha ? image.Width() : 0);
  PngHandle writer(/*writing=*/true);
  if (!writer.ok()) {
    SetLastError("out of memory");
    return false;
  }
  PngSink sink{out, false};
  png_set_write_fn(writer.png, &sink, WriteBytes, FlushBytes);
  PngRows rows{&image, scratch.data(), alpha};
  if (!WriteAll(writer.png, writer.info, &rows)) {
    SetLastError(sink.outOfMemory ? "out of memory" : "cannot encode PNG");
    return false;
  }
  return true;
}

}  // namespace

constinit const Codec kPng = {LooksLikePng, DecodePng, EncodePng};

}  // namespace platform::codecs
