#include "platform/image_metadata.h"

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/codecs/codec.h"
#include "platform/file.h"
#include "platform/limits.h"

namespace platform {

namespace {

// A bounds-checked view of bytes; every read past the end yields 0 and leaves ok false.
class Bytes {
 public:
  Bytes(const uint8_t* data, size_t size) : data_(data), size_(data ? size : 0) {}
  size_t Size() const { return size_; }
  const uint8_t* Data() const { return data_; }
  bool Has(size_t at, size_t count) const { return at <= size_ && count <= size_ - at; }
  bool Starts(size_t at, const char* text) const {
    const size_t n = std::strlen(text);
    return Has(at, n) && std::memcmp(data_ + at, text, n) == 0;
  }
  uint32_t Be16(size_t at) const { return Has(at, 2) ? data_[at] << 8 | data_[at + 1] : 0; }
  uint32_t Be32(size_t at) const { return Has(at, 4) ? Be16(at) << 16 | Be16(at + 2) : 0; }
  uint32_t Le16(size_t at) const { return Has(at, 2) ? data_[at] | data_[at + 1] << 8 : 0; }
  uint32_t Le32(size_t at) const { return Has(at, 4) ? Le16(at) | Le16(at + 2) << 16 : 0; }
  Bytes Sub(size_t at, size_t count) const {
    if (!Has(at, count)) return Bytes(nullptr, 0);
    return Bytes(data_ + at, count);
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

constexpr uint16_t kTagOrientation = 0x0112;
constexpr uint16_t kTagIccProfile = 0x8773;

int ValidOrientation(uint32_t value) {
  return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
}

// The first image directory of TIFF-structured bytes (a TIFF file or an EXIF block): its
// orientation and, when wanted, its ICC profile.
void ReadTiffDirectory(Bytes tiff, ImageMetadata& out, bool wantIcc) {
  bool little;
  if (tiff.Starts(0, "II")) {
    little = true;
  } else if (tiff.Starts(0, "MM")) {
    little = false;
  } else {
    return;
  }
  auto u16 = [&](size_t at) { return little ? tiff.Le16(at) : tiff.Be16(at); };
  auto u32 = [&](size_t at) { return little ? tiff.Le32(at) : tiff.Be32(at); };
  if (u16(2) != 42) return;
  const size_t ifd = u32(4);
  if (!tiff.Has(ifd, 2)) return;
  const size_t count = u16(ifd);
  for (size_t i = 0; i < count; ++i) {
    const size_t entry = ifd + 2 + i * 12;
    if (!tiff.Has(entry, 12)) return;
    const uint32_t tag = u16(entry);
    const uint32_t type = u16(entry + 2);
    const uint32_t n = u32(entry + 4);
    if (tag == kTagOrientation && n >= 1) {
      if (type == 3)
        out.orientation = ValidOrientation(u16(entry + 8));  // SHORT
      else if (type == 4)
        out.orientation = ValidOrientation(u32(entry + 8));  // LONG
    } else if (tag == kTagIccProfile && wantIcc && (type == 1 || type == 7) && n > 0 &&
               n <= kMaxIccProfileBytes) {
      const size_t at = n <= 4 ? entry + 8 : u32(entry + 8);
      if (tiff.Has(at, n)) out.iccProfile.assign(tiff.Data() + at, tiff.Data() + at + n);
    }
  }
}

// An EXIF payload: TIFF bytes, sometimes behind the "Exif\0\0" that JPEG puts first.
void ReadExif(Bytes exif, ImageMetadata& out) {
  if (exif.Has(0, 6) && std::memcmp(exif.Data(), "Exif\0\0", 6) == 0) {
    exif = exif.Sub(6, exif.Size() - 6);
  }
  ReadTiffDirectory(exif, out, false);
}

void ReadJpeg(Bytes b, ImageMetadata& out) {
  bool exifSeen = false;
  std::map<int, Bytes> iccChunks;  // by sequence number, 1-based
  int iccCount = 0;
  bool iccBroken = false;
  size_t at = 2;
  while (b.Has(at, 2)) {
    if (b.Data()[at] != 0xFF) break;  // not a marker: stop rather than guess
    const uint8_t marker = b.Data()[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    at += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) break;  // end of image, start of scan
    const size_t length = b.Be16(at);
    if (length < 2 || !b.Has(at, length)) break;
    const Bytes payload = b.Sub(at + 2, length - 2);
    if (marker == 0xE1 && !exifSeen && payload.Starts(0, "Exif")) {
      exifSeen = true;
      ReadExif(payload, out);
    } else if (marker == 0xE2 && payload.Has(0, 14) &&
               std::memcmp(payload.Data(), "ICC_PROFILE\0", 12) == 0) {
      const int sequence = payload.Data()[12];
      const int count = payload.Data()[13];
      if (sequence == 0 || count == 0 || sequence > count || (iccCount && count != iccCount) ||
          iccChunks.count(sequence)) {
        iccBroken = true;
      } else {
        iccCount = count;
        iccChunks.emplace(sequence, payload.Sub(14, payload.Size() - 14));
      }
    }
    at += length;
  }
  if (iccBroken || iccCount == 0 || static_cast<int>(iccChunks.size()) != iccCount) return;
  size_t total = 0;
  for (const auto& [sequence, chunk] : iccChunks) total += chunk.Size();
  if (total == 0 || total > kMaxIccProfileBytes) return;
  out.iccProfile.reserve(total);
  for (const auto& [sequence, chunk] : iccChunks) {
    out.iccProfile.insert(out.iccProfile.end(), chunk.Data(), chunk.Data() + chunk.Size());
  }
}

// A zlib stream inflated to at most kMaxIccProfileBytes; empty when damaged or larger.
std::vector<uint8_t> Inflate(Bytes compressed) {
  std::vector<uint8_t> result;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return result;
  z.next_in = const_cast<Bytef*>(compressed.Data());
  z.avail_in = static_cast<uInt>(std::min<size_t>(compressed.Size(), 0x7FFFFFFF));
  uint8_t buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = buffer;
    z.avail_out = sizeof buffer;
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK && status != Z_STREAM_END) break;
    const size_t produced = sizeof buffer - z.avail_out;
    if (result.size() + produced > kMaxIccProfileBytes) {
      status = Z_BUF_ERROR;
      break;
    }
    result.insert(result.end(), buffer, buffer + produced);
    if (status == Z_OK && produced == 0 && z.avail_in == 0) break;  // input ended early
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END) result.clear();
  return result;
}

void ReadPng(Bytes b, ImageMetadata& out) {
  bool iccSeen = false;
  bool exifSeen = false;
  size_t at = 8;
  while (b.Has(at, 12)) {
    const size_t length = b.Be32(at);
    if (length > 0x7FFFFFFF || !b.Has(at + 8, length)) break;
    const Bytes data = b.Sub(at + 8, length);
    if (b.Starts(at + 4, "IEND")) break;
    if (b.Starts(at + 4, "iCCP") && !iccSeen) {
      iccSeen = true;
      // A name of 1 to 79 bytes, a zero, compression method 0, then the zlib stream.
      const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data.Data(), 0, length));
      const size_t nameLength = end ? static_cast<size_t>(end - data.Data()) : length;
      if (nameLength >= 1 && nameLength <= 79 && data.Has(nameLength + 1, 1) &&
          data.Data()[nameLength + 1] == 0) {
        const size_t start = nameLength + 2;
        out.iccProfile = Inflate(data.Sub(start, length - start));
      }
    } else if (b.Starts(at + 4, "eXIf") && !exifSeen) {
      exifSeen = true;
      ReadExif(data, out);
    }
    at += 12 + length;
  }
}

