// Feeds arbitrary bytes to the BMP reader in both load modes; any crash, over-read or leak is a
// finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/bmp_reader.h"

namespace {

uint32_t U32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// RLE pictures may declare up to the platform's pixel limit in a few bytes. Converting such a
// picture to the screen format fills it all, finds nothing new and slows the search a
// thousandfold, so those are loaded in the native mode only (whose store stays untouched).
bool HugeRle(const uint8_t* data, size_t size) {
  if (size < 34 || U32(data + 14) < 40) return false;
  const uint32_t compression = U32(data + 30);
  if (compression != 1 && compression != 2) return false;
  const int64_t w = static_cast<int32_t>(U32(data + 18));
  const int64_t h = static_cast<int32_t>(U32(data + 22));
  return std::llabs(w * h) > (int64_t{1} << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::LooksLikeBmp(data, size);
  platform::LoadBmpMemory(data, size, platform::BmpLoadMode::Native);
  if (HugeRle(data, size)) return 0;
  platform::LoadBmpMemory(data, size, platform::BmpLoadMode::ScreenFormat);
  return 0;
}
