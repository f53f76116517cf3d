// The holder itself: construction, emptying, the typed owners, measures and accessors.
#include "toolkit/holder/bitmap_generic.h"

#include <new>

#include "toolkit/sprites/game_map.h"

namespace {

// Indexed directly by the ImageType code, so the order is fixed: entry 9 names kImageArgb and
// entry 22 kImageReferToAnother.
constexpr const char* kTypeNames[] = {
    "Empty",
    "CKVR_Bitmap",
    "CKVR_Bmp8",
    "CKVR_Bmp16",
    "CKVR_BmpAlpha32",
    "CKVR_Bitmap - Mask",
    "CRgn",
    "CKVR_GameMap",
    "To do IndexesList...",
    "GDI+ Image",
    "Icon",
    "Cursor",
    "DirectX 1",
    "DirectX 2",
    "DirectX 3",
    "DirectX 4",
    "DirectX 5",
    "DirectX 6",
    "DirectX 7",
    "Display Buffer",
    "Game Display Buffer",
    "DirectX Display Buffer",
    "Refer to Another",
};
constexpr int kTypeCount = static_cast<int>(sizeof(kTypeNames) / sizeof(kTypeNames[0]));
// Codes run from 0 to 22; a new code needs its name here and a new count.
static_assert(kTypeCount == 23);

}  // namespace

CKVR_BitmapGeneric::CKVR_BitmapGeneric() = default;

CKVR_BitmapGeneric::~CKVR_BitmapGeneric() {
  // Needed although the owners are smart pointers: they are declared after the surfaces, so plain
  // member destruction would free the held object first and leave the surfaces pointing at it.
  CKVR_BitmapGeneric::Clear();
}

// Overridden so that the factory makes a holder rather than a bare CKVR_Object.
int CKVR_BitmapGeneric::CreateInto(CKVR_ObjectCollection& collection) {
  CKVR_BitmapGeneric* holder = new (std::nothrow) CKVR_BitmapGeneric();
  if (holder == nullptr) return -1;
  return collection.AddObject(holder);
}

int CKVR_BitmapGeneric::SetUserData1(int value) {
  m_nUserData1 = value;
  return 1;
}
int CKVR_BitmapGeneric::GetUserData1() {
  return m_nUserData1;
}
int CKVR_BitmapGeneric::SetUserData2(int value) {
  m_nUserData2 = value;
  return 1;
}
int CKVR_BitmapGeneric::GetUserData2() {
  return m_nUserData2;
}
int CKVR_BitmapGeneric::SetUserData3(int value) {
  m_nUserData3 = value;
  return 1;
}
int CKVR_BitmapGeneric::GetUserData3() {
  return m_nUserData3;
}

// Hands out a canvas that the holder keeps owning. It only replaces or drops an existing canvas
// and never makes a first one, so a holder without one answers null. A pointer from an earlier
// call dies when the canvas is replaced, so ask again after a resize.
platform::Canvas* CKVR_BitmapGeneric::GetSurface() {
  // A 32-bit image makes a new memory surface whenever it is resized or reloaded through the
  // held object; the drawing surface follows it instead of pointing at the freed one.
  if (m_pSurface && m_nType == kImageBmpAlpha32) {
    const CKVR_BmpAlpha32* image = HeldBmpAlpha32();
    platform::Surface* dc = image != nullptr ? image->m_dcMem.get() : nullptr;
    if (m_pSurface->TargetSurface() != dc) {
      m_pSurface.reset(dc != nullptr ? new (std::nothrow) platform::Canvas(*dc) : nullptr);
    }
  }
  return m_pSurface.get();
}

// Nothing to give back: the canvas stays with the holder until it is replaced or the held object
// is released.
int CKVR_BitmapGeneric::ReleaseSurface(platform::Canvas*) {
  return 1;
}

// A region answers its own data size, 0 while it has none. Other kinds count 4 bytes per pixel
// whatever their real depth, so a 100 x 50 CKVR_Bmp8 gives 20000.
int CKVR_BitmapGeneric::GetDataSize() {
  if (GetType() == kImageRegion) {
    const RegionObject* object = HeldRegionObject();
    if (object == nullptr || !object->region) return 0;
    return static_cast<int>(object->region->DataSize());
  }
  // Multiplied without sign, so a size too large for the result wraps instead of overflowing
  // (a device bitmap's record may state any size).
  const auto size = [](double v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); };
  // For 40000 x 40000 the product 6,400,000,000 is cut to its low 32 bits, 2,105,032,704.
  return static_cast<int>(size(MeasureHeight()) * size(MeasureWidth()) * 4);
}

