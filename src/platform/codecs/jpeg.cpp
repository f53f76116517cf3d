// JPEG: decoded through TurboJPEG straight into the image's store (or through libjpeg's
// scanlines in rows), encoded through libjpeg's scanlines, whole or in rows, with the settings
// TurboJPEG uses. libjpeg reports errors with longjmp, so the functions that call it keep no
// object with a destructor in their frame.
#include <turbojpeg.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>  // before jpeglib.h, which uses size_t and FILE without including them

#include <jerror.h>
#include <jpeglib.h>

#include <cerrno>
#include <csetjmp>
#include <new>
#include <vector>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "platform/codecs/codec.h"
#include "platform/limits.h"
#include "platform/row_decoder.h"
#include "platform/row_encoder.h"
#include "platform/types.h"

namespace platform::codecs {

namespace {

struct TjCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using TjHandle = std::unique_ptr<void, TjCloser>;

bool MentionsEndOfData(const char* message) {
  return message &&
         (std::strstr(message, "Premature end") || std::strstr(message, "premature end"));
}

// True when message is the text of one of libjpeg's warnings. TurboJPEG reports a fatal error
// that came after a warning with the warning's code; only the text tells a picture decoded to
// the end (with a warning) from one the decoder gave up on half way.
bool IsWarningText(const char* message) {
  static const std::vector<std::string> stems = [] {
    jpeg_error_mgr err{};
    jpeg_std_error(&err);
    std::vector<std::string> out;
    for (const int code :
         {JWRN_ADOBE_XFORM, JWRN_BOGUS_PROGRESSION, JWRN_EXTRANEOUS_DATA, JWRN_HIT_MARKER,
          JWRN_HUFF_BAD_CODE, JWRN_JFIF_MAJOR, JWRN_JPEG_EOF, JWRN_MUST_RESYNC, JWRN_NOT_SEQUENTIAL,
          JWRN_TOO_MUCH_DATA, JWRN_BOGUS_ICC}) {
      if (code > err.last_jpeg_message || !err.jpeg_message_table[code]) continue;
      const std::string text = err.jpeg_message_table[code];
      out.push_back(text.substr(0, text.find('%')));  // the words before any number
    }
    return out;
  }();
  if (!message) return false;
  return std::any_of(stems.begin(), stems.end(), [&](const std::string& stem) {
    return !stem.empty() && std::strncmp(message, stem.c_str(), stem.size()) == 0;
  });
}

// Adobe's APP14 marker before the first scan means CMYK samples are stored inverted, as
// Photoshop writes them.
bool HasAdobeMarker(const uint8_t* data, size_t size) {
  size_t pos = 2;
  while (pos + 4 <= size) {
    if (data[pos] != 0xFF) return false;
    const uint8_t marker = data[pos + 1];
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return false;  // start of scan, end of image
    const size_t length = (size_t{data[pos + 2]} << 8) | data[pos + 3];
    if (length < 2) return false;
    if (marker == 0xEE && length >= 7 && pos + 4 + 5 <= size &&
        std::memcmp(data + pos + 4, "Adobe", 5) == 0) {
      return true;
    }
    pos += 2 + length;
  }
  return false;
}

// CMYK samples (in the order TurboJPEG gives them) to opaque 0xAARRGGBB, in place.
void CmykToArgb(uint32_t* pixels, size_t count, bool inverted) {
  auto* bytes = reinterpret_cast<uint8_t*>(pixels);
  for (size_t i = 0; i < count; ++i) {
    uint32_t c = bytes[i * 4], m = bytes[i * 4 + 1], y = bytes[i * 4 + 2], k = bytes[i * 4 + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Now each value is the amount of light left: 255 = no ink.
    const uint32_t r = (c * k + 127) / 255;
    const uint32_t g = (m * k + 127) / 255;
    const uint32_t b = (y * k + 127) / 255;
    pixels[i] = 0xFF000000u | (r << 16) | (g << 8) | b;
  }
}

// What the frame header tells: the size, the components' sampling and how the scans are coded.
struct JpegFrame {
  int width = 0;
  int height = 0;
  int components = 0;
  int hSampling[4] = {};
  int vSampling[4] = {};
  bool progressive = false;
  bool arithmetic = false;
};

enum class FrameSearch { kFound, kNotInData, kCorrupt };

bool IsFrameMarker(uint8_t marker) {
  // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the markers from the start of the file to the frame header, and with throughScan on to
// the end of the first scan header: kNotInData when the data ends before it.
FrameSearch FindFrame(const uint8_t* data, size_t size, JpegFrame* frame,
                      bool throughScan = false) {
  size_t pos = 2;
  bool found = false;
  while (pos + 4 <= size) {
    if (data[pos] != 0xFF) {
      // Stray bytes after the frame header are the decoder's to judge (it may only warn).
      return found ? FrameSearch::kFound : FrameSearch::kCorrupt;
    }
    const uint8_t marker = data[pos + 1];
    if (marker == 0xFF) {
      ++pos;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      pos += 2;
      continue;
    }
    const size_t length = (size_t{data[pos + 2]} << 8) | data[pos + 3];
    if (marker == 0xDA && found) {
      return pos + 2 + length <= size ? FrameSearch::kFound : FrameSearch::kNotInData;
    }
    if (marker == 0xDA || marker == 0xD9 || marker == 0xD8) return FrameSearch::kCorrupt;
    if (length < 2) return FrameSearch::kCorrupt;
    if (IsFrameMarker(marker) && !found) {
      if (pos + 2 + length > size) return FrameSearch::kNotInData;
      const uint8_t* p = data + pos + 4;
      if (length < 8) return FrameSearch::kCorrupt;
      frame->height = (p[1] << 8) | p[2];
      frame->width = (p[3] << 8) | p[4];
      frame->components = p[5];
      if (frame->components < 1 || frame->components > 4 ||
          length < 8 + size_t{3} * frame->components) {
        return FrameSearch::kCorrupt;
      }
      for (int c = 0; c < frame->components; ++c) {
        frame->hSampling[c] = p[7 + 3 * c] >> 4;
        frame->vSampling[c] = p[7 + 3 * c] & 15;
        if (frame->hSampling[c] < 1 || frame->vSampling[c] < 1) return FrameSearch::kCorrupt;
      }
      const int kind = marker & 0x0F;
      frame->progressive = kind == 2 || kind == 6 || kind == 10 || kind == 14;
      frame->arithmetic = marker >= 0xC9;
      if (!throughScan) return FrameSearch::kFound;
      found = true;
    }
    pos += 2 + length;
  }
  return FrameSearch::kNotInData;
}

// Refuses a size above kMaxImagePixels, and a Huffman-coded size that the file is too short to
// hold (see kJpegMaxPixelsPerByte), before TurboJPEG allocates anything. A progressive picture
// also needs all of its coefficients in memory, two bytes each, until the last scan.
bool ProbeJpeg(const uint8_t* data, size_t size, uint64_t fileSize, ImageHeader* header) {
  JpegFrame frame;
  // Given the whole file, the headers must all be there: a file cut before its first scan is
  // truncated (the decoder would otherwise see no size and call it too large).
  const bool whole = size == fileSize;
  switch (FindFrame(data, size, &frame, whole)) {
    case FrameSearch::kNotInData:
      if (!whole) return true;
      SetLastError("truncated JPEG data");
      return false;
    case FrameSearch::kCorrupt:
      SetLastError("corrupt JPEG data");
      return false;
    case FrameSearch::kFound:
      break;
  }
  // A height of 0 would come later in a DNL marker, which the decoder does not support.
  if (frame.width == 0 || frame.height == 0) {
    SetLastError("corrupt JPEG data");
    return false;
  }
  if (!ImageSizeAllowed(frame.width, frame.height)) {
    SetLastError("image too large");
    return false;
  }
  const uint64_t pixels = uint64_t(frame.width) * uint64_t(frame.height);
  if (!frame.arithmetic && pixels > fileSize * kJpegMaxPixelsPerByte) {
    return RefuseTooShort("JPEG", fileSize, frame.width, frame.height);
  }
  header->width = frame.width;
  header->height = frame.height;
  if (frame.progressive) {
    int hMax = 1, vMax = 1;
    for (int c = 0; c < frame.components; ++c) {
      hMax = std::max(hMax, frame.hSampling[c]);
      vMax = std::max(vMax, frame.vSampling[c]);
    }
    for (int c = 0; c < frame.components; ++c) {
      const uint64_t blocksWide =
          (uint64_t(frame.width) * frame.hSampling[c] + 8 * hMax - 1) / (8 * hMax);
      const uint64_t blocksHigh =
          (uint64_t(frame.height) * frame.vSampling[c] + 8 * vMax - 1) / (8 * vMax);
      header->workBytes += blocksWide * blocksHigh * 64 * sizeof(int16_t);
    }
  }
  return true;
}

bool LooksLikeJpeg(const uint8_t* data, size_t size) {
  return size >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// The picture at 1/denominator of its size in each direction (rounded up), through TurboJPEG's
// scaled decoding: the inverse transform itself is reduced, so a small scale costs little.
std::unique_ptr<ArgbImage> DecodeJpegAtScale(const uint8_t* data, size_t size, int denominator) {
  TjHandle tj(tjInitDecompress());
  if (!tj) {
    SetLastError("cannot start the JPEG decoder");
    return nullptr;
  }
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data, static_cast<unsigned long>(size), &width, &height,
                          &subsampling, &colorspace) != 0) {
    const char* message = tjGetErrorStr2(tj.get());
    SetLastError(MentionsEndOfData(message) ? "truncated JPEG data" : "corrupt JPEG data");
    return nullptr;
  }
  const tjscalingfactor scale = {1, denominator};
  width = TJSCALED(width, scale);
  height = TJSCALED(height, scale);
  auto image = NewImage(width, height);
  if (!image) return nullptr;

  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  // TJPF_BGRA is 0xAARRGGBB in little-endian memory, with the alpha bytes set to 0xFF.
  const int format = cmyk ? TJPF_CMYK : TJPF_BGRA;
  const int flags = TJFLAG_LIMITSCANS;
  if (tjDecompress2(tj.get(), data, static_cast<unsigned long>(size),
                    reinterpret_cast<unsigned char*>(image->Pixels()), width, image->Stride(),
                    height, format, flags) != 0) {
    const char* message = tjGetErrorStr2(tj.get());
    if (tjGetErrorCode(tj.get()) != TJERR_WARNING || !IsWarningText(message) ||
        MentionsEndOfData(message)) {
      // A fatal error, or a warning about missing data: the rest of the picture was made up.
      SetLastError(MentionsEndOfData(message) ? "truncated JPEG data" : "corrupt JPEG data");
      return nullptr;
    }
    // Other warnings (stray bytes between markers and the like) leave a usable picture.
  }
  if (cmyk) {
    CmykToArgb(image->Pixels(), static_cast<size_t>(width) * height, HasAdobeMarker(data, size));
  }
  return image;
}

std::unique_ptr<ArgbImage> DecodeJpeg(const uint8_t* data, size_t size) {
  return DecodeJpegAtScale(data, size, 1);
}

// --- Rows as they are asked for, for the streaming mix.

constexpr size_t kReadBytes = 64u << 10;
// Progressive files with more scans than this are refused, as the whole-picture decode does.
constexpr int kMaxScans = 500;

struct ErrorState {
  jpeg_error_mgr pub;
  jmp_buf jump;
  bool firstWarnsOfEnd;  // the first warning said the data ended early
  bool truncated;        // the failure was data ending early
};

struct FdSource {
  jpeg_source_mgr pub;
  int fd;
  JOCTET* buffer;
};

const JOCTET kFakeEnd[2] = {0xFF, JPEG_EOI};

[[noreturn]] void OnError(j_common_ptr cinfo) {
  auto* state = reinterpret_cast<ErrorState*>(cinfo->err);
  char message[JMSG_LENGTH_MAX] = {};
  (*cinfo->err->format_message)(cinfo, message);
  state->truncated = MentionsEndOfData(message);
  longjmp(state->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* state = reinterpret_cast<ErrorState*>(cinfo->err);
  if (cinfo->err->num_warnings == 0) {
    // Judged as TurboJPEG judges the whole picture: by the first warning's words.
    char message[JMSG_LENGTH_MAX] = {};
    (*cinfo->err->format_message)(cinfo, message);
    state->firstWarnsOfEnd = MentionsEndOfData(message);
  }
  ++cinfo->err->num_warnings;
}

void OnProgress(j_common_ptr cinfo) {
  auto* d = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (d->input_scan_number > kMaxScans) {
    auto* state = reinterpret_cast<ErrorState*>(cinfo->err);
    state->truncated = false;
    longjmp(state->jump, 1);
  }
}

void InitSource(j_decompress_ptr) {}
void TermSource(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr cinfo) {
  auto* src = reinterpret_cast<FdSource*>(cinfo->src);
  ssize_t n = 0;
  do {
    n = ::read(src->fd, src->buffer, kReadBytes);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    // As with data in memory: a warning, then an end marker so the decoder can finish.
    WARNMS(cinfo, JWRN_JPEG_EOF);
    src->pub.next_input_byte = kFakeEnd;
    src->pub.bytes_in_buffer = 2;
    return TRUE;
  }
  src->pub.next_input_byte = src->buffer;
  src->pub.bytes_in_buffer = static_cast<size_t>(n);
  return TRUE;
}

void SkipInput(j_decompress_ptr cinfo, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* src = cinfo->src;
  while (count > static_cast<long>(src->bytes_in_buffer)) {
    count -= static_cast<long>(src->bytes_in_buffer);
    FillInput(cinfo);
    // At the end, as the memory source does: the made-up end marker is kept, not skipped.
    if (src->next_input_byte == kFakeEnd) return;
  }
  src->next_input_byte += count;
  src->bytes_in_buffer -= static_cast<size_t>(count);
}

bool ReadHeaderGuarded(j_decompress_ptr cinfo, ErrorState* state) {
  if (setjmp(state->jump)) return false;
  jpeg_save_markers(cinfo, JPEG_APP0 + 14, 16);
  jpeg_read_header(cinfo, TRUE);
  return true;
}

bool StartGuarded(j_decompress_ptr cinfo, ErrorState* state, J_COLOR_SPACE out) {
  if (setjmp(state->jump)) return false;
  cinfo->out_color_space = out;
  cinfo->dct_method = JDCT_ISLOW;
  cinfo->do_fancy_upsampling = TRUE;
  jpeg_start_decompress(cinfo);
  return true;
}

// count scanlines through step (jpeg_read_scanlines or jpeg_write_scanlines), which may take
// fewer than asked at a time.
template <typename Info, JDIMENSION (*step)(Info, JSAMPARRAY, JDIMENSION)>
bool ScanlinesGuarded(Info cinfo, ErrorState* state, JSAMPARRAY rows, int count) {
  if (setjmp(state->jump)) return false;
  JDIMENSION done = 0;
  while (done < static_cast<JDIMENSION>(count)) {
    done += step(cinfo, rows + done, static_cast<JDIMENSION>(count) - done);
  }
  return true;
}
constexpr auto ReadGuarded = ScanlinesGuarded<j_decompress_ptr, jpeg_read_scanlines>;

// jpeg_finish_decompress or jpeg_finish_compress.
template <typename Info, auto finish>
bool FinishGuarded(Info cinfo, ErrorState* state) {
  if (setjmp(state->jump)) return false;
  finish(cinfo);
  return true;
}
constexpr auto FinishReadGuarded = FinishGuarded<j_decompress_ptr, jpeg_finish_decompress>;

// Adobe's APP14 marker means CMYK inks are stored inverted, as Photoshop writes them.
bool SawAdobeMarker(j_decompress_ptr cinfo) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 14 && m->original_length >= 5 &&
        std::memcmp(m->data, "Adobe", 5) == 0) {
      return true;
    }
  }
  return false;
}

class JpegRows final : public RowDecoder {
 public:
  JpegRows() = default;
  ~JpegRows() override {
    if (created_) jpeg_destroy_decompress(&cinfo_);
    if (source_.fd >= 0) ::close(source_.fd);
  }

