// TIFF through libtiff: read through its RGBA interface (any layout it can render, oriented
// top-left), written as 8-bit RGB(A), whole or in rows. Messages go to per-open handlers that only
// remember them.
#include <libdeflate.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/codecs/codec.h"
#include "platform/deep_pixel.h"
#include "platform/file.h"
#include "platform/image_metadata.h"
#include "platform/limits.h"
#include "platform/parallel_encode.h"
#include "platform/row_decoder.h"
#include "platform/row_encoder.h"
#include "platform/threads.h"
#include "platform/types.h"

namespace platform::codecs {

namespace {

// The memory stream libtiff reads from or writes to. When writing, the bytes written so far are
// also what it reads back (it rereads directories).
struct TiffStream {
  const uint8_t* data;  // reading: the file
  size_t size;
  Bytes* out;  // writing: the file so far
  uint64_t pos;
  bool failed;       // libtiff reported an error
  bool outOfMemory;  // the output could not grow
};

const uint8_t* StreamData(const TiffStream& s) {
  return s.out ? s.out->data() : s.data;
}
uint64_t StreamSize(const TiffStream& s) {
  return s.out ? s.out->size() : s.size;
}

tmsize_t ReadProc(thandle_t h, void* data, tmsize_t length) {
  auto* s = static_cast<TiffStream*>(h);
  const uint64_t size = StreamSize(*s);
  if (length <= 0 || s->pos >= size) return 0;
  const size_t n = std::min(static_cast<uint64_t>(length), size - s->pos);
  std::memcpy(data, StreamData(*s) + s->pos, n);
  s->pos += n;
  return static_cast<tmsize_t>(n);
}

tmsize_t WriteProc(thandle_t h, void* data, tmsize_t length) {
  auto* s = static_cast<TiffStream*>(h);
  if (!s->out) return 0;
  if (length < 0) return -1;
  const uint64_t end = s->pos + static_cast<uint64_t>(length);
  try {
    if (end > s->out->size()) s->out->resize(end);
  } catch (const std::bad_alloc&) {
    s->outOfMemory = true;
    return -1;
  }
  std::memcpy(s->out->data() + s->pos, data, static_cast<size_t>(length));
  s->pos = end;
  return length;
}

toff_t SeekProc(thandle_t h, toff_t offset, int whence) {
  auto* s = static_cast<TiffStream*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = s->pos;
  if (whence == SEEK_END) base = StreamSize(*s);
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  s->pos = base + offset;
  return s->pos;
}

int CloseProc(thandle_t) {
  return 0;
}
toff_t SizeProc(thandle_t h) {
  return StreamSize(*static_cast<TiffStream*>(h));
}

// Only a file being read is mapped; the output moves as it grows.
int MapProc(thandle_t h, void** base, toff_t* size) {
  auto* s = static_cast<TiffStream*>(h);
  if (s->out) return 0;
  *base = const_cast<uint8_t*>(s->data);
  *size = s->size;
  return 1;
}
void UnmapProc(thandle_t, void*, toff_t) {}

int OnError(TIFF*, void* user, const char*, const char*, va_list) {
  static_cast<TiffStream*>(user)->failed = true;
  return 1;  // handled: the process-wide handlers are not called
}
int OnWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffHandle = std::unique_ptr<TIFF, TiffCloser>;

// A few libtiff paths still report through the process-wide handlers; silence them once.
void SilenceGlobalHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
  });
}

struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
using TiffOptions = std::unique_ptr<TIFFOpenOptions, TiffOptionsFree>;

// Open options that send libtiff's errors to onError (with user) and drop its warnings, capping
// single allocations at maxSingleAlloc when it is positive: what every libtiff client of ours
// (the codec's stream, the row decoder and the row encoder) opens with. Null when memory runs
// out.
TiffOptions MakeTiffOptions(TIFFErrorHandlerExtR onError, void* user, tmsize_t maxSingleAlloc) {
  SilenceGlobalHandlers();
  TiffOptions options(TIFFOpenOptionsAlloc());
  if (!options) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), onError, user);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnWarning, user);
  if (maxSingleAlloc > 0) TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), maxSingleAlloc);
  return options;
}

// Opens the stream with messages going to its own handlers; null when libtiff refuses (with
// outOfMemory set when the options could not be made).
TiffHandle OpenStream(TiffStream* stream, const char* mode, tmsize_t maxSingleAlloc) {
  TiffOptions options = MakeTiffOptions(OnError, stream, maxSingleAlloc);
  if (!options) {
    stream->outOfMemory = true;
    return nullptr;
  }
  return TiffHandle(TIFFClientOpenExt("memory", mode, stream, ReadProc, WriteProc, SeekProc,
                                      CloseProc, SizeProc, MapProc, UnmapProc, options.get()));
}

