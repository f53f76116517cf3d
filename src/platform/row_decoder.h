// Pictures read from the top down in bands of rows, for callers that never hold a whole image.
// Decoded as their rows are asked for: JPEG (baseline and progressive), non-interlaced PNG,
// uncompressed BMP, and TIFF: at 8 bits in strips stored top-left, at 16 bits (a 16-bit file)
// in strips or tiles in any orientation, turned as the 8-bit reading turns them. Every other
// picture is decoded whole when opened and handed out from memory (an interlaced 16-bit PNG at
// 16 bits, 8 bytes a pixel). Either way the pixels are exactly those DecodeImageFile gives:
// premultiplied 0xAARRGGBB. A decoder opened for 16 bits hands out premultiplied
// 0xAAAARRRRGGGGBBBB words instead: the file's own 16-bit samples for 16-bit PNG and TIFF, every
// other picture's 8-bit pixels widened exactly (each v to v * 257).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
  // The same for a decoder opened for 16 bits. Each decoder hands out rows of the one depth it
  // was opened for: asked for the other, it fails (and so do later calls).
  bool ReadRows(uint64_t* rows, size_t stride, int count);
  int RowsRead() const { return next_; }
  // Bits per sample of the rows handed out: 8 or 16, as opened.
  int SampleBits() const { return sampleBits_; }

 protected:
  RowDecoder() = default;
  void SetSize(int width, int height) {
    width_ = width;
    height_ = height;
  }
  // The next count rows, all inside the picture; false with the reason in LastError().
  virtual bool DecodeRows(uint32_t* rows, size_t stride, int count) = 0;
  // The same at 16 bits; by default the 8-bit rows widened.
  virtual bool DecodeRows(uint64_t* rows, size_t stride, int count);
  // After the last row: lets go of what is no longer needed.
  virtual void ReleaseAfterLastRow() {}

 private:
  friend std::unique_ptr<RowDecoder> OpenRowDecoder(const std::string& path, int sampleBits);
  template <typename Pixel>
  bool Read(Pixel* rows, size_t stride, int count);

  int width_ = 0;
  int height_ = 0;
  int sampleBits_ = 8;
  std::vector<uint32_t> narrow_;  // the 8-bit rows the default 16-bit decoding widens
  int next_ = 0;
  bool failed_ = false;
  std::string reason_;
};

// Opens path and reads its header (or decodes it whole where the format cannot stream), for rows
// of sampleBits (8 or 16) bits a sample. Null on failure with a one-line reason in LastError(),
// the same reasons DecodeImageFile gives. Holds one open file descriptor while it streams.
std::unique_ptr<RowDecoder> OpenRowDecoder(const std::string& path, int sampleBits = 8);

}  // namespace platform