void ReadWebp(Bytes b, ImageMetadata& out) {
  // "RIFF", the size of what follows, "WEBP", then chunks padded to an even size.
  const size_t riffEnd = std::min<size_t>(b.Size(), size_t{b.Le32(4)} + 8);
  bool iccSeen = false;
  bool exifSeen = false;
  size_t at = 12;
  while (at + 8 <= riffEnd) {
    const size_t length = b.Le32(at + 4);
    if (length > riffEnd - at - 8) break;
    const Bytes data = b.Sub(at + 8, length);
    if (b.Starts(at, "ICCP") && !iccSeen) {
      iccSeen = true;
      if (length > 0 && length <= kMaxIccProfileBytes) {
        out.iccProfile.assign(data.Data(), data.Data() + length);
      }
    } else if (b.Starts(at, "EXIF") && !exifSeen) {
      exifSeen = true;
      ReadExif(data, out);
    }
    at += 8 + length + (length & 1);
  }
}

// One ISO base media box: its type, and where its payload starts and ends.
struct Box {
  char type[5] = {};
  size_t start = 0;  // first byte after the header
  size_t end = 0;
};

// The boxes laid end to end in [at, end); stops at the first one that does not fit.
std::vector<Box> Boxes(const Bytes& b, size_t at, size_t end) {
  std::vector<Box> boxes;
  while (at + 8 <= end && boxes.size() < 4096) {
    uint64_t size = b.Be32(at);
    size_t header = 8;
    if (size == 1) {
      if (at + 16 > end) break;
      size = uint64_t{b.Be32(at + 8)} << 32 | b.Be32(at + 12);
      header = 16;
    } else if (size == 0) {
      size = end - at;
    }
    if (size < header || size > end - at) break;
    Box box;
    std::memcpy(box.type, b.Data() + at + 4, 4);
    box.start = at + header;
    box.end = at + static_cast<size_t>(size);
    boxes.push_back(box);
    at = box.end;
  }
  return boxes;
}

