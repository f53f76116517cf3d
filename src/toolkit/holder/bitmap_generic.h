// The generic image holder: one held image object of a kind named by a type code, loaded,
// created, converted, measured, drawn and edited through one polymorphic interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/argb_image.h"
#include "platform/canvas.h"
#include "platform/region.h"
#include "platform/surface.h"
#include "platform/types.h"
#include "platform/window.h"
#include "toolkit/core/byte_buffer.h"
#include "toolkit/core/object.h"
#include "toolkit/images/bitmap.h"
#include "toolkit/images/bmp16.h"
#include "toolkit/images/bmp8.h"
#include "toolkit/images/bmp_alpha32.h"
#include "toolkit/sprites/animation_player.h"

// Type codes of the held object (GetTypeName gives their names).
enum ImageType : int {
  kImageEmpty = 0,
  kImageBitmap = 1,  // CKVR_Bitmap
  kImageBmp8 = 2,
  kImageBmp16 = 3,
  kImageBmpAlpha32 = 4,
  kImageBitmapMask = 5,
  kImageRegion = 6,
  kImageGameMap = 7,
  kImageIndexesList = 8,
  kImageArgb = 9,  // a decoded image, platform::ArgbImage
  kImageIcon = 10,
  kImageCursor = 11,
  kImageDirectX1 = 12,
  kImageDirectX7 = 18,
  kImageDisplayBuffer = 19,
  kImageGameDisplayBuffer = 20,
  kImageDirectXDisplayBuffer = 21,
  kImageReferToAnother = 22,
};

class CKVR_BitmapGeneric : public CKVR_Object {
 public:
  // The held object of type 6: a region object that may hold no region yet.
  struct RegionObject {
    std::optional<platform::Region> region;
  };

  CKVR_BitmapGeneric();

  // Virtual operations, in table order (the base's string operations sit between Serialize
  // and the destructor).
  int CreateInto(CKVR_ObjectCollection& collection) override;
  int Serialize(platform::Archive& ar) override;
  ~CKVR_BitmapGeneric() override;

  virtual int SetUserData1(int value);
  virtual int GetUserData1();
  virtual int SetUserData2(int value);
  virtual int GetUserData2();
  virtual int SetUserData3(int value);
  virtual int GetUserData3();
  virtual int CopyFromImage(const platform::ArgbImage& source);
  virtual int ReencodeAsPng(int unused);
  virtual int CropToOpaque(int moveOffsets);
  virtual int MakeColorTransparent(platform::ColorRef key);
  virtual int ReplaceSimilarColor(int keyRed, int keyGreen, int keyBlue, int keyAlpha, int newRed,
                                  int newGreen, int newBlue, int newAlpha, int hueTolerance,
                                  int minTolerance, int maxTolerance);
  virtual platform::Surface* GetSurfaceDC();
  virtual int ReleaseSurfaceDC(platform::Surface* dc);
  virtual platform::Canvas* GetSurface();
  virtual int ReleaseSurface(platform::Canvas* surface);
  virtual int ConvertTo(int type);
  virtual int GetDataSize();
  virtual std::string GetSourcePath();
  virtual int SetSourcePath(std::string path);
  virtual int SaveRawFile(std::string path);
  virtual int LoadFile(int type, std::string path);
  virtual int SaveImageFile(std::string path, std::string mimeType);
  virtual int Create(int type, int width, int height, platform::WindowHandle window);
  virtual int ResetSource();
  virtual int Clear();
  virtual int SetOffsetX(double x);
  virtual int SetOffsetY(double y);
  virtual double GetOffsetX();
  virtual double GetOffsetY();
  virtual int CreateEmpty(int type);
  virtual int GetType();
  virtual int GetPlanes();
  virtual int GetBitsPerPixel();
  virtual double GetWidth();
  virtual double GetHeight();
  virtual std::string GetTypeName(int type);
  virtual int GetTypeCount();
  virtual void* GetHeldObject();
  virtual int ContainsPoint(int x, int y);
  virtual platform::Region* GetRegion();
  virtual int IsSpecialType();
  virtual int DrawExReserved(platform::Surface* dc, double x, double y, double a, double b);
  virtual int DrawOnto(CKVR_BitmapGeneric* target, double x, double y);
  virtual int DrawEx(platform::Surface* dc, double x, double y, double unused1, double unused2);
  virtual int Draw(platform::Surface* dc, double x, double y);
  virtual int FillAlpha(platform::ColorRef color, float opacity);
  virtual int FillSolid(platform::ColorRef color);
  virtual platform::ColorRef GetPixelColor(int x, int y);
  virtual int SetPixelColor(int x, int y, platform::ColorRef color);
  virtual double MeasureWidth();
  virtual double MeasureHeight();

 protected:
  // Typed views of the held object; null when the holder holds no object of that kind.
  CKVR_BmpAlpha32* HeldBmpAlpha32() const;
  CKVR_Bitmap* HeldBitmap() const;
  CKVR_Bmp8* HeldBmp8() const;
  CKVR_Bmp16* HeldBmp16() const;
  platform::ArgbImage* HeldArgbImage() const { return m_argbImage.get(); }
  RegionObject* HeldRegionObject() const { return m_regionObject.get(); }

  // Take ownership of a new held object; m_pObject then shows it. The holder must be empty.
  template <class T>
  void HoldToolkitObject(std::unique_ptr<T> object) {
    m_pObject = object.get();
    m_toolkitObject = std::move(object);
  }
  void HoldArgbImage(std::unique_ptr<platform::ArgbImage> image);
  // Makes image (never null) the held type-9 image with its drawing surface and stored size;
  // whatever was held goes first. 0 when the surface cannot be made (the holder is then empty).
  int HoldDecodedImage(std::unique_ptr<platform::ArgbImage> image);
  void HoldRegionObject(std::unique_ptr<RegionObject> region);
  // Makes a freshly decoded image (never null) the held type-9 image, as LoadFile does: kept as
  // it is, or copied in through CopyFromImage for a derived holder. 0 when it cannot be held.
  int HoldLoadedImage(std::unique_ptr<platform::ArgbImage> decoded);

  // Releases the held object and its surfaces and zeroes the stored size and type (Clear
  // without the source reset).
  void ReleaseHeld();

  // The held object as GetHeldObject hands it out; owned by one of the owners below.
  void* m_pObject = nullptr;
  // Drawing surface on the held image: on the image itself (type 9) or on its memory surface.
  std::unique_ptr<platform::Canvas> m_pSurface;
  // Type 9 only: the surface over the image's pixels, made on first demand, kept until Clear.
  std::unique_ptr<platform::Surface> m_pSurfaceDC;
  CKVR_ByteBuffer m_rawFile;

 public:
  // Free for the caller to drive; the holder itself never sets its source or plays it. Made after
  // m_rawFile and destroyed before it.
  CKVR_AnimationPlayer m_player;

 protected:
  std::string m_strSourcePath;
  double m_dOffsetX = 0;
  double m_dOffsetY = 0;
  double m_dWidth = 0;
  double m_dHeight = 0;
  int32_t m_nType = 0;
  int32_t m_nUserData1 = 0;
  int32_t m_nUserData2 = -1;
  int32_t m_nUserData3 = -1;

  // Owners of the held object, one per kind. Types 1, 2, 3 and 7 are toolkit objects too and
  // go into m_toolkitObject.
  std::unique_ptr<CKVR_Object> m_toolkitObject;
  std::unique_ptr<platform::ArgbImage> m_argbImage;
  std::unique_ptr<RegionObject> m_regionObject;
};