bool LooksLikeTiff(const uint8_t* data, size_t size) {
  if (size < 4) return false;
  return (data[0] == 'I' && data[1] == 'I' && (data[2] == 42 || data[2] == 43) && data[3] == 0) ||
         (data[0] == 'M' && data[1] == 'M' && data[2] == 0 && (data[3] == 42 || data[3] == 43));
}

// No strip or tile buffer of an accepted picture needs more than our own largest store.
constexpr tmsize_t kMaxTiffAlloc = static_cast<tmsize_t>(kMaxImagePixels * 4);

// What the header probe reads through: the probe's source, positioned as libtiff asks.
struct ProbeStream {
  ProbeSource* source;
  uint64_t pos;
  bool failed;  // libtiff reported an error
};

tmsize_t ProbeReadProc(thandle_t h, void* data, tmsize_t length) {
  auto* s = static_cast<ProbeStream*>(h);
  if (length <= 0) return 0;
  const size_t n = s->source->Read(s->pos, data, static_cast<size_t>(length));
  s->pos += n;
  return static_cast<tmsize_t>(n);
}
tmsize_t ProbeWriteProc(thandle_t, void*, tmsize_t) {
  return 0;
}
toff_t ProbeSeekProc(thandle_t h, toff_t offset, int whence) {
  auto* s = static_cast<ProbeStream*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = s->pos;
  if (whence == SEEK_END) base = s->source->FileSize();
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  s->pos = base + offset;
  return s->pos;
}
toff_t ProbeSizeProc(thandle_t h) {
  return static_cast<ProbeStream*>(h)->source->FileSize();
}
int ProbeMapProc(thandle_t, void**, toff_t*) {
  return 0;
}
int ProbeOnError(TIFF*, void* user, const char*, const char*, va_list) {
  static_cast<ProbeStream*>(user)->failed = true;
  return 1;
}

TiffHandle OpenProbeStream(ProbeStream* stream, tmsize_t maxSingleAlloc) {
  TiffOptions options = MakeTiffOptions(ProbeOnError, stream, maxSingleAlloc);
  if (!options) return nullptr;
  return TiffHandle(TIFFClientOpenExt("probe", "rm", stream, ProbeReadProc, ProbeWriteProc,
                                      ProbeSeekProc, CloseProc, ProbeSizeProc, ProbeMapProc,
                                      UnmapProc, options.get()));
}

enum class Plausible { kYes, kNo, kUnknown };

// The strips or tiles of the first directory against the size it declares (see
// kTiffMaxPixelsPerCodedByte): only their parts inside the file's fileSize bytes count.
// kUnknown when the directory cannot be read from what the stream gives.
Plausible CheckStrips(TIFF* tif, const ProbeStream& stream, uint64_t fileSize) {
  uint32_t width = 0, height = 0;
  uint16_t compression = COMPRESSION_NONE, bits = 1, samples = 1;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height)) {
    return Plausible::kUnknown;
  }
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  const uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  uint64_t present = 0;
  for (uint32_t i = 0; i < count; ++i) {
    int failed = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &failed);
    const uint64_t bytes = failed ? 0 : TIFFGetStrileByteCountWithErr(tif, i, &failed);
    if (failed || stream.failed) return Plausible::kUnknown;
    if (offset < fileSize) present += std::min(bytes, fileSize - offset);
  }
  const uint64_t pixels = uint64_t{width} * height;
  if (compression == COMPRESSION_NONE) {
    const uint64_t rowBytes = (uint64_t{width} * samples * bits + 7) / 8;
    return present >= rowBytes * height ? Plausible::kYes : Plausible::kNo;
  }
  return pixels <= present * kTiffMaxPixelsPerCodedByte ? Plausible::kYes : Plausible::kNo;
}

// The file's own orientation tag, top-left when it has none.
uint16_t OrientationOf(TIFF* tif) {
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation);
  return orientation;
}

// How the RGBA reading turns a file of the given orientation into top-left rows: it mirrors
// columns and rows as the tag says but never transposes, so a tag of 5 to 8 is taken as the one
// of 1 to 4 with the same corner first (the transpose is what metadata reports as left to do).
struct Flips {
  bool columns = false;  // right to left
  bool rows = false;     // bottom to top
};
Flips FlipsOf(uint16_t orientation) {
  switch (orientation) {
    case ORIENTATION_TOPRIGHT:
    case ORIENTATION_RIGHTTOP:
      return {true, false};
    case ORIENTATION_BOTRIGHT:
    case ORIENTATION_RIGHTBOT:
      return {true, true};
    case ORIENTATION_BOTLEFT:
    case ORIENTATION_LEFTBOT:
      return {false, true};
    default:
      return {};
  }
}

