// The ICO/CUR reader on its own: directory, entry choice, PNG and DIB entries, AND masks.
#include <cstddef>
#include <cstdint>

#include "platform/codecs/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto image = platform::codecs::kIco.decode(data, size);
  if (image) {
    volatile uint32_t sink = image->Row(image->Height() - 1)[image->Width() - 1];
    (void)sink;
  }
  return 0;
}
