#include "mix/orient.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/image_metadata.h"
#include "toolkit/images/bmp_alpha32.h"

int OrientImage(CKVR_BmpAlpha32& image, int orientation) {
  if (orientation < 2 || orientation > 8 || image.m_pBits == nullptr) return 1;
  const int width = image.m_nWidth;
  const int height = image.m_nHeight;
  const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
  // The store is bottom-up, that is the picture mirrored top to bottom. Mirrored again on both
  // sides, each orientation is another one: the turns and the transposes trade places.
  static const int kOnBottomUp[9] = {1, 1, 2, 3, 4, 7, 8, 5, 6};
  try {
    std::vector<uint32_t> stored(image.m_pBits, image.m_pBits + count);
    const bool swap = platform::OrientationSwapsAxes(orientation);
    if (swap && image.SetSize(height, width) == 0) {
      // SetSize left an empty image; put the old pixels back.
      if (image.SetSize(width, height) != 0) std::copy(stored.begin(), stored.end(), image.m_pBits);
      return 0;
    }
    platform::ApplyOrientation(kOnBottomUp[orientation], stored.data(), width, height,
                               image.m_pBits);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  return 1;
}

int OrientImageAsFileSays(CKVR_BmpAlpha32& image, const std::string& path) {
  return OrientImage(image, platform::ReadImageMetadataFile(path).orientation);
}
