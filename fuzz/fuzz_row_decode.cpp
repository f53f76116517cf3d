// The row decoders (JPEG scanlines, PNG rows, TIFF strips, BMP rows) over a file holding the input,
// read in bands of uneven heights to the last row, as the streaming mix reads them.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/memory_file.h"
#include "platform/codecs.h"
#include "platform/row_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Only the formats that stream; the others are decoded whole, as fuzz_decode covers.
  const platform::ImageFormat* format = platform::SniffImageFormat(data, size);
  if (format == nullptr || format->openRows == nullptr) return 0;
  const int fd = MemoryFile("fuzz_row_decode", data, size);
  if (fd < 0) return 0;
  std::unique_ptr<platform::RowDecoder> rows = platform::OpenRowDecoder(FdPath(fd));
  // Huge declared pictures are refused or decoded whole elsewhere; keep each run quick.
  if (rows && int64_t{rows->Width()} * rows->Height() <= (int64_t{1} << 22)) {
    std::vector<uint32_t> band(static_cast<size_t>(rows->Width()) * 5);
    for (int y = 0, step = 1; y < rows->Height(); y += step, step = step % 5 + 1) {
      if (!rows->ReadRows(band.data(), static_cast<size_t>(rows->Width()),
                          std::min(step, rows->Height() - y))) {
        break;
      }
    }
  }
  close(fd);
  return 0;
}
