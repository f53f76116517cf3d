// PNG through libpng. libpng reports errors with longjmp, so the functions that call it keep no
// object with a destructor in their frame: the image, the rows and the output live in the caller.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/codecs/codec.h"
#include "platform/limits.h"
#include "platform/row_decoder.h"
#include "platform/row_encoder.h"
#include "platform/types.h"

namespace platform::codecs {

namespace {

// Once the last row is out, libpng goes on inflating whatever the stream still holds, to find its
// end: a small file can carry a gigabyte of that. Both readers stop at the first read made for it
// (the last row is already stored by then) and keep the picture.
struct RowsDone {
  png_uint_32 height = 0;  // 0 until the pixels are read
  bool interlaced = false;
  bool reached = false;

  // Called on every read: true (and reached set) once all rows have been handed out.
  bool Check(png_structp png) {
    if (height == 0) return false;
    reached = interlaced ? png_get_current_pass_number(png) > 6
                         : png_get_current_row_number(png) >= height;
    return reached;
  }
  void Start(png_structp png, png_infop info) {
    height = png_get_image_height(png, info);
    interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  }
};

struct PngSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
  bool truncated;
  RowsDone done;
};

void ReadBytes(png_structp png, png_bytep out, size_t length) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (src->done.Check(png)) png_error(png, "rows done");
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

// After png_read_info: every colour type and depth to 8-bit B, G, R, A (straight alpha), for
// both the whole-picture and the row decoder.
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

// The whole-file encoder's output: the file in memory.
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

// The row encoder's output: the file itself.
void WriteFileBytes(png_structp png, png_bytep data, size_t length) {
  if (!static_cast<BufferedOutput*>(png_get_io_ptr(png))->Put(data, length)) {
    png_error(png, "write failed");
  }
}

void FlushBytes(png_structp) {}

// Everything before the first row, for the whole-file and the row encoder alike: IHDR, the
// profile's iCCP chunk right after it (where EmbedIccProfile puts one), the rest of the header.
// Then libpng takes B, G, R, A words, dropping byte 3 of opaque ones.
bool StartWriting(png_structp png, png_infop info, int width, int height, bool alpha,
                  const Bytes* iccChunk) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (iccChunk) {
    png_write_info_before_PLTE(png, info);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("iCCP"), iccChunk->data(),
                    iccChunk->size());
  }
  png_write_info(png, info);
  png_set_bgr(png);
  if (!alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drop byte 3
  return true;
}

bool WriteRowsGuarded(png_structp png, const uint32_t* rows, size_t stride, int count) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int r = 0; r < count; ++r) {
    png_write_row(png, reinterpret_cast<png_const_bytep>(rows + static_cast<size_t>(r) * stride));
  }
  return true;
}

bool EndWriting(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, info);
  return true;
}

// The profile's iCCP chunk data in *chunk, or null when there is no profile (or one PNG cannot
// carry, which is left out as EmbedIccProfile leaves it out).
const Bytes* IccChunk(const EncodeOptions& options, Bytes* chunk) {
  return !options.iccProfile.empty() && PngIccChunkData(options.iccProfile, chunk) ? chunk
                                                                                   : nullptr;
}

bool LooksLikePng(const uint8_t* data, size_t size) {
  return size >= 8 && png_sig_cmp(data, 0, 8) == 0;
}

// The ancillary chunks libpng knows, as 4 letters and a zero each; all but tRNS are skipped.
constexpr png_byte kSkippedChunks[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0"
    "pHYs\0sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";

// Only the pixels and their transparency are used: every other ancillary chunk, known or not, is
// skipped unread (text chunks are never inflated), and the limits bound what is left.
void LimitChunks(png_structp png) {
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks,
                              static_cast<int>(sizeof kSkippedChunks / 5));
  png_set_chunk_cache_max(png, kPngMaxCachedChunks);
  png_set_chunk_malloc_max(png, kPngMaxChunkBytes);
  // libpng's own size limit (a million rows) would call a valid 1 x 20,000,000 picture corrupt;
  // the size is judged against kMaxImagePixels instead.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
}

