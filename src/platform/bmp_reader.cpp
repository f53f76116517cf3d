#include "platform/bmp_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "platform/codecs.h"
#include "platform/file.h"
#include "platform/le_bytes.h"
#include "platform/row_decoder.h"
#include "platform/types.h"

namespace platform {

namespace {

constexpr uint32_t kBiAlphaBitfields = 6;
constexpr size_t kFileHeaderSize = 14;
// The file header, the largest info header, three bit-field masks and a full colour table.
constexpr size_t kBmpHeadBytes = kFileHeaderSize + 124 + 12 + 256 * 4;

bool KnownHeaderSize(uint32_t size) {
  return size == 12 || size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

// One colour channel of a bit-field layout, scaled to 8 bits.
struct Channel {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t max = 0;  // the largest value (mask >> shift)

  static Channel From(uint32_t mask) {
    Channel c;
    c.mask = mask;
    if (mask == 0) return c;
    while (!((mask >> c.shift) & 1)) ++c.shift;
    c.max = mask >> c.shift;
    return c;
  }
  uint8_t Get(uint32_t pixel) const {
    if (max == 0) return 0;
    uint32_t v = (pixel & mask) >> shift;
    if (max == 255) return static_cast<uint8_t>(v);
    // 5-bit fields expand as the surfaces expand 5-5-5 pixels, so a 16-bit file gives the same
    // colours whether it is loaded in the screen format or natively and copied.
    if (max == 31) return static_cast<uint8_t>((v << 3) | (v >> 2));
    return static_cast<uint8_t>((uint64_t{v} * 255 + max / 2) / max);
  }
};

struct BmpInfo {
  int32_t width = 0;
  int32_t height = 0;  // always positive; topDown gives the order
  bool topDown = false;
  int bpp = 0;
  uint32_t compression = kBiRgb;
  bool bitfields = false;
  Channel red, green, blue, alpha;
  std::vector<RgbQuad> palette;
  size_t rowBytes = 0;
  size_t pixels = 0;    // offset of the pixel data
  size_t pixelEnd = 0;  // end of the bytes the pixel data may use
  bool IsRle() const { return compression == kBiRle8 || compression == kBiRle4; }
};

bool Fail(const char* reason) {
  SetLastError(reason);
  return false;
}

// data holds the first size bytes of a file of fileSize bytes: at least the headers and the
// colour table (kBmpHeadBytes), or all of it.
bool ParseHeader(const uint8_t* data, size_t size, uint64_t fileSize, BmpInfo& info) {
  if (!data || size < kFileHeaderSize + 4 || data[0] != 'B' || data[1] != 'M')
    return Fail("not a BMP file");
  const uint32_t offBits = ReadLe32(data + 10);
  const uint32_t headerSize = ReadLe32(data + 14);
  if (!KnownHeaderSize(headerSize)) return Fail("unsupported BMP header");
  if (size - kFileHeaderSize < headerSize) return Fail("truncated BMP header");
  const uint8_t* h = data + kFileHeaderSize;
  const bool core = headerSize == 12;

  int64_t height;
  uint32_t clrUsed = 0;
  if (core) {
    info.width = ReadLe16(h + 4);
    height = ReadLe16(h + 6);
    info.bpp = ReadLe16(h + 10);
  } else {
    info.width = ReadLeInt32(h + 4);
    height = ReadLeInt32(h + 8);
    info.bpp = ReadLe16(h + 14);
    info.compression = ReadLe32(h + 16);
    clrUsed = ReadLe32(h + 32);
  }
  if (info.width <= 0 || height == 0) return Fail("bad BMP size");
  info.topDown = height < 0;
  if (height < 0) height = -height;  // int64, so INT32_MIN is safe
  if (height > INT32_MAX) return Fail("bad BMP size");
  info.height = static_cast<int32_t>(height);
  if (int64_t{info.width} * info.height > kMaxImagePixels) return Fail("BMP too large");

  const int bpp = info.bpp;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)
    return Fail("unsupported BMP bit depth");
  switch (info.compression) {
    case kBiRgb:
      break;
    case kBiRle8:
      if (bpp != 8) return Fail("bad BMP compression for the bit depth");
      break;
    case kBiRle4:
      if (bpp != 4) return Fail("bad BMP compression for the bit depth");
      break;
    case kBiBitfields:
    case kBiAlphaBitfields:
      if (bpp != 16 && bpp != 32) return Fail("bad BMP compression for the bit depth");
      info.bitfields = true;
      break;
    default:
      return Fail("unsupported BMP compression");
  }
  // RLE rows run bottom-up by definition.
  if (info.IsRle() && info.topDown) return Fail("top-down RLE BMP");

  size_t pos = kFileHeaderSize + headerSize;
  if (info.bitfields) {
    uint32_t masks[4] = {0, 0, 0, 0};
    if (headerSize == 40) {
      const size_t count = info.compression == kBiAlphaBitfields ? 4 : 3;
      if (size - pos < 4 * count) return Fail("truncated BMP header");
      for (size_t i = 0; i < count; ++i) masks[i] = ReadLe32(data + pos + 4 * i);
      pos += 4 * count;
    } else {
      for (size_t i = 0; i < 3; ++i) masks[i] = ReadLe32(h + 40 + 4 * i);
      if (headerSize >= 56) masks[3] = ReadLe32(h + 52);
    }
    if (bpp == 16)
      for (uint32_t& m : masks) m &= 0xFFFF;
    info.red = Channel::From(masks[0]);
    info.green = Channel::From(masks[1]);
    info.blue = Channel::From(masks[2]);
    info.alpha = Channel::From(masks[3]);
  } else if (bpp == 16) {
    info.red = Channel::From(0x7C00);
    info.green = Channel::From(0x03E0);
    info.blue = Channel::From(0x001F);
  }

  if (offBits < pos) return Fail("bad BMP pixel data offset");
  if (bpp <= 8) {
    const uint32_t full = 1u << bpp;
    uint32_t count = core || clrUsed == 0 ? full : std::min(clrUsed, full);
    const size_t entry = core ? 3 : 4;
    // A colour table may not reach into the pixel data or past the end of the file.
    const size_t room = (std::min<size_t>(offBits, size) - std::min(pos, size)) / entry;
    count = static_cast<uint32_t>(std::min<size_t>(count, room));
    info.palette.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* e = data + pos + entry * i;
      info.palette[i] = RgbQuad{e[0], e[1], e[2], 0};
    }
  }

