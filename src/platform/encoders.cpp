// Image encoders by MIME type. Each builds the whole file in memory and hands it to
// WriteWholeFile, which replaces the target atomically.
//
// Formats without alpha (BMP, JPEG) get the picture flattened onto black, which is what the
// premultiplied pixels already hold. PNG, TIFF and WebP keep alpha.
#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "platform/codecs.h"
#include "platform/file.h"
#include "platform/image_metadata.h"
#include "platform/types.h"

namespace platform {

namespace {

using Bytes = std::vector<uint8_t>;

// Written byte by byte, so the host's byte order does not matter. Bits above the low 16 are
// dropped: 0x12345 gives 45 23.
void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ANDs the pixels together: the top byte stays 0xFF only if each alpha is 0xFF, and a single 0xFE
// makes it 0xFE. The pixels are read as one run of Width() * Height() words, so rows must follow
// each other without padding. An image with no pixels counts as opaque.
bool IsOpaque(const ArgbImage& image) {
  const uint32_t* p = image.Pixels();
  const size_t count = static_cast<size_t>(image.Width()) * image.Height();
  uint32_t all = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) all &= p[i];
  return (all >> 24) == 0xFF;
}

// Gives back the straight alpha that PNG and WebP store; dst needs room for count pixels.
void UnpremultiplyRow(const uint32_t* src, uint32_t* dst, int count) {
  for (int i = 0; i < count; ++i) dst[i] = Unpremultiply(src[i]);
}

// 24-bit, bottom-up, BI_RGB, 72 dpi.
bool EncodeBmp(const ArgbImage& image, Bytes* out) {
  // Rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes, 15 + 3 = 18, and clearing
  // the low two bits gives 16. The arithmetic is 64-bit so that the test against the 32-bit file
  // size sees the true value.
  const uint64_t rowBytes = (uint64_t{static_cast<uint32_t>(image.Width())} * 3 + 3) & ~uint64_t{3};
  const uint64_t imageBytes = rowBytes * image.Height();
  if (imageBytes + 54 > UINT32_MAX) {
    SetLastError("image too large for BMP");
    return false;
  }
  // The zeros serve as row padding and as the header fields not set below, among them the
  // compression field, where 0 means BI_RGB.
  out->assign(54 + imageBytes, 0);
  uint8_t* h = out->data();
  h[0] = 'B';
  h[1] = 'M';
  PutLe32(h + 2, static_cast<uint32_t>(out->size()));
  PutLe32(h + 10, 54);
  PutLe32(h + 14, 40);
  PutLe32(h + 18, static_cast<uint32_t>(image.Width()));
  // A positive height tells readers that the bottom row comes first, which the loop below matches.
  PutLe32(h + 22, static_cast<uint32_t>(image.Height()));
  PutLe16(h + 26, 1);
  PutLe16(h + 28, 24);
  PutLe32(h + 34, static_cast<uint32_t>(imageBytes));
  // Pixels per metre: 72 / 0.0254 is about 2834.6, rounded to 2835.
  PutLe32(h + 38, 2835);
  PutLe32(h + 42, 2835);
  for (int y = 0; y < image.Height(); ++y) {
    const uint32_t* src = image.Row(image.Height() - 1 - y);
    uint8_t* dst = h + 54 + rowBytes * y;
    for (int x = 0; x < image.Width(); ++x) {
      dst[x * 3] = static_cast<uint8_t>(src[x]);
      dst[x * 3 + 1] = static_cast<uint8_t>(src[x] >> 8);
      dst[x * 3 + 2] = static_cast<uint8_t>(src[x] >> 16);
    }
  }
  return true;
}

struct TjCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};

