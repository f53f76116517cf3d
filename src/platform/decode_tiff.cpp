// TIFF through libtiff's RGBA interface: any layout it can render, oriented top-left. Messages
// go to per-open handlers that only remember them.
#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/decoders.h"
#include "platform/types.h"

namespace platform::decoders {

namespace {

// The read position and input range that one decode shares with libtiff's callbacks, which get it
// back as their handle. It borrows the caller's bytes, so these must stay valid until the TIFF is
// closed.
struct TiffSource {
  const uint8_t* data;
  size_t size;
  uint64_t pos;
  bool failed;
};

tmsize_t ReadProc(thandle_t h, void* out, tmsize_t length) {
  auto* src = static_cast<TiffSource*>(h);
  // A seek may leave pos beyond the end; stopping here keeps the unsigned subtraction below from
  // wrapping.
  if (length <= 0 || src->pos >= src->size) return 0;
  // A request past the end is cut short: with size 100 and pos 90, asking for 20 copies 10, and
  // the next read returns 0.
  const size_t n = std::min(static_cast<uint64_t>(length), src->size - src->pos);
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
  return static_cast<tmsize_t>(n);
}

// The input is read-only, so no bytes are ever accepted.
tmsize_t WriteProc(thandle_t, void*, tmsize_t) {
  return 0;
}

toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
  auto* src = static_cast<TiffSource*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = src->pos;
  if (whence == SEEK_END) base = src->size;
  // Refuses a sum that would wrap around 64 bits, leaving pos unchanged.
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  src->pos = base + offset;
  return src->pos;
}

// Nothing to release, since the buffer belongs to DecodeTiff's caller.
int CloseProc(thandle_t) {
  return 0;
}
toff_t SizeProc(thandle_t h) {
  return static_cast<TiffSource*>(h)->size;
}

int MapProc(thandle_t h, void** base, toff_t* size) {
  auto* src = static_cast<TiffSource*>(h);
  *base = const_cast<uint8_t*>(src->data);
  *size = src->size;
  return 1;
}
void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char*, const char*, va_list) {
  static_cast<TiffSource*>(user)->failed = true;
  return 1;  // handled: the process-wide handlers are not called
}
int OnWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct OptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// A few libtiff paths still report through the process-wide handlers; silence them once.
void SilenceGlobalHandlers() {
  // The handlers are global to the process, so concurrent decodes must not each set them.
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

}  // namespace

bool LooksLikeTiff(const uint8_t* data, size_t size) {
  if (size < 4) return false;
  // Byte-order mark, then the version in that order: 42 is classic TIFF, 43 BigTIFF. "II" puts the
  // low byte first, "MM" the high byte.
  return (data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
         (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43));
}

std::unique_ptr<ArgbImage> DecodeTiff(const uint8_t* data, size_t size) {
  SilenceGlobalHandlers();
  // Declared before the TIFF handle and so destroyed after it, because closing may still call back
  // with this address.
  TiffSource source{data, size, 0, false};
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) {
    SetLastError("out of memory");
    return nullptr;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnError, &source);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnWarning, &source);
  // No strip or tile buffer of an accepted picture needs more than our own largest store.
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kMaxImagePixels * 4));

  // The "m" in the mode turns memory mapping off, so libtiff fetches data through ReadProc and
  // SeekProc.
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("memory", "rm", &source, ReadProc,
                                                          WriteProc, SeekProc, CloseProc, SizeProc,
                                                          MapProc, UnmapProc, options.get()));
  if (!tif) {
    SetLastError("corrupt TIFF data");
    return nullptr;
  }
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) {
    SetLastError("corrupt TIFF data");
    return nullptr;
  }
  // libtiff requires room for 1024 characters here; the text is dropped in favour of a fixed
  // message.
  char message[1024] = {};
  if (!TIFFRGBAImageOK(tif.get(), message)) {
    SetLastError("unsupported TIFF layout");
    return nullptr;
  }
  auto image = NewImage(width, height);
  if (!image) return nullptr;
  // The raster is 0xAABBGGRR words, alpha already associated (libtiff premultiplies
  // unassociated alpha); only red and blue need swapping.
  if (!TIFFReadRGBAImageOriented(tif.get(), width, height, image->Pixels(), ORIENTATION_TOPLEFT,
                                 /*stop=*/1)) {
    SetLastError("corrupt TIFF data");
    return nullptr;
  }
  uint32_t* p = image->Pixels();
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits.
  const size_t count = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t v = p[i];
    // Alpha and green stay put while the outer colour bytes trade places: 0x80112233 becomes
    // 0x80332211.
    p[i] = (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu);
  }
  return image;
}

}  // namespace platform::decoders
