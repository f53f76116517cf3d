/*
 * Averages r + g + b over a picture's pixels. The first bytes of the file pick the path: JPEG data
 * is read whole and decoded at reduced scale, while everything else, including a file whose head
 * could not be read, goes through a row decoder band by band. Both paths add into a 64-bit sum and
 * divide once at the end, and exceptions from either become an empty result.
 */
#include "platform/brightness.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "platform/codecs.h"
#include "platform/codecs/codec.h"
#include "platform/file.h"
#include "platform/limits.h"
#include "platform/row_decoder.h"
#include "platform/types.h"

namespace platform {

namespace {

// A JPEG's 1/8 scale keeps one value per 8 x 8 block: the block's mean, which is all a
// brightness needs.
constexpr int kJpegLookScale = 8;
constexpr int kBandRows = 64;
// Enough of a file's start to tell its format by content.
constexpr size_t kSniffBytes = 64;

// Byte 3 is ignored: 0x00FF8040 adds 255 + 128 + 64 = 447. A 32-bit sum could overflow after about
// 5.6 million white pixels.
uint64_t SumOfChannels(const uint32_t* pixels, size_t count) {
  uint64_t sum = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t p = pixels[i];
    sum += ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF);
  }
  return sum;
}

// The 64-bit parameters keep width * height from overflowing int.
double Mean(uint64_t sum, int64_t width, int64_t height) {
  return static_cast<double>(sum) / static_cast<double>(width * height);
}

bool LooksLikeJpeg(const std::string& path) {
  const std::optional<FileHead> head = ReadFileHead(path, kSniffBytes, kMaxImageFileBytes);
  if (!head) return false;  // the full decode below says why
  const ImageFormat* format = SniffImageFormat(head->bytes.data.get(), head->bytes.size);
  return format && format->id == FormatId::kJpeg;
}

std::optional<double> JpegBrightness(const std::string& path) {
  const std::optional<FileBytes> file = ReadWholeFile(path, kMaxImageFileBytes);
  if (!file) return std::nullopt;
  const std::unique_ptr<ArgbImage> image =
      codecs::DecodeJpegScaled(file->data.get(), file->size, kJpegLookScale);
  if (!image) return std::nullopt;
  uint64_t sum = 0;
  for (int y = 0; y < image->Height(); ++y) {
    // Stride is in bytes, hence the division by 4; only Width() pixels are summed, so row padding
    // never counts.
    sum += SumOfChannels(image->Pixels() + static_cast<size_t>(y) * (image->Stride() / 4),
                         static_cast<size_t>(image->Width()));
  }
  return Mean(sum, image->Width(), image->Height());
}

std::optional<double> BandedBrightness(const std::string& path) {
  const std::unique_ptr<RowDecoder> decoder = OpenRowDecoder(path);
  if (!decoder) return std::nullopt;
  const int width = decoder->Width();
  const int height = decoder->Height();
  const int rows = std::min(kBandRows, height);
  std::unique_ptr<uint32_t[]> band(new uint32_t[static_cast<size_t>(rows) * width]);
  uint64_t sum = 0;
  // The last band may be shorter: 150 rows are read as 64, 64 and 22.
  for (int top = 0; top < height; top += rows) {
    const int count = std::min(rows, height - top);
    // A stride equal to the width packs the rows, so the band can be summed as one run.
    if (!decoder->ReadRows(band.get(), static_cast<size_t>(width), count)) return std::nullopt;
    sum += SumOfChannels(band.get(), static_cast<size_t>(count) * width);
  }
  return Mean(sum, width, height);
}

}  // namespace

std::optional<double> PictureBrightness(const std::string& path) {
  try {
    return LooksLikeJpeg(path) ? JpegBrightness(path) : BandedBrightness(path);
  } catch (const FileError& e) {
    SetLastError("cannot read file: " + e.Reason());
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
  }
  return std::nullopt;
}

}  // namespace platform
