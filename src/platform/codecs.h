// Image decoders (chosen by content, never by extension) and encoders (by MIME type).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/argb_image.h"

namespace platform {

// GdipCreateBitmapFromFile: the file decoded at its own pixel size (never scaled, Exif
// orientation not applied): JPEG, PNG, GIF (first frame), TIFF, BMP, ICO/CUR, WebP, HEIF/AVIF.
// Null on failure with a one-line reason in LastError() ("not an image file", ...).
std::unique_ptr<ArgbImage> DecodeImageFile(const std::string& path);
std::unique_ptr<ArgbImage> DecodeImageMemory(const uint8_t* data, size_t size);

struct ImageEncoder {
  std::string mimeType;    // "image/png"
  std::string formatName;  // "PNG"
  std::string extension;   // "png"
};

// GdipGetImageEncoders: a fixed order, "image/bmp", "image/jpeg", "image/tiff", "image/png",
// then any further ones.
const std::vector<ImageEncoder>& ImageEncoders();

// GdipSaveImageToFile with encoder (one of ImageEncoders()); replaces path atomically. False
// on failure, with the reason in LastError().
bool EncodeImageFile(const ArgbImage& image, const std::string& path, const ImageEncoder& encoder);

// The quality of JPEG and WebP when none is asked for.
inline constexpr int kDefaultQuality = 90;

struct EncodeOptions {
  int quality = kDefaultQuality;  // JPEG and WebP, 1 to 100; others ignore it
  // Embedded in JPEG, PNG, TIFF and WebP output when not empty; BMP carries none.
  std::vector<uint8_t> iccProfile;
};
bool EncodeImageFile(const ArgbImage& image, const std::string& path, const ImageEncoder& encoder,
                     const EncodeOptions& options);

// Start-up and shut-down of the imaging services (GdiplusStartup / GdiplusShutdown).
class ImagingSession {
 public:
  ImagingSession();
  ~ImagingSession();
  ImagingSession(const ImagingSession&) = delete;
  ImagingSession& operator=(const ImagingSession&) = delete;
  static bool IsOpen();  // true while at least one session exists
};

}  // namespace platform