// How a 16-bit file is laid out, when the 16-bit row decoder reads it: unsigned samples, RGB or
// grey (black or white at zero), in strips or tiles, with or without alpha, in any orientation
// (turned as the 8-bit reading turns it).
struct DeepLayout {
  int samples = 0;            // a pixel's samples (in each plane's turn when planar)
  int colours = 3;            // 3: RGB; 1: grey
  int alpha = -1;             // the alpha sample's index, -1 for none
  bool unassociated = false;  // straight alpha, premultiplied as it is read
  bool inverted = false;      // grey with white at zero
  bool planar = false;
  Flips flips;
};

bool DeepLayoutOf(TIFF* tif, DeepLayout* layout) {
  uint16_t bits = 0, samples = 0, photometric = 0, format = SAMPLEFORMAT_UINT;
  uint16_t planar = PLANARCONFIG_CONTIG;
  if (!TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits) || bits != 16 ||
      !TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples) ||
      !TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) ||
      !TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format) || format != SAMPLEFORMAT_UINT ||
      !TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar)) {
    return false;
  }
  DeepLayout l;
  l.samples = samples;
  l.planar = planar == PLANARCONFIG_SEPARATE;
  l.flips = FlipsOf(OrientationOf(tif));
  if (photometric == PHOTOMETRIC_RGB) {
    l.colours = 3;
  } else if (photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE) {
    l.colours = 1;
    l.inverted = photometric == PHOTOMETRIC_MINISWHITE;
  } else {
    return false;
  }
  if (samples < l.colours) return false;
  // The first extra sample is alpha, associated unless marked straight (as libtiff's RGBA
  // reading takes it).
  if (samples > l.colours) {
    uint16_t extras = 0;
    const uint16_t* kinds = nullptr;
    if (TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extras, &kinds) && extras > 0) {
      l.alpha = l.colours;
      l.unassociated = kinds[0] == EXTRASAMPLE_UNASSALPHA;
    } else if (l.colours == 3) {
      l.alpha = 3;
    }
  }
  *layout = l;
  return true;
}

// The first directory, wherever it lies, read through the source.
bool ProbeTiff(ProbeSource& source, ImageHeader* header) {
  ProbeStream stream{&source, 0, false};
  TiffHandle tif = OpenProbeStream(&stream, kMaxTiffAlloc);
  if (!tif) return true;  // the directory lies beyond what may be read, or the decoder will say
  const uint64_t fileSize = source.FileSize();
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) {
    return true;
  }
  if (!ImageSizeAllowed(width, height)) {
    SetLastError("image too large");
    return false;
  }
  if (CheckStrips(tif.get(), stream, fileSize) == Plausible::kNo) {
    return RefuseTooShort("TIFF", fileSize, width, height);
  }
  header->width = width;
  header->height = height;
  DeepLayout layout;
  if (DeepLayoutOf(tif.get(), &layout)) {
    // Streamed in strips or tiles at 16 bits in any orientation (at 8 bits, only top-left
    // strips are).
    header->sampleBits = 16;
  } else {
    // The 8-bit rows, which 16-bit rows widen, stream only from strips that need no turning.
    header->rowsDecodeWhole =
        TIFFIsTiled(tif.get()) || OrientationOf(tif.get()) != ORIENTATION_TOPLEFT;
  }
  return true;
}

std::unique_ptr<ArgbImage> DecodeTiff(const uint8_t* data, size_t size) {
  TiffStream source{data, size, nullptr, 0, false, false};
  // Mapped: the file is in memory already, and libtiff's RGBA reading of uncompressed tiles
  // refuses any whose size is no multiple of 1 KiB when it reads them into a buffer instead.
  TiffHandle tif = OpenStream(&source, "r", kMaxTiffAlloc);
  if (!tif) {
    SetLastError(source.outOfMemory ? "out of memory" : "corrupt TIFF data");
    return nullptr;
  }
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height)) {
    SetLastError("corrupt TIFF data");
    return nullptr;
  }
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
  const size_t count = static_cast<size_t>(width) * height;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t v = p[i];
    p[i] = (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu);
  }
  return image;
}

// The tags of both encoders: RGB(A), 8 bits (16 for the row encoder when asked), associated
// (premultiplied) alpha as stored; Deflate with the horizontal predictor, in the strips of
// TiffStripEncoder.
void SetTags(TIFF* tif, int width, int height, bool alpha, int stripRows, int bits = 8) {
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, alpha ? 4 : 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (alpha) {
    const uint16_t extra[1] = {EXTRASAMPLE_ASSOCALPHA};
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(stripRows));
}

// Writes each compressed strip as it is.
struct RawStrips {
  TIFF* tif;
  bool operator()(uint32_t strip, const uint8_t* data, size_t size) const {
    return TIFFWriteRawStrip(tif, strip, const_cast<uint8_t*>(data), static_cast<tmsize_t>(size)) ==
           static_cast<tmsize_t>(size);
  }
};

