// The ICO/CUR reader on its own: directory, entry choice, PNG and DIB entries, AND masks.
#include <cstddef>
#include <cstdint>

#include "platform/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The icon's decoder straight from the table, without the header checks and memory budget
  // that DecodeImageMemory puts in front of it.
  for (const platform::ImageFormat& format : platform::ImageFormats()) {
    if (format.id != platform::FormatId::kIco) continue;
    auto image = format.decode(data, size);
    if (image) {
      volatile uint32_t sink = image->Row(image->Height() - 1)[image->Width() - 1];
      (void)sink;
    }
  }
  return 0;
}