  info.rowBytes =
      static_cast<size_t>((uint64_t{static_cast<uint32_t>(info.width)} * bpp + 31) / 32 * 4);
  if (offBits > fileSize) return Fail("truncated BMP pixel data");
  info.pixels = offBits;
  info.pixelEnd = static_cast<size_t>(fileSize);
  if (info.IsRle()) {
    const uint32_t sizeImage = ReadLe32(h + 20);
    if (sizeImage != 0 && sizeImage < fileSize - offBits) info.pixelEnd = offBits + sizeImage;
  } else {
    // Every row must be there; the last one may lack its padding.
    const uint64_t lastRow = (uint64_t{static_cast<uint32_t>(info.width)} * bpp + 7) / 8;
    const uint64_t need = uint64_t{info.rowBytes} * (info.height - 1) + lastRow;
    if (fileSize - offBits < need) return Fail("truncated BMP pixel data");
  }
  return true;
}

// Writes width pixels of one stored row as 32-bit blue, green, red, byte 3.
class RowConverter {
 public:
  RowConverter(const BmpInfo& info, bool keepByte3) : info_(info), keepByte3_(keepByte3) {
    // Indices beyond the colour table read as black.
    for (size_t i = 0; i < info.palette.size(); ++i) {
      const RgbQuad& q = info.palette[i];
      lut_[i] = q.rgbBlue | (q.rgbGreen << 8) | (static_cast<uint32_t>(q.rgbRed) << 16);
    }
  }

  void Convert(const uint8_t* src, uint8_t* dst) const {
    const int w = info_.width;
    switch (info_.bpp) {
      case 1:
        for (int x = 0; x < w; ++x) Put(dst, x, lut_[(src[x >> 3] >> (7 - (x & 7))) & 1]);
        break;
      case 4:
        for (int x = 0; x < w; ++x) Put(dst, x, lut_[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15]);
        break;
      case 8:
        for (int x = 0; x < w; ++x) Put(dst, x, lut_[src[x]]);
        break;
      case 16:
        for (int x = 0; x < w; ++x) Put(dst, x, FromFields(ReadLe16(src + 2 * x)));
        break;
      case 24:
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = src + 3 * x;
          Put(dst, x, p[0] | (p[1] << 8) | (static_cast<uint32_t>(p[2]) << 16));
        }
        break;
      case 32:
        if (info_.bitfields) {
          for (int x = 0; x < w; ++x) Put(dst, x, FromFields(ReadLe32(src + 4 * x)));
        } else {
          for (int x = 0; x < w; ++x) {
            uint32_t v = ReadLe32(src + 4 * x);
            Put(dst, x, keepByte3_ ? v : v & 0x00FFFFFFu);
          }
        }
        break;
    }
  }