const Box* Find(const std::vector<Box>& boxes, const char* type) {
  for (const Box& box : boxes) {
    if (std::memcmp(box.type, type, 4) == 0) return &box;
  }
  return nullptr;
}

// The orientation that turning and mirroring in the given order come to, found by doing them
// to a small picture and looking the result up.
int ComposeOrientation(const std::vector<int>& steps) {
  const uint32_t start[6] = {1, 2, 3, 4, 5, 6};
  std::vector<uint32_t> picture(start, start + 6);
  int width = 3;
  int height = 2;
  for (int step : steps) {
    std::vector<uint32_t> next(6);
    ApplyOrientation(step, picture.data(), width, height, next.data());
    if (OrientationSwapsAxes(step)) std::swap(width, height);
    picture = std::move(next);
  }
  for (int orientation = 1; orientation <= 8; ++orientation) {
    std::vector<uint32_t> candidate(6);
    ApplyOrientation(orientation, start, 3, 2, candidate.data());
    if (candidate == picture) return orientation;
  }
  return 1;
}

// Calls visit(type, property) for each property of the HEIF primary item, in the order the item
// lists them; false when the meta box is missing or cut short (some may have been visited).
template <class Visit>
bool ForPrimaryProperties(Bytes b, Visit&& visit) {
  const std::vector<Box> top = Boxes(b, 0, b.Size());
  const Box* meta = Find(top, "meta");
  if (meta == nullptr) return false;
  const std::vector<Box> inMeta = Boxes(b, meta->start + 4, meta->end);  // a full box
  const Box* pitm = Find(inMeta, "pitm");
  const Box* iprp = Find(inMeta, "iprp");
  if (pitm == nullptr || iprp == nullptr || !b.Has(pitm->start, 1)) return false;
  const uint32_t primary =
      b.Data()[pitm->start] == 0 ? b.Be16(pitm->start + 4) : b.Be32(pitm->start + 4);
  const std::vector<Box> inIprp = Boxes(b, iprp->start, iprp->end);
  const Box* ipco = Find(inIprp, "ipco");
  if (ipco == nullptr) return false;
  const std::vector<Box> properties = Boxes(b, ipco->start, ipco->end);

  for (const Box& ipma : inIprp) {
    if (std::memcmp(ipma.type, "ipma", 4) != 0 || !b.Has(ipma.start, 8)) continue;
    const uint8_t version = b.Data()[ipma.start];
    const bool wideIndex = (b.Be32(ipma.start) & 1) != 0;
    size_t at = ipma.start + 4;
    const uint32_t entries = b.Be32(at);
    at += 4;
    for (uint32_t e = 0; e < entries && at < ipma.end; ++e) {
      const uint32_t item = version < 1 ? b.Be16(at) : b.Be32(at);
      at += version < 1 ? 2 : 4;
      if (!b.Has(at, 1)) return false;
      const int count = b.Data()[at++];
      for (int a = 0; a < count; ++a) {
        const size_t width = wideIndex ? 2 : 1;
        if (!b.Has(at, width) || at + width > ipma.end) return false;
        const uint32_t index = wideIndex ? b.Be16(at) & 0x7FFF : b.Data()[at] & 0x7Fu;
        at += width;
        if (item != primary || index == 0 || index > properties.size()) continue;
        const Box& property = properties[index - 1];
        if (!b.Has(property.start, 1) || property.end <= property.start) continue;
        visit(property);
      }
    }
  }
  return true;
}

// HEIF/AVIF: the primary item's rotation (irot) and mirroring (imir) properties, which the
// HEIF decoder leaves to its caller, in the order the item lists them; its ICC profile (colr).
void ReadHeif(Bytes b, ImageMetadata& out) {
  std::vector<int> steps;
  const bool whole = ForPrimaryProperties(b, [&](const Box& property) {
    const uint8_t value = b.Data()[property.start];
    if (std::memcmp(property.type, "irot", 4) == 0) {
      // Anticlockwise by 90 degrees times the angle.
      static const int kTurn[4] = {1, 8, 3, 6};
      steps.push_back(kTurn[value & 3]);
    } else if (std::memcmp(property.type, "imir", 4) == 0) {
      // Axis 0 is vertical: left and right trade places; 1 is horizontal.
      steps.push_back((value & 1) == 0 ? 2 : 4);
    } else if (std::memcmp(property.type, "colr", 4) == 0 && out.iccProfile.empty() &&
               (b.Starts(property.start, "prof") || b.Starts(property.start, "rICC"))) {
      const size_t length = property.end - property.start - 4;
      if (length > 0 && length <= kMaxIccProfileBytes) {
        out.iccProfile.assign(b.Data() + property.start + 4, b.Data() + property.end);
      }
    }
  });
  if (whole) out.orientation = ComposeOrientation(steps);
}

}  // namespace