std::string CKVR_BitmapGeneric::GetSourcePath() {
  return m_strSourcePath;
}

int CKVR_BitmapGeneric::SetSourcePath(std::string path) {
  m_strSourcePath = std::move(path);
  return 1;
}

// Forgets where the image came from, path and raw file bytes alike; the held image stays.
int CKVR_BitmapGeneric::ResetSource() {
  m_strSourcePath.clear();
  m_rawFile.Free();
  return 1;
}

// Leaves the source path and raw file bytes in place, which lets a caller swap the held object and
// keep its source. Resetting each owner is harmless when it is already empty.
void CKVR_BitmapGeneric::ReleaseHeld() {
  // The surfaces only point into the held object, so they go first.
  m_pSurfaceDC.reset();
  m_pSurface.reset();
  m_argbImage.reset();
  m_toolkitObject.reset();
  m_regionObject.reset();
  m_pObject = nullptr;
  m_dWidth = 0;
  m_dHeight = 0;
  m_nType = kImageEmpty;
}

// Offsets and user data are not touched and carry over to the next image.
int CKVR_BitmapGeneric::Clear() {
  ReleaseHeld();
  ResetSource();
  return 1;
}

int CKVR_BitmapGeneric::SetOffsetX(double x) {
  m_dOffsetX = x;
  return 1;
}
int CKVR_BitmapGeneric::SetOffsetY(double y) {
  m_dOffsetY = y;
  return 1;
}
double CKVR_BitmapGeneric::GetOffsetX() {
  return m_dOffsetX;
}
double CKVR_BitmapGeneric::GetOffsetY() {
  return m_dOffsetY;
}

// Makes a holder of the given type with a default-constructed object in it. The old content and
// source go first, so they are lost even when the call then fails.
int CKVR_BitmapGeneric::CreateEmpty(int type) {
  Clear();
  m_nType = type;
  switch (type) {
    case kImageBitmap:
      HoldToolkitObject(std::unique_ptr<CKVR_Bitmap>(new (std::nothrow) CKVR_Bitmap()));
      break;
    case kImageBmp8:
      HoldToolkitObject(std::unique_ptr<CKVR_Bmp8>(new (std::nothrow) CKVR_Bmp8()));
      break;
    case kImageBmp16:
      HoldToolkitObject(std::unique_ptr<CKVR_Bmp16>(new (std::nothrow) CKVR_Bmp16()));
      break;
    case kImageBmpAlpha32:
      HoldToolkitObject(std::unique_ptr<CKVR_BmpAlpha32>(new (std::nothrow) CKVR_BmpAlpha32()));
      break;
    case kImageRegion:
      HoldRegionObject(std::unique_ptr<RegionObject>(new (std::nothrow) RegionObject()));
      break;
    case kImageGameMap:
      HoldToolkitObject(std::unique_ptr<CKVR_GameMap>(new (std::nothrow) CKVR_GameMap()));
      break;
    default:
      break;
  }
  // Catches both a failed allocation and a type that has no case above: CreateEmpty(9) arrives
  // here with no object, falls back to empty and returns 0. CreateEmpty(0) skips this and
  // succeeds.
  if (m_nType != kImageEmpty && m_pObject == nullptr) {
    m_nType = kImageEmpty;
    return 0;
  }
  return 1;
}

int CKVR_BitmapGeneric::GetType() {
  return m_nType;
}

int CKVR_BitmapGeneric::GetPlanes() {
  return 1;
}

// Reports 32 for 8-bit and 16-bit images and for an empty holder too, in step with the 4 bytes per
// pixel in GetDataSize.
int CKVR_BitmapGeneric::GetBitsPerPixel() {
  return GetType() == kImageRegion ? 1 : 32;
}

// Type 9 answers the stored size, while MeasureWidth reads the image itself; code that changes a
// type-9 image must keep m_dWidth and m_dHeight current.
double CKVR_BitmapGeneric::GetWidth() {
  return GetType() == kImageArgb ? m_dWidth : MeasureWidth();
}

double CKVR_BitmapGeneric::GetHeight() {
  return GetType() == kImageArgb ? m_dHeight : MeasureHeight();
}

std::string CKVR_BitmapGeneric::GetTypeName(int type) {
  if (type < 0 || type >= kTypeCount) return "Unknown";
  return kTypeNames[type];
}

int CKVR_BitmapGeneric::GetTypeCount() {
  return kTypeCount;
}

// The pointer is untyped and borrowed: GetType tells what it points to, and releasing the held
// object ends its life.
void* CKVR_BitmapGeneric::GetHeldObject() {
  return m_pObject;
}