 private:
  static void Put(uint8_t* dst, int x, uint32_t v) { std::memcpy(dst + 4 * x, &v, 4); }
  uint32_t FromFields(uint32_t px) const {
    uint32_t v = info_.blue.Get(px) | (info_.green.Get(px) << 8) |
                 (static_cast<uint32_t>(info_.red.Get(px)) << 16);
    if (keepByte3_) v |= static_cast<uint32_t>(info_.alpha.Get(px)) << 24;
    return v;
  }

  const BmpInfo& info_;
  bool keepByte3_;
  uint32_t lut_[256] = {};
};

std::unique_ptr<Bitmap> OutOfMemory() {
  SetLastError("out of memory for the BMP bitmap");
  return nullptr;
}

std::unique_ptr<Bitmap> MakeDib(const BmpInfo& info, int bpp, bool topDown) {
  BitmapInfoHeader header;
  header.biWidth = info.width;
  header.biHeight = topDown ? -info.height : info.height;
  header.biBitCount = static_cast<uint16_t>(bpp);
  header.biCompression = kBiRgb;
  auto bitmap =
      Bitmap::CreateDibSection(header, info.palette.data(), static_cast<int>(info.palette.size()));
  return bitmap ? std::move(bitmap) : OutOfMemory();
}

// Decodes the RLE stream into a bottom-up 4- or 8-bit bitmap whose store is zeroed. Pixels the
// stream skips (delta escapes) or never reaches (it ends early) keep colour index 0; runs that
// go past the right edge are cut there.
void DecodeRle(const uint8_t* data, const BmpInfo& info, Bitmap& out) {
  const bool four = info.compression == kBiRle4;
  const int w = info.width;
  const int h = info.height;
  uint8_t* bits = out.Bits();
  const size_t stride = static_cast<size_t>(out.RowBytes());
  size_t p = info.pixels;
  const size_t end = info.pixelEnd;
  int x = 0;
  int y = 0;  // stored row, 0 = bottom

  auto put = [&](uint8_t index) {
    if (x >= w) return;
    uint8_t* row = bits + static_cast<size_t>(y) * stride;
    if (four) {
      uint8_t& b = row[x >> 1];
      b = (x & 1) ? static_cast<uint8_t>((b & 0xF0) | (index & 15))
                  : static_cast<uint8_t>((b & 0x0F) | (index << 4));
    } else {
      row[x] = index;
    }
    ++x;
  };

  while (y < h && end - p >= 2) {
    const uint8_t count = data[p];
    const uint8_t value = data[p + 1];
    p += 2;
    if (count > 0) {
      for (int i = 0; i < count && x < w; ++i)
        put(four ? static_cast<uint8_t>((i & 1) ? value & 15 : value >> 4) : value);
      continue;
    }
    if (value == 0) {  // end of line
      x = 0;
      ++y;
    } else if (value == 1) {  // end of bitmap
      break;
    } else if (value == 2) {  // delta
      if (end - p < 2) break;
      x = std::min(w, x + data[p]);
      y += data[p + 1];
      p += 2;
    } else {  // absolute run of value pixels, padded to 16 bits
      const size_t bytes = four ? (value + 1u) / 2 : value;
      const size_t have = std::min(bytes, end - p);
      const int n =
          four ? static_cast<int>(std::min<size_t>(value, have * 2)) : static_cast<int>(have);
      for (int i = 0; i < n && x < w; ++i)
        put(four ? static_cast<uint8_t>((i & 1) ? data[p + i / 2] & 15 : data[p + i / 2] >> 4)
                 : data[p + i]);
      if (have < bytes) break;
      p += std::min(end - p, (bytes + 1) & ~size_t{1});
    }
  }
}