bool ReadHeifDeclaredSize(const uint8_t* data, size_t size, int64_t* width, int64_t* height) {
  const Bytes b(data, size);
  bool found = false;
  ForPrimaryProperties(b, [&](const Box& property) {
    // A full box: version and flags, then the width and the height.
    if (found || std::memcmp(property.type, "ispe", 4) != 0 || property.end - property.start < 12) {
      return;
    }
    *width = b.Be32(property.start + 4);
    *height = b.Be32(property.start + 8);
    found = true;
  });
  return found;
}

ImageMetadata ReadImageMetadata(const uint8_t* data, size_t size) {
  ImageMetadata out;
  const Bytes b(data, size);
  // The same content sniff that chooses the decoder.
  const ImageFormat* format = SniffImageFormat(b.Data(), b.Size());
  switch (format ? format->id : FormatId::kBmp) {
    case FormatId::kJpeg:
      ReadJpeg(b, out);
      break;
    case FormatId::kPng:
      ReadPng(b, out);
      break;
    case FormatId::kWebp:
      ReadWebp(b, out);
      break;
    case FormatId::kHeif:
      ReadHeif(b, out);
      break;
    case FormatId::kTiff: {
      ReadTiffDirectory(b, out, true);
      // The TIFF decoder already turns the rows and columns the way the file's own tag says, but
      // never transposes: 2 to 4 are done, 5 to 8 are left as a transpose after the flips it
      // made.
      static const int kAfterTiffDecode[9] = {1, 1, 1, 1, 1, 5, 7, 5, 7};
      out.orientation = kAfterTiffDecode[out.orientation];
      break;
    }
    case FormatId::kBmp:
    case FormatId::kGif:
    case FormatId::kIco:
      break;
  }
  return out;
}

