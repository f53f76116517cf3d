// The row decoders (JPEG scanlines, PNG rows, TIFF strips, BMP rows) over a file holding the input,
// read in bands of uneven heights to the last row, as the streaming mix reads them; PNG and TIFF
// also at 16 bits (strips and tiles).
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
  for (const int bits : {8, 16}) {
    if (bits == 16 && format->openDeepRows == nullptr) break;
    std::unique_ptr<platform::RowDecoder> rows = platform::OpenRowDecoder(FdPath(fd), bits);
    // Huge declared pictures are refused or decoded whole elsewhere; keep each run quick.
    if (!rows || int64_t{rows->Width()} * rows->Height() > (int64_t{1} << 22)) continue;
    std::vector<uint32_t> band(static_cast<size_t>(rows->Width()) * 5);
    std::vector<uint64_t> deep(bits == 16 ? band.size() : 0);
    for (int y = 0, step = 1; y < rows->Height(); y += step, step = step % 5 + 1) {
      const int count = std::min(step, rows->Height() - y);
      const size_t stride = static_cast<size_t>(rows->Width());
      if (!(bits == 16 ? rows->ReadRows(deep.data(), stride, count)
                       : rows->ReadRows(band.data(), stride, count))) {
        break;
      }
    }
  }
  close(fd);
  return 0;
}
