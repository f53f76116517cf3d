// HEIF/HEIC and AVIF through libheif: the primary image, as coded (no rotation, mirroring or
// cropping from the container applied, like the Exif orientation elsewhere).
#include <libheif/heif.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/codecs/codec.h"
#include "platform/file.h"
#include "platform/image_metadata.h"
#include "platform/limits.h"
#include "platform/memory.h"
#include "platform/types.h"

namespace platform::codecs {

namespace {

struct ContextFree {
  void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleRelease {
  void operator()(const heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageRelease {
  void operator()(const heif_image* i) const { heif_image_release(i); }
};
struct OptionsFree {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

// The library registers its decoders once; it is never shut down, as other users may remain.
void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { heif_init(nullptr); });
}

bool HaveAomDecoder() {
  static const bool found = [] {
    const heif_decoder_descriptor* decoders[16] = {};
    const int count = heif_get_decoder_descriptors(heif_compression_AV1, decoders, 16);
    for (int i = 0; i < count; ++i) {
      const char* id = heif_decoder_descriptor_get_id_name(decoders[i]);
      if (id && std::strcmp(id, "aom") == 0) return true;
    }
    return false;
  }();
  return found;
}

void SetReason(const heif_error& error) {
  if (error.code == heif_error_Memory_allocation_error) {
    SetLastError("out of memory");
  } else if (error.subcode == heif_suberror_End_of_data) {
    SetLastError("truncated HEIF data");
  } else if (error.code == heif_error_Unsupported_feature ||
             error.code == heif_error_Unsupported_filetype) {
    SetLastError("unsupported HEIF data");
  } else if (error.subcode == heif_suberror_Security_limit_exceeded) {
    SetLastError("image too large");
  } else {
    SetLastError("corrupt HEIF data");
  }
}

// What libheif does not tell of the items: the primary item's coding type and, for a derived
// picture (a grid or an overlay), the items it is made from.
struct HeifItems {
  uint32_t primary = 0;
  std::map<uint32_t, uint32_t> types;  // item -> four-character type
  std::vector<uint32_t> parts;         // the primary item's 'dimg' references, in order
  bool readable = false;               // the meta box was found whole
};

constexpr uint32_t FourCc(const char (&name)[5]) {
  return (uint32_t(uint8_t(name[0])) << 24) | (uint32_t(uint8_t(name[1])) << 16) |
         (uint32_t(uint8_t(name[2])) << 8) | uint32_t(uint8_t(name[3]));
}

// A cursor over big-endian box fields; reads past the end give 0 and set failed.
struct BoxReader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool failed = false;

  uint64_t Read(int bytes) {
    if (size - pos < size_t(bytes) || pos > size) {
      failed = true;
      pos = size;
      return 0;
    }
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | data[pos++];
    return value;
  }
  // The header of a box at pos that may reach room bytes from there: its type, its header's
  // length and its whole length (room when it says 0, to the end); false when it cannot be read
  // or claims more than room.
  bool Header(uint64_t room, uint32_t* type, uint64_t* length, size_t* header) {
    *length = Read(4);
    *type = static_cast<uint32_t>(Read(4));
    *header = 8;
    if (*length == 1) {
      *length = Read(8);
      *header = 16;
    } else if (*length == 0) {
      *length = room;
    }
    return !failed && *length >= *header && *length <= room;
  }
  // The next child box: its type and its payload as a reader; false at the end.
  bool Next(uint32_t* type, BoxReader* payload) {
    if (size - pos < 8) return false;
    const size_t start = pos;
    uint64_t length = 0;
    size_t header = 0;
    if (!Header(size - start, type, &length, &header)) {
      failed = true;
      return false;
    }
    *payload = BoxReader{data + start + header, static_cast<size_t>(length - header)};
    pos = start + static_cast<size_t>(length);
    return true;
  }
};

void ReadItemInfo(BoxReader iinf, HeifItems* items) {
  const uint64_t version = iinf.Read(1);
  iinf.Read(3);
  iinf.Read(version == 0 ? 2 : 4);  // the count: the boxes themselves tell
  uint32_t type = 0;
  BoxReader infe{nullptr, 0};
  while (iinf.Next(&type, &infe)) {
    if (type != FourCc("infe")) continue;
    const uint64_t infeVersion = infe.Read(1);
    infe.Read(3);
    if (infeVersion < 2) continue;
    const uint32_t id = static_cast<uint32_t>(infe.Read(infeVersion == 2 ? 2 : 4));
    infe.Read(2);  // protection index
    const uint32_t itemType = static_cast<uint32_t>(infe.Read(4));
    if (!infe.failed) items->types[id] = itemType;
  }
}

void ReadReferences(BoxReader iref, HeifItems* items) {
  const int idBytes = iref.Read(1) == 0 ? 2 : 4;
  iref.Read(3);
  uint32_t type = 0;
  BoxReader ref{nullptr, 0};
  while (iref.Next(&type, &ref)) {
    if (type != FourCc("dimg")) continue;
    const uint64_t from = ref.Read(idBytes);
    const uint64_t count = ref.Read(2);
    if (from != items->primary) continue;
    for (uint64_t i = 0; i < count && !ref.failed; ++i) {
      items->parts.push_back(static_cast<uint32_t>(ref.Read(idBytes)));
    }
  }
}

// Reads the top-level meta box; items.readable stays false when it is not whole in data.
HeifItems ReadItems(const uint8_t* data, size_t size) {
  HeifItems items;
  BoxReader file{data, size};
  uint32_t type = 0;
  BoxReader box{nullptr, 0};
  while (file.Next(&type, &box)) {
    if (type != FourCc("meta")) continue;
    box.Read(4);
    BoxReader child{nullptr, 0};
    BoxReader iinf{nullptr, 0}, iref{nullptr, 0};
    while (box.Next(&type, &child)) {
      if (type == FourCc("pitm")) {
        const int bytes = child.Read(1) == 0 ? 2 : 4;
        child.Read(3);
        items.primary = static_cast<uint32_t>(child.Read(bytes));
      } else if (type == FourCc("iinf")) {
        iinf = child;
      } else if (type == FourCc("iref")) {
        iref = child;
      }
    }
    if (iinf.data) ReadItemInfo(iinf, &items);
    if (iref.data) ReadReferences(iref, &items);
    items.readable = !box.failed;
    break;
  }
  return items;
}

bool IsAv1(const HeifItems& items) {
  auto typeOf = [&](uint32_t id) {
    const auto it = items.types.find(id);
    return it == items.types.end() ? 0u : it->second;
  };
  if (typeOf(items.primary) == FourCc("av01")) return true;
  return !items.parts.empty() && typeOf(items.parts.front()) == FourCc("av01");
}

// The file's first top-level meta box, wherever it lies (a writer may put it after the mdat
// box): the box with its header, or empty when none can be read whole.
Bytes MetaBox(ProbeSource& source) {
  const uint64_t fileSize = source.FileSize();
  uint64_t at = 0;
  for (int boxes = 0; boxes < 4096 && fileSize - at >= 8; ++boxes) {
    uint8_t h[16];
    const size_t got = source.Read(at, h, sizeof h);
    if (got < 8) break;
    BoxReader box{h, got};
    uint32_t type = 0;
    uint64_t size = 0;
    size_t header = 0;
    if (!box.Header(fileSize - at, &type, &size, &header)) break;
    if (type == FourCc("meta")) {
      // Within the head (all of a file held in memory) it is taken whatever its size; beyond,
      // only as much as the probe may read.
      if (at + size <= source.HeadSize()) {
        return Bytes(source.Head() + at, source.Head() + at + size);
      }
      if (size > kMaxProbeReadBytes) break;
      Bytes meta(static_cast<size_t>(size));
      if (source.Read(at, meta.data(), meta.size()) != meta.size()) break;
      return meta;
    }
    at += size;
  }
  return {};
}

// Refuses a grid of more than kMaxHeifGridTiles tiles before libheif is asked for anything, and
// tells the primary picture's size where its meta box declares one.
bool ProbeHeif(ProbeSource& source, ImageHeader* header) {
  const Bytes meta = MetaBox(source);
  const uint8_t* data = meta.data();
  const size_t size = meta.size();
  const HeifItems items = ReadItems(data, size);
  if (items.parts.size() > size_t(kMaxHeifGridTiles)) {
    SetLastError("HEIF picture of " + std::to_string(items.parts.size()) + " tiles (at most " +
                 std::to_string(kMaxHeifGridTiles) + ")");
    return false;
  }
  int64_t width = 0;
  int64_t height = 0;
  if (ReadHeifDeclaredSize(data, size, &width, &height) && width > 0 && height > 0) {
    return TakeDeclaredSize(width, height, header);
  }
  return true;
}

bool LooksLikeHeif(const uint8_t* data, size_t size) {
  if (size < 12 || std::memcmp(data + 4, "ftyp", 4) != 0) return false;
  const heif_filetype_result r = heif_check_filetype(data, static_cast<int>(size > 64 ? 64 : size));
  return r == heif_filetype_yes_supported || r == heif_filetype_yes_unsupported ||
         r == heif_filetype_maybe;
}

// The decode itself, in this process.
std::unique_ptr<ArgbImage> DecodeHeifHere(const uint8_t* data, size_t size) {
  InitOnce();
  std::unique_ptr<heif_context, ContextFree> context(heif_context_alloc());
  if (!context) {
    SetLastError("out of memory");
    return nullptr;
  }
  // libheif's own check of the declared sides; the area is ours (ImageSizeAllowed below).
  heif_context_set_maximum_image_size_limit(context.get(), static_cast<int>(kMaxImagePixels));
  heif_error error = heif_context_read_from_memory_without_copy(context.get(), data, size, nullptr);
  if (error.code != heif_error_Ok) {
    SetReason(error);
    return nullptr;
  }
  heif_image_handle* rawHandle = nullptr;
  error = heif_context_get_primary_image_handle(context.get(), &rawHandle);
  std::unique_ptr<const heif_image_handle, HandleRelease> handle(rawHandle);
  if (error.code != heif_error_Ok || !handle) {
    SetReason(error);
    return nullptr;
  }
  // Refuse an oversized picture before anything is decoded (both the coded and the displayed
  // size; the coded one may be missing).
  const int shownWidth = heif_image_handle_get_width(handle.get());
  const int shownHeight = heif_image_handle_get_height(handle.get());
  const int codedWidth = heif_image_handle_get_ispe_width(handle.get());
  const int codedHeight = heif_image_handle_get_ispe_height(handle.get());
  if (shownWidth <= 0 || shownHeight <= 0) {
    SetLastError("corrupt HEIF data");
    return nullptr;
  }
  if (!ImageSizeAllowed(shownWidth, shownHeight) ||
      (codedWidth > 0 && codedHeight > 0 && !ImageSizeAllowed(codedWidth, codedHeight))) {
    SetLastError("image too large");
    return nullptr;
  }
  const HeifItems items = ReadItems(data, size);
  // Every tile is decoded on its own: together they may not cover more than the largest picture.
  if (!items.parts.empty()) {
    heif_image_handle* rawTile = nullptr;
    const heif_error tileError =
        heif_context_get_image_handle(context.get(), items.parts.front(), &rawTile);
    std::unique_ptr<const heif_image_handle, HandleRelease> tile(rawTile);
    if (tileError.code == heif_error_Ok && tile) {
      const int64_t tilePixels = int64_t{heif_image_handle_get_width(tile.get())} *
                                 heif_image_handle_get_height(tile.get());
      if (tilePixels * static_cast<int64_t>(items.parts.size()) > kMaxImagePixels) {
        SetLastError("HEIF tiles too large together");
        return nullptr;
      }
    }
  }
  const bool premultiplied = heif_image_handle_is_premultiplied_alpha(handle.get()) != 0;
  const bool alpha = heif_image_handle_has_alpha_channel(handle.get()) != 0;

  std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
  if (!options) {
    SetLastError("out of memory");
    return nullptr;
  }
  options->ignore_transformations = 1;
  options->convert_hdr_to_8bit = 1;
  // Every AV1 item through libaom, whatever the brands say: dav1d writes its complaints about
  // bad data to stderr.
  if (IsAv1(items) && HaveAomDecoder()) options->decoder_id = "aom";
  heif_image* rawImage = nullptr;
  error = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB,
                            heif_chroma_interleaved_RGBA, options.get());
  std::unique_ptr<const heif_image, ImageRelease> decoded(rawImage);
  if (error.code != heif_error_Ok || !decoded) {
    SetReason(error);
    return nullptr;
  }
  const int width = heif_image_get_width(decoded.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(decoded.get(), heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane =
      heif_image_get_plane_readonly(decoded.get(), heif_channel_interleaved, &stride);
  if (!plane || width <= 0 || height <= 0 || stride < width * 4 ||
      heif_image_get_bits_per_pixel_range(decoded.get(), heif_channel_interleaved) != 8) {
    SetLastError("corrupt HEIF data");
    return nullptr;
  }
  auto image = NewImage(width, height);
  if (!image) return nullptr;
  for (int y = 0; y < height; ++y) {
    const uint8_t* src = plane + static_cast<ptrdiff_t>(y) * stride;
    uint32_t* dst = image->Row(y);
    for (int x = 0; x < width; ++x) {
      const uint8_t* p = src + x * 4;  // R, G, B, A
      dst[x] = (uint32_t{alpha ? p[3] : uint8_t{255}} << 24) | (uint32_t{p[0]} << 16) |
               (uint32_t{p[1]} << 8) | p[2];
    }
    if (alpha && !premultiplied) PremultiplyRow(dst, width);
  }
  return image;
}

// --- HEVC in a short-lived child process.
//
// libde265 writes its complaints about damaged streams ("SPS error: ...") straight to the
// process's stderr. Pointing fd 2 elsewhere around a decode would swallow every other thread's
// output meanwhile, so HEVC pictures are decoded in a child instead: this program again
// (/proc/self/exe, started with posix_spawn, so no lock of this process is inherited), which
// finds kChildVariable set before main runs, reads the file from fd 3, writes the picture to
// fd 4 and its stderr into a file the parent never shows. A crash in the library ends only the
// child. Its address space is bounded by the memory budget.

constexpr const char* kChildVariable = "QUILLMERE_HEVC_CHILD";  // its value: the budget in bytes
constexpr int kChildInput = 3;
constexpr int kChildOutput = 4;
constexpr uint32_t kChildMagic = 0x51484556;  // "QHEV"

struct ChildAnswer {
  uint32_t magic;
  int32_t width;  // 0 when refused, reasonBytes of reason follow
  int32_t height;
  uint32_t reasonBytes;
};

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, std::min<size_t>(size, size_t{1} << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

[[noreturn]] void ServeAsChild(const char* budget) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__has_feature)
  constexpr bool kSanitized = false;
#elif defined(__SANITIZE_ADDRESS__)
  constexpr bool kSanitized = true;
#else
  constexpr bool kSanitized = __has_feature(address_sanitizer);
#endif
  if (!kSanitized) {  // the sanitizers reserve address space far beyond any budget
    const uint64_t bytes = std::strtoull(budget, nullptr, 10);
    if (bytes > 0) {
      const rlim_t limit = static_cast<rlim_t>(bytes + (uint64_t{1} << 30));  // and the code
      const rlimit space{limit, limit};
      ::setrlimit(RLIMIT_AS, &space);
    }
  }
  struct stat st {};
  if (::fstat(kChildInput, &st) != 0 || st.st_size <= 0) ::_exit(2);
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, kChildInput, 0);
  if (map == MAP_FAILED) ::_exit(2);
  std::unique_ptr<ArgbImage> image;
  try {
    image = DecodeHeifHere(static_cast<const uint8_t*>(map), size);
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
  }
  const std::string reason = image ? std::string() : LastError();
  const ChildAnswer answer{kChildMagic, image ? image->Width() : 0, image ? image->Height() : 0,
                           static_cast<uint32_t>(reason.size())};
  bool ok = WriteAll(kChildOutput, &answer, sizeof answer) &&
            WriteAll(kChildOutput, reason.data(), reason.size());
  if (ok && image) {
    ok = WriteAll(kChildOutput, image->Pixels(),
                  static_cast<size_t>(image->Stride()) * static_cast<size_t>(image->Height()));
  }
  ::_exit(ok ? 0 : 2);
}

// Before main: a program started as the decoding child never goes on to be itself.
[[gnu::constructor]] void ServeAsChildWhenAsked() {
  if (const char* budget = std::getenv(kChildVariable)) ServeAsChild(budget);
}

int NewMemoryFile(const char* name) {
  return ::memfd_create(name, MFD_CLOEXEC);
}

// Null when no child could be started (the caller then decodes here); otherwise the child's
// picture, or null with its reason (a child that died says "corrupt HEIF data").
std::unique_ptr<ArgbImage> DecodeInChild(const uint8_t* data, size_t size, bool* started) {
  *started = false;
  const FdCloser input{NewMemoryFile("heif-input")}, output{NewMemoryFile("heif-picture")},
      errors{NewMemoryFile("heif-messages")};
  if (input.fd < 0 || output.fd < 0 || errors.fd < 0 || !WriteAll(input.fd, data, size)) {
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return nullptr;
  posix_spawn_file_actions_adddup2(&actions, input.fd, kChildInput);
  posix_spawn_file_actions_adddup2(&actions, output.fd, kChildOutput);
  posix_spawn_file_actions_adddup2(&actions, errors.fd, STDERR_FILENO);
  std::vector<std::string> variables;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, kChildVariable, std::strlen(kChildVariable)) != 0) variables.push_back(*e);
  }
  variables.push_back(std::string(kChildVariable) + "=" + std::to_string(MemoryBudget()));
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  char name[] = "quillmere-hevc";
  char* argv[] = {name, nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return nullptr;
  *started = true;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildAnswer answer{};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      ::pread(output.fd, &answer, sizeof answer, 0) != static_cast<ssize_t>(sizeof answer) ||
      answer.magic != kChildMagic || answer.reasonBytes > 4096) {
    SetLastError("corrupt HEIF data");
    return nullptr;
  }
  if (answer.width <= 0 || answer.height <= 0) {
    std::string reason(answer.reasonBytes, '\0');
    if (::pread(output.fd, reason.data(), reason.size(), sizeof answer) !=
            static_cast<ssize_t>(reason.size()) ||
        reason.empty()) {
      reason = "corrupt HEIF data";
    }
    SetLastError(reason);
    return nullptr;
  }
  auto image = NewImage(answer.width, answer.height);
  if (!image) return nullptr;
  const size_t bytes = static_cast<size_t>(image->Stride()) * static_cast<size_t>(image->Height());
  if (ReadFullyAt(output.fd, sizeof answer + answer.reasonBytes, image->Pixels(), bytes) !=
      static_cast<int64_t>(bytes)) {
    SetLastError("corrupt HEIF data");
    return nullptr;
  }
  return image;
}

std::unique_ptr<ArgbImage> DecodeHeif(const uint8_t* data, size_t size) {
  // Only libde265 talks; AV1 goes through the quiet decoder here.
  if (!IsAv1(ReadItems(data, size))) {
    bool started = false;
    std::unique_ptr<ArgbImage> image = DecodeInChild(data, size, &started);
    if (started) return image;
  }
  return DecodeHeifHere(data, size);
}

}  // namespace

constinit const Codec kHeif = {
    .looksLike = LooksLikeHeif, .decode = DecodeHeif, .encode = nullptr, .probeSource = ProbeHeif};

}  // namespace platform::codecs
