// The orientation and ICC profile reader over any bytes, the same bytes read as a file (which
// walks the records instead of reading them whole, and must find the same), the orientation
// applied to a small picture with what it found, and a profile embedded into the same bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/image_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const platform::ImageMetadata meta = platform::ReadImageMetadata(data, size);
  if (meta.orientation < 1 || meta.orientation > 8) __builtin_trap();
  if (meta.iccProfile.size() > platform::kMaxIccProfileBytes) __builtin_trap();
  static const int file = ::memfd_create("fuzz_metadata", 0);
  if (file >= 0 && ::ftruncate(file, 0) == 0 &&
      ::pwrite(file, data, size, 0) == static_cast<ssize_t>(size)) {
    const platform::ImageMetadata read =
        platform::ReadImageMetadataFile("/proc/self/fd/" + std::to_string(file));
    if (read.orientation != meta.orientation || read.iccProfile != meta.iccProfile) {
      __builtin_trap();
    }
  }
  const std::vector<uint32_t> src = {1, 2, 3, 4, 5, 6};
  std::vector<uint32_t> dst(src.size());
  platform::ApplyOrientation(meta.orientation, src.data(), 3, 2, dst.data());

  std::vector<uint8_t> bytes(data, data + size);
  const std::vector<uint8_t> profile(70000, 0x5A);  // two JPEG segments
  if (platform::EmbedIccProfile(bytes, profile)) {
    platform::ReadImageMetadata(bytes.data(), bytes.size());
  } else if (bytes != std::vector<uint8_t>(data, data + size)) {
    __builtin_trap();  // a refusal leaves the bytes as they were
  }
  return 0;
}
