// The holder's archive record. After the base record: reserved 0, version 2, the type, the
// name, source path and description (scrambled from version 2 on), the measured width and
// height as doubles, bits per pixel, planes, the two offsets, then the payload of the type: the
// region's RGNDATA bytes for type 6, the raw-file block for the types whose content came from a
// file. No pixels are stored; a type-9 image is decoded again from its file's bytes.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/archive.h"
#include "platform/codecs.h"
#include "platform/region.h"
#include "toolkit/holder/bitmap_generic.h"

namespace {

constexpr int32_t kRecordVersion = 2;
// Records of this version and later hold their three strings scrambled.
constexpr int32_t kFirstScrambledVersion = 2;

// Where the archive cannot tell how much it holds (a file of unknown length), room for a stored
// count grows as the bytes arrive, doubling from this step, so a corrupt count never makes one
// huge allocation ahead of the data.
constexpr uint64_t kGrowthStep = uint64_t{1} << 20;

// Reads a stored count of n bytes into storage that grow(size) makes room for, keeping what it
// held, and returns (its first byte, or null when there is no memory for it). A count beyond
// what the archive holds throws before anything is allocated; without memory, the remaining
// bytes are skipped so the next record still reads right. False when the bytes were skipped.
template <class Grow>
bool ReadCounted(platform::Archive& ar, uint64_t n, Grow grow) {
  ar.Require(n);
  const bool known = ar.Remaining().has_value();
  uint64_t have = 0;
  while (have < n) {
    const uint64_t room = known ? n : std::min(n, std::max(2 * have, kGrowthStep));
    uint8_t* data = grow(room);
    if (data == nullptr) {
      ar.Skip(n - have);
      return false;
    }
    ar.ReadBytes(data + have, static_cast<size_t>(room - have));
    have = room;
  }
  return true;
}

// The raw-file block: the byte count, then the bytes.
void StoreRawFileBlock(platform::Archive& ar, CKVR_ByteBuffer& raw) {
  ar.WriteUInt32(raw.m_nSize);
  raw.Serialize(ar);
}

void LoadRawFileBlock(platform::Archive& ar, CKVR_ByteBuffer& raw) {
  const uint32_t n = ar.ReadUInt32();
  raw.Free();
  const bool read = ReadCounted(ar, n, [&raw](uint64_t size) -> uint8_t* {
    return raw.SetSize(static_cast<uint32_t>(size)) != 0 ? raw.m_pData : nullptr;
  });
  if (!read) raw.Free();
}

}  // namespace

int CKVR_BitmapGeneric::Serialize(platform::Archive& ar) {
  if (CKVR_Object::Serialize(ar) == 0) return 0;

  if (ar.IsStoring()) {
    const int type = GetType();
    const std::string name = ScrambleString(GetName());
    const std::string sourcePath = ScrambleString(GetSourcePath());
    const std::string description = ScrambleString(GetDescription());
    const double width = MeasureWidth();
    const double height = MeasureHeight();
    const int planes = GetPlanes();
    const int bitsPerPixel = GetBitsPerPixel();
    const double offsetX = GetOffsetX();
    const double offsetY = GetOffsetY();

    ar.WriteInt32(0);
    ar.WriteInt32(kRecordVersion);
    ar.WriteInt32(type);
    ar.WriteString(name);
    ar.WriteString(sourcePath);
    ar.WriteString(description);
    ar.WriteDouble(width);
    ar.WriteDouble(height);
    ar.WriteInt32(bitsPerPixel);
    ar.WriteInt32(planes);
    ar.WriteDouble(offsetX);
    ar.WriteDouble(offsetY);

    switch (type) {
      case kImageRegion: {
        const RegionObject* object = HeldRegionObject();
        const platform::Region* region = object && object->region ? &*object->region : nullptr;
        const uint32_t n = region ? region->DataSize() : 0;
        ar.WriteUInt32(n);
        if (n > 0) {
          const std::vector<uint8_t> data = region->Data();
          ar.WriteBytes(data.data(), data.size());
        }
        break;
      }
      case kImageBitmap:
      case kImageBmp8:
      case kImageBmp16:
      case kImageBmpAlpha32:
      case kImageGameMap:
      case kImageArgb:
        StoreRawFileBlock(ar, m_rawFile);
        break;
      default:  // nothing is held: no payload
        break;
    }
    return 1;
  }

  Clear();
  ar.ReadInt32();  // reserved
  const int32_t version = ar.ReadInt32();
  const int32_t type = ar.ReadInt32();
  std::string name = ar.ReadString();
  std::string sourcePath = ar.ReadString();
  std::string description = ar.ReadString();
  if (version >= kFirstScrambledVersion) {
    name = UnscrambleString(std::move(name));
    sourcePath = UnscrambleString(std::move(sourcePath));
    description = UnscrambleString(std::move(description));
  }
  // Stored sizes and offsets are kept as doubles, whatever they hold: a type-9 image is measured
  // again once decoded, the other types measure their held object, and drawing clamps positions.
  const double width = ar.ReadDouble();
  const double height = ar.ReadDouble();
  ar.ReadInt32();  // bits per pixel
  ar.ReadInt32();  // planes
  const double offsetX = ar.ReadDouble();
  const double offsetY = ar.ReadDouble();
  SetOffsetX(offsetX);
  SetOffsetY(offsetY);
  SetName(name);
  m_strSourcePath = sourcePath;
  SetDescription(description);
  m_dWidth = width;
  m_dHeight = height;

  // What survives of the values just set depends on the type: CreateEmpty empties the source
  // path and the stored size again; the types that leave the holder empty keep both.
  switch (type) {
    case kImageBitmap:
    case kImageBmp8:
    case kImageBmp16:
    case kImageBmpAlpha32:
      // An empty object of the type; a type the holder cannot hold yet leaves it empty, and its
      // bytes are read all the same, so the next record starts where it should.
      CreateEmpty(type);
      LoadRawFileBlock(ar, m_rawFile);
      break;
    case kImageRegion: {
      CreateEmpty(kImageRegion);
      const int32_t n = ar.ReadInt32();
      if (n > 0) {
        std::vector<uint8_t> data;
        const bool read = ReadCounted(ar, static_cast<uint64_t>(n), [&data](uint64_t size) {
          try {
            data.resize(static_cast<size_t>(size));
          } catch (const std::bad_alloc&) {
            return static_cast<uint8_t*>(nullptr);
          }
          return data.data();
        });
        // Data the region reader refuses gives a region object without a region.
        RegionObject* object = HeldRegionObject();
        if (read && object != nullptr) {
          object->region = platform::Region::FromData(data.data(), data.size());
        }
      }
      break;
    }
    case kImageGameMap:
      // The bytes are kept; the holder stays empty.
      LoadRawFileBlock(ar, m_rawFile);
      break;
    case kImageArgb: {
      LoadRawFileBlock(ar, m_rawFile);
      std::unique_ptr<platform::ArgbImage> decoded;
      if (m_rawFile.m_nSize > 0) {
        decoded = platform::DecodeImageMemory(m_rawFile.m_pData, m_rawFile.m_nSize);
      }
      if (!decoded || HoldLoadedImage(std::move(decoded)) == 0) {
        // As a failed load of the file: empty, without its bytes or size.
        ReleaseHeld();
        m_rawFile.Free();
      }
      m_strSourcePath = sourcePath;
      break;
    }
    default:  // no payload; the holder stays empty
      break;
  }
  return 1;
}