bool EncodeJpeg(const ArgbImage& image, int quality, Bytes* out) {
  std::unique_ptr<void, TjCloser> tj(tjInitCompress());
  if (!tj) {
    SetLastError("cannot start the JPEG encoder");
    return false;
  }
  // TurboJPEG allocates the output itself, so the buffer must go back through tjFree on each path,
  // including a failed call that left one behind.
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  // The premultiplied pixels are the picture over black; the alpha byte is skipped.
  const int rc = tjCompress2(tj.get(), reinterpret_cast<const unsigned char*>(image.Pixels()),
                             image.Width(), image.Stride(), image.Height(), TJPF_BGRX, &jpeg,
                             &jpegSize, TJSAMP_420, quality, 0);
  if (rc != 0) {
    if (jpeg) tjFree(jpeg);
    SetLastError("cannot encode JPEG");
    return false;
  }
  try {
    out->assign(jpeg, jpeg + jpegSize);
  } catch (...) {
    // The copy can run out of memory; the buffer is freed before the exception goes on to
    // EncodeImageFile, which reports it.
    tjFree(jpeg);
    throw;
  }
  tjFree(jpeg);
  return true;
}

// --- PNG: libpng longjmps on errors, so the frames that call it hold no destructible objects.

struct PngSink {
  Bytes* out;
  // Tells EncodePng why the write failed, since PngOnError discards the message.
  bool outOfMemory;
};