namespace {

void PutBe16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void PutBe32(std::vector<uint8_t>& b, uint32_t v) {
  PutBe16(b, v >> 16);
  PutBe16(b, v & 0xFFFF);
}
void PutLe(std::vector<uint8_t>& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Append(std::vector<uint8_t>& b, const char* text, size_t n) {
  b.insert(b.end(), text, text + n);
}

bool EmbedJpeg(std::vector<uint8_t>& encoded, const std::vector<uint8_t>& profile) {
  std::vector<codecs::Bytes> segments;
  if (!codecs::JpegIccSegments(profile, &segments)) return false;
  const Bytes b(encoded.data(), encoded.size());
  size_t at = 2;  // after SOI, or after a JFIF APP0, which must come first
  if (b.Has(2, 4) && b.Data()[2] == 0xFF && b.Data()[3] == 0xE0 && b.Has(4, b.Be16(4))) {
    at = 4 + b.Be16(4);
  }
  std::vector<uint8_t> inserted;
  inserted.reserve(profile.size() + segments.size() * 18);
  for (const codecs::Bytes& segment : segments) {
    inserted.push_back(0xFF);
    inserted.push_back(0xE2);
    PutBe16(inserted, static_cast<uint32_t>(segment.size() + 2));
    inserted.insert(inserted.end(), segment.begin(), segment.end());
  }
  encoded.insert(encoded.begin() + at, inserted.begin(), inserted.end());
  return true;
}

bool EmbedPng(std::vector<uint8_t>& encoded, const std::vector<uint8_t>& profile) {
  const Bytes b(encoded.data(), encoded.size());
  if (b.Be32(8) != 13 || !b.Starts(12, "IHDR") || !b.Has(8, 25)) return false;
  codecs::Bytes data;
  if (!codecs::PngIccChunkData(profile, &data)) return false;
  std::vector<uint8_t> chunk;
  PutBe32(chunk, static_cast<uint32_t>(data.size()));
  Append(chunk, "iCCP", 4);
  chunk.insert(chunk.end(), data.begin(), data.end());
  PutBe32(chunk,
          static_cast<uint32_t>(crc32(0, chunk.data() + 4, static_cast<uInt>(data.size() + 4))));
  encoded.insert(encoded.begin() + 33, chunk.begin(), chunk.end());
  return true;
}

bool ReadFromMemory(void* source, uint64_t offset, size_t size, uint8_t* out) {
  const auto* bytes = static_cast<const std::vector<uint8_t>*>(source);
  if (offset > bytes->size() || size > bytes->size() - offset) return false;
  std::memcpy(out, bytes->data() + offset, size);
  return true;
}

bool EmbedTiff(std::vector<uint8_t>& encoded, const std::vector<uint8_t>& profile) {
  codecs::TiffProfileEdit edit;
  if (!codecs::PlanTiffProfile(ReadFromMemory, &encoded, encoded.size(), profile, &edit)) {
    return false;
  }
  encoded.resize(edit.tailAt, 0);
  encoded.insert(encoded.end(), edit.tail.begin(), edit.tail.end());
  std::copy(std::begin(edit.firstDirectory), std::end(edit.firstDirectory), encoded.begin() + 4);
  return true;
}

bool EmbedWebp(std::vector<uint8_t>& encoded, const std::vector<uint8_t>& profile) {
  const Bytes b(encoded.data(), encoded.size());
  if (b.Le32(4) + size_t{8} != encoded.size() || !b.Has(12, 8)) return false;
  std::vector<uint8_t> iccp;
  Append(iccp, "ICCP", 4);
  PutLe(iccp, static_cast<uint32_t>(profile.size()), 4);
  iccp.insert(iccp.end(), profile.begin(), profile.end());
  if (profile.size() & 1) iccp.push_back(0);

  std::vector<uint8_t> out(encoded.begin(), encoded.begin() + 12);
  size_t rest = 12;  // where the chunks after the inserted ones start
  if (b.Starts(12, "VP8X")) {
    // Extended already: set the profile flag, and the profile goes right after VP8X.
    const size_t length = b.Le32(16);
    if (length < 10 || !b.Has(20, length) || (b.Data()[20] & 0x20) != 0) return false;
    rest = 20 + length + (length & 1);
    if (rest > encoded.size()) return false;
    out.insert(out.end(), encoded.begin() + 12, encoded.begin() + rest);
    out[20] |= 0x20;
  } else {
    // Simple: make it extended, with the canvas size from the bitstream's header.
    uint32_t width = 0;
    uint32_t height = 0;
    bool alpha = false;
    if (b.Starts(12, "VP8 ") && b.Has(20, 10) && b.Data()[23] == 0x9D && b.Data()[24] == 0x01 &&
        b.Data()[25] == 0x2A) {
      width = b.Le16(26) & 0x3FFF;
      height = b.Le16(28) & 0x3FFF;
    } else if (b.Starts(12, "VP8L") && b.Has(20, 5) && b.Data()[20] == 0x2F) {
      const uint32_t bits = b.Le32(21);
      width = (bits & 0x3FFF) + 1;
      height = (bits >> 14 & 0x3FFF) + 1;
      alpha = (bits >> 28 & 1) != 0;
    }
    if (width == 0 || height == 0) return false;
    Append(out, "VP8X", 4);
    PutLe(out, 10, 4);
    out.push_back(static_cast<uint8_t>(0x20 | (alpha ? 0x10 : 0)));
    PutLe(out, 0, 3);
    PutLe(out, width - 1, 3);
    PutLe(out, height - 1, 3);
  }
  out.insert(out.end(), iccp.begin(), iccp.end());
  out.insert(out.end(), encoded.begin() + rest, encoded.end());
  if (out.size() - 8 > 0xFFFFFFFFu) return false;
  const uint32_t riff = static_cast<uint32_t>(out.size() - 8);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
  encoded = std::move(out);
  return true;
}

}  // namespace

bool codecs::JpegIccSegments(const std::vector<uint8_t>& profile, std::vector<Bytes>* segments) {
  if (profile.empty() || profile.size() > kMaxIccProfileBytes) return false;
  // A segment holds at most 65535 - 2 bytes; 14 of them name the chunk and count it.
  constexpr size_t kPerSegment = 65535 - 2 - 14;
  const size_t count = (profile.size() + kPerSegment - 1) / kPerSegment;
  if (count > 255) return false;
  segments->assign(count, {});
  for (size_t i = 0; i < count; ++i) {
    const size_t begin = i * kPerSegment;
    const size_t size = std::min(kPerSegment, profile.size() - begin);
    Bytes& segment = (*segments)[i];
    segment.reserve(14 + size);
    Append(segment, "ICC_PROFILE\0", 12);
    segment.push_back(static_cast<uint8_t>(i + 1));
    segment.push_back(static_cast<uint8_t>(count));
    segment.insert(segment.end(), profile.begin() + begin, profile.begin() + begin + size);
  }
  return true;
}

bool codecs::PngIccChunkData(const std::vector<uint8_t>& profile, Bytes* data) {
  if (profile.empty() || profile.size() > kMaxIccProfileBytes) return false;
  uLongf compressedSize = compressBound(profile.size());
  data->assign(17 + compressedSize, 0);
  std::memcpy(data->data(), "ICC profile\0\0", 13);  // name, its terminator, method 0 (zlib)
  if (compress2(data->data() + 13, &compressedSize, profile.data(), profile.size(), 9) != Z_OK) {
    return false;
  }
  data->resize(13 + compressedSize);
  return data->size() <= 0x7FFFFFFF;
}

bool codecs::PlanTiffProfile(ReadBytesAt read, void* source, uint64_t fileSize,
                             const std::vector<uint8_t>& profile, TiffProfileEdit* edit) {
  if (profile.empty() || profile.size() > kMaxIccProfileBytes) return false;
  uint8_t head[8];
  if (!read(source, 0, sizeof head, head)) return false;
  const bool little = head[0] == 'I' && head[1] == 'I';
  auto u16 = [&](const uint8_t* p) {
    const platform::Bytes v(p, 2);
    return little ? v.Le16(0) : v.Be16(0);
  };
  auto u32 = [&](const uint8_t* p) {
    const platform::Bytes v(p, 4);
    return little ? v.Le32(0) : v.Be32(0);
  };
  if (u16(head + 2) != 42) return false;
  const uint64_t ifd = u32(head + 4);
  uint8_t countBytes[2];
  if (!read(source, ifd, 2, countBytes)) return false;
  const size_t count = u16(countBytes);
  if (count == 0 || count >= 0xFFFF) return false;
  std::vector<uint8_t> entries(count * 12 + 4);
  if (!read(source, ifd + 2, entries.size(), entries.data())) return false;
  // The directory is written again after the profile, with the profile's entry in tag order.
  // Every other entry keeps its bytes: values and offsets stay where they were.
  const uint64_t profileAt = (fileSize + 1) & ~uint64_t{1};
  const uint64_t ifdAt = (profileAt + profile.size() + 1) & ~uint64_t{1};
  if (ifdAt + 2 + (count + 1) * 12 + 4 > 0xFFFFFFFFu) return false;
  auto put16 = [&](std::vector<uint8_t>& o, uint32_t v) {
    little ? PutLe(o, v, 2) : PutBe16(o, v);
  };
  auto put32 = [&](std::vector<uint8_t>& o, uint32_t v) {
    little ? PutLe(o, v, 4) : PutBe32(o, v);
  };
  std::vector<uint8_t> entry;
  put16(entry, kTagIccProfile);
  put16(entry, 7);  // UNDEFINED
  put32(entry, static_cast<uint32_t>(profile.size()));
  put32(entry, static_cast<uint32_t>(profileAt));
  Bytes& tail = edit->tail;
  tail.assign(profileAt - fileSize, 0);
  tail.insert(tail.end(), profile.begin(), profile.end());
  tail.resize(ifdAt - fileSize, 0);
  put16(tail, static_cast<uint32_t>(count + 1));
  bool placed = false;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* at = entries.data() + i * 12;
    const uint32_t tag = u16(at);
    if (tag == kTagIccProfile) return false;
    if (!placed && tag > kTagIccProfile) {
      tail.insert(tail.end(), entry.begin(), entry.end());
      placed = true;
    }
    tail.insert(tail.end(), at, at + 12);
  }
  if (!placed) tail.insert(tail.end(), entry.begin(), entry.end());
  put32(tail, u32(entries.data() + count * 12));  // the next directory, as before
  edit->tailAt = fileSize;
  std::vector<uint8_t> offset;
  put32(offset, static_cast<uint32_t>(ifdAt));
  std::copy(offset.begin(), offset.end(), edit->firstDirectory);
  return true;
}

