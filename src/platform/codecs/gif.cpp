// GIF through giflib: the first frame, placed on the logical screen, with its transparency.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/codecs/codec.h"
#include "platform/le_bytes.h"
#include "platform/types.h"

namespace platform::codecs {

namespace {

struct GifSource {
  const uint8_t* data;
  size_t size;
  size_t pos;
  bool truncated;
};

int ReadBytes(GifFileType* gif, GifByteType* out, int length) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  if (length <= 0) return 0;
  size_t n = std::min(static_cast<size_t>(length), src->size - src->pos);
  if (n < static_cast<size_t>(length)) src->truncated = true;
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};

const char* Reason(const GifSource& source) {
  return source.truncated ? "truncated GIF data" : "corrupt GIF data";
}

bool LooksLikeGif(const uint8_t* data, size_t size) {
  return size >= 6 && (std::memcmp(data, "GIF87a", 6) == 0 || std::memcmp(data, "GIF89a", 6) == 0);
}

// The picture the decoder makes: the logical screen, widened to the first frame where the frame
// reaches past it. The frame's descriptor is found by walking the blocks before it; when it lies
// beyond the bytes given, the screen alone is told.
bool ProbeGif(const uint8_t* data, size_t size, uint64_t, ImageHeader* header) {
  if (size < 13) return true;
  auto le16 = [&](size_t at) { return int64_t{ReadLe16(data + at)}; };
  int64_t width = le16(6);
  int64_t height = le16(8);
  size_t pos = 13;
  if (data[10] & 0x80) pos += size_t{3} << ((data[10] & 7) + 1);  // the global colour table
  while (pos < size) {
    const uint8_t kind = data[pos];
    if (kind == 0x2C) {  // the first frame's descriptor
      if (size - pos < 10) break;
      width = std::max(width, le16(pos + 1) + le16(pos + 5));
      height = std::max(height, le16(pos + 3) + le16(pos + 7));
      break;
    }
    if (kind != 0x21 || size - pos < 2) break;  // anything else: the decoder judges it
    pos += 2;                                   // extension introducer and label
    while (pos < size && data[pos] != 0) pos += size_t{data[pos]} + 1;  // its sub-blocks
    ++pos;
  }
  if (width == 0 || height == 0) return true;  // the decoder refuses it
  return TakeDeclaredSize(width, height, header);
}

std::unique_ptr<ArgbImage> DecodeGif(const uint8_t* data, size_t size) {
  GifSource source{data, size, 0, false};
  int error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&source, ReadBytes, &error));
  if (!gif) {
    SetLastError(Reason(source));
    return nullptr;
  }

  int transparent = -1;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) {
      SetLastError(Reason(source));
      return nullptr;
    }
    if (record == TERMINATE_RECORD_TYPE) {
      SetLastError("corrupt GIF data");  // no frame at all
      return nullptr;
    }
    if (record == IMAGE_DESC_RECORD_TYPE) break;
    if (record != EXTENSION_RECORD_TYPE) continue;
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR) {
      SetLastError(Reason(source));
      return nullptr;
    }
    // Graphic control extension: flags, delay (2 bytes), transparent index.
    if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
      transparent = (block[1] & 1) ? block[4] : -1;
    }
    while (block) {
      if (DGifGetExtensionNext(gif.get(), &block) == GIF_ERROR) {
        SetLastError(Reason(source));
        return nullptr;
      }
    }
  }

  if (DGifGetImageDesc(gif.get()) == GIF_ERROR) {
    SetLastError(Reason(source));
    return nullptr;
  }
  const GifImageDesc& frame = gif->Image;
  if (frame.Width <= 0 || frame.Height <= 0 || frame.Left < 0 || frame.Top < 0) {
    SetLastError("corrupt GIF data");
    return nullptr;
  }
  const ColorMapObject* map = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
  // A screen that does not hold the whole frame is widened to it, so no decoded pixel is lost.
  const int64_t width = std::max<int64_t>(gif->SWidth, int64_t{frame.Left} + frame.Width);
  const int64_t height = std::max<int64_t>(gif->SHeight, int64_t{frame.Top} + frame.Height);
  auto image = NewImage(width, height);
  if (!image) return nullptr;

  // Indices beyond the colour map are opaque black; the transparent index stays zero.
  uint32_t palette[256];
  std::fill(std::begin(palette), std::end(palette), 0xFF000000u);
  if (map && map->Colors) {
    const int count = std::min(map->ColorCount, 256);
    for (int i = 0; i < count; ++i) {
      const GifColorType& c = map->Colors[i];
      palette[i] = 0xFF000000u | (uint32_t{c.Red} << 16) | (uint32_t{c.Green} << 8) | c.Blue;
    }
  }
  if (transparent >= 0) palette[transparent] = 0;

  std::vector<GifPixelType> line;
  try {
    line.resize(static_cast<size_t>(frame.Width));
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return nullptr;
  }
  auto putRow = [&](int frameRow) -> bool {
    if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) {
      SetLastError(Reason(source));
      return false;
    }
    uint32_t* dst = image->Row(frame.Top + frameRow) + frame.Left;
    for (int x = 0; x < frame.Width; ++x) dst[x] = palette[line[x]];
    return true;
  };
  if (frame.Interlace) {
    static constexpr int kStart[4] = {0, 4, 2, 1};
    static constexpr int kStep[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < frame.Height; y += kStep[pass]) {
        if (!putRow(y)) return nullptr;
      }
    }
  } else {
    for (int y = 0; y < frame.Height; ++y) {
      if (!putRow(y)) return nullptr;
    }
  }
  return image;
}

}  // namespace

constinit const Codec kGif = {LooksLikeGif, DecodeGif, nullptr, nullptr, ProbeGif};

}  // namespace platform::codecs
