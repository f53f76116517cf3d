// Non-interlaced PNG rows through libpng's row interface, with the transforms of the
// whole-picture decode (8-bit B, G, R, A, then premultiplied). libpng reports errors with
// longjmp, so the functions that call it keep no object with a destructor in their frame.
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>

#include "platform/decoders.h"
#include "platform/png_transforms.h"
#include "platform/row_decoder.h"
#include "platform/types.h"

namespace platform::decoders {

namespace {

constexpr size_t kReadBytes = 64u << 10;

struct FdSource {
  int fd;
  uint8_t* buffer;
  size_t pos;
  size_t end;
  bool truncated;
};

void ReadBytes(png_structp png, png_bytep out, size_t length) {
  auto* src = static_cast<FdSource*>(png_get_io_ptr(png));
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

[[noreturn]] void OnError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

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

class PngRows final : public RowDecoder {
 public:
  PngRows() = default;
  ~PngRows() override {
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
    source_ = {fd, buffer_.get(), 0, 0, false};
    png_set_read_fn(png_, &source_, ReadBytes);
    // Ancillary chunks are not kept, and no single chunk may claim more than 8 MiB of memory.
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_chunk_malloc_max(png_, 8u << 20);
    const int header = ReadHeaderGuarded(png_, info_);
    if (header == 0) return Fail();
    if (header == 2) return 2;
    const png_uint_32 width = png_get_image_width(png_, info_);
    const png_uint_32 height = png_get_image_height(png_, info_);
    if (!SizeAllowed(width, height)) {
      SetLastError("image too large");
      return 0;
    }
    if (png_get_rowbytes(png_, info_) != size_t{width} * 4) {
      SetLastError("corrupt PNG data");
      return 0;
    }
    SetSize(static_cast<int>(width), static_cast<int>(height));
    owned_ = true;
    return 1;
  }

  bool Streams() const override { return true; }
  size_t WorkingBytes() const override {
    // libpng keeps the previous and the current row, unfiltered, plus the zlib window.
    return static_cast<size_t>(Width()) * 8 * 3 + kReadBytes + (64u << 10);
  }

  bool DecodeRows(uint32_t* rows, size_t stride, int count) override {
    if (!ReadGuarded(png_, rows, stride, count)) return Fail() != 0;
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
  FdSource source_{-1, nullptr, 0, 0, false};
  std::unique_ptr<uint8_t[]> buffer_;
  bool owned_ = false;
};

}  // namespace

std::unique_ptr<RowDecoder> OpenPngRows(int fd) {
  std::unique_ptr<PngRows> rows(new (std::nothrow) PngRows());
  if (!rows) {
    SetLastError("out of memory");
    return nullptr;
  }
  if (rows->Start(fd) != 1) return nullptr;
  return rows;
}

}  // namespace platform::decoders
