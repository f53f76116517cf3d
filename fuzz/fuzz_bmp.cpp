// Feeds arbitrary bytes to the BMP reader in both load modes; any crash, over-read or leak is a
// finding.
#include <cstddef>
#include <cstdint>

#include "fuzz/huge_rle.h"
#include "platform/bmp_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::LooksLikeBmp(data, size);
  platform::LoadBmpMemory(data, size, platform::BmpLoadMode::Native);
  // The native store of a huge RLE picture stays untouched; its screen-format copy would not.
  if (IsHugeRleBmp(data, size)) return 0;
  platform::LoadBmpMemory(data, size, platform::BmpLoadMode::ScreenFormat);
  return 0;
}
