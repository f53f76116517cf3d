// Every decoder behind DecodeImageMemory, chosen by content as for a real file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/codecs.h"

namespace {

uint32_t U32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// An RLE BMP can declare hundreds of megapixels in a few bytes, and filling such a picture
// twice (the reader's bitmap, then the image) takes most of a second while finding nothing
// new. Those are left to fuzz_bmp, which reads them in the reader's untouched native mode.
bool HugeRleBmp(const uint8_t* data, size_t size) {
  if (size < 34 || data[0] != 'B' || data[1] != 'M' || U32(data + 14) < 40) return false;
  const uint32_t compression = U32(data + 30);
  if (compression != 1 && compression != 2) return false;
  const int64_t w = static_cast<int32_t>(U32(data + 18));
  const int64_t h = static_cast<int32_t>(U32(data + 22));
  return std::llabs(w * h) > (int64_t{1} << 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (HugeRleBmp(data, size)) return 0;
  auto image = platform::DecodeImageMemory(data, size);
  if (image) {
    // Touch the corners so a short store would show.
    volatile uint32_t sink = image->Pixels()[0];
    sink = image->Row(image->Height() - 1)[image->Width() - 1];
    (void)sink;
  }
  return 0;
}
