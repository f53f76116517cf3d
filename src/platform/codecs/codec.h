// What each codec file offers the table of formats (formats.cpp), and the helpers they share.
// One file per library: jpeg.cpp (TurboJPEG and libjpeg), png.cpp (libpng), gif.cpp (giflib),
// tiff.cpp (libtiff), webp.cpp (libwebp), heif.cpp (libheif), bmp.cpp and ico.cpp (our own BMP
// reader). Decoders set LastError() and return null on failure; encoders build the whole file in
// memory and set LastError() when they return false. A row encoder shares its library's setup and
// error handling with the whole-file encoder in the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/argb_image.h"
#include "platform/bitmap.h"
#include "platform/codecs.h"
#include "platform/file.h"
#include "platform/row_encoder.h"
#include "platform/types.h"

namespace platform::codecs {

using Bytes = std::vector<uint8_t>;

// A library's entry points, as the table of formats takes them: whether bytes look like the
// format, the decoder, the encoder (null for a format that is only read) and the header probe
// (null where the decoder's own checks suffice).
struct Codec {
  bool (*looksLike)(const uint8_t* data, size_t size);
  std::unique_ptr<ArgbImage> (*decode)(const uint8_t* data, size_t size);
  bool (*encode)(const ArgbImage& image, const EncodeOptions& options, Bytes* file);
  // The row decoder over an open file (at offset 0, size bytes long), null where the format
  // only decodes whole. See RowDecoderOpener.
  RowDecoderOpener openRows = nullptr;
  ImageProbe probe = nullptr;
  // The row encoder, null where the format is only encoded whole. See RowEncoderOpener.
  RowEncoderOpener openRowEncoder = nullptr;
  // The row decoder of 16-bit rows, null where the 8-bit rows are widened.
  RowDecoderOpener openDeepRows = nullptr;
  // The largest width and height the encoder writes; 0 without an encoder.
  int64_t maxWidth = 0;
  int64_t maxHeight = 0;
  // The header probe that reads past the head, in place of probe (see ImageSourceProbe).
  ImageSourceProbe probeSource = nullptr;
};

extern const Codec kBmp;   // through the platform's BMP reader; written as 24 bits
extern const Codec kJpeg;  // TurboJPEG
extern const Codec kTiff;  // libtiff
extern const Codec kPng;   // libpng
extern const Codec kWebp;  // libwebp
extern const Codec kGif;   // giflib, the first frame
extern const Codec kHeif;  // libheif: HEIF/HEIC and AVIF
// ICO and CUR: the largest entry (then the deepest), stored as PNG or as a DIB with an AND mask.
extern const Codec kIco;

// A JPEG decoded at 1/denominator of its size (1, 2, 4 or 8; each side rounded up) by the
// library's scaled decoding, never from an embedded thumbnail; null with LastError() set.
std::unique_ptr<ArgbImage> DecodeJpegScaled(const uint8_t* data, size_t size, int denominator);

// A 32-bpp bitmap (rows read top-down) into a new image; with keepAlpha byte 3 is straight
// alpha, otherwise every pixel is opaque.
std::unique_ptr<ArgbImage> FromBitmap32(const Bitmap& bitmap, bool keepAlpha);

// A new transparent image for a declared size; null with "image too large" above
// kMaxImagePixels (or for a size that is not positive) and "out of memory" when allocation fails.
std::unique_ptr<ArgbImage> NewImage(int64_t width, int64_t height);

// A probe's refusal of a declared size the file is too short to hold: sets LastError() to
// "truncated <format> data: <n> bytes cannot hold <w> x <h> pixels" and returns false.
bool RefuseTooShort(const char* format, uint64_t fileSize, int64_t width, int64_t height);

// A probe's taking of a declared size: false with "image too large" when ImageSizeAllowed
// refuses it, else the size goes into header.
bool TakeDeclaredSize(int64_t width, int64_t height, ImageHeader* header);

// In place: straight 0xAARRGGBB to premultiplied, with the rounding of Premultiply().
void PremultiplyRow(uint32_t* row, size_t count);

// Premultiplied to straight 0xAARRGGBB, count pixels from src to dst.
void UnpremultiplyRow(const uint32_t* src, uint32_t* dst, int count);

// True when every pixel has alpha 255.
bool IsOpaque(const ArgbImage& image);

// The ICC profile as the formats carry it (image_metadata.cpp builds them for the encoders and
// for EmbedIccProfile alike). False when the profile cannot be carried: empty, above
// kMaxIccProfileBytes, or too large for the format.
// PNG: the data of the iCCP chunk (name, compression method, the deflated profile).
bool PngIccChunkData(const std::vector<uint8_t>& profile, Bytes* data);
// JPEG: the payloads of the APP2 segments ("ICC_PROFILE", the segment's number and count, its
// part of the profile), in order.
bool JpegIccSegments(const std::vector<uint8_t>& profile, std::vector<Bytes>* segments);
// TIFF: how to add the profile to a finished classic TIFF file of fileSize bytes, whose bytes
// read gives (false when asked for bytes the file does not have): tail is written at tailAt
// (the profile and the first directory again, with the profile's entry), then the 4 bytes
// firstDirectory at offset 4. False for a file it cannot read, or one carrying a profile.
struct TiffProfileEdit {
  uint64_t tailAt = 0;
  Bytes tail;
  uint8_t firstDirectory[4] = {};
};
using ReadBytesAt = bool (*)(void* source, uint64_t offset, size_t size, uint8_t* out);
bool PlanTiffProfile(ReadBytesAt read, void* source, uint64_t fileSize,
                     const std::vector<uint8_t>& profile, TiffProfileEdit* edit);

// The encoded file of a row encoder: bytes gathered and written in large blocks. A failed write
// is kept (never thrown, since it cannot pass through the codec libraries) and reported by
// Commit.
class BufferedOutput {
 public:
  explicit BufferedOutput(std::unique_ptr<AtomicFileWriter> file);
  // False once a write has failed.
  bool Put(const void* data, size_t size);
  // Writes what is left and commits; false with LastError() set.
  bool Commit();
  bool Failed() const { return failed_; }
  const std::string& Reason() const { return reason_; }

