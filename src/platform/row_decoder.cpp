/*
 * Hands out a picture's rows from the top down at one fixed depth, either decoded on request or
 * copied from a picture decoded at open. OpenRowDecoder probes the file, tries the format's row
 * opener and decodes the whole picture when that opener declines without giving a reason. Both
 * ReadRows overloads go through Read, which checks depth, earlier failure and range, calls the
 * virtual DecodeRows and only then advances the row position.
 */
#include "platform/row_decoder.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/argb_image.h"
#include "platform/bmp_reader.h"
#include "platform/codecs.h"
#include "platform/deep_pixel.h"
#include "platform/file.h"
#include "platform/limits.h"
#include "platform/types.h"

namespace platform {

namespace {

// A format that cannot be read in bands: decoded whole at open, rows copied out on request.
class WholeImageRows final : public RowDecoder {
 public:
  explicit WholeImageRows(std::unique_ptr<ArgbImage> image) : image_(std::move(image)) {
    SetSize(image_->Width(), image_->Height());
  }

  bool Streams() const override { return false; }

  bool DecodeRows(uint32_t* rows, size_t stride, int count) override {
    const size_t bytes = static_cast<size_t>(Width()) * 4;
    for (int r = 0; r < count; ++r) {
      // RowsRead() still names the band's first row, because Read advances it only after
      // DecodeRows succeeds.
      std::memcpy(rows + r * stride, image_->Row(RowsRead() + r), bytes);
    }
    return true;
  }
  void ReleaseAfterLastRow() override { image_.reset(); }

 private:
  std::unique_ptr<ArgbImage> image_;
};

}  // namespace

bool RowDecoder::ReadRows(uint32_t* rows, size_t stride, int count) {
  return Read(rows, stride, count);
}

bool RowDecoder::ReadRows(uint64_t* rows, size_t stride, int count) {
  return Read(rows, stride, count);
}

bool RowDecoder::DecodeRows(uint64_t* rows, size_t stride, int count) {
  const size_t width = static_cast<size_t>(width_);
  try {
    narrow_.resize(width * static_cast<size_t>(count));
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return false;
  }
  // The 8-bit rows are packed at width, whatever the caller's stride; that stride applies only to
  // the widened output.
  if (!DecodeRows(narrow_.data(), width, count)) return false;
  for (int r = 0; r < count; ++r) {
    WidenRow(narrow_.data() + static_cast<size_t>(r) * width,
             rows + static_cast<size_t>(r) * stride, width);
  }
  return true;
}

template <typename Pixel>
bool RowDecoder::Read(Pixel* rows, size_t stride, int count) {
  // Testing failed_ first keeps the original reason when a later call also asks for the wrong
  // depth.
  if (!failed_ && (sizeof(Pixel) == 8 ? 16 : 8) != sampleBits_) {
    failed_ = true;
    reason_ = "rows asked for at another depth than the decoder's";
  }
  if (failed_) {
    SetLastError(reason_);
    return false;
  }
  // Subtracting avoids the overflow next_ + count could have. With height_ 10 and next_ 8, a count
  // of 3 exceeds the 2 rows left and is refused without setting failed_.
  if (count < 0 || count > height_ - next_) {
    SetLastError("read past the last row");
    return false;
  }
  if (count == 0) return true;
  if (!DecodeRows(rows, stride, count)) {
    failed_ = true;
    reason_ = LastError();
    return false;
  }
  next_ += count;
  if (next_ == height_) {
    ReleaseAfterLastRow();
    // Swapping with an empty vector frees the memory, which clear() would keep reserved.
    std::vector<uint32_t>().swap(narrow_);
  }
  return true;
}

std::unique_ptr<RowDecoder> OpenRowDecoder(const std::string& path, int sampleBits) {
  // A stale message would make the LastError() test after open() look like a real failure.
  SetLastError(std::string());
  if (sampleBits != 8 && sampleBits != 16) {
    SetLastError("cannot decode to " + std::to_string(sampleBits) + "-bit samples");
    return nullptr;
  }
  auto opened = [sampleBits](std::unique_ptr<RowDecoder> rows) {
    if (rows) rows->sampleBits_ = sampleBits;
    return rows;
  };
  size_t size = 0;
  FdCloser file{OpenFileForReading(path, kMaxImageFileBytes, &size)};
  if (file.fd < 0) return nullptr;
  try {
    // The format DecodeImageMemory would pick, and its header check, as the whole decoder
    // makes it (reading past the head where the format's header may lie there).
    const ImageFormat* format = nullptr;
    if (!ProbeOpenFile(file.fd, size, &format)) {
      if (format != nullptr) return nullptr;
      SetLastError(std::string());
    }
    if (format != nullptr) {
      const RowDecoderOpener open =
          sampleBits == 16 && format->openDeepRows ? format->openDeepRows : format->openRows;
      if (open != nullptr) {
        std::unique_ptr<RowDecoder> rows = open(file.fd, size);
        if (rows) {
          // The decoder now owns the descriptor, so FdCloser must not close it too.
          file.fd = -1;
          return opened(std::move(rows));
        }
        // Null with no message means the file cannot be streamed, as with an interlaced PNG, so
        // control falls through to the whole decode.
        if (!LastError().empty()) return nullptr;
      }
    }
    // Decoded whole, with the whole decoder's own reading of the file.
    ::close(file.fd);
    file.fd = -1;
    std::unique_ptr<ArgbImage> image = DecodeImageFile(path);
    if (!image) return nullptr;
    return opened(std::make_unique<WholeImageRows>(std::move(image)));
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return nullptr;
  }
}

}  // namespace platform
