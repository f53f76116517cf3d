// Opaque pictures encoded from the top down as their rows arrive, for callers that never hold
// the whole picture. The file holds the same bytes EncodeImageFile writes for an opaque image
// of the same pixels, and replaces the target atomically on Finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/codecs.h"

namespace platform {

class RowEncoder {
 public:
  virtual ~RowEncoder() = default;
  // The next count rows, row r at rows + r * stride (in pixels, 0xAARRGGBB with alpha 255).
  // False on failure with the reason in LastError(); may throw FileError.
  virtual bool WriteRows(const uint32_t* rows, size_t stride, int count) = 0;
  // After the last row: completes the file and puts it in place of the target. False on
  // failure with the reason in LastError(); may throw FileError.
  virtual bool Finish() = 0;
};

// Null when encoder cannot write rows as they come (then EncodeImageFile is the way), or with
// a reason in LastError() when the target cannot be created.
std::unique_ptr<RowEncoder> OpenRowEncoder(const std::string& path, const ImageEncoder& encoder,
                                           int width, int height);
// True when OpenRowEncoder handles the encoder's format.
bool EncodesRows(const ImageEncoder& encoder);

}  // namespace platform
