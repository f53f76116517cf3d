// Image decoders (chosen by content, never by extension) and encoders (by MIME type), all read
// from one table of formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/argb_image.h"
#include "platform/limits.h"

namespace platform {

// GdipCreateBitmapFromFile: the file decoded at its own pixel size (never scaled, Exif
// orientation not applied): JPEG, PNG, GIF (first frame), TIFF, BMP, ICO/CUR, WebP, HEIF/AVIF.
// Null on failure with a one-line reason in LastError() ("not an image file", ...).
std::unique_ptr<ArgbImage> DecodeImageFile(const std::string& path);
std::unique_ptr<ArgbImage> DecodeImageMemory(const uint8_t* data, size_t size);

// What a file's header tells before any pixel is decoded.
struct ImageHeader {
  int64_t width = 0;  // 0 (and height 0) when the header could not tell
  int64_t height = 0;
  // Memory the decoder needs beside the decoded picture (coefficient buffers, tiles).
  uint64_t workBytes = 0;
  // The format has no row decoder, or this file is one its row decoder decodes whole (RLE BMP,
  // interlaced PNG): ProbeImageFile fills this in from rowsDecodeWhole and the format.
  bool decodesWhole = true;
  bool rowsDecodeWhole = false;  // set by a probe
  // 16 when the file holds 16-bit samples a 16-bit row decoder hands out as they are (PNG and
  // TIFF), else 8. A 16-bit PNG that decodes whole (interlaced) holds 8 bytes a pixel at 16 bits.
  int sampleBits = 8;
  // What decoding takes: the 32-bit picture and the decoder's own memory.
  uint64_t DecodeBytes() const { return static_cast<uint64_t>(width * height) * 4 + workBytes; }
};

// A format's header check, given the first size bytes of a file of fileSize bytes (all of it
// when size == fileSize). False when the file is refused already: a declared size above
// kMaxImagePixels, or one the file is too short to hold (LastError says which); true otherwise,
// with what the header told. Decoders run it on the whole file first; front ends may run it on
// the head of a file (ProbeImageFile) to refuse early and to plan memory.
using ImageProbe = bool (*)(const uint8_t* data, size_t size, uint64_t fileSize,
                            ImageHeader* header);

// What a header probe that may look past a file's head reads (TIFF's first directory lies
// wherever the file says, often after the picture, and HEIF's meta box may follow the coded
// data): the head in memory (all of the file when
// HeadSize() == FileSize()) and, beyond it, parts of the file read at their offsets, at most
// kMaxProbeReadBytes in kMaxProbeReads reads in all, so that probing costs the same whatever
// the file's size.
class ProbeSource {
 public:
  // Reads up to size bytes of the file at offset into out: the count read (short only at the
  // end of the file), negative when the read fails.
  using ReadAt = int64_t (*)(void* file, uint64_t offset, void* out, size_t size);
  // Without read, nothing beyond the head can be read: a file held whole in memory, or a head
  // whose rest is out of reach.
  ProbeSource(const uint8_t* head, size_t headSize, uint64_t fileSize, ReadAt read = nullptr,
              void* file = nullptr)
      : head_(head), headSize_(headSize), fileSize_(fileSize), read_(read), file_(file) {}
  const uint8_t* Head() const { return head_; }
  size_t HeadSize() const { return headSize_; }
  uint64_t FileSize() const { return fileSize_; }
  // Up to size bytes at offset into out, from the head where it holds them: the count read,
  // short at the end of the file and where the rest is out of reach (no reader, a failed read,
  // or the limits reached).
  size_t Read(uint64_t offset, void* out, size_t size);

