// Every format's header probe, as ProbeImageFile runs it: on the whole file, and on the same
// bytes as the head of a longer file whose rest is out of reach.
#include <cstddef>
#include <cstdint>

#include "platform/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const platform::ImageFormat* format = platform::SniffImageFormat(data, size);
  if (!format || !format->probe) return 0;
  for (const uint64_t fileSize : {uint64_t{size}, uint64_t{size} + (uint64_t{1} << 20)}) {
    platform::ImageHeader header;
    if (format->probe(data, size, fileSize, &header)) {
      volatile uint64_t sink = header.DecodeBytes();
      (void)sink;
    }
  }
  return 0;
}
