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
#include "platform/codecs/codec.h"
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

bool ReadAt(int fd, uint64_t offset, uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

uint32_t Be16(const uint8_t* p) {
  return uint32_t{p[0]} << 8 | p[1];
}
uint32_t Be32(const uint8_t* p) {
  return Be16(p) << 16 | Be16(p + 2);
}
uint32_t Le16(const uint8_t* p) {
  return uint32_t{p[1]} << 8 | p[0];
}
uint32_t Le32(const uint8_t* p) {
  return Le16(p + 2) << 16 | Le16(p);
}

// Walks the markers to the first frame header.
bool JpegSize(int fd, int64_t* width, int64_t* height) {
  uint64_t pos = 2;
  uint8_t m[9];
  for (int markers = 0; markers < 4096 && ReadAt(fd, pos, m, 4); ++markers) {
    if (m[0] != 0xFF) return false;
    if (m[1] == 0xFF) {
      ++pos;
      continue;
    }
    const uint8_t marker = m[1];
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (!ReadAt(fd, pos, m, 9)) return false;
      *height = Be16(m + 5);
      *width = Be16(m + 7);
      return true;
    }
    if (marker == 0xDA || marker == 0xD9) return false;
    pos += 2 + Be16(m + 2);
  }
  return false;
}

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

bool ReadImageSize(const std::string& path, int64_t* width, int64_t* height) {
  size_t size = 0;
  FdCloser file{OpenFileForReading(path, kMaxImageFileBytes, &size)};
  if (file.fd < 0) return false;
  uint8_t head[32] = {};
  const size_t got = std::min(size, sizeof head);
  if (!ReadAt(file.fd, 0, head, got)) return false;
  if (codecs::kJpeg.looksLike(head, got)) return JpegSize(file.fd, width, height);
  if (codecs::kPng.looksLike(head, got) && got >= 24) {
    *width = Be32(head + 16);
    *height = Be32(head + 20);
    return true;
  }
  if (codecs::kGif.looksLike(head, got) && got >= 10) {
    *width = Le16(head + 6);
    *height = Le16(head + 8);
    return true;
  }
  if (LooksLikeBmp(head, got) && got >= 26) {
    if (Le32(head + 14) == 12) {
      *width = Le16(head + 18);
      *height = Le16(head + 20);
    } else {
      *width = static_cast<int32_t>(Le32(head + 18));
      *height = std::abs(static_cast<int64_t>(static_cast<int32_t>(Le32(head + 22))));
    }
    return true;
  }
  return false;
}

std::unique_ptr<RowDecoder> OpenRowDecoder(const std::string& path) {
  SetLastError(std::string());
  size_t size = 0;
  FdCloser file{OpenFileForReading(path, kMaxImageFileBytes, &size)};
  if (file.fd < 0) return nullptr;
  try {
    // The format DecodeImageMemory would pick: the first in the table whose sniff fits, and
    // its header check, as the whole decoder makes it.
    std::vector<uint8_t> head(std::min(size, kProbeHeadBytes));
    const size_t headSize = head.size();
    if (ReadAt(file.fd, 0, head.data(), headSize)) {
      for (const ImageFormat& format : ImageFormats()) {
        if (!format.looksLike(head.data(), headSize)) continue;
        ImageHeader header;
        if (format.probe && !format.probe(head.data(), headSize, size, &header)) return nullptr;
        if (format.openRows == nullptr) break;
        std::unique_ptr<RowDecoder> rows = format.openRows(file.fd, size);
        if (rows) {
          file.fd = -1;
          return rows;
        }
        if (!LastError().empty()) return nullptr;
        break;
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