  // Everything up to the first row; false with LastError() set.
  bool Start(int fd) {
    buffer_.reset(new (std::nothrow) JOCTET[kReadBytes]);
    if (!buffer_) {
      SetLastError("out of memory");
      return false;
    }
    cinfo_.err = jpeg_std_error(&state_.pub);
    state_.pub.error_exit = OnError;
    state_.pub.emit_message = OnMessage;
    state_.firstWarnsOfEnd = false;
    state_.truncated = false;
    if (setjmp(state_.jump)) {
      SetLastError("cannot start the JPEG decoder");
      return false;
    }
    jpeg_create_decompress(&cinfo_);
    created_ = true;
    progress_.progress_monitor = OnProgress;
    cinfo_.progress = &progress_;
    source_.pub.init_source = InitSource;
    source_.pub.fill_input_buffer = FillInput;
    source_.pub.skip_input_data = SkipInput;
    source_.pub.resync_to_restart = jpeg_resync_to_restart;
    source_.pub.term_source = TermSource;
    source_.pub.bytes_in_buffer = 0;
    source_.pub.next_input_byte = nullptr;
    source_.fd = fd;
    source_.buffer = buffer_.get();
    cinfo_.src = &source_.pub;
    // TurboJPEG's header read, which the whole-picture decode uses, fails on any warning.
    if (!ReadHeaderGuarded(&cinfo_, &state_) || DataEndedEarly() || state_.pub.num_warnings > 0) {
      return Fail();
    }
    if (!ImageSizeAllowed(cinfo_.image_width, cinfo_.image_height)) {
      SetLastError("image too large");
      return false;
    }
    SetSize(static_cast<int>(cinfo_.image_width), static_cast<int>(cinfo_.image_height));
    cmyk_ = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
    inverted_ = cmyk_ && SawAdobeMarker(&cinfo_);
    if (!StartGuarded(&cinfo_, &state_, cmyk_ ? JCS_CMYK : JCS_EXT_BGRA) || DataEndedEarly()) {
      return Fail();
    }
    if (cinfo_.output_width != cinfo_.image_width || cinfo_.output_components != 4) {
      SetLastError("corrupt JPEG data");
      return false;
    }
    return true;
  }