std::unique_ptr<Bitmap> Decode(const uint8_t* data, size_t size, BmpLoadMode mode) {
  BmpInfo info;
  if (!ParseHeader(data, size, size, info)) return nullptr;

  const uint8_t* pixels = data + info.pixels;
  const size_t available = size - info.pixels;
  // Stored row r (the first row in the file is r = 0).
  auto stored = [&](int r) { return pixels + static_cast<size_t>(r) * info.rowBytes; };
  auto storedLength = [&](int r) {
    return std::min(info.rowBytes, available - static_cast<size_t>(r) * info.rowBytes);
  };
  auto pictureRow = [&](int r) { return info.topDown ? r : info.height - 1 - r; };

  if (info.IsRle()) {
    auto dib = MakeDib(info, info.bpp, false);
    if (!dib) return nullptr;
    DecodeRle(data, info, *dib);
    if (mode == BmpLoadMode::Native) return dib;
    auto screen = Bitmap::CreateDeviceBitmap(info.width, info.height, 1, 32);
    if (!screen) return OutOfMemory();
    RowConverter convert(info, false);
    for (int y = 0; y < info.height; ++y) convert.Convert(dib->Row(y), screen->Row(y));
    return screen;
  }

  if (mode == BmpLoadMode::ScreenFormat) {
    auto screen = Bitmap::CreateDeviceBitmap(info.width, info.height, 1, 32);
    if (!screen) return OutOfMemory();
    RowConverter convert(info, false);
    std::vector<uint8_t> lastRow;
    for (int r = 0; r < info.height; ++r) {
      const uint8_t* src = stored(r);
      if (storedLength(r) < info.rowBytes) {  // a last row without its padding
        lastRow.assign(src, src + storedLength(r));
        lastRow.resize(info.rowBytes);
        src = lastRow.data();
      }
      convert.Convert(src, screen->Row(pictureRow(r)));
    }
    return screen;
  }

  const bool is555 = info.bpp == 16 && info.red.mask == 0x7C00 && info.green.mask == 0x03E0 &&
                     info.blue.mask == 0x001F;
  const bool is888 =
      info.bpp == 32 && (!info.bitfields || (info.red.mask == 0xFF0000 &&
                                             info.green.mask == 0xFF00 && info.blue.mask == 0xFF));
  if (info.bpp <= 8 || info.bpp == 24 || is555 || is888) {
    auto dib = MakeDib(info, info.bpp, info.topDown);
    if (!dib) return nullptr;
    for (int r = 0; r < info.height; ++r) {
      uint8_t* dst = dib->Row(pictureRow(r));
      std::memcpy(dst, stored(r), storedLength(r));
      if (info.bpp == 16) {
        // The platform's 16-bit format keeps bit 15 zero.
        for (int x = 0; x < info.width; ++x) dst[2 * x + 1] &= 0x7F;
      }
    }
    return dib;
  }

  // Other bit-field layouts become 32 bits, with the alpha field (if any) in byte 3.
  auto dib = MakeDib(info, 32, info.topDown);
  if (!dib) return nullptr;
  RowConverter convert(info, true);
  std::vector<uint8_t> lastRow;
  for (int r = 0; r < info.height; ++r) {
    const uint8_t* src = stored(r);
    if (storedLength(r) < info.rowBytes) {
      lastRow.assign(src, src + storedLength(r));
      lastRow.resize(info.rowBytes);
      src = lastRow.data();
    }
    convert.Convert(src, dib->Row(pictureRow(r)));
  }
  return dib;
}

}  // namespace

std::unique_ptr<Bitmap> LoadBmpMemory(const uint8_t* data, size_t size, BmpLoadMode mode) {
  try {
    return Decode(data, size, mode);
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory for the BMP bitmap");
    return nullptr;
  }
}

std::unique_ptr<Bitmap> LoadBmpFile(const std::string& path, BmpLoadMode mode) {
  try {
    const std::optional<FileBytes> file = ReadWholeFile(path, kMaxImageFileBytes);
    if (!file) return nullptr;
    return LoadBmpMemory(file->data.get(), file->size, mode);
  } catch (const FileError& e) {
    SetLastError("cannot read file: " + e.Reason());
  }
  return nullptr;
}

namespace {

// Rows of an uncompressed BMP read with positioned reads, in the screen format, as
// DecodeImageFile gives them (opaque). Reads rather than a mapping: a file cut short by another
// process while it is read then ends the picture with a reason instead of a SIGBUS.
class BmpRows final : public RowDecoder {
 public:
  ~BmpRows() override { CloseFile(); }

  // 1 ready, 2 to be decoded whole (RLE), 0 failed with LastError() set.
  int Start(int fd, size_t size) {
    uint8_t head[kBmpHeadBytes];
    const int64_t got = ReadFullyAt(fd, 0, head, std::min(sizeof head, size));
    if (got < 0) {
      SetLastError("cannot read file: " + std::string(std::strerror(errno)));
      return 0;
    }
    if (!ParseHeader(head, static_cast<size_t>(got), size, info_)) return 0;
    if (info_.IsRle()) return 2;
    fd_ = fd;
    size_ = size;
    convert_ = std::make_unique<RowConverter>(info_, false);
    SetSize(info_.width, info_.height);
    return 1;
  }

