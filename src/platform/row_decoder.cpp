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
      std::memcpy(rows + r * stride, image_->Row(RowsRead() + r), bytes);
    }
    return true;
  }
  void ReleaseAfterLastRow() override { image_.reset(); }

 private:
  std::unique_ptr<ArgbImage> image_;
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool RowDecoder::ReadRows(uint32_t* rows, size_t stride, int count) {
  if (failed_) {
    SetLastError(reason_);
    return false;
  }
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
  if (next_ == height_) ReleaseAfterLastRow();
  return true;
}

std::unique_ptr<RowDecoder> OpenRowDecoder(const std::string& path) {
  SetLastError(std::string());
  size_t size = 0;
  FdCloser file{OpenFileForReading(path, kMaxImageFileBytes, &size)};
  if (file.fd < 0) return nullptr;
  try {
    // The format DecodeImageMemory would pick, and its header check, as the whole decoder
    // makes it.
    std::vector<uint8_t> head(std::min(size, kProbeHeadBytes));
    const size_t headSize = head.size();
    if (ReadFullyAt(file.fd, 0, head.data(), headSize) == static_cast<int64_t>(headSize)) {
      if (const ImageFormat* format = SniffImageFormat(head.data(), headSize)) {
        ImageHeader header;
        if (format->probe && !format->probe(head.data(), headSize, size, &header)) return nullptr;
        if (format->openRows != nullptr) {
          std::unique_ptr<RowDecoder> rows = format->openRows(file.fd, size);
          if (rows) {
            file.fd = -1;
            return rows;
          }
          if (!LastError().empty()) return nullptr;
        }
      }
    }
    // Decoded whole, with the whole decoder's own reading of the file.
    ::close(file.fd);
    file.fd = -1;
    std::unique_ptr<ArgbImage> image = DecodeImageFile(path);
    if (!image) return nullptr;
    return std::make_unique<WholeImageRows>(std::move(image));
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return nullptr;
  }
}

}  // namespace platform