  void ReleaseFile() { source_.fd = -1; }

  bool Streams() const override { return true; }

  bool DecodeRows(uint32_t* rows, size_t stride, int count) override {
    try {
      pointers_.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      SetLastError("out of memory");
      return false;
    }
    for (int r = 0; r < count; ++r) {
      pointers_[static_cast<size_t>(r)] = reinterpret_cast<JSAMPROW>(rows + r * stride);
    }
    if (!ReadGuarded(&cinfo_, &state_, pointers_.data(), count) || DataEndedEarly()) {
      return Fail();
    }
    // The whole-picture decode reads on to the end marker after the last row; so do the rows,
    // so that what it finds there (the data ending early) decides both the same way.
    if (RowsRead() + count == Height() &&
        (!FinishReadGuarded(&cinfo_, &state_) || DataEndedEarly())) {
      return Fail();
    }
    if (cmyk_) {
      for (int r = 0; r < count; ++r) CmykToArgb(rows + r * stride, Width(), inverted_);
    }
    return true;
  }

  // The rest of the file is not needed; its coefficients and buffers go now.
  void ReleaseAfterLastRow() override {
    jpeg_abort_decompress(&cinfo_);
    ::close(source_.fd);
    source_.fd = -1;
    buffer_.reset();
  }

 private:
  // A warning about missing data, first of all warnings, means the rest was made up.
  bool DataEndedEarly() {
    if (!state_.firstWarnsOfEnd) return false;
    state_.truncated = true;
    return true;
  }
  bool Fail() {
    SetLastError(state_.truncated ? "truncated JPEG data" : "corrupt JPEG data");
    return false;
  }

