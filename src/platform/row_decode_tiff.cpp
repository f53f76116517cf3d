// TIFF rows a strip at a time through libtiff's RGBA interface, the one the whole-picture
// decode uses, for files stored in strips with the rows from the top (the usual layout); tiled
// or otherwise oriented files are decoded whole. Messages go to per-open handlers that only
// remember them.
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "platform/decoders.h"
#include "platform/row_decoder.h"
#include "platform/types.h"

namespace platform::decoders {

namespace {

// Client data for the libtiff callbacks. The position is kept here because reads use pread, which
// leaves the descriptor's own offset alone.
struct FdSource {
  int fd;
  uint64_t pos;
  uint64_t size;
  bool failed;
};

// Clamps the request to what remains: at pos 900 of 1000 bytes, a request for 200 reads 100. On an
// error or early end it returns the bytes that did arrive, and pos moves by just those.
tmsize_t ReadProc(thandle_t h, void* out, tmsize_t length) {
  auto* src = static_cast<FdSource*>(h);
  if (length <= 0 || src->pos >= src->size) return 0;
  const size_t want = std::min<uint64_t>(static_cast<uint64_t>(length), src->size - src->pos);
  size_t done = 0;
  while (done < want) {
    const ssize_t n = ::pread(src->fd, static_cast<uint8_t*>(out) + done, want - done,
                              static_cast<off_t>(src->pos + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  src->pos += done;
  return static_cast<tmsize_t>(done);
}
tmsize_t WriteProc(thandle_t, void*, tmsize_t) {
  return 0;
}
// SEEK_SET leaves base at 0. The offset is unsigned, so a step back of 4 from pos 10 arrives as
// 2^64 - 4 and is refused as overflow. A position beyond the end is accepted; ReadProc then
// returns 0.
toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
  auto* src = static_cast<FdSource*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = src->pos;
  if (whence == SEEK_END) base = src->size;
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  src->pos = base + offset;
  return src->pos;
}
// Leaves the descriptor open: it belongs to TiffRows once Start succeeds, and to the opener's
// caller until then.
int CloseProc(thandle_t) {
  return 0;
}
toff_t SizeProc(thandle_t h) {
  return static_cast<FdSource*>(h)->size;
}
int MapProc(thandle_t, void**, toff_t*) {
  return 0;
}
void UnmapProc(thandle_t, void*, toff_t) {}
// A nonzero result keeps libtiff from passing the message on to its global handler.
int OnError(TIFF*, void* user, const char*, const char*, va_list) {
  static_cast<FdSource*>(user)->failed = true;
  return 1;
}
int OnWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

class TiffRows final : public RowDecoder {
 public:
  // Without owned_ the descriptor stays open, so after a failed Start the caller still holds it.
  ~TiffRows() override {
    if (tif_) TIFFClose(tif_);
    if (owned_) ::close(source_.fd);
  }

  // 1 ready, 2 to be decoded whole, 0 failed with LastError() set.
  int Start(int fd, size_t size) {
    // libtiff keeps the address of source_, so this object must not move while tif_ is open.
    source_ = {fd, 0, size, false};
    std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
    if (!options) {
      SetLastError("out of memory");
      return 0;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnError, &source_);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnWarning, &source_);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxImagePixels * 4));
    tif_ = TIFFClientOpenExt("file", "rm", &source_, ReadProc, WriteProc, SeekProc, CloseProc,
                             SizeProc, MapProc, UnmapProc, options.get());
    if (!tif_) return 2;  // the whole decode gives the reason
    uint32_t width = 0, height = 0, rowsPerStrip = 0;
    // Stays top-left when the tag is absent, since TIFFGetField then returns 0 and writes nothing.
    uint16_t orientation = ORIENTATION_TOPLEFT;
    char message[1024] = {};
    if (TIFFIsTiled(tif_) || !TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height) ||
        !TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip) ||
        (TIFFGetField(tif_, TIFFTAG_ORIENTATION, &orientation) &&
         orientation != ORIENTATION_TOPLEFT) ||
        !TIFFRGBAImageOK(tif_, message) || !SizeAllowed(width, height)) {
      return 2;
    }
    // A missing tag defaults to 4294967295, which becomes height: one strip for the whole picture.
    // Zero becomes 1, as ReadStrip divides by this value.
    rowsPerStrip = std::min(std::max(rowsPerStrip, 1u), height);
    strip_.reset(new (std::nothrow) uint32_t[static_cast<size_t>(width) * rowsPerStrip]);
    if (!strip_) return 2;
    rowsPerStrip_ = static_cast<int>(rowsPerStrip);
    SetSize(static_cast<int>(width), static_cast<int>(height));
    // Set last, once nothing can fail any more: from here the descriptor is closed by this object.
    owned_ = true;
    return 1;
  }

  bool Streams() const override { return true; }
  size_t WorkingBytes() const override {
    return static_cast<size_t>(Width()) * static_cast<size_t>(rowsPerStrip_) * 4 * 2;
  }

 private:
  // Bands need not match strips: a strip stays in strip_ between calls, so a band may begin or end
  // inside one. RowsRead() does not move until the whole band has succeeded.
  bool DecodeRows(uint32_t* rows, size_t stride, int count) override {
    for (int r = 0; r < count; ++r) {
      const int y = RowsRead() + r;
      // With stripRows_ at 0 the first row always loads a strip. Rows are asked for in rising
      // order, so y never falls before stripTop_.
      if (y >= stripTop_ + stripRows_) {
        if (!ReadStrip(y)) return false;
      }
      // The strip comes with its bottom row first.
      const uint32_t* src =
          strip_.get() + static_cast<size_t>(stripRows_ - 1 - (y - stripTop_)) * Width();
      uint32_t* dst = rows + r * stride;
      for (int x = 0; x < Width(); ++x) {
        const uint32_t v = src[x];  // 0xAABBGGRR, alpha already associated
        // Swaps red and blue, keeping alpha and green: 0x80112233 becomes 0x80332211.
        dst[x] = (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu);
      }
    }
    return true;
  }

  // libtiff wants the first row of a strip. With 16 rows a strip and height 40, y = 37 gives
  // stripTop_ 32 and stripRows_ 8, the last strip being short; row 37 then lies at index 8 - 1 - 5
  // = 2 of the buffer.
  bool ReadStrip(int y) {
    stripTop_ = y - y % rowsPerStrip_;
    stripRows_ = std::min(rowsPerStrip_, Height() - stripTop_);
    if (!TIFFReadRGBAStripExt(tif_, static_cast<uint32_t>(stripTop_), strip_.get(),
                              /*stop_on_error=*/1)) {
      SetLastError("corrupt TIFF data");
      return false;
    }
    return true;
  }

  void ReleaseAfterLastRow() override {
    TIFFClose(tif_);
    // Null here and owned_ false below keep the destructor from closing either a second time.
    tif_ = nullptr;
    ::close(source_.fd);
    owned_ = false;
    strip_.reset();
  }

  TIFF* tif_ = nullptr;
  FdSource source_{-1, 0, 0, false};
  std::unique_ptr<uint32_t[]> strip_;
  int rowsPerStrip_ = 1;
  int stripTop_ = 0;
  // Rows held in strip_; 0 until the first strip is read.
  int stripRows_ = 0;
  bool owned_ = false;
};

}  // namespace

std::unique_ptr<RowDecoder> OpenTiffRows(int fd, size_t size) {
  std::unique_ptr<TiffRows> rows(new (std::nothrow) TiffRows());
  if (!rows) {
    SetLastError("out of memory");
    return nullptr;
  }
  // Cleared so that the caller can tell a null with a reason, which is final, from one without,
  // which asks for the whole decode.
  SetLastError(std::string());
  if (rows->Start(fd, size) != 1) return nullptr;
  return rows;
}

}  // namespace platform::decoders
