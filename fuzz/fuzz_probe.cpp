// Every format's header probe, as ProbeImageFile runs it: on the whole file; on the same bytes
// as the head of a longer file whose rest is out of reach; and on the file read through a source
// whose head is only its first part (a TIFF's directory beyond the head is read at its offset).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/codecs.h"

namespace {

struct Memory {
  const uint8_t* data;
  size_t size;
};

int64_t ReadMemory(void* file, uint64_t offset, void* out, size_t size) {
  const auto* memory = static_cast<const Memory*>(file);
  if (offset >= memory->size) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, memory->size - offset));
  std::memcpy(out, memory->data + offset, n);
  return static_cast<int64_t>(n);
}

void Probe(const platform::ImageFormat& format, platform::ProbeSource& source) {
  platform::ImageHeader header;
  if (platform::ProbeHeader(format, source, &header)) {
    volatile uint64_t sink = header.DecodeBytes();
    (void)sink;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const platform::ImageFormat* format = platform::SniffImageFormat(data, size);
  if (!format) return 0;
  for (const uint64_t fileSize : {uint64_t{size}, uint64_t{size} + (uint64_t{1} << 20)}) {
    platform::ProbeSource source(data, size, fileSize);
    Probe(*format, source);
  }
  // A head of a sixteenth of the file (at least its first 16 bytes), the rest read as asked.
  Memory memory{data, size};
  const size_t head = std::min(size, std::max<size_t>(16, size / 16));
  platform::ProbeSource split(data, head, size, ReadMemory, &memory);
  Probe(*format, split);
  return 0;
}
