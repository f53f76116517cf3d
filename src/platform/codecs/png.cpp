// PNG through libpng. libpng reports errors with longjmp, so the functions that call it keep no
// object with a destructor in their frame: the image, the rows and the output live in the caller.
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/codecs/codec.h"
#include "platform/deep_pixel.h"
#include "platform/limits.h"
#include "platform/memory.h"
#include "platform/parallel_encode.h"
#include "platform/row_decoder.h"
#include "platform/row_encoder.h"
#include "platform/threads.h"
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
  header->sampleBits = bitDepth == 16 ? 16 : 8;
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

// 8-bit RGB, or RGBA (straight alpha) when the picture has any transparency; the pool's encoder,
// handed bands of rows so that only a band is held packed (and straight) at once.
bool EncodePng(const ArgbImage& image, const EncodeOptions& options, Bytes* out) {
  const bool alpha = !IsOpaque(image);
  const int width = image.Width();
  bool outOfMemory = false;
  auto put = [&](const uint8_t* data, size_t size) {
    try {
      out->insert(out->end(), data, data + size);
      return true;
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
      return false;
    }
  };
  ParallelPngEncoder::Settings settings;
  settings.width = width;
  settings.height = image.Height();
  settings.alpha = alpha;
  settings.iccProfile = &options.iccProfile;
  const int bandRows =
      ParallelPngEncoder::BlockRows(width, alpha) * 2 * static_cast<int>(UsableCores());
  std::unique_ptr<ParallelPngEncoder> encoder = ParallelPngEncoder::Start(settings, put);
  bool ok = encoder != nullptr;
  try {
    std::vector<uint32_t> straight(alpha ? static_cast<size_t>(width) * bandRows : 0);
    for (int y = 0; ok && y < image.Height(); y += bandRows) {
      const int count = std::min(bandRows, image.Height() - y);
      const uint32_t* rows = image.Row(y);
      if (alpha) {
        for (int r = 0; r < count; ++r) {
          UnpremultiplyRow(image.Row(y + r), straight.data() + static_cast<size_t>(r) * width,
                           width);
        }
        rows = straight.data();
      }
      ok = encoder->WriteRows(rows, static_cast<size_t>(width), count, put);
    }
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
    ok = false;
  }
  ok = ok && encoder->Finish(put);
  if (!ok && outOfMemory) SetLastError("out of memory");
  return ok;
}

// Opaque rows as they come, into the file, compressed on the pool.
class PngRowEncoder final : public PooledRowEncoder<PngRowEncoder> {
 public:
  PngRowEncoder(std::unique_ptr<AtomicFileWriter> file, int height)
      : PooledRowEncoder(height), out_(std::move(file)) {}

  bool Start(int width, int height, const EncodeOptions& options) {
    ParallelPngEncoder::Settings settings;
    settings.width = width;
    settings.height = height;
    settings.iccProfile = &options.iccProfile;
    settings.bits = options.sampleBits;
    SetSampleBits(options.sampleBits);
    encoder_ = ParallelPngEncoder::Start(settings, put_);
    return encoder_ != nullptr || Fail();
  }

 private:
  friend PooledRowEncoder<PngRowEncoder>;
  bool FinishFile() override { return (encoder_->Finish(put_) || Fail()) && out_.Commit(); }

  struct Put {
    BufferedOutput* out;
    bool operator()(const uint8_t* data, size_t size) const { return out->Put(data, size); }
  };
  // The file's failure when there was one, else the encoder's own reason.
  bool Fail() {
    if (out_.Failed() || LastError().empty()) return FailEncoding(out_, "PNG");
    return false;
  }
  BufferedOutput out_;
  Put put_{&out_};
  std::unique_ptr<ParallelPngEncoder> encoder_;

