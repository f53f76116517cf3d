// The file SaveBmp24 writes, built band by band for pictures that are never held whole: its
// length is known before the first row, each band of rows goes straight to its final offset
// (rows are stored bottom-up, so the top band lands at the end), and the file replaces the
// target only on Commit. Without Commit nothing is left behind and an existing target is kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/file.h"

class Bmp24BandWriter {
 public:
  // Null when the target cannot be created (reason in platform::LastError()) or the picture is
  // too large for a BMP file; throws platform::FileError when the disk has no room for it.
  static std::unique_ptr<Bmp24BandWriter> Open(const std::string& path, int32_t width,
                                               int32_t height);

  // Rows [top, top + count) of the picture, counted from the top, as 32-bit pixels top-down
  // with a stride of width; byte 3 is dropped. Bands that do not overlap may be written from
  // several threads at once. Throws platform::FileError.
  void WriteRows(int32_t top, int32_t count, const uint32_t* pixels);
  // Throws platform::FileError; the target then holds the whole file.
  void Commit();

 private:
  Bmp24BandWriter() = default;
  std::unique_ptr<platform::AtomicFileWriter> file_;
  int32_t width_ = 0;
  int32_t height_ = 0;
  uint64_t rowBytes_ = 0;
};
