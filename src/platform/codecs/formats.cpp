// The table of formats and everything that chooses from it: the decoder for a file's content,
// the encoders (whole and in rows) and their lookup.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "platform/bmp_reader.h"
#include "platform/codecs.h"
#include "platform/codecs/codec.h"
#include "platform/file.h"
#include "platform/image_metadata.h"
#include "platform/limits.h"
#include "platform/memory.h"
#include "platform/row_encoder.h"
#include "platform/types.h"

namespace platform {

// The constant false lets a probe refuse in one statement, as in return RefuseTooShort(...).
bool codecs::RefuseTooShort(const char* format, uint64_t fileSize, int64_t width, int64_t height) {
  SetLastError(std::string("truncated ") + format + " data: " + std::to_string(fileSize) +
               " bytes cannot hold " + std::to_string(width) + " x " + std::to_string(height) +
               " pixels");
  return false;
}

// The header is written only after the size has passed, so a refusal leaves the caller's header as
// it was.
bool codecs::TakeDeclaredSize(int64_t width, int64_t height, ImageHeader* header) {
  if (!ImageSizeAllowed(width, height)) {
    SetLastError("image too large");
    return false;
  }
  header->width = width;
  header->height = height;
  return true;
}

namespace {

// The number of ImagingSession objects alive. Relaxed ordering is enough because only the count
// matters: no other data is published through it.
std::atomic<int> g_openSessions{0};

// The sizes must be compared first: std::equal takes only the start of b and would read past its
// end if b were shorter.
bool SameLetters(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because std::tolower is undefined for negative values, which a
           // plain char above 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The match is exact, case included. The pointer leads into the static table, so it stays valid
// after the call.
const ImageFormat* FindFormat(std::string_view mimeType) {
  for (const ImageFormat& format : ImageFormats()) {
    if (format.mimeType == mimeType) return &format;
  }
  return nullptr;
}

// The options an encoder is given: a quality out of range is the default one. Null with
// LastError() set for what the encoder cannot do: 16-bit samples only go to the row encoders of
// PNG and TIFF.
const EncodeOptions* Checked(const EncodeOptions& asked, EncodeOptions* fixed,
                             const ImageFormat* rowFormat = nullptr) {
  // A caller that passes no rowFormat, as the whole-file encoder does, gets false here, so 16-bit
  // samples are refused there even for PNG and TIFF.
  const bool deepRows =
      rowFormat != nullptr && (rowFormat->id == FormatId::kPng || rowFormat->id == FormatId::kTiff);
  if (asked.sampleBits != 8 && !(asked.sampleBits == 16 && deepRows)) {
    SetLastError("cannot encode " + std::to_string(asked.sampleBits) + "-bit samples");
    return nullptr;
  }
  // The result points either at asked or at *fixed, so both must outlive its use. A quality of 1
  // or 100 passes asked through untouched; 0 or 101 takes the copy, which keeps every other
  // option.
  if (asked.quality >= 1 && asked.quality <= 100) return &asked;
  *fixed = asked;
  fixed->quality = kDefaultQuality;
  return fixed;
}

}  // namespace

// The table is built once, on the first call, and never changes afterwards, which is why other
// functions can hand out pointers to its elements.
const std::vector<ImageFormat>& ImageFormats() {
  using namespace codecs;
  auto row = [](FormatId id, const char* mime, const char* name,
                std::vector<std::string> extensions, const Codec& codec) {
    // The values go in by position, and the order differs from Codec's: probeSource follows probe
    // here but comes last there. Openers of the same type, such as openRows and openDeepRows,
    // would swap without a compile error.
    return ImageFormat{id,
                       mime,
                       name,
                       std::move(extensions),
                       codec.looksLike,
                       codec.decode,
                       codec.encode,
                       codec.openRows,
                       codec.probe,
                       codec.probeSource,
                       codec.openRowEncoder,
                       codec.openDeepRows,
                       codec.maxWidth,
                       codec.maxHeight};
  };
  // Every sniff but the icon's checks a signature of its own; the icon's (two zero bytes and a
  // type) could also match the start of a HEIF box, so it is tried last.
  static const std::vector<ImageFormat> formats = {
      row(FormatId::kBmp, "image/bmp", "BMP", {"bmp"}, kBmp),
      row(FormatId::kJpeg, "image/jpeg", "JPEG", {"jpg", "jpeg"}, kJpeg),
      row(FormatId::kTiff, "image/tiff", "TIFF", {"tif", "tiff"}, kTiff),
      row(FormatId::kPng, "image/png", "PNG", {"png"}, kPng),
      row(FormatId::kWebp, "image/webp", "WebP", {"webp"}, kWebp),
      row(FormatId::kGif, "image/gif", "GIF", {"gif"}, kGif),
      row(FormatId::kHeif, "image/heif", "HEIF", {"heic", "heif", "avif"}, kHeif),
      row(FormatId::kIco, "image/x-icon", "ICO", {"ico", "cur"}, kIco),
  };
  return formats;
}

const std::vector<ImageEncoder>& ImageEncoders() {
  static const std::vector<ImageEncoder> encoders = [] {
    std::vector<ImageEncoder> list;
    for (const ImageFormat& format : ImageFormats()) {
      // Formats that are only read, such as GIF with its null encode, get no entry. The first
      // extension stands for the format, so each row of the table needs at least one, with the
      // preferred one in front.
      if (format.encode)
        list.push_back({format.mimeType, format.formatName, format.extensions[0], format.maxWidth,
                        format.maxHeight});
    }
    return list;
  }();
  return encoders;
}

// The first match wins, so the order of the table decides between formats. Each looksLike gets at
// least one byte and must check for itself that its signature fits, as LooksLikeGif does with its
// 6.
const ImageFormat* SniffImageFormat(const uint8_t* data, size_t size) {
  if (!data || size == 0) return nullptr;
  for (const ImageFormat& format : ImageFormats()) {
    if (format.looksLike(data, size)) return &format;
  }
  return nullptr;
}

// A MIME type is compared exactly, while kFormat accepts a format name or any of its extensions in
// either case: "bmp" and "BMP" both lead to the image/bmp entry.
const ImageEncoder* FindImageEncoder(std::string_view name, EncoderName kind) {
  for (const ImageEncoder& encoder : ImageEncoders()) {
    if (kind == EncoderName::kMimeType && encoder.mimeType == name) return &encoder;
  }
  if (kind != EncoderName::kFormat) return nullptr;
  for (const ImageFormat& format : ImageFormats()) {
    if (!format.encode) continue;
    bool named = SameLetters(format.formatName, name);
    for (const std::string& known : format.extensions) named = named || SameLetters(known, name);
    // The MIME type is the key the two tables share, so it turns the format found into its encoder
    // entry.
    if (named) return FindImageEncoder(format.mimeType);
  }
  return nullptr;
}

std::unique_ptr<ArgbImage> DecodeImageMemory(const uint8_t* data, size_t size) {
  if (!data || size == 0) {
    SetLastError("not an image file");
    return nullptr;
  }
  try {
    if (const ImageFormat* format = SniffImageFormat(data, size)) {
      // The header decides first: a refused or oversized file costs nothing more.
      ImageHeader header;
      // The head is the whole file here, so every Read is served from memory.
      ProbeSource source(data, size, size);
      // A probe may return true without filling the header, as ProbeGif does below 13 bytes. The
      // budget check then sees a default header and the decoder judges the data.
      if (!ProbeHeader(*format, source, &header)) return nullptr;
      if (!WithinMemoryBudget(header.DecodeBytes())) {
        SetLastError("decoding needs " + FormatBytes(header.DecodeBytes()) +
                     ", more than the memory budget of " + FormatBytes(MemoryBudget()));
        return nullptr;
      }
      return format->decode(data, size);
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
    // A file that is no picture is told from its first bytes, however long it is.
    const std::optional<FileHead> head = ReadFileHead(path, kSniffBytes, kMaxImageFileBytes);
    if (!head) return nullptr;
    if (!SniffImageFormat(head->bytes.data.get(), head->bytes.size)) {
      SetLastError("not an image file");
      return nullptr;
    }
    // This is a second read of the path, and the file may have changed since the first, so
    // DecodeImageMemory sniffs the bytes again.
    const std::optional<FileBytes> file = ReadWholeFile(path, kMaxImageFileBytes);
    if (!file) return nullptr;
    return DecodeImageMemory(file->data.get(), file->size);
  } catch (const FileError& e) {
    SetLastError("cannot read file: " + e.Reason());
    return nullptr;
  }
}

// Returns the number of bytes delivered, which can be less than asked. With a head of 64 bytes in
// a file of 100, Read(60, out, 10) copies 4 bytes from the head and asks the reader for 6 at
// offset 64.
size_t ProbeSource::Read(uint64_t offset, void* out, size_t size) {
  // This test must precede the subtraction below, which would wrap around for an offset past the
  // end.
  if (offset >= fileSize_) return 0;
  size = static_cast<size_t>(std::min<uint64_t>(size, fileSize_ - offset));
  auto* to = static_cast<uint8_t*>(out);
  size_t done = 0;
  if (offset < headSize_) {
    done = static_cast<size_t>(std::min<uint64_t>(size, headSize_ - offset));
    std::memcpy(to, head_ + offset, done);
  }
  // A remainder larger than the byte allowance is not read in part: the caller gets just what the
  // head held.
  if (done == size || read_ == nullptr || readsLeft_ == 0 || size - done > bytesLeft_) return done;
  // Both allowances are charged before the read, so a failed or short read uses them up too.
  --readsLeft_;
  bytesLeft_ -= size - done;
  const int64_t got = read_(file_, offset + done, to + done, size - done);
  // A read error is not reported as such; it looks like a short count, so callers must compare the
  // result with the size they asked for.
  return got > 0 ? done + static_cast<size_t>(got) : done;
}

// probeSource takes precedence over probe, which sees only the head and the file's size. A format
// with neither is accepted with its header untouched.
bool ProbeHeader(const ImageFormat& format, ProbeSource& source, ImageHeader* header) {
  if (format.probeSource) return format.probeSource(source, header);
  if (format.probe) {
    return format.probe(source.Head(), source.HeadSize(), source.FileSize(), header);
  }
  return true;
}

namespace {

// The file pointer is the address of ProbeOpenFile's own fd parameter, valid because the
// ProbeSource using it does not outlive that call.
int64_t ReadFd(void* fd, uint64_t offset, void* out, size_t size) {
  return ReadFullyAt(*static_cast<const int*>(fd), offset, out, size);
}

}  // namespace

// The caller keeps ownership of fd. *format stays set when the probe refuses the header, so a null
// there means the content was not recognised or not read.
std::optional<ImageHeader> ProbeOpenFile(int fd, uint64_t size, const ImageFormat** format) {
  *format = nullptr;
  try {
    const size_t headSize = static_cast<size_t>(std::min<uint64_t>(size, kProbeHeadBytes));
    std::vector<uint8_t> head(headSize);
    const int64_t got = ReadFullyAt(fd, 0, head.data(), headSize);
    if (got < 0) {
      SetLastError(std::string("cannot read file: ") + std::strerror(errno));
      return std::nullopt;
    }
    // A file that shrank since it was opened is probed as what it holds now.
    const size_t held = static_cast<size_t>(got);
    *format = SniffImageFormat(head.data(), held);
    if (*format == nullptr) {
      SetLastError("not an image file");
      return std::nullopt;
    }
    ImageHeader header;
    // A short head means the file now ends at held, so that replaces the size from opening: if
    // 1000 bytes were expected and 600 came, the probe is told 600.
    ProbeSource source(head.data(), held, held < headSize ? held : size, ReadFd, &fd);
    if (!ProbeHeader(**format, source, &header)) return std::nullopt;
    // Set after the probe, since rowsDecodeWhole is its answer. GIF has no openRows, so it is
    // always marked as decoding whole.
    header.decodesWhole = (*format)->openRows == nullptr || header.rowsDecodeWhole;
    return header;
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return std::nullopt;
  }
}

std::optional<ImageHeader> ProbeImageFile(const std::string& path, uint64_t* fileBytes) {
  size_t size = 0;
  const FdCloser file{OpenFileForReading(path, kMaxImageFileBytes, &size)};
  if (file.fd < 0) return std::nullopt;
  // Stored before probing, so the caller learns the size even when the header is refused.
  if (fileBytes) *fileBytes = size;
  const ImageFormat* format = nullptr;
  return ProbeOpenFile(file.fd, size, &format);
}

bool EncodeImageFile(const ArgbImage& image, const std::string& path, const ImageEncoder& encoder) {
  return EncodeImageFile(image, path, encoder, EncodeOptions{});
}

bool EncodeImageFile(const ArgbImage& image, const std::string& path, const ImageEncoder& encoder,
                     const EncodeOptions& asked) {
  // An ImageEncoder entry carries no function pointers, so the way back to the format is its MIME
  // type.
  const ImageFormat* format = FindFormat(encoder.mimeType);
  if (!format || !format->encode) {
    SetLastError("no encoder for " + encoder.mimeType);
    return false;
  }
  std::vector<uint8_t> bytes;
  try {
    EncodeOptions fixed;
    const EncodeOptions* options = Checked(asked, &fixed);
    // The whole file is built in memory before the path is touched, so a failed encode leaves an
    // existing file there alone.
    if (!options || !format->encode(image, *options, &bytes)) return false;
    // Clearing the old message lets the test below tell whether WriteWholeFile gave a reason of
    // its own.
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

bool EncodesRows(const ImageEncoder& encoder) {
  const ImageFormat* format = FindFormat(encoder.mimeType);
  return format && format->openRowEncoder;
}

std::unique_ptr<RowEncoder> OpenRowEncoder(const std::string& path, const ImageEncoder& encoder,
                                           int width, int height, const EncodeOptions& asked) {
  // Cleared first because a format without a row encoder returns null with no message, which sets
  // that case apart from a real failure.
  SetLastError(std::string());
  const ImageFormat* format = FindFormat(encoder.mimeType);
  if (!format || !format->openRowEncoder) return nullptr;
  if (width <= 0 || height <= 0) {
    SetLastError("cannot encode " + std::to_string(width) + " x " + std::to_string(height) +
                 " pixels");
    return nullptr;
  }
  try {
    EncodeOptions fixed;
    const EncodeOptions* options = Checked(asked, &fixed, format);
    if (!options) return nullptr;
    // The file is opened only once size and options have been accepted, so a refused request never
    // gets as far as the path.
    std::unique_ptr<AtomicFileWriter> file = AtomicFileWriter::Open(path);
    if (!file) {
      if (LastError().empty()) SetLastError("cannot create file: " + path);
      return nullptr;
    }
    return format->openRowEncoder(std::move(file), width, height, *options);
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return nullptr;
  }
}

// Sessions may overlap or nest: with two alive, ending one takes the count from 2 to 1 and
// IsOpen() stays true.
ImagingSession::ImagingSession() {
  g_openSessions.fetch_add(1, std::memory_order_relaxed);
}
ImagingSession::~ImagingSession() {
  g_openSessions.fetch_sub(1, std::memory_order_relaxed);
}
// The answer is a snapshot; another thread may open or end a session right after the load.
bool ImagingSession::IsOpen() {
  return g_openSessions.load(std::memory_order_relaxed) > 0;
}

}  // namespace platform