int CKVR_BitmapGeneric::IsSpecialType() {
  switch (GetType()) {
    case kImageGameMap:
    case kImageIndexesList:
    case kImageArgb:
    case kImageIcon:
    case kImageCursor:
    case kImageReferToAnother:
      return 1;
    default:
      return 0;
  }
}

// Reads the size from the held object each time, so a resize made directly on that object shows at
// once. Kinds without a case, the game map among them, measure 0, and GetDataSize is then 0 as
// well.
double CKVR_BitmapGeneric::MeasureWidth() {
  switch (GetType()) {
    case kImageBitmap:
      if (const CKVR_Bitmap* image = HeldBitmap()) return image->m_nWidth;
      return 0;
    case kImageBmp8:  // the row width: the asked width rounded up to a multiple of 4
      if (const CKVR_Bmp8* image = HeldBmp8()) return image->m_nWidth;
      return 0;
    case kImageBmp16:
      if (const CKVR_Bmp16* image = HeldBmp16()) return image->m_nWidth;
      return 0;
    case kImageBmpAlpha32:
      if (const CKVR_BmpAlpha32* image = HeldBmpAlpha32()) return image->m_nWidth;
      return 0;
    case kImageRegion:
      if (const RegionObject* object = HeldRegionObject(); object && object->region) {
        const platform::Rect box = object->region->Box();
        return static_cast<double>(int64_t{box.right} - box.left);  // 64-bit: never overflows
      }
      return 0;
    case kImageArgb:
      if (const platform::ArgbImage* image = HeldArgbImage()) {
        return static_cast<double>(static_cast<uint32_t>(image->Width()));
      }
      return 0;
    default:
      return 0;
  }
}

double CKVR_BitmapGeneric::MeasureHeight() {
  switch (GetType()) {
    case kImageBitmap:
      if (const CKVR_Bitmap* image = HeldBitmap()) return image->m_nHeight;
      return 0;
    case kImageBmp8:
      if (const CKVR_Bmp8* image = HeldBmp8()) return image->m_nHeight;
      return 0;
    case kImageBmp16:
      if (const CKVR_Bmp16* image = HeldBmp16()) return image->m_nHeight;
      return 0;
    case kImageBmpAlpha32:
      if (const CKVR_BmpAlpha32* image = HeldBmpAlpha32()) return image->m_nHeight;
      return 0;
    case kImageRegion:
      if (const RegionObject* object = HeldRegionObject(); object && object->region) {
        const platform::Rect box = object->region->Box();
        return static_cast<double>(int64_t{box.bottom} - box.top);  // 64-bit: never overflows
      }
      return 0;
    case kImageArgb:
      if (const platform::ArgbImage* image = HeldArgbImage()) {
        return static_cast<double>(static_cast<uint32_t>(image->Height()));
      }
      return 0;
    default:
      return 0;
  }
}

// The type code is what makes this cast valid. m_pObject is a void pointer set from a pointer to
// the concrete class, so it must be cast back to exactly that class; a type code changed without
// its object would make these views read the wrong layout.
CKVR_BmpAlpha32* CKVR_BitmapGeneric::HeldBmpAlpha32() const {
  if (m_nType != kImageBmpAlpha32 || !m_toolkitObject) return nullptr;
  return static_cast<CKVR_BmpAlpha32*>(m_pObject);
}

CKVR_Bitmap* CKVR_BitmapGeneric::HeldBitmap() const {
  if (m_nType != kImageBitmap || !m_toolkitObject) return nullptr;
  return static_cast<CKVR_Bitmap*>(m_pObject);
}

CKVR_Bmp8* CKVR_BitmapGeneric::HeldBmp8() const {
  if (m_nType != kImageBmp8 || !m_toolkitObject) return nullptr;
  return static_cast<CKVR_Bmp8*>(m_pObject);
}

CKVR_Bmp16* CKVR_BitmapGeneric::HeldBmp16() const {
  if (m_nType != kImageBmp16 || !m_toolkitObject) return nullptr;
  return static_cast<CKVR_Bmp16*>(m_pObject);
}

// The raw pointer is taken before the move, since the parameter is null afterwards. The type code
// is not set here; the caller has to do that.
void CKVR_BitmapGeneric::HoldArgbImage(std::unique_ptr<platform::ArgbImage> image) {
  m_pObject = image.get();
  m_argbImage = std::move(image);
}

// A null region leaves m_pObject null, which is how CreateEmpty notices the failed allocation.
void CKVR_BitmapGeneric::HoldRegionObject(std::unique_ptr<RegionObject> region) {
  m_pObject = region.get();
  m_regionObject = std::move(region);
}