// RGB only when the picture is opaque; the profile, when there is one, is added as
// EmbedIccProfile adds it.
bool EncodeTiff(const ArgbImage& image, const EncodeOptions& options, Bytes* out) {
  TiffStream sink{nullptr, 0, out, 0, false, false};
  TiffHandle tif = OpenStream(&sink, "wm", 0);
  if (!tif) {
    SetLastError(sink.outOfMemory ? "out of memory" : "cannot encode TIFF");
    return false;
  }
  const bool alpha = !IsOpaque(image);
  const int width = image.Width();
  TiffStripEncoder strips(width, image.Height(), alpha ? 4 : 3);
  SetTags(tif.get(), width, image.Height(), alpha, strips.StripRows());
  // In bands of a few strips for every core, so that only a band is held packed at once.
  const int bandRows = strips.StripRows() * 2 * static_cast<int>(UsableCores());
  const RawStrips write{tif.get()};
  SetLastError(std::string());
  for (int y = 0; y < image.Height(); y += bandRows) {
    if (!strips.WriteRows(image.Row(y), static_cast<size_t>(width),
                          std::min(bandRows, image.Height() - y), write)) {
      if (sink.outOfMemory || LastError().empty()) {
        SetLastError(sink.outOfMemory ? "out of memory" : "cannot encode TIFF");
      }
      return false;
    }
  }
  const bool flushed = TIFFFlush(tif.get()) == 1;  // writes the directory
  tif.reset();
  if (!flushed || sink.outOfMemory) {
    SetLastError(sink.outOfMemory ? "out of memory" : "cannot encode TIFF");
    return false;
  }
  if (!options.iccProfile.empty()) EmbedIccProfile(*out, options.iccProfile);
  return true;
}

// --- Rows as they are asked for, for the streaming mix.

// A file libtiff reads from (fd, for the row decoder) or writes to and reads back (file, for the
// row encoder).
struct FileSource {
  int fd;
  File* file;
  uint64_t pos;
  uint64_t size;
  bool failed;         // libtiff reported an error
  std::string reason;  // why a write failed
};

tmsize_t FileReadProc(thandle_t h, void* out, tmsize_t length) {
  auto* src = static_cast<FileSource*>(h);
  if (length <= 0 || src->pos >= src->size) return 0;
  const size_t want = std::min<uint64_t>(static_cast<uint64_t>(length), src->size - src->pos);
  int64_t done = 0;
  if (src->file) {
    try {
      done = static_cast<int64_t>(src->file->ReadAt(src->pos, out, want));
    } catch (const FileError& e) {
      src->reason = e.what();
      return -1;
    }
  } else {
    done = ReadFullyAt(src->fd, src->pos, out, want);
    if (done < 0) return 0;  // as a short file: libtiff reports the missing data
  }
  src->pos += static_cast<uint64_t>(done);
  return static_cast<tmsize_t>(done);
}
tmsize_t FileWriteProc(thandle_t h, void* data, tmsize_t length) {
  auto* src = static_cast<FileSource*>(h);
  if (!src->file || length < 0) return -1;
  try {
    src->file->WriteAt(src->pos, data, static_cast<size_t>(length));
  } catch (const FileError& e) {
    src->reason = e.what();
    return -1;
  }
  src->pos += static_cast<uint64_t>(length);
  src->size = std::max(src->size, src->pos);
  return length;
}
toff_t FileSeekProc(thandle_t h, toff_t offset, int whence) {
  auto* src = static_cast<FileSource*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = src->pos;
  if (whence == SEEK_END) base = src->size;
  if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
  src->pos = base + offset;
  return src->pos;
}
toff_t FileSizeProc(thandle_t h) {
  return static_cast<FileSource*>(h)->size;
}
int FileMapProc(thandle_t, void**, toff_t*) {
  return 0;
}
int FileOnError(TIFF*, void* user, const char*, const char*, va_list) {
  static_cast<FileSource*>(user)->failed = true;
  return 1;
}

TIFF* OpenFile(FileSource* source, const char* mode, tmsize_t maxSingleAlloc) {
  TiffOptions options = MakeTiffOptions(FileOnError, source, maxSingleAlloc);
  if (!options) return nullptr;
  return TIFFClientOpenExt("file", mode, source, FileReadProc, FileWriteProc, FileSeekProc,
                           CloseProc, FileSizeProc, FileMapProc, UnmapProc, options.get());
}

class TiffRows final : public RowDecoder {
 public:
  ~TiffRows() override {
    if (tif_) TIFFClose(tif_);
    if (owned_) ::close(source_.fd);
  }