bool EmbedIccProfile(std::vector<uint8_t>& encoded, const std::vector<uint8_t>& profile) {
  if (profile.empty() || profile.size() > kMaxIccProfileBytes) return false;
  // A file that carries a profile keeps it.
  if (!ReadImageMetadata(encoded.data(), encoded.size()).iccProfile.empty()) return false;
  const ImageFormat* format = SniffImageFormat(encoded.data(), encoded.size());
  switch (format ? format->id : FormatId::kBmp) {
    case FormatId::kJpeg:
      return EmbedJpeg(encoded, profile);
    case FormatId::kPng:
      return EmbedPng(encoded, profile);
    case FormatId::kWebp:
      return EmbedWebp(encoded, profile);
    case FormatId::kTiff:
      return EmbedTiff(encoded, profile);
    default:
      return false;
  }
}

namespace {

// Parts of an open file, read for the metadata walk: at most kMaxMetadataReadBytes and
// kMaxMetadataRecords reads in all, so what a file costs does not grow with its size (a file
// that is mostly holes costs a few reads, not gigabytes).
class FileParts {
 public:
  FileParts(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const { return size_; }

  // count bytes at at into out; false past the end of the file or beyond the limits.
  bool Read(uint64_t at, size_t count, uint8_t* out) {
    if (at > size_ || count > size_ - at || count > bytesLeft_ || recordsLeft_ == 0) return false;
    bytesLeft_ -= count;
    --recordsLeft_;
    return ReadFullyAt(fd_, at, out, count) == static_cast<int64_t>(count);
  }
  bool Append(uint64_t at, size_t count, std::vector<uint8_t>& out) {
    const size_t old = out.size();
    out.resize(old + count);
    if (Read(at, count, out.data() + old)) return true;
    out.resize(old);
    return false;
  }
  uint32_t Be16(uint64_t at) {
    uint8_t b[2];
    return Read(at, 2, b) ? Bytes(b, 2).Be16(0) : 0;
  }

 private:
  int fd_;
  uint64_t size_;
  uint64_t bytesLeft_ = kMaxMetadataReadBytes;
  uint64_t recordsLeft_ = kMaxMetadataRecords;
};

// JPEG, PNG and WebP keep their metadata in records that stand alone: the walk keeps, in their
// order, the records ReadImageMetadata would use, in a small file of the same kind.

void CollectJpeg(FileParts& f, std::vector<uint8_t>& out) {
  out = {0xFF, 0xD8};
  bool exifSeen = false;
  uint64_t at = 2;
  uint8_t h[2];
  while (at + 2 <= f.Size() && f.Read(at, 2, h)) {
    if (h[0] != 0xFF) break;
    if (h[1] == 0xFF) {
      ++at;
      continue;
    }
    const uint8_t marker = h[1];
    at += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
    if (marker == 0xD9 || marker == 0xDA) break;
    const uint64_t length = f.Be16(at);
    if (length < 2 || length > f.Size() - at) break;
    if (marker == 0xE1 || marker == 0xE2) {
      uint8_t magic[12] = {};
      const size_t peek = static_cast<size_t>(std::min<uint64_t>(length - 2, sizeof magic));
      if (f.Read(at + 2, peek, magic)) {
        const bool exif = marker == 0xE1 && !exifSeen && std::memcmp(magic, "Exif", 4) == 0;
        const bool icc =
            marker == 0xE2 && length - 2 >= 14 && std::memcmp(magic, "ICC_PROFILE\0", 12) == 0;
        if (exif || icc) {
          exifSeen = exifSeen || exif;
          out.push_back(0xFF);
          out.push_back(marker);
          if (!f.Append(at, static_cast<size_t>(length), out)) break;
        }
      }
    }
    at += length;
  }
}

void CollectPng(FileParts& f, std::vector<uint8_t>& out) {
  if (!f.Append(0, 8, out)) return;
  bool iccSeen = false;
  bool exifSeen = false;
  uint64_t at = 8;
  uint8_t h[8];
  while (at + 12 <= f.Size() && f.Read(at, 8, h)) {
    const uint64_t length = Bytes(h, sizeof h).Be32(0);
    if (length > 0x7FFFFFFF || length > f.Size() - at - 8) break;
    if (std::memcmp(h + 4, "IEND", 4) == 0) break;
    const bool icc = std::memcmp(h + 4, "iCCP", 4) == 0 && !iccSeen;
    const bool exif = std::memcmp(h + 4, "eXIf", 4) == 0 && !exifSeen;
    if (icc || exif) {
      iccSeen = iccSeen || icc;
      exifSeen = exifSeen || exif;
      const uint64_t whole = std::min<uint64_t>(12 + length, f.Size() - at);  // the CRC may lack
      if (!f.Append(at, static_cast<size_t>(whole), out)) break;
    }
    at += 12 + length;
  }
}

void CollectWebp(FileParts& f, std::vector<uint8_t>& out) {
  if (!f.Append(0, 12, out)) return;
  const uint64_t riffEnd =
      std::min<uint64_t>(f.Size(), uint64_t{Bytes(out.data(), out.size()).Le32(4)} + 8);
  bool iccSeen = false;
  bool exifSeen = false;
  uint64_t at = 12;
  uint8_t h[8];
  while (at + 8 <= riffEnd && f.Read(at, 8, h)) {
    const uint64_t length = Bytes(h, 8).Le32(4);
    if (length > riffEnd - at - 8) break;
    const bool icc = std::memcmp(h, "ICCP", 4) == 0 && !iccSeen;
    const bool exif = std::memcmp(h, "EXIF", 4) == 0 && !exifSeen;
    if (icc || exif) {
      iccSeen = iccSeen || icc;
      exifSeen = exifSeen || exif;
      if (!f.Append(at, static_cast<size_t>(8 + length), out)) break;
      if (length & 1) out.push_back(0);
    }
    at += 8 + length + (length & 1);
  }
  const size_t riff = out.size() - 8;
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
}

// TIFF and HEIF point into the file by offset: their parts are read into a copy of the file's
// length whose other pages are never touched (an anonymous mapping reads as zeros and costs
// nothing where it is not written).
class SparseCopy {
 public:
  explicit SparseCopy(uint64_t size) : size_(size) {
    if (size == 0) return;
    void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map != MAP_FAILED) data_ = static_cast<uint8_t*>(map);
  }
  ~SparseCopy() {
    if (data_) ::munmap(data_, size_);
  }
  SparseCopy(const SparseCopy&) = delete;
  SparseCopy& operator=(const SparseCopy&) = delete;
  bool Ok() const { return data_ != nullptr; }
  Bytes View() const { return Bytes(data_, size_); }
  // The bytes [at, at + count) as far as the file has them.
  bool Fill(FileParts& f, uint64_t at, uint64_t count) {
    if (at >= size_) return false;
    count = std::min(count, size_ - at);
    return f.Read(at, static_cast<size_t>(count), data_ + at);
  }