  ParallelPngEncoder& Pool() { return *encoder_; }
  const Put& Sink() const { return put_; }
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

// After png_read_info, for a 16-bit file: every colour type to 16-bit B, G, R, A (straight
// alpha) in the host's byte order, so that each pixel reads as one 0xAAAARRRRGGGGBBBB word.
void SetUpDeepTransforms(png_structp png, png_infop info) {
  png_set_expand(png);  // tRNS to alpha
  png_set_gray_to_rgb(png);
  if (!(png_get_color_type(png, info) & PNG_COLOR_MASK_ALPHA) &&
      !png_get_valid(png, info, PNG_INFO_tRNS)) {
    png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
  }
  png_set_bgr(png);
  if constexpr (std::endian::native == std::endian::little) png_set_swap(png);
}

// What ReadHeaderGuarded found.
enum class PngStart { kFailed, kRows, kLeftWhole, kDeepWhole };

// Reads up to the first image data and sets up the transforms: the 16-bit ones when deep is asked
// for and the file has 16-bit samples (*deep telling which), else the 8-bit ones. An interlaced
// file is read whole: at 16 bits here (kDeepWhole), at 8 bits by the whole decoder (kLeftWhole,
// nothing set up).
PngStart ReadHeaderGuarded(png_structp png, png_infop info, bool* deep) {
  if (setjmp(png_jmpbuf(png))) return PngStart::kFailed;
  png_read_info(png, info);
  *deep = *deep && png_get_bit_depth(png, info) == 16;
  const bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  if (interlaced && !*deep) return PngStart::kLeftWhole;
  if (*deep) {
    SetUpDeepTransforms(png, info);
  } else {
    SetUpBgraTransforms(png, info);
  }
  if (interlaced) png_set_interlace_handling(png);
  png_read_update_info(png, info);
  return interlaced ? PngStart::kDeepWhole : PngStart::kRows;
}

template <typename Pixel>
bool ReadGuarded(png_structp png, Pixel* rows, size_t stride, int count) {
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

  // 1 ready, 2 interlaced (left to the whole decoder), 0 failed with LastError() set. With deep,
  // a 16-bit file is read at 16 bits, an interlaced one decoded whole here.
  int Start(int fd, bool deep) {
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
    deep_ = deep;
    const PngStart header = ReadHeaderGuarded(png_, info_, &deep_);
    if (header == PngStart::kFailed) return Fail();
    if (header == PngStart::kLeftWhole) return 2;
    const png_uint_32 width = png_get_image_width(png_, info_);
    const png_uint_32 height = png_get_image_height(png_, info_);
    if (!ImageSizeAllowed(width, height)) {
      SetLastError("image too large");
      return 0;
    }
    if (png_get_rowbytes(png_, info_) != size_t{width} * (deep_ ? 8 : 4)) {
      SetLastError("corrupt PNG data");
      return 0;
    }
    SetSize(static_cast<int>(width), static_cast<int>(height));
    source_.done.Start(png_, info_);
    if (header == PngStart::kDeepWhole && !DecodeWhole()) return 0;
    owned_ = true;
    return 1;
  }

  bool Streams() const override { return !decodedWhole_; }

  bool DecodeRows(uint32_t* rows, size_t stride, int count) override {
    if (!ReadGuarded(png_, rows, stride, count) && !source_.done.reached) return Fail() != 0;
    for (int r = 0; r < count; ++r) PremultiplyRow(rows + r * stride, static_cast<size_t>(Width()));
    return true;
  }
  bool DecodeRows(uint64_t* rows, size_t stride, int count) override {
    if (!deep_) return RowDecoder::DecodeRows(rows, stride, count);
    const size_t width = static_cast<size_t>(Width());
    if (decodedWhole_) {
      for (int r = 0; r < count; ++r) {
        const uint64_t* src = whole_.data() + static_cast<size_t>(RowsRead() + r) * width;
        std::memcpy(rows + r * stride, src, width * 8);
      }
      return true;
    }
    if (!ReadGuarded(png_, rows, stride, count) && !source_.done.reached) return Fail() != 0;
    for (int r = 0; r < count; ++r) {
      uint64_t* row = rows + r * stride;
      for (size_t x = 0; x < width; ++x) row[x] = PremultiplyDeep(row[x]);
    }
    return true;
  }
  void ReleaseAfterLastRow() override {
    if (source_.fd >= 0) ::close(source_.fd);
    source_.fd = -1;
    buffer_.reset();
    std::vector<uint64_t>().swap(whole_);
  }

 private:
  int Fail() {
    SetLastError(source_.truncated ? "truncated PNG data" : "corrupt PNG data");
    return 0;
  }

  // An interlaced 16-bit file: every pass into the picture (8 bytes a pixel), premultiplied;
  // the file is let go of once it is read. False with LastError() set.
  bool DecodeWhole() {
    const size_t width = static_cast<size_t>(Width());
    const size_t height = static_cast<size_t>(Height());
    const uint64_t bytes = uint64_t{width} * height * 8;
    if (!WithinMemoryBudget(bytes)) {
      SetLastError("decoding needs " + FormatBytes(bytes) + ", more than the memory budget of " +
                   FormatBytes(MemoryBudget()));
      return false;
    }
    std::vector<png_bytep> rows;
    try {
      whole_.resize(width * height);
      rows.resize(height);
    } catch (const std::bad_alloc&) {
      std::vector<uint64_t>().swap(whole_);
      SetLastError("out of memory");
      return false;
    }
    for (size_t y = 0; y < height; ++y) {
      rows[y] = reinterpret_cast<png_bytep>(whole_.data() + y * width);
    }
    if (!ReadPixels(png_, rows.data()) && !source_.done.reached) {
      std::vector<uint64_t>().swap(whole_);
      return Fail() != 0;
    }
    for (uint64_t& pixel : whole_) pixel = PremultiplyDeep(pixel);
    decodedWhole_ = true;
    png_destroy_read_struct(&png_, &info_, nullptr);
    ::close(source_.fd);
    source_.fd = -1;
    buffer_.reset();
    return true;
  }

  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  FileSource source_{-1, nullptr, 0, 0, false, {}};
  std::unique_ptr<uint8_t[]> buffer_;
  std::vector<uint64_t> whole_;  // an interlaced 16-bit picture, decoded at open
  bool decodedWhole_ = false;
  bool owned_ = false;
  bool deep_ = false;
};

std::unique_ptr<RowDecoder> OpenRowsOf(int fd, bool deep) {
  std::unique_ptr<PngRowDecoder> rows(new (std::nothrow) PngRowDecoder());
  if (!rows) {
    SetLastError("out of memory");
    return nullptr;
  }
  if (rows->Start(fd, deep) != 1) return nullptr;
  return rows;
}

std::unique_ptr<RowDecoder> OpenPngRows(int fd, size_t) {
  return OpenRowsOf(fd, /*deep=*/false);
}

std::unique_ptr<RowDecoder> OpenDeepPngRows(int fd, size_t) {
  return OpenRowsOf(fd, /*deep=*/true);
}

}  // namespace

constinit const Codec kPng = {LooksLikePng,    DecodePng,       EncodePng,
                              OpenPngRows,     ProbePng,        OpenRowEncoderOf<PngRowEncoder>,
                              OpenDeepPngRows, PNG_UINT_31_MAX, PNG_UINT_31_MAX};

}  // namespace platform::codecs