  // 1 ready, 2 to be decoded whole, 0 failed with LastError() set.
  int Start(int fd, size_t size) {
    source_ = {fd, nullptr, 0, size, false, {}};
    tif_ = OpenFile(&source_, "rm", static_cast<tmsize_t>(kMaxImagePixels * 4));
    if (!tif_) return 2;  // the whole decode gives the reason
    uint32_t width = 0, height = 0, rowsPerStrip = 0;
    char message[1024] = {};
    if (TIFFIsTiled(tif_) || !TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height) ||
        !TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip) ||
        OrientationOf(tif_) != ORIENTATION_TOPLEFT || !TIFFRGBAImageOK(tif_, message) ||
        !ImageSizeAllowed(width, height)) {
      return 2;
    }
    rowsPerStrip = std::min(std::max(rowsPerStrip, 1u), height);
    strip_.reset(new (std::nothrow) uint32_t[static_cast<size_t>(width) * rowsPerStrip]);
    if (!strip_) return 2;
    rowsPerStrip_ = static_cast<int>(rowsPerStrip);
    SetSize(static_cast<int>(width), static_cast<int>(height));
    owned_ = true;
    return 1;
  }

  bool Streams() const override { return true; }

 private:
  bool DecodeRows(uint32_t* rows, size_t stride, int count) override {
    for (int r = 0; r < count; ++r) {
      const int y = RowsRead() + r;
      if (y >= stripTop_ + stripRows_) {
        if (!ReadStrip(y)) return false;
      }
      // The strip comes with its bottom row first.
      const uint32_t* src =
          strip_.get() + static_cast<size_t>(stripRows_ - 1 - (y - stripTop_)) * Width();
      uint32_t* dst = rows + r * stride;
      for (int x = 0; x < Width(); ++x) {
        const uint32_t v = src[x];  // 0xAABBGGRR, alpha already associated
        dst[x] = (v & 0xFF00FF00u) | ((v & 0xFFu) << 16) | ((v >> 16) & 0xFFu);
      }
    }
    return true;
  }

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
    tif_ = nullptr;
    ::close(source_.fd);
    owned_ = false;
    strip_.reset();
  }

  TIFF* tif_ = nullptr;
  FileSource source_{-1, nullptr, 0, 0, false, {}};
  std::unique_ptr<uint32_t[]> strip_;
  int rowsPerStrip_ = 1;
  int stripTop_ = 0;
  int stripRows_ = 0;
  bool owned_ = false;
};

std::unique_ptr<RowDecoder> OpenTiffRows(int fd, size_t size) {
  std::unique_ptr<TiffRows> rows(new (std::nothrow) TiffRows());
  if (!rows) {
    SetLastError("out of memory");
    return nullptr;
  }
  SetLastError(std::string());
  if (rows->Start(fd, size) != 1) return nullptr;
  return rows;
}

// 16-bit files at 16 bits, in bands of a strip's or a tile's height (taken from the bottom up
// when the file's rows are stored so); every other file is read by TiffRows and widened.
class TiffDeepRows final : public RowDecoder {
 public:
  ~TiffDeepRows() override {
    if (tif_) TIFFClose(tif_);
    if (owned_) ::close(source_.fd);
  }