 private:
  uint8_t* data_ = nullptr;
  uint64_t size_;
};

void CollectTiff(FileParts& f, SparseCopy& copy) {
  const Bytes b = copy.View();
  const bool little = b.Starts(0, "II");
  auto u16 = [&](uint64_t at) { return little ? b.Le16(at) : b.Be16(at); };
  auto u32 = [&](uint64_t at) { return little ? b.Le32(at) : b.Be32(at); };
  const uint64_t ifd = u32(4);
  if (!copy.Fill(f, ifd, 2)) return;
  const uint64_t count = u16(ifd);
  if (!copy.Fill(f, ifd + 2, count * 12)) return;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t entry = ifd + 2 + i * 12;
    if (!b.Has(entry, 12)) return;
    const uint32_t type = u16(entry + 2);
    const uint32_t n = u32(entry + 4);
    if (u16(entry) == kTagIccProfile && (type == 1 || type == 7) && n > 4 &&
        n <= kMaxIccProfileBytes && b.Has(u32(entry + 8), n)) {
      copy.Fill(f, u32(entry + 8), n);
    }
  }
}

void CollectHeif(FileParts& f, SparseCopy& copy) {
  const Bytes b = copy.View();
  uint64_t at = 0;
  for (int boxes = 0; boxes < 4096 && at + 8 <= f.Size(); ++boxes) {
    copy.Fill(f, at, 16);
    uint64_t size = b.Be32(at);
    uint64_t header = 8;
    if (size == 1) {
      if (at + 16 > f.Size()) break;
      size = uint64_t{b.Be32(at + 8)} << 32 | b.Be32(at + 12);
      header = 16;
    } else if (size == 0) {
      size = f.Size() - at;
    }
    if (size < header || size > f.Size() - at) break;
    if (b.Starts(at + 4, "meta")) {  // the first one is the one read
      copy.Fill(f, at, size);
      break;
    }
    at += size;
  }
}

}  // namespace