// The size from IHDR, refused when above kMaxImagePixels or when the file is too short to inflate
// to that many rows at zlib's best ratio.
bool ProbePng(const uint8_t* data, size_t size, uint64_t fileSize, ImageHeader* header) {
  if (size < 29 || std::memcmp(data + 12, "IHDR", 4) != 0) return true;
  auto word = [&](size_t at) {
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
           (uint32_t{data[at + 2]} << 8) | data[at + 3];
  };
  const int64_t width = word(16), height = word(20);
  const int bitDepth = data[24], colorType = data[25];
  if (!ImageSizeAllowed(width, height)) {
    SetLastError(width == 0 || height == 0 ? "corrupt PNG data" : "image too large");
    return false;
  }
  const int channels = colorType == 2 ? 3 : colorType == 4 ? 2 : colorType == 6 ? 4 : 1;
  const uint64_t rowBytes = 1 + (uint64_t(width) * channels * bitDepth + 7) / 8;
  if (rowBytes * uint64_t(height) > fileSize * kDeflateMaxRatio) {
    return RefuseTooShort("PNG", fileSize, width, height);
  }
  header->width = width;
  header->height = height;
  header->rowsDecodeWhole = data[28] != 0;  // interlaced
  return true;
}

std::unique_ptr<ArgbImage> DecodePng(const uint8_t* data, size_t size) {
  PngSource source{data, size, 0, false, {}};
  PngHandle reader(/*writing=*/false);
  if (!reader.ok()) {
    SetLastError("out of memory");
    return nullptr;
  }
  png_set_read_fn(reader.png, &source, ReadBytes);
  LimitChunks(reader.png);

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
  source.done.Start(reader.png, reader.info);
  if (!ReadPixels(reader.png, rows.data()) && !source.done.reached) {
    SetLastError(source.truncated ? "truncated PNG data" : "corrupt PNG data");
    return nullptr;
  }
  for (int y = 0; y < image->Height(); ++y) PremultiplyRow(image->Row(y), image->Width());
  return image;
}

// 8-bit RGB, or RGBA (straight alpha) when the picture has any transparency.
bool EncodePng(const ArgbImage& image, const EncodeOptions& options, Bytes* out) {
  const bool alpha = !IsOpaque(image);
  std::vector<uint32_t> scratch(alpha ? image.Width() : 0);
  Bytes chunk;
  const Bytes* icc = IccChunk(options, &chunk);
  PngHandle writer(/*writing=*/true);
  if (!writer.ok()) {
    SetLastError("out of memory");
    return false;
  }
  PngSink sink{out, false};
  png_set_write_fn(writer.png, &sink, WriteBytes, FlushBytes);
  bool ok = StartWriting(writer.png, writer.info, image.Width(), image.Height(), alpha, icc);
  for (int y = 0; ok && y < image.Height(); ++y) {
    const uint32_t* src = image.Row(y);
    if (alpha) {
      UnpremultiplyRow(src, scratch.data(), image.Width());
      src = scratch.data();
    }
    ok = WriteRowsGuarded(writer.png, src, 0, 1);
  }
  if (!ok || !EndWriting(writer.png, writer.info)) {
    SetLastError(sink.outOfMemory ? "out of memory" : "cannot encode PNG");
    return false;
  }
  return true;
}

// Opaque rows as they come, into the file.
class PngRowEncoder final : public RowEncoder {
 public:
  PngRowEncoder(std::unique_ptr<AtomicFileWriter> file, int height)
      : RowEncoder(height), writer_(/*writing=*/true), out_(std::move(file)) {}

  bool Start(int width, int height, const EncodeOptions& options) {
    if (!writer_.ok()) {
      SetLastError("out of memory");
      return false;
    }
    Bytes chunk;
    const Bytes* icc = IccChunk(options, &chunk);
    png_set_write_fn(writer_.png, &out_, WriteFileBytes, FlushBytes);
    return StartWriting(writer_.png, writer_.info, width, height, /*alpha=*/false, icc) ||
           FailEncoding(out_, "PNG");
  }

 private:
  bool EncodeRows(const uint32_t* rows, size_t stride, int count) override {
    return WriteRowsGuarded(writer_.png, rows, stride, count) || FailEncoding(out_, "PNG");
  }
  bool FinishFile() override {
    return (EndWriting(writer_.png, writer_.info) || FailEncoding(out_, "PNG")) && out_.Commit();
  }

 private:
  PngHandle writer_;
  BufferedOutput out_;
};

// --- Rows as they are asked for, for the streaming mix.

constexpr size_t kReadBytes = 64u << 10;