  // 1 ready, 2 not a 16-bit layout this reads, 0 failed with LastError() set.
  int Start(int fd, size_t size) {
    source_ = {fd, nullptr, 0, size, false, {}};
    tif_ = OpenFile(&source_, "rm", static_cast<tmsize_t>(kMaxImagePixels * 4));
    if (!tif_) return 2;
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height) || !ImageSizeAllowed(width, height) ||
        !DeepLayoutOf(tif_, &layout_)) {
      return 2;
    }
    uint32_t bandRows = 0;
    tiled_ = TIFFIsTiled(tif_);
    if (tiled_) {
      if (!TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tileWidth_) ||
          !TIFFGetField(tif_, TIFFTAG_TILELENGTH, &bandRows) || tileWidth_ == 0 || bandRows == 0) {
        return 2;
      }
    } else {
      TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &bandRows);
    }
    bandRows_ = static_cast<int>(std::min(std::max(bandRows, 1u), height));
    const tmsize_t pieceBytes = tiled_ ? TIFFTileSize(tif_) : TIFFStripSize(tif_);
    if (pieceBytes <= 0) return 2;
    // Contiguous strips are converted row by row as they are handed out, from the strip itself.
    direct_ = !tiled_ && !layout_.planar;
    // Deflate strips in the host's byte order are inflated here with libdeflate, straight from
    // the raw strip, and their horizontal predictor undone as each row is converted: the same
    // samples libtiff's own reading gives, one pass over the strip fewer.
    uint16_t compression = COMPRESSION_NONE, predictor = PREDICTOR_NONE;
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_FILLORDER, &fillOrder);
    if (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE) {
      TIFFGetFieldDefaulted(tif_, TIFFTAG_PREDICTOR, &predictor);
    }
    inflate_ = direct_ &&
               (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE) &&
               (predictor == PREDICTOR_NONE || predictor == PREDICTOR_HORIZONTAL) &&
               fillOrder == FILLORDER_MSB2LSB && !TIFFIsByteSwapped(tif_);
    predict_ = inflate_ && predictor == PREDICTOR_HORIZONTAL;
    try {
      if (!direct_) band_.resize(size_t{width} * static_cast<size_t>(bandRows_));
      piece_.resize(static_cast<size_t>(pieceBytes + 1) / 2);
    } catch (const std::bad_alloc&) {
      SetLastError("out of memory");
      return 0;
    }
    SetSize(static_cast<int>(width), static_cast<int>(height));
    owned_ = true;
    return 1;
  }

  bool Streams() const override { return true; }

 private:
  bool DecodeRows(uint32_t*, size_t, int) override {
    SetLastError("rows asked for at another depth than the decoder's");
    return false;
  }
  bool DecodeRows(uint64_t* rows, size_t stride, int count) override {
    for (int r = 0; r < count; ++r) {
      // The file's row that is handed out as row RowsRead() + r.
      const int y = layout_.flips.rows ? Height() - 1 - (RowsRead() + r) : RowsRead() + r;
      if ((y < bandTop_ || y >= bandTop_ + bandHeight_) && !ReadBand(y)) return false;
      uint64_t* dst = rows + r * stride;
      const size_t width = static_cast<size_t>(Width());
      if (direct_) {
        const size_t rowSamples = width * static_cast<size_t>(layout_.samples);
        PlaceContiguousRow(piece_.data() + static_cast<size_t>(y - bandTop_) * rowSamples, width,
                           dst);
      } else {
        std::memcpy(dst, band_.data() + static_cast<size_t>(y - bandTop_) * width, width * 8);
      }
      if (layout_.flips.columns) std::reverse(dst, dst + width);
    }
    return true;
  }

  // The band holding row y: every strip or tile of it, each plane's in turn.
  bool ReadBand(int y) {
    bandTop_ = y - y % bandRows_;
    bandHeight_ = std::min(bandRows_, Height() - bandTop_);
    if (!direct_) std::fill(band_.begin(), band_.end(), uint64_t{0});
    const int planes = layout_.planar ? layout_.samples : 1;
    const size_t width = static_cast<size_t>(Width());
    const uint32_t pieceWidth = tiled_ ? tileWidth_ : static_cast<uint32_t>(width);
    for (int plane = 0; plane < planes; ++plane) {
      if (layout_.planar && !Needed(plane)) continue;
      for (size_t x0 = 0; x0 < width; x0 += pieceWidth) {
        const auto sample = static_cast<uint16_t>(plane);
        const tmsize_t bytes =
            inflate_ ? InflateStrip(TIFFComputeStrip(tif_, static_cast<uint32_t>(bandTop_), 0))
            : tiled_
                ? TIFFReadEncodedTile(tif_,
                                      TIFFComputeTile(tif_, static_cast<uint32_t>(x0),
                                                      static_cast<uint32_t>(bandTop_), 0, sample),
                                      piece_.data(), -1)
                : TIFFReadEncodedStrip(
                      tif_, TIFFComputeStrip(tif_, static_cast<uint32_t>(bandTop_), sample),
                      piece_.data(), -1);
        const size_t step = layout_.planar ? 1 : static_cast<size_t>(layout_.samples);
        const size_t rowSamples = pieceWidth * step;
        const size_t rows =
            tiled_ ? static_cast<size_t>(bandRows_) : static_cast<size_t>(bandHeight_);
        if (bytes < 0 || static_cast<size_t>(bytes) < rows * rowSamples * 2) {
          SetLastError("corrupt TIFF data");
          return false;
        }
        if (direct_) return true;  // one strip: its rows are converted as they are asked for
        const size_t w = std::min<size_t>(pieceWidth, width - x0);
        for (int r = 0; r < bandHeight_; ++r) {
          PlaceRow(piece_.data() + static_cast<size_t>(r) * rowSamples, step, w, plane,
                   band_.data() + static_cast<size_t>(r) * width + x0);
        }
      }
    }
    Finish(band_.data(), width * static_cast<size_t>(bandHeight_));
    return true;
  }

  // The strip's raw bytes inflated into piece_, as libtiff inflates a whole strip with
  // libdeflate (a strip that holds more rows than it should is cut short): the bytes it holds,
  // -1 when it cannot be read or inflated.
  tmsize_t InflateStrip(uint32_t strip) {
    if (strip >= TIFFNumberOfStrips(tif_)) return -1;
    const uint64_t stored = TIFFGetStrileByteCount(tif_, strip);
    if (stored == 0 || stored > source_.size) return -1;
    const size_t want = static_cast<size_t>(bandHeight_) * static_cast<size_t>(Width()) *
                        static_cast<size_t>(layout_.samples) * 2;
    if (want > piece_.size() * 2) return -1;
    try {
      if (raw_.size() < stored) raw_.resize(static_cast<size_t>(stored));
      if (!inflater_) inflater_.reset(libdeflate_alloc_decompressor());
    } catch (const std::bad_alloc&) {
      return -1;
    }
    if (!inflater_) return -1;
    if (TIFFReadRawStrip(tif_, strip, raw_.data(), static_cast<tmsize_t>(stored)) !=
        static_cast<tmsize_t>(stored)) {
      return -1;
    }
    const libdeflate_result result = libdeflate_zlib_decompress(
        inflater_.get(), raw_.data(), static_cast<size_t>(stored), piece_.data(), want, nullptr);
    if (result != LIBDEFLATE_SUCCESS && result != LIBDEFLATE_INSUFFICIENT_SPACE) return -1;
    return static_cast<tmsize_t>(want);
  }

  // One row of a contiguous strip into width pixels of dst, its predictor undone first when the
  // strip was inflated here (src is then changed).
  void PlaceContiguousRow(uint16_t* src, size_t width, uint64_t* dst) const {
    const size_t samples = static_cast<size_t>(layout_.samples);
    if (layout_.colours == 3 && !layout_.unassociated && (samples == 3 || samples == 4)) {
      if (samples == 3) {
        predict_ ? PlaceRgb<3, true>(src, width, dst) : PlaceRgb<3, false>(src, width, dst);
      } else {
        predict_ ? PlaceRgb<4, true>(src, width, dst) : PlaceRgb<4, false>(src, width, dst);
      }
      return;
    }
    if (predict_) {
      for (size_t i = samples; i < width * samples; ++i)
        src[i] = static_cast<uint16_t>(src[i] + src[i - samples]);
    }
    std::fill(dst, dst + width, uint64_t{0});
    PlaceRow(src, samples, width, 0, dst);
    Finish(dst, width);
  }

  // RGB or associated RGBA pixels of kSamples samples, in one pass (each sample plus the same
  // sample of the pixel to its left when kPredict).
  template <int kSamples, bool kPredict>
  static void PlaceRgb(const uint16_t* src, size_t width, uint64_t* dst) {
    uint64_t r = 0, g = 0, b = 0, a = kSamples == 4 ? 0 : 0xFFFF;
    for (size_t x = 0; x < width; ++x, src += kSamples) {
      if constexpr (kPredict) {
        r = (r + src[0]) & 0xFFFF;
        g = (g + src[1]) & 0xFFFF;
        b = (b + src[2]) & 0xFFFF;
        if constexpr (kSamples == 4) a = (a + src[3]) & 0xFFFF;
      } else {
        r = src[0];
        g = src[1];
        b = src[2];
        if constexpr (kSamples == 4) a = src[3];
      }
      dst[x] = a << 48 | r << 32 | g << 16 | b;
    }
  }

  bool Needed(int sample) const { return sample < layout_.colours || sample == layout_.alpha; }

  // One row of a piece (one every step values from src) into w pixels of dst: every sample of a
  // contiguous piece, or sample plane of a planar one.
  void PlaceRow(const uint16_t* src, size_t step, size_t w, int plane, uint64_t* dst) const {
    for (int s = 0; s < (layout_.planar ? 1 : layout_.samples); ++s) {
      const int which = layout_.planar ? plane : s;
      if (Needed(which)) Place(src + s, step, w, which, dst);
    }
  }

  // Sample which of each of w pixels (one every step values) into its channels of dst.
  void Place(const uint16_t* src, size_t step, size_t w, int which, uint64_t* dst) const {
    if (which == layout_.alpha) {
      for (size_t x = 0; x < w; ++x) dst[x] |= uint64_t{src[x * step]} << 48;
    } else if (layout_.colours == 1) {
      for (size_t x = 0; x < w; ++x) {
        const uint64_t v = layout_.inverted ? 0xFFFFu - src[x * step] : src[x * step];
        dst[x] |= v << 32 | v << 16 | v;
      }
    } else {
      const int shift = 32 - 16 * which;
      for (size_t x = 0; x < w; ++x) dst[x] |= uint64_t{src[x * step]} << shift;
    }
  }

  // Opaque without alpha, premultiplied when the alpha is straight.
  void Finish(uint64_t* pixels, size_t count) const {
    if (layout_.alpha < 0) {
      for (size_t i = 0; i < count; ++i) pixels[i] |= uint64_t{0xFFFF} << 48;
    } else if (layout_.unassociated) {
      for (size_t i = 0; i < count; ++i) pixels[i] = PremultiplyDeep(pixels[i]);
    }
  }

  void ReleaseAfterLastRow() override {
    TIFFClose(tif_);
    tif_ = nullptr;
    ::close(source_.fd);
    owned_ = false;
    std::vector<uint64_t>().swap(band_);
    std::vector<uint16_t>().swap(piece_);
    std::vector<uint8_t>().swap(raw_);
    inflater_.reset();
  }

  struct InflaterFree {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };

  TIFF* tif_ = nullptr;
  FileSource source_{-1, nullptr, 0, 0, false, {}};
  DeepLayout layout_;
  bool tiled_ = false;
  bool direct_ = false;
  bool inflate_ = false;  // strips inflated by InflateStrip
  bool predict_ = false;  // and their horizontal predictor undone by PlaceContiguousRow
  uint32_t tileWidth_ = 0;
  int bandRows_ = 1;
  int bandTop_ = 0;
  int bandHeight_ = 0;
  std::vector<uint64_t> band_;
  std::vector<uint16_t> piece_;
  std::vector<uint8_t> raw_;  // an inflated strip's stored bytes
  std::unique_ptr<libdeflate_decompressor, InflaterFree> inflater_;
  bool owned_ = false;
};

