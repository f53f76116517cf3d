// The first look's brightness over a file holding the input: JPEG through the library's 1/8-scale
// decode, every other format through its row decoder (or whole).
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "fuzz/huge_rle.h"
#include "fuzz/memory_file.h"
#include "platform/brightness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Huge RLE pictures are left to fuzz_bmp, which reads them in the reader's native mode.
  if (IsHugeRleBmp(data, size)) return 0;
  const int fd = MemoryFile("fuzz_first_look", data, size);
  if (fd < 0) return 0;
  platform::PictureBrightness(FdPath(fd));
  close(fd);
  return 0;
}
