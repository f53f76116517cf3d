// Every decoder behind DecodeImageMemory, chosen by content as for a real file.
#include <cstddef>
#include <cstdint>

#include "fuzz/huge_rle.h"
#include "platform/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Huge RLE pictures are left to fuzz_bmp, which reads them in the reader's native mode.
  if (IsHugeRleBmp(data, size)) return 0;
  auto image = platform::DecodeImageMemory(data, size);
  if (image) {
    // Touch the corners so a short store would show.
    volatile uint32_t sink = image->Pixels()[0];
    sink = image->Row(image->Height() - 1)[image->Width() - 1];
    (void)sink;
  }
  return 0;
}