// A 16-bit layout at 16 bits, anything else as OpenTiffRows reads it (then widened).
std::unique_ptr<RowDecoder> OpenDeepTiffRows(int fd, size_t size) {
  std::unique_ptr<TiffDeepRows> rows(new (std::nothrow) TiffDeepRows());
  if (!rows) {
    SetLastError("out of memory");
    return nullptr;
  }
  SetLastError(std::string());
  const int started = rows->Start(fd, size);
  if (started == 1) return rows;
  if (started == 0) return nullptr;
  rows.reset();  // the descriptor is still the caller's
  return OpenTiffRows(fd, size);
}

bool ReadFromFile(void* source, uint64_t offset, size_t size, uint8_t* out) {
  auto* src = static_cast<FileSource*>(source);
  return offset <= src->size && size <= src->size - offset &&
         src->file->ReadAt(offset, out, size) == size;
}

// Opaque rows as they come, written straight into the new file (libtiff seeks back to finish
// its header); a profile is added at the end as the whole-file encoder adds it.
class TiffRowEncoder final : public PooledRowEncoder<TiffRowEncoder> {
 public:
  TiffRowEncoder(std::unique_ptr<AtomicFileWriter> file, int height)
      : PooledRowEncoder(height), writer_(std::move(file)) {}
  ~TiffRowEncoder() override {
    if (tif_) TIFFClose(tif_);
  }