void PngWrite(png_structp png, png_bytep data, size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  try {
    sink->out->insert(sink->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    sink->outOfMemory = true;
    png_error(png, "out of memory");
  }
}
void PngFlush(png_structp) {}
// libpng requires that its error handler never returns; this one jumps to the setjmp in
// PngWriteAll.
[[noreturn]] void PngOnError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void PngOnWarning(png_structp, png_const_charp) {}

struct PngRows {
  const ArgbImage* image;
  uint32_t* scratch;  // one row, for un-premultiplied pixels
  bool alpha;
};

bool PngWriteAll(png_structp png, png_infop info, const PngRows* rows) {
  // Gives 0 on the direct call; an error in a libpng call below lands here again with 1, and the
  // function returns false.
  if (setjmp(png_jmpbuf(png))) return false;
  const int width = rows->image->Width();
  png_set_IHDR(png, info, static_cast<png_uint_32>(width),
               static_cast<png_uint_32>(rows->image->Height()), 8,
               rows->alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // On a little-endian machine a pixel lies in memory as B, G, R, A, while PNG stores R, G, B, A.
  // The transforms follow png_write_info because png_set_filler goes by the colour type written
  // with the header.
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

struct PngWriter {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // info is still null when its creation failed, and libpng accepts a null png, so a half-built
  // writer can be destroyed too.
  ~PngWriter() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

bool EncodePng(const ArgbImage& image, Bytes* out) {
  const bool alpha = !IsOpaque(image);
  // Kept in this frame rather than in PngWriteAll, so that a longjmp does not skip its destructor.
  // An opaque picture is written from its own rows and needs no scratch.
  std::vector<uint32_t> scratch(alpha ? image.Width() : 0);
  PngWriter writer;
  writer.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngOnError, PngOnWarning);
  if (writer.png) writer.info = png_create_info_struct(writer.png);
  if (!writer.png || !writer.info) {
    SetLastError("out of memory");
    return false;
  }
  PngSink sink{out, false};
  png_set_write_fn(writer.png, &sink, PngWrite, PngFlush);
  PngRows rows{&image, scratch.data(), alpha};
  if (!PngWriteAll(writer.png, writer.info, &rows)) {
    SetLastError(sink.outOfMemory ? "out of memory" : "cannot encode PNG");
    return false;
  }
  return true;
}

// --- TIFF: written through a memory stream.

struct TiffSink {
  Bytes* out;
  uint64_t pos;
  bool failed;
};

tmsize_t TiffRead(thandle_t h, void* data, tmsize_t length) {
  auto* sink = static_cast<TiffSink*>(h);
  if (length <= 0 || sink->pos >= sink->out->size()) return 0;
  const size_t n = std::min<uint64_t>(static_cast<uint64_t>(length), sink->out->size() - sink->pos);
  std::memcpy(data, sink->out->data() + sink->pos, n);
  sink->pos += n;
  return static_cast<tmsize_t>(n);
}

// Writes at pos, over existing bytes or past them: with 10 bytes stored and pos at 8, a write of 6
// grows the vector to 14. A gap left by seeking past the end is filled with zeros by resize.
tmsize_t TiffWrite(thandle_t h, void* data, tmsize_t length) {
  auto* sink = static_cast<TiffSink*>(h);
  if (length < 0) return -1;
  const uint64_t end = sink->pos + static_cast<uint64_t>(length);
  try {
    if (end > sink->out->size()) sink->out->resize(end);
  } catch (const std::bad_alloc&) {
    sink->failed = true;
    return -1;
  }
  std::memcpy(sink->out->data() + sink->pos, data, static_cast<size_t>(length));
  sink->pos = end;
  return length;
}

// Only moves pos, even past the end; SEEK_SET keeps base at 0. The offset is unsigned, so a
// negative one works by wrapping around.
toff_t TiffSeek(thandle_t h, toff_t offset, int whence) {
  auto* sink = static_cast<TiffSink*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = sink->pos;
  if (whence == SEEK_END) base = sink->out->size();
  sink->pos = base + offset;
  return sink->pos;
}

int TiffClose(thandle_t) {
  return 0;
}
toff_t TiffSize(thandle_t h) {
  return static_cast<TiffSink*>(h)->out->size();
}
// Returning 0 means that nothing is mapped, so libtiff reads through TiffRead instead.
int TiffMap(thandle_t, void**, toff_t*) {
  return 0;
}
void TiffUnmap(thandle_t, void*, toff_t) {}
// Returning 1 marks the message as handled, so libtiff's global handlers do not print it.
int TiffOnMessage(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

// RGBA, 8 bits, associated (premultiplied) alpha as stored; Deflate with the horizontal
// predictor; RGB only when the picture is opaque.
bool EncodeTiff(const ArgbImage& image, Bytes* out) {
  std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) {
    SetLastError("out of memory");
    return false;
  }
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), TiffOnMessage, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), TiffOnMessage, nullptr);
  // Declared before tif and so destroyed after it: on an early return TIFFClose can still write
  // through this sink.
  TiffSink sink{out, 0, false};
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpenExt("memory", "wm", &sink, TiffRead,
                                                          TiffWrite, TiffSeek, TiffClose, TiffSize,
                                                          TiffMap, TiffUnmap, options.get()));
  if (!tif) {
    SetLastError("cannot encode TIFF");
    return false;
  }
  const bool alpha = !IsOpaque(image);
  const int samples = alpha ? 4 : 3;
  const int width = image.Width();
  TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
  TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.Height()));
  TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, samples);
  TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif.get(), TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
  TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // The predictor tag belongs to the Deflate codec, so the compression has to be set first.
  TIFFSetField(tif.get(), TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
  if (alpha) {
    const uint16_t extra[1] = {EXTRASAMPLE_ASSOCALPHA};
    TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, 1, extra);
  }
  // With 0 libtiff chooses the rows per strip from the length of a scanline, so width, bits and
  // samples must be set before this.
  TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif.get(), 0));
  std::vector<uint8_t> row(static_cast<size_t>(width) * samples);
  for (int y = 0; y < image.Height(); ++y) {
    const uint32_t* src = image.Row(y);
    for (int x = 0; x < width; ++x) {
      uint8_t* d = &row[static_cast<size_t>(x) * samples];
      d[0] = static_cast<uint8_t>(src[x] >> 16);
      d[1] = static_cast<uint8_t>(src[x] >> 8);
      d[2] = static_cast<uint8_t>(src[x]);
      if (alpha) d[3] = static_cast<uint8_t>(src[x] >> 24);
    }
    if (TIFFWriteScanline(tif.get(), row.data(), static_cast<uint32_t>(y), 0) < 0) {
      SetLastError(sink.failed ? "out of memory" : "cannot encode TIFF");
      return false;
    }
  }
  // Released so that the unique_ptr does not close it a second time. TIFFClose returns no status
  // although it still writes, so sink.failed is tested again afterwards.
  TIFF* raw = tif.release();
  TIFFClose(raw);  // writes the directory
  if (sink.failed) {
    SetLastError("out of memory");
    return false;
  }
  return true;
}