 private:
  const uint8_t* head_;
  size_t headSize_;
  uint64_t fileSize_;
  ReadAt read_;
  void* file_;
  uint64_t bytesLeft_ = kMaxProbeReadBytes;
  uint64_t readsLeft_ = kMaxProbeReads;
};

// A header probe over a source (see ImageProbe for what it tells and when it refuses).
using ImageSourceProbe = bool (*)(ProbeSource& source, ImageHeader* header);

// The quality of JPEG and WebP when none is asked for.
inline constexpr int kDefaultQuality = 90;

// What an encoder may be asked for besides the pixels. The whole-file and the row encoder of a
// format take the same options and write the same file from them.
struct EncodeOptions {
  // JPEG and WebP, 1 to 100 (any other value gives the default); the others ignore it.
  int quality = kDefaultQuality;
  // Embedded in JPEG, PNG, TIFF and WebP output when not empty, ahead of the pixels where the
  // format allows; BMP carries none.
  std::vector<uint8_t> iccProfile;
  // Bits per sample of the pixels handed over: 8, one 0xAARRGGBB word a pixel; or 16, one
  // 0xAAAARRRRGGGGBBBB word a pixel, which only the row encoders of PNG and TIFF take (every
  // other encoder refuses it, as any other depth).
  int sampleBits = 8;
};

class RowDecoder;
// Opens a row decoder (row_decoder.h) over fd, an open file of size bytes at offset 0. On success
// the decoder owns fd; null otherwise, the caller still owning fd: with a reason in LastError()
// for a file that cannot be read, or without one for a variant that only decodes whole.
using RowDecoderOpener = std::unique_ptr<RowDecoder> (*)(int fd, size_t size);

class RowEncoder;
class AtomicFileWriter;
// Starts a row encoder (row_encoder.h) of width x height pixels (both positive) into file, with
// options already checked; null with the reason in LastError().
using RowEncoderOpener = std::unique_ptr<RowEncoder> (*)(std::unique_ptr<AtomicFileWriter> file,
                                                         int width, int height,
                                                         const EncodeOptions& options);

// The formats there are, for callers that must tell one from another.
enum class FormatId { kBmp, kJpeg, kTiff, kPng, kWebp, kGif, kHeif, kIco };

// One file format: what picks a format by content (the decoders), by MIME type, name or
// extension (the encoders) reads from here.
struct ImageFormat {
  FormatId id;
  std::string mimeType;                 // "image/png"
  std::string formatName;               // "PNG"
  std::vector<std::string> extensions;  // lower case, without the dot; the usual one first
  bool (*looksLike)(const uint8_t* data, size_t size);  // the file's first bytes fit
  std::unique_ptr<ArgbImage> (*decode)(const uint8_t* data, size_t size);
  // Null: read only.
  bool (*encode)(const ArgbImage& image, const EncodeOptions& options, std::vector<uint8_t>* file);
  RowDecoderOpener openRows;  // null: decoded whole
  ImageProbe probe;           // null: the header tells nothing up front
  // The probe that reads past the head where the header may lie there, in place of probe.
  ImageSourceProbe probeSource = nullptr;
  RowEncoderOpener openRowEncoder;  // null: encoded whole only
  // The row decoder of 16-bit rows (row_decoder.h), null where the 8-bit rows are widened.
  RowDecoderOpener openDeepRows = nullptr;
  // The largest width and height the format holds, which its encoder writes; 0 without one.
  int64_t maxWidth = 0;
  int64_t maxHeight = 0;
};

// The format whose signature starts the size bytes at data: the first in ImageFormats() that
// fits, as every reader choosing by content picks it; null when none does.
const ImageFormat* SniffImageFormat(const uint8_t* data, size_t size);

// The header of the file at path, from its first kProbeHeadBytes: the format is chosen by content
// as for decoding. Null with LastError() set when the file cannot be read, is not an image, or
// is refused by its header; a header with width 0 when the format's header tells no size.
// fileBytes receives the file's length.
std::optional<ImageHeader> ProbeImageFile(const std::string& path, uint64_t* fileBytes);

// The format's header check over source: its probeSource, else its probe on the head; true
// (nothing told) for a format with neither.
bool ProbeHeader(const ImageFormat& format, ProbeSource& source, ImageHeader* header);

// ProbeImageFile for an open file fd of size bytes, which stays open: the format probed goes to
// *format, null when none fits the file (the header is then nullopt with "not an image file").
std::optional<ImageHeader> ProbeOpenFile(int fd, uint64_t size, const ImageFormat** format);

// Every format: first those with an encoder, in the order of ImageEncoders(), then those only
// read. Content is matched against them in this order.
const std::vector<ImageFormat>& ImageFormats();

struct ImageEncoder {
  std::string mimeType;    // "image/png"
  std::string formatName;  // "PNG"
  std::string extension;   // "png"
  int64_t maxWidth = 0;    // the largest picture the format holds
  int64_t maxHeight = 0;
};

// GdipGetImageEncoders: a fixed order, "image/bmp", "image/jpeg", "image/tiff", "image/png",
// then any further ones.
const std::vector<ImageEncoder>& ImageEncoders();

// What FindImageEncoder is given.
enum class EncoderName {
  kMimeType,  // exactly as ImageEncoders() lists it: "image/png"
  kFormat,    // a format's name or one of its file-name extensions, any case: "PNG", "jpg", "TIF"
};

// The encoder that name names; null when no format with an encoder answers to it.
const ImageEncoder* FindImageEncoder(std::string_view name,
                                     EncoderName kind = EncoderName::kMimeType);

// GdipSaveImageToFile with encoder (one of ImageEncoders()); replaces path atomically. False
// on failure, with the reason in LastError().
bool EncodeImageFile(const ArgbImage& image, const std::string& path, const ImageEncoder& encoder);
bool EncodeImageFile(const ArgbImage& image, const std::string& path, const ImageEncoder& encoder,
                     const EncodeOptions& options);

// Start-up and shut-down of the imaging services (GdiplusStartup / GdiplusShutdown).
class ImagingSession {
 public:
  ImagingSession();
  ~ImagingSession();
  ImagingSession(const ImagingSession&) = delete;
  ImagingSession& operator=(const ImagingSession&) = delete;
  static bool IsOpen();  // true while at least one session exists
};

}  // namespace platform