ImageMetadata ReadImageMetadataFile(const std::string& path) {
  try {
    size_t size = 0;
    const int fd = OpenFileForReading(path, kMaxImageFileBytes, &size);
    if (fd < 0) return {};
    const FdCloser closer{fd};
    FileParts file(fd, size);
    std::vector<uint8_t> head;
    if (!file.Append(0, std::min<size_t>(size, kMetadataHeadBytes), head)) return {};
    std::vector<uint8_t> parts;
    const ImageFormat* format = SniffImageFormat(head.data(), head.size());
    switch (format ? format->id : FormatId::kBmp) {
      case FormatId::kJpeg:
        CollectJpeg(file, parts);
        break;
      case FormatId::kPng:
        CollectPng(file, parts);
        break;
      case FormatId::kWebp:
        CollectWebp(file, parts);
        break;
      case FormatId::kHeif:
      case FormatId::kTiff: {
        SparseCopy copy(size);
        if (!copy.Ok()) return {};
        std::memcpy(const_cast<uint8_t*>(copy.View().Data()), head.data(), head.size());
        if (format->id == FormatId::kHeif) {
          CollectHeif(file, copy);
        } else {
          CollectTiff(file, copy);
        }
        return ReadImageMetadata(copy.View().Data(), size);
      }
      case FormatId::kBmp:
      case FormatId::kGif:
      case FormatId::kIco:
        return {};  // no metadata is read from the other formats
    }
    return ReadImageMetadata(parts.data(), parts.size());
  } catch (const FileError&) {
    return {};
  }
}

bool OrientationSwapsAxes(int orientation) {
  return orientation >= 5 && orientation <= 8;
}

void ApplyOrientation(int orientation, const uint32_t* src, int width, int height, uint32_t* dst) {
  const ptrdiff_t w = width;
  const ptrdiff_t h = height;
  if (orientation < 1 || orientation > 8) orientation = 1;
  // Output pixel (x, y) reads source element base + x * dx + y * dy.
  struct Walk {
    ptrdiff_t base, dx, dy;
  };
  const ptrdiff_t last = (h - 1) * w;
  const Walk walks[] = {
      {0, 1, w},               // 1: upright
      {w - 1, -1, w},          // 2: mirrored left to right
      {last + w - 1, -1, -w},  // 3: turned half round
      {last, 1, -w},           // 4: mirrored top to bottom
      {0, w, 1},               // 5: transposed
      {last, -w, 1},           // 6: needs a quarter turn clockwise
      {last + w - 1, -w, -1},  // 7: transverse
      {w - 1, w, -1},          // 8: needs a quarter turn anticlockwise
  };
  const Walk walk = walks[orientation - 1];
  const bool swap = OrientationSwapsAxes(orientation);
  const ptrdiff_t outWidth = swap ? h : w;
  const ptrdiff_t outHeight = swap ? w : h;
  for (ptrdiff_t y = 0; y < outHeight; ++y) {
    const uint32_t* from = src + walk.base + y * walk.dy;
    uint32_t* row = dst + y * outWidth;
    for (ptrdiff_t x = 0; x < outWidth; ++x, from += walk.dx) row[x] = *from;
  }
}

}  // namespace platform
