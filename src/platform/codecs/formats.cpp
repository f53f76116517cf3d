// The table of formats and everything that chooses from it: the decoder for a file's content,
// the encoders and their lookups.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "platform/bmp_reader.h"
#include "platform/codecs.h"
#include "platform/codecs/codec.h"
#include "platform/file.h"
#include "platform/image_metadata.h"
#include "platform/types.h"

namespace platform {

namespace {

std::atomic<int> g_openSessions{0};

bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const ImageFormat* FindFormat(std::string_view mimeType) {
  for (const ImageFormat& format : ImageFormats()) {
    if (format.mimeType == mimeType) return &format;
  }
  return nullptr;
}

}  // namespace

const std::vector<ImageFormat>& ImageFormats() {
  using namespace codecs;
  auto row = [](const char* mime, const char* name, std::vector<std::string> extensions,
                const Codec& codec) {
    return ImageFormat{mime,         name,        std::move(extensions), codec.looksLike,
                       codec.decode, codec.encode};
  };
  // Every sniff but the icon's checks a signature of its own; the icon's (two zero bytes and a
  // type) could also match the start of a HEIF box, so it is tried last.
  static const std::vector<ImageFormat> formats = {
      row("image/bmp", "BMP", {"bmp"}, kBmp),
      row("image/jpeg", "JPEG", {"jpg", "jpeg"}, kJpeg),
      row("image/tiff", "TIFF", {"tif", "tiff"}, kTiff),
      row("image/png", "PNG", {"png"}, kPng),
      row("image/webp", "WebP", {"webp"}, kWebp),
      row("image/gif", "GIF", {"gif"}, kGif),
      row("image/heif", "HEIF", {"heic", "heif", "avif"}, kHeif),
      row("image/x-icon", "ICO", {"ico", "cur"}, kIco),
  };
  return formats;
}

const std::vector<ImageEncoder>& ImageEncoders() {
  static const std::vector<ImageEncoder> encoders = [] {
    std::vector<ImageEncoder> list;
    for (const ImageFormat& format : ImageFormats()) {
      if (format.encode) list.push_back({format.mimeType, format.formatName, format.extensions[0]});
    }
    return list;
  }();
  return encoders;
}

const ImageEncoder* FindImageEncoder(std::string_view mimeType) {
  for (const ImageEncoder& encoder : ImageEncoders()) {
    if (encoder.mimeType == mimeType) return &encoder;
  }
  return nullptr;
}

const ImageEncoder* FindImageEncoderForExtension(std::string_view extension) {
  for (const ImageFormat& format : ImageFormats()) {
    if (!format.encode) continue;
    for (const std::string& known : format.extensions) {
      if (SameLetters(known, extension)) return FindImageEncoder(format.mimeType);
    }
  }
  return nullptr;
}

std::unique_ptr<ArgbImage> DecodeImageMemory(const uint8_t* data, size_t size) {
  if (!data || size == 0) {
    SetLastError("not an image file");
    return nullptr;
  }
  try {
    for (const ImageFormat& format : ImageFormats()) {
      if (format.looksLike(data, size)) return format.decode(data, size);
    }
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return nullptr;
  }
  SetLastError("not an image file");
  return nullptr;
}

std::unique_ptr<ArgbImage> DecodeImageFile(const std::string& path) {
  try {
    const std::optional<FileBytes> file = ReadWholeFile(path, kMaxImageFileBytes);
    if (!file) return nullptr;
    return DecodeImageMemory(file->data.get(), file->size);
  } catch (const FileError& e) {
    SetLastError("cannot read file: " + e.Reason());
    return nullptr;
  }
}

bool EncodeImageFile(const ArgbImage& image, const std::string& path, const ImageEncoder& encoder) {
  return EncodeImageFile(image, path, encoder, EncodeOptions{});
}

bool EncodeImageFile(const ArgbImage& image, const std::string& path, const ImageEncoder& encoder,
                     const EncodeOptions& asked) {
  EncodeOptions options;
  if (asked.quality >= 1 && asked.quality <= 100) options.quality = asked.quality;
  const ImageFormat* format = FindFormat(encoder.mimeType);
  if (!format || !format->encode) {
    SetLastError("no encoder for " + encoder.mimeType);
    return false;
  }
  std::vector<uint8_t> bytes;
  try {
    if (!format->encode(image, options, &bytes)) return false;
    // A format that cannot carry a profile (BMP) is written without it.
    if (!asked.iccProfile.empty()) EmbedIccProfile(bytes, asked.iccProfile);
    SetLastError("");
    if (!WriteWholeFile(path, bytes.data(), bytes.size())) {
      if (LastError().empty()) SetLastError("cannot create file: " + path);
      return false;
    }
    return true;
  } catch (const FileError& e) {
    SetLastError(std::string("cannot write file: ") + e.what());
    return false;
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return false;
  }
}

ImagingSession::ImagingSession() {
  g_openSessions.fetch_add(1, std::memory_order_relaxed);
}
ImagingSession::~ImagingSession() {
  g_openSessions.fetch_sub(1, std::memory_order_relaxed);
}
bool ImagingSession::IsOpen() {
  return g_openSessions.load(std::memory_order_relaxed) > 0;
}

}  // namespace platform