  bool Start(int width, int height, const EncodeOptions& options) {
    source_ = {-1, &writer_->Output(), 0, 0, false, {}};
    tif_ = OpenFile(&source_, "wm", 0);
    if (!tif_) return Fail();
    try {
      strips_ = std::make_unique<TiffStripEncoder>(width, height, 3, options.sampleBits);
      SetTags(tif_, width, height, /*alpha=*/false, strips_->StripRows(), options.sampleBits);
      SetSampleBits(options.sampleBits);
      profile_ = options.iccProfile;
    } catch (const std::bad_alloc&) {
      SetLastError("out of memory");
      return false;
    }
    return true;
  }

 private:
  friend PooledRowEncoder<TiffRowEncoder>;
  TiffStripEncoder& Pool() { return *strips_; }
  RawStrips Sink() const { return RawStrips{tif_}; }
  bool FinishFile() override {
    const bool flushed = TIFFFlush(tif_) == 1;  // writes the directory
    TIFFClose(tif_);
    tif_ = nullptr;
    if (!flushed || !source_.reason.empty()) return Fail();
    try {
      TiffProfileEdit edit;
      if (!profile_.empty() &&
          PlanTiffProfile(ReadFromFile, &source_, source_.size, profile_, &edit)) {
        writer_->Output().WriteAt(edit.tailAt, edit.tail.data(), edit.tail.size());
        writer_->Output().WriteAt(4, edit.firstDirectory, sizeof edit.firstDirectory);
      }
      writer_->Commit();
    } catch (const FileError& e) {
      source_.reason = e.what();
      return Fail();
    } catch (const std::bad_alloc&) {
      writer_->Fail();
      SetLastError("out of memory");
      return false;
    }
    return true;
  }

  // The file's failure when there was one, else the encoder's own reason.
  bool Fail() {
    writer_->Fail();
    if (!source_.reason.empty()) {
      SetLastError("cannot write file: " + source_.reason);
    } else if (LastError().empty()) {
      SetLastError("cannot encode TIFF");
    }
    return false;
  }
  std::unique_ptr<AtomicFileWriter> writer_;
  FileSource source_{-1, nullptr, 0, 0, false, {}};
  TIFF* tif_ = nullptr;
  std::unique_ptr<TiffStripEncoder> strips_;
  std::vector<uint8_t> profile_;
};

}  // namespace

constinit const Codec kTiff = {LooksLikeTiff,    DecodeTiff, EncodeTiff,
                               OpenTiffRows,     nullptr,    OpenRowEncoderOf<TiffRowEncoder>,
                               OpenDeepTiffRows, UINT32_MAX, UINT32_MAX,
                               ProbeTiff};

}  // namespace platform::codecs
