#include "platform/row_decoder.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/argb_image.h"
#include "platform/decoders.h"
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
  size_t WorkingBytes() const override {
    return image_ ? static_cast<size_t>(Width()) * static_cast<size_t>(Height()) * 4 : 0;
  }

  bool ReadRows(uint32_t* rows, size_t stride, int count) override {
    if (count < 0 || count > Height() - next_) {
      SetLastError("read past the last row");
      return false;
    }
    const size_t bytes = static_cast<size_t>(Width()) * 4;
    for (int r = 0; r < count; ++r) std::memcpy(rows + r * stride, image_->Row(next_ + r), bytes);
    next_ += count;
    if (next_ == Height()) image_.reset();  // nothing more is asked for
    return true;
  }

 private:
  std::unique_ptr<ArgbImage> image_;
  int next_ = 0;
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::unique_ptr<RowDecoder> OpenRowDecoder(const std::string& path) {
  SetLastError(std::string());
  size_t size = 0;
  FdCloser file{decoders::OpenImageFile(path, &size)};
  if (file.fd < 0) return nullptr;

  uint8_t head[8] = {};
  ssize_t got = 0;
  do {
    got = ::pread(file.fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  const size_t headSize = got > 0 ? static_cast<size_t>(got) : 0;
  try {
    if (decoders::LooksLikeJpeg(head, headSize)) {
      std::unique_ptr<RowDecoder> rows = decoders::OpenJpegRows(file.fd);
      if (rows) file.fd = -1;
      return rows;
    }
    if (decoders::LooksLikePng(head, headSize)) {
      std::unique_ptr<RowDecoder> rows = decoders::OpenPngRows(file.fd);
      if (rows) {
        file.fd = -1;
        return rows;
      }
      if (!LastError().empty()) return nullptr;
      if (::lseek(file.fd, 0, SEEK_SET) != 0) {
        SetLastError("cannot read file: " + std::string(std::strerror(errno)));
        return nullptr;
      }
    }
    std::unique_ptr<ArgbImage> image = decoders::DecodeOpenImageFile(file.fd, size);
    if (!image) return nullptr;
    return std::make_unique<WholeImageRows>(std::move(image));
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return nullptr;
  }
}

}  // namespace platform
