// The first look's brightness over a file holding the input: JPEG through the library's 1/8-scale
// decode, every other format through its row decoder (or whole).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/huge_rle.h"
#include "platform/brightness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Huge RLE pictures are left to fuzz_bmp, which reads them in the reader's native mode.
  if (IsHugeRleBmp(data, size)) return 0;
  const int fd = memfd_create("fuzz_first_look", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  platform::PictureBrightness("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  return 0;
}
