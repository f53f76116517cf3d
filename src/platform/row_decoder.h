// Pictures read from the top down in bands of rows, for callers that never hold a whole image.
// JPEG (baseline and progressive), non-interlaced PNG, TIFF in strips and uncompressed BMP are
// decoded as their rows are asked for; every other format is decoded whole when opened and handed
// out from memory. Either way the pixels are exactly those DecodeImageFile gives: premultiplied
// 0xAARRGGBB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class RowDecoder {
 public:
  virtual ~RowDecoder() = default;
  RowDecoder(const RowDecoder&) = delete;
  RowDecoder& operator=(const RowDecoder&) = delete;

  int Width() const { return width_; }
  int Height() const { return height_; }
  // False when the whole picture was decoded at open (it then costs its full size).
  virtual bool Streams() const = 0;
  // The next count rows into rows, row r at rows + r * stride (in pixels). False on failure,
  // with the reason in LastError(); every later call fails too, with the same reason. Asking
  // beyond the last row fails.
  bool ReadRows(uint32_t* rows, size_t stride, int count);
  int RowsRead() const { return next_; }

 protected:
  RowDecoder() = default;
  void SetSize(int width, int height) {
    width_ = width;
    height_ = height;
  }
  // The next count rows, all inside the picture; false with the reason in LastError().
  virtual bool DecodeRows(uint32_t* rows, size_t stride, int count) = 0;
  // After the last row: lets go of what is no longer needed.
  virtual void ReleaseAfterLastRow() {}

 private:
  int width_ = 0;
  int height_ = 0;
  int next_ = 0;
  bool failed_ = false;
  std::string reason_;
};

// Opens path and reads its header (or decodes it whole where the format cannot stream). Null on
// failure with a one-line reason in LastError(), the same reasons DecodeImageFile gives. Holds
// one open file descriptor while it streams.
std::unique_ptr<RowDecoder> OpenRowDecoder(const std::string& path);

}  // namespace platform