  jpeg_decompress_struct cinfo_{};
  ErrorState state_{};
  FdSource source_{{}, -1, nullptr};
  jpeg_progress_mgr progress_{};
  std::unique_ptr<JOCTET[]> buffer_;
  std::vector<JSAMPROW> pointers_;
  bool created_ = false;
  bool cmyk_ = false;
  bool inverted_ = false;
};

std::unique_ptr<RowDecoder> OpenJpegRows(int fd, size_t) {
  std::unique_ptr<JpegRows> rows(new (std::nothrow) JpegRows());
  if (!rows) {
    SetLastError("out of memory");
    return nullptr;
  }
  if (!rows->Start(fd)) {
    rows->ReleaseFile();  // the caller still owns fd
    return nullptr;
  }
  return rows;
}

// --- Encoding, through libjpeg for the whole picture and for rows alike.

// Where the compressed bytes go, a buffer at a time: memory for the whole-file encoder, the file
// for the row encoder. False when they cannot be kept.
using PutBytes = bool (*)(void* user, const uint8_t* data, size_t size);

struct Destination {
  jpeg_destination_mgr pub;
  PutBytes put;
  void* user;
  JOCTET buffer[64u << 10];
};

void InitDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = sizeof dest->buffer;
}
boolean EmptyBuffer(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  if (!dest->put(dest->user, dest->buffer, sizeof dest->buffer)) {
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
  dest->pub.next_output_byte = dest->buffer;
  dest->pub.free_in_buffer = sizeof dest->buffer;
  return TRUE;
}
void TermDestination(j_compress_ptr cinfo) {
  auto* dest = reinterpret_cast<Destination*>(cinfo->dest);
  const size_t used = sizeof dest->buffer - dest->pub.free_in_buffer;
  if (!dest->put(dest->user, dest->buffer, used)) {
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
}

// 4:2:0 at the quality, with TurboJPEG's choice of DCT (the fast one below quality 96), and the
// profile's APP2 segments right after the JFIF header (where EmbedIccProfile puts them).
bool StartCompressGuarded(j_compress_ptr cinfo, ErrorState* state, int width, int height,
                          int quality, const std::vector<Bytes>* icc) {
  if (setjmp(state->jump)) return false;
  cinfo->image_width = static_cast<JDIMENSION>(width);
  cinfo->image_height = static_cast<JDIMENSION>(height);
  cinfo->in_color_space = JCS_EXT_BGRX;  // the alpha byte is skipped
  cinfo->input_components = 4;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, quality, TRUE);
  cinfo->dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
  jpeg_set_colorspace(cinfo, JCS_YCbCr);
  cinfo->comp_info[0].h_samp_factor = 2;
  cinfo->comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    cinfo->comp_info[c].h_samp_factor = 1;
    cinfo->comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(cinfo, TRUE);
  if (icc) {
    for (const Bytes& segment : *icc) {
      jpeg_write_marker(cinfo, JPEG_APP0 + 2, segment.data(),
                        static_cast<unsigned int>(segment.size()));
    }
  }
  return true;
}

constexpr auto WriteGuarded = ScanlinesGuarded<j_compress_ptr, jpeg_write_scanlines>;

constexpr auto FinishWriteGuarded = FinishGuarded<j_compress_ptr, jpeg_finish_compress>;

// One libjpeg compressor; each step false on failure (the reason is the caller's to give).
class JpegWriter {
 public:
  JpegWriter(PutBytes put, void* user) : put_(put), user_(user) {}
  ~JpegWriter() {
    if (created_) jpeg_destroy_compress(&cinfo_);
  }
  JpegWriter(const JpegWriter&) = delete;
  JpegWriter& operator=(const JpegWriter&) = delete;

  bool Start(int width, int height, const EncodeOptions& options) {
    dest_.reset(new (std::nothrow) Destination());
    if (!dest_) return false;
    std::vector<Bytes> segments;
    const bool icc = !options.iccProfile.empty() && JpegIccSegments(options.iccProfile, &segments);
    cinfo_.err = jpeg_std_error(&state_.pub);
    state_.pub.error_exit = OnError;
    state_.pub.emit_message = OnMessage;
    if (!CreateGuarded()) return false;
    dest_->put = put_;
    dest_->user = user_;
    dest_->pub.init_destination = InitDestination;
    dest_->pub.empty_output_buffer = EmptyBuffer;
    dest_->pub.term_destination = TermDestination;
    cinfo_.dest = &dest_->pub;
    return StartCompressGuarded(&cinfo_, &state_, width, height, options.quality,
                                icc ? &segments : nullptr);
  }
  // count rows, row r at rows[r].
  bool Write(const uint32_t* const* rows, int count) {
    return WriteGuarded(&cinfo_, &state_,
                        reinterpret_cast<JSAMPARRAY>(const_cast<uint32_t**>(rows)), count);
  }
  bool Finish() { return FinishWriteGuarded(&cinfo_, &state_); }

 private:
  bool CreateGuarded() {
    if (setjmp(state_.jump)) return false;
    jpeg_create_compress(&cinfo_);
    created_ = true;
    return true;
  }

  PutBytes put_;
  void* user_;
  jpeg_compress_struct cinfo_{};
  ErrorState state_{};
  std::unique_ptr<Destination> dest_;
  bool created_ = false;
};

struct MemorySink {
  Bytes* out;
  bool outOfMemory;
};

bool PutInMemory(void* user, const uint8_t* data, size_t size) {
  auto* sink = static_cast<MemorySink*>(user);
  try {
    sink->out->insert(sink->out->end(), data, data + size);
    return true;
  } catch (const std::bad_alloc&) {
    sink->outOfMemory = true;
    return false;
  }
}

bool PutInFile(void* user, const uint8_t* data, size_t size) {
  return static_cast<BufferedOutput*>(user)->Put(data, size);
}

// The premultiplied pixels are the picture over black.
bool EncodeJpeg(const ArgbImage& image, const EncodeOptions& options, Bytes* out) {
  MemorySink sink{out, false};
  JpegWriter writer(PutInMemory, &sink);
  constexpr int kBand = 16;
  const uint32_t* rows[kBand];
  bool ok = writer.Start(image.Width(), image.Height(), options);
  for (int y = 0; ok && y < image.Height(); y += kBand) {
    const int count = std::min(kBand, image.Height() - y);
    for (int r = 0; r < count; ++r) rows[r] = image.Row(y + r);
    ok = writer.Write(rows, count);
  }
  if (!ok || !writer.Finish()) {
    SetLastError(sink.outOfMemory ? "out of memory" : "cannot encode JPEG");
    return false;
  }
  return true;
}

class JpegRowEncoder final : public RowEncoder {
 public:
  JpegRowEncoder(std::unique_ptr<AtomicFileWriter> file, int height)
      : RowEncoder(height), out_(std::move(file)), writer_(PutInFile, &out_) {}

  bool Start(int width, int height, const EncodeOptions& options) {
    return writer_.Start(width, height, options) || FailEncoding(out_, "JPEG");
  }

 private:
  bool EncodeRows(const uint32_t* rows, size_t stride, int count) override {
    try {
      pointers_.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      SetLastError("out of memory");
      return false;
    }
    for (int r = 0; r < count; ++r) pointers_[static_cast<size_t>(r)] = rows + r * stride;
    return writer_.Write(pointers_.data(), count) || FailEncoding(out_, "JPEG");
  }
  bool FinishFile() override {
    return (writer_.Finish() || FailEncoding(out_, "JPEG")) && out_.Commit();
  }

 private:
  BufferedOutput out_;
  JpegWriter writer_;
  std::vector<const uint32_t*> pointers_;
};

}  // namespace

std::unique_ptr<ArgbImage> DecodeJpegScaled(const uint8_t* data, size_t size, int denominator) {
  if (denominator != 1 && denominator != 2 && denominator != 4 && denominator != 8) {
    SetLastError("unsupported JPEG scale");
    return nullptr;
  }
  ImageHeader header;
  if (!ProbeJpeg(data, size, size, &header)) return nullptr;
  return DecodeJpegAtScale(data, size, denominator);
}

constinit const Codec kJpeg = {LooksLikeJpeg, DecodeJpeg,         EncodeJpeg,
                               OpenJpegRows,  ProbeJpeg,          OpenRowEncoderOf<JpegRowEncoder>,
                               nullptr,       JPEG_MAX_DIMENSION, JPEG_MAX_DIMENSION};

}  // namespace platform::codecs
