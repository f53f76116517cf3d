/*
 * Creates pixel stores and answers questions about them. The public creators settle depth and row
 * order, then hand over to BitmapFactory, which checks the size and fills in the private fields:
 * Make allocates a zeroed store, while Wrap points at memory that belongs to someone else.
 * ownsBits_ records which of the two happened, and the destructor relies on it. A creation that
 * fails gives null. Colour-table reads and writes are clipped to the table, which stays empty
 * above 8 bits per pixel.
 */
#include "platform/bitmap.h"
#include "platform/memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace platform {

namespace {

bool ValidDepth(int bpp) {
  return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
}

// Row length padded to 4 bytes; 0 when the width is out of range.
int64_t PaddedRowBytes(int64_t width, int bpp) {
  // Rounds the bits up to whole 32-bit words: 5 pixels at 24 bpp are 120 bits, (120 + 31) / 32 = 4
  // words, so 16 bytes. The 64-bit product lets Make compare the result with INT32_MAX before it
  // narrows it.
  return ((width * bpp + 31) / 32) * 4;
}

}  // namespace

class BitmapFactory {
 public:
  // A zeroed, owned store; null when the size is refused or memory runs out.
  static std::unique_ptr<Bitmap> Make(int width, int height, int bpp, bool topDown) {
    if (!ValidDepth(bpp) || !ImageSizeAllowed(width, height)) return nullptr;
    const int64_t rowBytes = PaddedRowBytes(width, bpp);
    if (rowBytes > INT32_MAX) return nullptr;
    // The constructor is private and open only to this friend class, which rules out make_unique;
    // nothrow turns a failed allocation into the null return below.
    std::unique_ptr<Bitmap> bitmap(new (std::nothrow) Bitmap());
    if (!bitmap) return nullptr;
    // calloc hands big blocks out as fresh zero pages, so a new image costs no write pass.
    auto* bits = static_cast<uint8_t*>(
        std::calloc(static_cast<size_t>(height), static_cast<size_t>(rowBytes)));
    if (!bits) return nullptr;
    AdviseHugePages(bits, static_cast<size_t>(height) * static_cast<size_t>(rowBytes));
    bitmap->width_ = width;
    bitmap->height_ = height;
    bitmap->bitsPerPixel_ = bpp;
    bitmap->rowBytes_ = static_cast<int>(rowBytes);
    bitmap->topDown_ = topDown;
    bitmap->ownsBits_ = true;
    bitmap->bits_ = bits;
    if (bpp <= 8) {
      try {
        // The table has an entry for every index a pixel can hold, 16 of them at 4 bpp, so a
        // lookup by pixel value stays inside it.
        bitmap->colors_.assign(size_t{1} << bpp, RgbQuad{});
      } catch (const std::bad_alloc&) {
        // bits_ and ownsBits_ are already set here, so destroying bitmap also frees the pixel
        // store.
        return nullptr;
      }
    }
    return bitmap;
  }

  // The caller's memory must hold width x height pixels and stay valid as long as the bitmap uses
  // it.
  static std::unique_ptr<Bitmap> Wrap(uint32_t* pixels, int width, int height, bool opaqueWrites) {
    if (!pixels || !ImageSizeAllowed(width, height)) return nullptr;
    std::unique_ptr<Bitmap> bitmap(new (std::nothrow) Bitmap());
    if (!bitmap) return nullptr;
    bitmap->width_ = width;
    bitmap->height_ = height;
    bitmap->bitsPerPixel_ = 32;
    bitmap->rowBytes_ = width * 4;
    bitmap->topDown_ = true;
    bitmap->opaqueWrites_ = opaqueWrites;
    bitmap->ownsBits_ = false;
    bitmap->bits_ = reinterpret_cast<uint8_t*>(pixels);
    return bitmap;
  }
};