struct FileSource {
  int fd;
  uint8_t* buffer;
  size_t pos;
  size_t end;
  bool truncated;
  RowsDone done;
};

void ReadFileBytes(png_structp png, png_bytep out, size_t length) {
  auto* src = static_cast<FileSource*>(png_get_io_ptr(png));
  if (src->done.Check(png)) png_error(png, "rows done");
  while (length > 0) {
    if (src->pos == src->end) {
      ssize_t n = 0;
      do {
        n = ::read(src->fd, src->buffer, kReadBytes);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        src->truncated = true;
        png_error(png, "truncated");
      }
      src->pos = 0;
      src->end = static_cast<size_t>(n);
    }
    const size_t n = std::min(length, src->end - src->pos);
    std::memcpy(out, src->buffer + src->pos, n);
    src->pos += n;
    out += n;
    length -= n;
  }
}

// Reads up to the first image data; for a non-interlaced file sets up the transforms. Returns 0 on
// failure, 1 when ready, 2 for an interlaced file.
int ReadHeaderGuarded(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return 0;
  png_read_info(png, info);
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) return 2;
  SetUpBgraTransforms(png, info);
  png_read_update_info(png, info);
  return 1;
}

bool ReadGuarded(png_structp png, uint32_t* rows, size_t stride, int count) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int r = 0; r < count; ++r) {
    png_read_row(png, reinterpret_cast<png_bytep>(rows + r * stride), nullptr);
  }
  return true;
}

class PngRowDecoder final : public RowDecoder {
 public:
  PngRowDecoder() = default;
  ~PngRowDecoder() override {
    png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
    if (owned_ && source_.fd >= 0) ::close(source_.fd);
  }

  // 1 ready, 2 interlaced, 0 failed with LastError() set.
  int Start(int fd) {
    buffer_.reset(new (std::nothrow) uint8_t[kReadBytes]);
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    if (png_) info_ = png_create_info_struct(png_);
    if (!buffer_ || !png_ || !info_) {
      SetLastError("out of memory");
      return 0;
    }
    source_ = {fd, buffer_.get(), 0, 0, false, {}};
    png_set_read_fn(png_, &source_, ReadFileBytes);
    // Ancillary chunks are not kept, and no single chunk may claim more than 8 MiB of memory.
    LimitChunks(png_);
    const int header = ReadHeaderGuarded(png_, info_);
    if (header == 0) return Fail();
    if (header == 2) return 2;
    const png_uint_32 width = png_get_image_width(png_, info_);
    const png_uint_32 height = png_get_image_height(png_, info_);
    if (!ImageSizeAllowed(width, height)) {
      SetLastError("image too large");
      return 0;
    }
    if (png_get_rowbytes(png_, info_) != size_t{width} * 4) {
      SetLastError("corrupt PNG data");
      return 0;
    }
    SetSize(static_cast<int>(width), static_cast<int>(height));
    source_.done.Start(png_, info_);
    owned_ = true;
    return 1;
  }

  bool Streams() const override { return true; }

  bool DecodeRows(uint32_t* rows, size_t stride, int count) override {
    if (!ReadGuarded(png_, rows, stride, count) && !source_.done.reached) return Fail() != 0;
    for (int r = 0; r < count; ++r) PremultiplyRow(rows + r * stride, static_cast<size_t>(Width()));
    return true;
  }
  void ReleaseAfterLastRow() override {
    ::close(source_.fd);
    source_.fd = -1;
    buffer_.reset();
  }

 private:
  int Fail() {
    SetLastError(source_.truncated ? "truncated PNG data" : "corrupt PNG data");
    return 0;
  }

  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  FileSource source_{-1, nullptr, 0, 0, false, {}};
  std::unique_ptr<uint8_t[]> buffer_;
  bool owned_ = false;
};

std::unique_ptr<RowDecoder> OpenPngRows(int fd, size_t) {
  std::unique_ptr<PngRowDecoder> rows(new (std::nothrow) PngRowDecoder());
  if (!rows) {
    SetLastError("out of memory");
    return nullptr;
  }
  if (rows->Start(fd) != 1) return nullptr;
  return rows;
}

}  // namespace

constinit const Codec kPng = {LooksLikePng, DecodePng, EncodePng,
                              OpenPngRows,  ProbePng,  OpenRowEncoderOf<PngRowEncoder>};

}  // namespace platform::codecs