// Lossy WebP, with alpha when the picture has any.
bool EncodeWebp(const ArgbImage& image, int quality, Bytes* out) {
  // WebP keeps each dimension in 14 bits, and 16383 is 2^14 - 1.
  if (image.Width() > 16383 || image.Height() > 16383) {
    SetLastError("image too large for WebP");
    return false;
  }
  // A copy of the whole picture, because WebPEncodeBGRA takes all rows in one call and expects
  // straight alpha.
  std::vector<uint32_t> straight(static_cast<size_t>(image.Width()) * image.Height());
  for (int y = 0; y < image.Height(); ++y) {
    UnpremultiplyRow(image.Row(y), straight.data() + static_cast<size_t>(y) * image.Width(),
                     image.Width());
  }
  uint8_t* webp = nullptr;
  const size_t size =
      WebPEncodeBGRA(reinterpret_cast<const uint8_t*>(straight.data()), image.Width(),
                     image.Height(), image.Stride(), static_cast<float>(quality), &webp);
  if (size == 0 || !webp) {
    SetLastError("cannot encode WebP");
    return false;
  }
  try {
    out->assign(webp, webp + size);
  } catch (...) {
    WebPFree(webp);
    throw;
  }
  WebPFree(webp);
  return true;
}

}  // namespace

// Built once, on the first call, so the reference stays valid for later callers. EncodeImageFile
// compares these MIME types literally; an entry without a branch there fails with "no encoder
// for".
const std::vector<ImageEncoder>& ImageEncoders() {
  static const std::vector<ImageEncoder> encoders = {
      {"image/bmp", "BMP", "bmp"}, {"image/jpeg", "JPEG", "jpg"},  {"image/tiff", "TIFF", "tif"},
      {"image/png", "PNG", "png"}, {"image/webp", "WebP", "webp"},
  };
  return encoders;
}

bool EncodeImageFile(const ArgbImage& image, const std::string& path, const ImageEncoder& encoder) {
  return EncodeImageFile(image, path, encoder, EncodeOptions{});
}

bool EncodeImageFile(const ArgbImage& image, const std::string& path, const ImageEncoder& encoder,
                     const EncodeOptions& options) {
  // A quality outside 1 to 100, such as 0 or 101, becomes the default rather than an error.
  const int quality =
      options.quality >= 1 && options.quality <= 100 ? options.quality : kDefaultQuality;
  Bytes bytes;
  try {
    bool ok = false;
    const std::string& mime = encoder.mimeType;
    if (mime == "image/bmp") {
      ok = EncodeBmp(image, &bytes);
    } else if (mime == "image/jpeg") {
      ok = EncodeJpeg(image, quality, &bytes);
    } else if (mime == "image/tiff") {
      ok = EncodeTiff(image, &bytes);
    } else if (mime == "image/png") {
      ok = EncodePng(image, &bytes);
    } else if (mime == "image/webp") {
      ok = EncodeWebp(image, quality, &bytes);
    } else {
      SetLastError("no encoder for " + mime);
      return false;
    }
    // The encoder has set the reason, and the target has not been touched yet.
    if (!ok) return false;
    // A format that cannot carry a profile (BMP) is written without it.
    if (!options.iccProfile.empty()) EmbedIccProfile(bytes, options.iccProfile);
    // Clears older messages, so that an empty LastError() after a failure means WriteWholeFile
    // gave no reason.
    SetLastError("");
    // False means that the output could not be opened; a failing write or commit throws FileError
    // instead, which is caught below.
    if (!WriteWholeFile(path, bytes.data(), bytes.size())) {
      if (LastError().empty()) SetLastError("cannot create file: " + path);
      return false;
    }
    return true;
  } catch (const FileError& e) {
    // what() already carries the path, giving for example "cannot write file: a.png: no room for
    // it on the disk".
    SetLastError(std::string("cannot write file: ") + e.what());
    return false;
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return false;
  }
}

}  // namespace platform
