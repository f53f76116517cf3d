#include "platform/argb_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/bitmap.h"
#include "platform/codecs/codec.h"
#include "platform/types.h"

namespace platform {

namespace {

// Stores from this size on are mapped directly: the kernel hands out zeroed pages, so a new
// image costs no write pass, and the memory goes back to the system when the image goes.
constexpr size_t kMapThreshold = size_t{1} << 20;

// Large stores sit on 2 MiB boundaries and ask for huge pages: filling a fresh store then
// takes a page fault per 2 MiB rather than per 4 KiB, which is most of the cost of a new
// picture's memory.
constexpr size_t kHugePage = size_t{2} << 20;

void* MapZeroed(size_t bytes) {
  if (bytes < 2 * kHugePage) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  const size_t padded = bytes + kHugePage;
  void* raw = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  // Give back the unaligned head and the tail beyond the store.
  if (aligned > start) munmap(raw, aligned - start);
  // munmap takes whole pages: the tail starts at the page after the store's last byte.
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t end = (aligned + bytes + page - 1) & ~(page - 1);
  const uintptr_t mappedEnd = start + padded;
  if (mappedEnd > end) munmap(reinterpret_cast<void*>(end), mappedEnd - end);
  void* p = reinterpret_cast<void*>(aligned);
  madvise(p, bytes, MADV_HUGEPAGE);  // a hint; without huge pages the store works the same
  return p;
}

// Exact round(x / 255) for 0 <= x <= 255 * 255, in each 16-bit lane of the argument.
inline uint32_t Div255Lanes(uint32_t x) {
  x += 0x00800080u;
  return ((x + ((x >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
}

class ImageSurface : public Surface {
 public:
  explicit ImageSurface(std::unique_ptr<Bitmap> view) : view_(std::move(view)) {
    SelectBitmap(view_.get());
  }
  ~ImageSurface() override { SelectBitmap(nullptr); }

 private:
  std::unique_ptr<Bitmap> view_;
};

}  // namespace

// Premultiplying rounds to the nearest value: c' = (c * a + 127) / 255 (255 is odd, so there
// are no ties). Each channel is multiplied as a 16-bit lane, two at a time.
uint32_t Premultiply(uint32_t argb) {
  const uint32_t a = argb >> 24;
  if (a == 255) return argb;
  if (a == 0) return 0;
  const uint32_t rb = Div255Lanes((argb & 0x00FF00FFu) * a);
  const uint32_t g = Div255Lanes(((argb >> 8) & 0xFFu) * a);
  return (a << 24) | rb | (g << 8);
}

// Un-premultiplying rounds to the nearest value and clamps: c = min(255, (c' * 255 + a / 2) / a).
// Alpha 0 gives 0x00000000 whatever the colour bytes hold.
uint32_t Unpremultiply(uint32_t pargb) {
  const uint32_t a = pargb >> 24;
  if (a == 255) return pargb;
  if (a == 0) return 0;
  auto channel = [a](uint32_t c) {
    const uint32_t v = (c * 255 + a / 2) / a;
    return v > 255 ? 255u : v;
  };
  return (a << 24) | (channel((pargb >> 16) & 0xFF) << 16) | (channel((pargb >> 8) & 0xFF) << 8) |
         channel(pargb & 0xFF);
}

std::unique_ptr<ArgbImage> ArgbImage::Create(int width, int height) {
  if (width <= 0 || height <= 0) return nullptr;
  const int64_t pixels = int64_t{width} * height;
  if (pixels > kMaxImagePixels) return nullptr;
  const size_t bytes = static_cast<size_t>(pixels) * 4;

  std::unique_ptr<ArgbImage> image(new (std::nothrow) ArgbImage());
  if (!image) return nullptr;
  if (bytes >= kMapThreshold) {
    void* p = MapZeroed(bytes);
    if (!p) return nullptr;
    image->pixels_ = static_cast<uint32_t*>(p);
    image->mappedBytes_ = bytes;
  } else {
    image->pixels_ = static_cast<uint32_t*>(std::calloc(static_cast<size_t>(pixels), 4));
    if (!image->pixels_) return nullptr;
  }
  image->width_ = width;
  image->height_ = height;
  return image;
}

ArgbImage::~ArgbImage() {
  if (mappedBytes_ != 0) {
    munmap(pixels_, mappedBytes_);
  } else {
    std::free(pixels_);
  }
}

bool ArgbImage::GetPixel(int x, int y, uint32_t* argb) const {
  if (x < 0 || y < 0 || x >= width_ || y >= height_ || !argb) return false;
  *argb = Unpremultiply(Row(y)[x]);
  return true;
}

bool ArgbImage::SetPixel(int x, int y, uint32_t argb) {
  if (x < 0 || y < 0 || x >= width_ || y >= height_) return false;
  Row(y)[x] = Premultiply(argb);
  return true;
}

std::unique_ptr<ArgbImage> ArgbImage::CloneArea(int x, int y, int width, int height) const {
  if (width <= 0 || height <= 0 || x < 0 || y < 0) return nullptr;
  if (int64_t{x} + width > width_ || int64_t{y} + height > height_) return nullptr;
  auto copy = Create(width, height);
  if (!copy) return nullptr;
  for (int row = 0; row < height; ++row) {
    std::memcpy(copy->Row(row), Row(y + row) + x, static_cast<size_t>(width) * 4);
  }
  return copy;
}

std::unique_ptr<Surface> ArgbImage::OpenSurface() {
  auto view = Bitmap::WrapPixels32(pixels_, width_, height_, /*opaqueWrites=*/true);
  if (!view) return nullptr;
  return std::make_unique<ImageSurface>(std::move(view));
}

namespace codecs {

std::unique_ptr<ArgbImage> NewImage(int64_t width, int64_t height) {
  if (!ImageSizeAllowed(width, height)) {
    SetLastError("image too large");
    return nullptr;
  }
  auto image = ArgbImage::Create(static_cast<int>(width), static_cast<int>(height));
  if (!image) SetLastError("out of memory");
  return image;
}

void PremultiplyRow(uint32_t* row, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t p = row[i];
    const uint32_t a = p >> 24;
    if (a == 255) continue;
    if (a == 0) {
      row[i] = 0;
      continue;
    }
    const uint32_t rb = Div255Lanes((p & 0x00FF00FFu) * a);
    const uint32_t g = Div255Lanes(((p >> 8) & 0xFFu) * a);
    row[i] = (a << 24) | rb | (g << 8);
  }
}

void UnpremultiplyRow(const uint32_t* src, uint32_t* dst, int count) {
  for (int i = 0; i < count; ++i) dst[i] = Unpremultiply(src[i]);
}

bool IsOpaque(const ArgbImage& image) {
  const uint32_t* p = image.Pixels();
  const size_t count = static_cast<size_t>(image.Width()) * image.Height();
  uint32_t all = 0xFFFFFFFFu;
  for (size_t i = 0; i < count; ++i) all &= p[i];
  return (all >> 24) == 0xFF;
}

}  // namespace codecs

}  // namespace platform