  bool Streams() const override { return true; }

 private:
  bool DecodeRows(uint32_t* rows, size_t stride, int count) override {
    // The band's rows lie next to each other in the file, in one order or the other.
    const int first = RowsRead();
    const int last = first + count - 1;
    const int low = info_.topDown ? first : info_.height - 1 - last;  // in file order
    const size_t begin = info_.pixels + static_cast<size_t>(low) * info_.rowBytes;
    const size_t want = std::min(static_cast<size_t>(count) * info_.rowBytes, size_ - begin);
    band_.resize(static_cast<size_t>(count) * info_.rowBytes);  // the tail stays zero padding
    const int64_t got = ReadFullyAt(fd_, begin, band_.data(), want);
    if (got < 0) {
      SetLastError("cannot read file: " + std::string(std::strerror(errno)));
      return false;
    }
    if (static_cast<size_t>(got) < want) {
      SetLastError("truncated BMP data: the file became shorter while it was read");
      return false;
    }
    std::fill(band_.begin() + static_cast<std::ptrdiff_t>(want), band_.end(), uint8_t{0});
    for (int i = 0; i < count; ++i) {
      const int y = first + i;
      const int r = info_.topDown ? y : info_.height - 1 - y;  // the row's place in the file
      const uint8_t* src = band_.data() + static_cast<size_t>(r - low) * info_.rowBytes;
      uint32_t* dst = rows + static_cast<size_t>(i) * stride;
      convert_->Convert(src, reinterpret_cast<uint8_t*>(dst));
      for (int x = 0; x < info_.width; ++x) dst[x] |= 0xFF000000u;
    }
    return true;
  }

  void ReleaseAfterLastRow() override {
    CloseFile();
    band_ = {};
  }

  void CloseFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  size_t size_ = 0;
  BmpInfo info_;
  std::unique_ptr<RowConverter> convert_;
  std::vector<uint8_t> band_;
};

}  // namespace

std::unique_ptr<RowDecoder> OpenBmpRows(int fd, size_t size) {
  SetLastError(std::string());
  try {
    auto rows = std::make_unique<BmpRows>();
    const int started = rows->Start(fd, size);
    if (started == 1) return rows;
    if (started == 2) SetLastError(std::string());
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory for the BMP bitmap");
  }
  return nullptr;
}

bool ProbeBmp(const uint8_t* data, size_t size, uint64_t fileSize, ImageHeader* header) {
  BmpInfo info;
  if (!ParseHeader(data, size, fileSize, info)) return false;
  header->width = info.width;
  header->height = info.height;
  if (info.IsRle()) {
    // A few bytes of runs and skips can declare any size: decoded whole, into the file's own
    // 4 or 8 bits and then the screen format, before the picture is made.
    const uint64_t pixels = static_cast<uint64_t>(info.width) * info.height;
    header->workBytes = pixels * 4 + pixels * static_cast<uint64_t>(info.bpp) / 8;
    header->rowsDecodeWhole = true;
  }
  return true;
}

bool LooksLikeBmp(const uint8_t* data, size_t size) {
  return data && size >= kFileHeaderSize + 4 && data[0] == 'B' && data[1] == 'M' &&
         KnownHeaderSize(ReadLe32(data + 14));
}

bool IsEmptyBmp(const uint8_t* data, size_t size) {
  if (!LooksLikeBmp(data, size)) return false;
  const uint32_t headerSize = ReadLe32(data + 14);
  if (headerSize == 12 || size - kFileHeaderSize < headerSize) return false;
  const uint8_t* h = data + kFileHeaderSize;
  const int bpp = ReadLe16(h + 14);
  return ReadLeInt32(h + 4) == 0 && ReadLeInt32(h + 8) == 0 && ReadLe16(h + 12) == 1 &&
         (bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32) &&
         ReadLe32(h + 16) == kBiRgb;
}

bool IsEmptyBmpFile(const std::string& path) {
  auto file = File::Open(path, File::Mode::Read);
  if (!file) return false;
  try {
    uint8_t head[kFileHeaderSize + 124];
    return IsEmptyBmp(head, file->Read(head, sizeof head));  // Read stops only at the end
  } catch (const FileError&) {
    return false;
  }
}

}  // namespace platform