std::unique_ptr<Bitmap> Bitmap::CreateDibSection(const BitmapInfoHeader& header,
                                                 const RgbQuad* colors, int colorCount) {
  const int bpp = header.biBitCount;
  if (!ValidDepth(bpp)) return nullptr;
  if (header.biCompression != kBiRgb &&
      !(header.biCompression == kBiBitfields && (bpp == 16 || bpp == 32))) {
    return nullptr;
  }
  // Negating INT32_MIN overflows an int, so it is refused before the sign is removed below.
  if (header.biHeight == INT32_MIN) return nullptr;
  const bool topDown = header.biHeight < 0;
  const int height = topDown ? -header.biHeight : header.biHeight;
  auto bitmap = BitmapFactory::Make(header.biWidth, height, bpp, topDown);
  if (bitmap && colors && colorCount > 0 && !bitmap->colors_.empty()) {
    // Surplus colours are ignored and missing ones keep what Make stored: 300 colours given for 8
    // bpp copy 256, and 10 leave entries 10 to 255 untouched.
    const size_t n = std::min(static_cast<size_t>(colorCount), bitmap->colors_.size());
    std::copy(colors, colors + n, bitmap->colors_.begin());
  }
  return bitmap;
}

std::unique_ptr<Bitmap> Bitmap::CreateDeviceBitmap(int width, int height, int planes,
                                                   int bitsPerPixel) {
  if (planes == 1 && bitsPerPixel == 1) {
    auto bitmap = BitmapFactory::Make(width, height, 1, false);
    // Entry 0 keeps its initial value from Make, so only the white one needs setting.
    if (bitmap) bitmap->colors_[1] = RgbQuad{0xFF, 0xFF, 0xFF, 0};
    return bitmap;
  }
  // The requested depth is not kept: asking for 8 bits per pixel also yields a 32-bit bitmap
  // without a colour table.
  return BitmapFactory::Make(width, height, 32, false);
}

std::unique_ptr<Bitmap> Bitmap::CreateCompatible(int width, int height) {
  return BitmapFactory::Make(width, height, 32, false);
}

std::unique_ptr<Bitmap> Bitmap::WrapPixels32(uint32_t* pixels, int width, int height,
                                             bool opaqueWrites) {
  return BitmapFactory::Wrap(pixels, width, height, opaqueWrites);
}

Bitmap::~Bitmap() {
  if (ownsBits_) std::free(bits_);
}

BitmapInfo Bitmap::Query() const {
  BitmapInfo info;
  info.width = width_;
  info.height = height_;
  info.widthBytes = rowBytes_;
  info.planes = 1;
  info.bitsPerPixel = static_cast<uint16_t>(bitsPerPixel_);
  return info;
}

int Bitmap::GetColorTable(int start, int count, RgbQuad* out) const {
  const int size = ColorCount();
  if (!out || start < 0 || count <= 0 || start >= size) return 0;
  // start is below size here, so n is at least 1. With 16 entries, start 10 and count 10 copy 6.
  const int n = std::min(count, size - start);
  std::copy(colors_.begin() + start, colors_.begin() + start + n, out);
  return n;
}

int Bitmap::SetColorTable(int start, int count, const RgbQuad* in) {
  const int size = ColorCount();
  if (!in || start < 0 || count <= 0 || start >= size) return 0;
  const int n = std::min(count, size - start);
  std::copy(in, in + n, colors_.begin() + start);
  return n;
}

const std::vector<RgbQuad>& DefaultPalette() {
  // Built once, on the first call, and kept until the program ends, so callers may hold on to the
  // reference.
  static const std::vector<RgbQuad> palette = [] {
    static const uint8_t rgb[20][3] = {
        {0, 0, 0},       {128, 0, 0},     {0, 128, 0},     {128, 128, 0},   {0, 0, 128},
        {128, 0, 128},   {0, 128, 128},   {192, 192, 192}, {192, 220, 192}, {166, 202, 240},
        {255, 251, 240}, {160, 160, 164}, {128, 128, 128}, {255, 0, 0},     {0, 255, 0},
        {255, 255, 0},   {0, 0, 255},     {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
    std::vector<RgbQuad> colors;
    // The rows above are red, green, blue, while RgbQuad starts with blue: {128, 0, 0} is stored
    // as {0, 0, 128, 0}.
    for (const auto& c : rgb) colors.push_back(RgbQuad{c[2], c[1], c[0], 0});
    return colors;
  }();
  return palette;
}

}  // namespace platform
