// JPEG rows through libjpeg's scanline interface, decoded straight to 4-byte pixels with the
// settings TurboJPEG's whole-picture decode uses (accurate DCT, smooth upsampling), so both give
// the same pixels. libjpeg reports errors with longjmp: the functions that call it keep no
// object with a destructor in their frame.
#include <unistd.h>

#include <cstddef>
#include <cstdio>  // before jpeglib.h, which uses size_t and FILE without including them

#include <jerror.h>
#include <jpeglib.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/decoders.h"
#include "platform/row_decoder.h"
#include "platform/types.h"

namespace platform::decoders {

namespace {

constexpr size_t kReadBytes = 64u << 10;
// Progressive files with more scans than this are refused, as the whole-picture decode does.
constexpr int kMaxScans = 500;

struct ErrorState {
  jpeg_error_mgr pub;
  jmp_buf jump;
  int firstWarning;
  bool truncated;  // the failure was data ending early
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
  state->truncated = std::strstr(message, "Premature end") || std::strstr(message, "premature end");
  longjmp(state->jump, 1);
}

void OnMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;  // trace messages
  auto* state = reinterpret_cast<ErrorState*>(cinfo->err);
  if (cinfo->err->num_warnings == 0) state->firstWarning = cinfo->err->msg_code;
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

bool ReadGuarded(j_decompress_ptr cinfo, ErrorState* state, JSAMPARRAY rows, int count) {
  if (setjmp(state->jump)) return false;
  JDIMENSION done = 0;
  while (done < static_cast<JDIMENSION>(count)) {
    done += jpeg_read_scanlines(cinfo, rows + done, static_cast<JDIMENSION>(count) - done);
  }
  return true;
}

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
    state_.firstWarning = -1;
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
    if (!ReadHeaderGuarded(&cinfo_, &state_) || DataEndedEarly()) return Fail();
    if (!SizeAllowed(cinfo_.image_width, cinfo_.image_height)) {
      SetLastError("image too large");
      return false;
    }
    SetSize(static_cast<int>(cinfo_.image_width), static_cast<int>(cinfo_.image_height));
    cmyk_ = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
    inverted_ = cmyk_ && SawAdobeMarker(&cinfo_);
    progressive_ = jpeg_has_multiple_scans(&cinfo_);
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
  size_t WorkingBytes() const override {
    const size_t w = static_cast<size_t>(Width());
    // Smooth upsampling keeps a few rows of each component; a progressive file keeps every
    // coefficient (2 bytes each) until its last row is read.
    size_t bytes = w * 3 * 48 + kReadBytes;
    if (progressive_ && RowsRead() < Height()) {
      bytes += w * static_cast<size_t>(Height()) * 2 * (cinfo_.num_components > 1 ? 3 : 1);
    }
    return bytes;
  }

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
    if (state_.firstWarning != JWRN_JPEG_EOF) return false;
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
  bool progressive_ = false;
};

}  // namespace

std::unique_ptr<RowDecoder> OpenJpegRows(int fd) {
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

}  // namespace platform::decoders