 private:
  void Flush();
  std::unique_ptr<AtomicFileWriter> file_;
  Bytes buffer_;
  bool failed_ = false;
  std::string reason_;
};

// A codec's RowEncoderOpener: an Encoder made over the file (its constructor takes it and the
// height), then started with Start(width, height, options), which sets LastError() when it
// returns false.
template <typename Encoder>
std::unique_ptr<RowEncoder> OpenRowEncoderOf(std::unique_ptr<AtomicFileWriter> file, int width,
                                             int height, const EncodeOptions& options) {
  auto encoder = std::make_unique<Encoder>(std::move(file), height);
  if (!encoder->Start(width, height, options)) return nullptr;
  return encoder;
}

// A row encoder whose compression runs on the pool (ParallelPngEncoder, TiffStripEncoder):
// Derived gives Pool() (that encoder), Sink() (where its bytes go) and Fail() (false, with the
// reason in LastError()), and befriends this class.
template <typename Derived>
class PooledRowEncoder : public RowEncoder {
 public:
  void RunJob(int job) override { Self().Pool().RunJob(job); }

 protected:
  using RowEncoder::RowEncoder;

 private:
  bool EncodeRows(const uint32_t* rows, size_t stride, int count) override {
    return Encode(rows, stride, count);
  }
  bool EncodeRows(const uint64_t* rows, size_t stride, int count) override {
    return Encode(rows, stride, count);
  }
  int StageEncodeRows(const uint32_t* rows, size_t stride, int count) override {
    return Stage(rows, stride, count);
  }
  int StageEncodeRows(const uint64_t* rows, size_t stride, int count) override {
    return Stage(rows, stride, count);
  }
  template <typename Pixel>
  bool Encode(const Pixel* rows, size_t stride, int count) {
    SetLastError(std::string());
    return Self().Pool().WriteRows(rows, stride, count, Self().Sink()) || Self().Fail();
  }
  template <typename Pixel>
  int Stage(const Pixel* rows, size_t stride, int count) {
    SetLastError(std::string());
    const int jobs = Self().Pool().Stage(rows, stride, count);
    return jobs >= 0 ? jobs : (Self().Fail(), -1);
  }
  bool EmitEncoded() override {
    SetLastError(std::string());
    return Self().Pool().Emit(Self().Sink()) || Self().Fail();
  }
  Derived& Self() { return static_cast<Derived&>(*this); }
};

// The reason a row encoder gives when it fails: the output's own failure when there was one,
// else "cannot encode <format>". Sets LastError() and returns false.
bool FailEncoding(const BufferedOutput& out, const char* format);

}  // namespace platform::codecs
