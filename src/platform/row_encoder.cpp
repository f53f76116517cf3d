// The row encoders: PNG through libpng's row writer, JPEG through libjpeg's scanlines with the
// settings TurboJPEG's whole-picture encode uses, TIFF through libtiff's scanlines. libpng and
// libjpeg report errors with longjmp, so the functions that call them keep no object with a
// destructor in their frame.
#include "platform/row_encoder.h"

#include <png.h>
#include <tiffio.h>

#include <cstddef>
#include <cstdio>  // before jpeglib.h, which uses size_t and FILE without including them

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#include "platform/codecs/tiff.h"
#include "platform/file.h"
#include "platform/types.h"

namespace platform {

namespace {

constexpr size_t kWriteBytes = 256u << 10;

// Bytes collected and written in large blocks; a failed write is kept for the caller, since it
// cannot be thrown through the codec library.
class BufferedOutput {
 public:
  explicit BufferedOutput(std::unique_ptr<AtomicFileWriter> file) : file_(std::move(file)) {
    buffer_.reserve(kWriteBytes);
  }
  bool Put(const void* data, size_t size) {
    if (failed_) return false;
    const auto* p = static_cast<const uint8_t*>(data);
    try {
      if (buffer_.size() + size > kWriteBytes) Flush();
      if (size >= kWriteBytes) {
        file_->Write(p, size);
      } else {
        buffer_.insert(buffer_.end(), p, p + size);
      }
    } catch (const FileError& e) {
      failed_ = true;
      reason_ = std::string("cannot write file: ") + e.what();
    } catch (const std::bad_alloc&) {
      failed_ = true;
      reason_ = "out of memory";
    }
    return !failed_;
  }
  // Writes what is left and commits; false with LastError() set.
  bool Commit() {
    if (!failed_) {
      try {
        Flush();
        file_->Commit();
      } catch (const FileError& e) {
        failed_ = true;
        reason_ = std::string("cannot write file: ") + e.what();
      }
    }
    if (failed_) SetLastError(reason_);
    return !failed_;
  }
  bool Failed() const { return failed_; }
  const std::string& Reason() const { return reason_; }
  AtomicFileWriter& File() { return *file_; }

 private:
  void Flush() {
    if (buffer_.empty()) return;
    file_->Write(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  std::unique_ptr<AtomicFileWriter> file_;
  std::vector<uint8_t> buffer_;
  bool failed_ = false;
  std::string reason_;
};

// --- PNG

void PngWrite(png_structp png, png_bytep data, size_t length) {
  if (!static_cast<BufferedOutput*>(png_get_io_ptr(png))->Put(data, length)) {
    png_error(png, "write failed");
  }
}
void PngFlush(png_structp) {}
[[noreturn]] void PngOnError(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void PngOnWarning(png_structp, png_const_charp) {}

bool PngStartGuarded(png_structp png, png_infop info, int width, int height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  png_set_filler(png, 0, PNG_FILLER_AFTER);  // drop byte 3
  return true;
}

bool PngRowsGuarded(png_structp png, const uint32_t* rows, size_t stride, int count) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int r = 0; r < count; ++r) {
    png_write_row(png, reinterpret_cast<png_const_bytep>(rows + static_cast<size_t>(r) * stride));
  }
  return true;
}

bool PngEndGuarded(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, info);
  return true;
}

class PngRowEncoder final : public RowEncoder {
 public:
  explicit PngRowEncoder(std::unique_ptr<AtomicFileWriter> file) : out_(std::move(file)) {}
  ~PngRowEncoder() override { png_destroy_write_struct(&png_, info_ ? &info_ : nullptr); }

  bool Start(int width, int height) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, PngOnError, PngOnWarning);
    if (png_) info_ = png_create_info_struct(png_);
    if (!png_ || !info_) {
      SetLastError("out of memory");
      return false;
    }
    png_set_write_fn(png_, &out_, PngWrite, PngFlush);
    return PngStartGuarded(png_, info_, width, height) || Fail();
  }
  bool WriteRows(const uint32_t* rows, size_t stride, int count) override {
    return PngRowsGuarded(png_, rows, stride, count) || Fail();
  }
  bool Finish() override { return (PngEndGuarded(png_, info_) || Fail()) && out_.Commit(); }

 private:
  bool Fail() {
    SetLastError(out_.Failed() ? out_.Reason() : "cannot encode PNG");
    return false;
  }
  BufferedOutput out_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// --- JPEG

struct JpegSink {
  jpeg_destination_mgr pub;
  BufferedOutput* out;
  JOCTET buffer[64u << 10];
};

struct JpegErrorState {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

[[noreturn]] void JpegOnError(j_common_ptr cinfo) {
  longjmp(reinterpret_cast<JpegErrorState*>(cinfo->err)->jump, 1);
}
void JpegOnMessage(j_common_ptr, int) {}

void JpegInitDestination(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  sink->pub.next_output_byte = sink->buffer;
  sink->pub.free_in_buffer = sizeof sink->buffer;
}
boolean JpegEmptyBuffer(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  if (!sink->out->Put(sink->buffer, sizeof sink->buffer)) {
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
  sink->pub.next_output_byte = sink->buffer;
  sink->pub.free_in_buffer = sizeof sink->buffer;
  return TRUE;
}
void JpegTermDestination(j_compress_ptr cinfo) {
  auto* sink = reinterpret_cast<JpegSink*>(cinfo->dest);
  const size_t used = sizeof sink->buffer - sink->pub.free_in_buffer;
  if (!sink->out->Put(sink->buffer, used)) {
    (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
  }
}

// As the whole-picture encoder: 4:2:0, quality 90, TurboJPEG's fast DCT below quality 96.
bool JpegStartGuarded(j_compress_ptr cinfo, JpegErrorState* state, int width, int height) {
  if (setjmp(state->jump)) return false;
  cinfo->image_width = static_cast<JDIMENSION>(width);
  cinfo->image_height = static_cast<JDIMENSION>(height);
  cinfo->in_color_space = JCS_EXT_BGRX;
  cinfo->input_components = 4;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, 90, TRUE);
  cinfo->dct_method = JDCT_FASTEST;
  jpeg_set_colorspace(cinfo, JCS_YCbCr);
  cinfo->comp_info[0].h_samp_factor = 2;
  cinfo->comp_info[0].v_samp_factor = 2;
  for (int c = 1; c < 3; ++c) {
    cinfo->comp_info[c].h_samp_factor = 1;
    cinfo->comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(cinfo, TRUE);
  return true;
}

bool JpegRowsGuarded(j_compress_ptr cinfo, JpegErrorState* state, JSAMPARRAY rows, int count) {
  if (setjmp(state->jump)) return false;
  JDIMENSION done = 0;
  while (done < static_cast<JDIMENSION>(count)) {
    done += jpeg_write_scanlines(cinfo, rows + done, static_cast<JDIMENSION>(count) - done);
  }
  return true;
}

bool JpegEndGuarded(j_compress_ptr cinfo, JpegErrorState* state) {
  if (setjmp(state->jump)) return false;
  jpeg_finish_compress(cinfo);
  return true;
}

class JpegRowEncoder final : public RowEncoder {
 public:
  explicit JpegRowEncoder(std::unique_ptr<AtomicFileWriter> file) : out_(std::move(file)) {}
  ~JpegRowEncoder() override {
    if (created_) jpeg_destroy_compress(&cinfo_);
  }

  bool Start(int width, int height) {
    sink_.reset(new (std::nothrow) JpegSink());
    if (!sink_) {
      SetLastError("out of memory");
      return false;
    }
    cinfo_.err = jpeg_std_error(&state_.pub);
    state_.pub.error_exit = JpegOnError;
    state_.pub.emit_message = JpegOnMessage;
    if (setjmp(state_.jump)) return Fail();
    jpeg_create_compress(&cinfo_);
    created_ = true;
    sink_->out = &out_;
    sink_->pub.init_destination = JpegInitDestination;
    sink_->pub.empty_output_buffer = JpegEmptyBuffer;
    sink_->pub.term_destination = JpegTermDestination;
    cinfo_.dest = &sink_->pub;
    return JpegStartGuarded(&cinfo_, &state_, width, height) || Fail();
  }
  bool WriteRows(const uint32_t* rows, size_t stride, int count) override {
    try {
      pointers_.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
      SetLastError("out of memory");
      return false;
    }
    for (int r = 0; r < count; ++r) {
      pointers_[static_cast<size_t>(r)] =
          reinterpret_cast<JSAMPROW>(const_cast<uint32_t*>(rows + static_cast<size_t>(r) * stride));
    }
    return JpegRowsGuarded(&cinfo_, &state_, pointers_.data(), count) || Fail();
  }
  bool Finish() override { return (JpegEndGuarded(&cinfo_, &state_) || Fail()) && out_.Commit(); }

 private:
  bool Fail() {
    SetLastError(out_.Failed() ? out_.Reason() : "cannot encode JPEG");
    return false;
  }
  BufferedOutput out_;
  jpeg_compress_struct cinfo_{};
  JpegErrorState state_{};
  std::unique_ptr<JpegSink> sink_;
  std::vector<JSAMPROW> pointers_;
  bool created_ = false;
};

// --- TIFF, written straight into the new file (libtiff seeks back to finish its header).

struct TiffFile {
  File* file;
  uint64_t pos;
  uint64_t size;
  std::string reason;
};

tmsize_t TiffRead(thandle_t h, void* data, tmsize_t length) {
  auto* f = static_cast<TiffFile*>(h);
  if (length <= 0) return 0;
  try {
    const size_t n = f->file->ReadAt(f->pos, data, static_cast<size_t>(length));
    f->pos += n;
    return static_cast<tmsize_t>(n);
  } catch (const FileError& e) {
    f->reason = e.what();
    return -1;
  }
}

tmsize_t TiffWrite(thandle_t h, void* data, tmsize_t length) {
  auto* f = static_cast<TiffFile*>(h);
  if (length < 0) return -1;
  try {
    f->file->WriteAt(f->pos, data, static_cast<size_t>(length));
  } catch (const FileError& e) {
    f->reason = e.what();
    return -1;
  }
  f->pos += static_cast<uint64_t>(length);
  f->size = std::max(f->size, f->pos);
  return length;
}

toff_t TiffSeek(thandle_t h, toff_t offset, int whence) {
  auto* f = static_cast<TiffFile*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->pos;
  if (whence == SEEK_END) base = f->size;
  f->pos = base + offset;
  return f->pos;
}
int TiffClose(thandle_t) {
  return 0;
}
toff_t TiffSize(thandle_t h) {
  return static_cast<TiffFile*>(h)->size;
}
int TiffMap(thandle_t, void**, toff_t*) {
  return 0;
}
void TiffUnmap(thandle_t, void*, toff_t) {}
int TiffOnMessage(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

class TiffRowEncoder final : public RowEncoder {
 public:
  explicit TiffRowEncoder(std::unique_ptr<AtomicFileWriter> file) : writer_(std::move(file)) {}
  ~TiffRowEncoder() override {
    if (tif_) TIFFClose(tif_);
  }

  // The tags of the whole-picture encoder for an opaque picture: RGB, 8 bits, Deflate with the
  // horizontal predictor.
  bool Start(int width, int height) {
    file_ = {&writer_->Output(), 0, 0, {}};
    TiffOptions options = MakeTiffOptions(TiffOnMessage, nullptr, 0);
    if (!options) {
      SetLastError("out of memory");
      return false;
    }
    tif_ = TIFFClientOpenExt("file", "wm", &file_, TiffRead, TiffWrite, TiffSeek, TiffClose,
                             TiffSize, TiffMap, TiffUnmap, options.get());
    if (!tif_) return Fail();
    width_ = width;
    TIFFSetField(tif_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width));
    TIFFSetField(tif_, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height));
    TIFFSetField(tif_, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif_, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif_, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif_, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(tif_, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    TIFFSetField(tif_, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif_, 0));
    try {
      row_.resize(static_cast<size_t>(width) * 3);
    } catch (const std::bad_alloc&) {
      SetLastError("out of memory");
      return false;
    }
    return true;
  }
  bool WriteRows(const uint32_t* rows, size_t stride, int count) override {
    for (int r = 0; r < count; ++r) {
      const uint32_t* src = rows + static_cast<size_t>(r) * stride;
      for (int x = 0; x < width_; ++x) {
        uint8_t* d = &row_[static_cast<size_t>(x) * 3];
        d[0] = static_cast<uint8_t>(src[x] >> 16);
        d[1] = static_cast<uint8_t>(src[x] >> 8);
        d[2] = static_cast<uint8_t>(src[x]);
      }
      if (TIFFWriteScanline(tif_, row_.data(), next_++, 0) < 0) return Fail();
    }
    return true;
  }
  bool Finish() override {
    TIFF* tif = tif_;
    tif_ = nullptr;
    TIFFClose(tif);  // writes the directory
    if (!file_.reason.empty()) return Fail();
    try {
      writer_->Commit();
    } catch (const FileError& e) {
      file_.reason = e.what();
      return Fail();
    }
    return true;
  }

 private:
  bool Fail() {
    writer_->Fail();
    SetLastError(file_.reason.empty() ? "cannot encode TIFF"
                                      : "cannot write file: " + file_.reason);
    return false;
  }
  std::unique_ptr<AtomicFileWriter> writer_;
  TiffFile file_{};
  TIFF* tif_ = nullptr;
  std::vector<uint8_t> row_;
  int width_ = 0;
  uint32_t next_ = 0;
};

template <typename Encoder>
std::unique_ptr<RowEncoder> Open(const std::string& path, int width, int height) {
  std::unique_ptr<AtomicFileWriter> file = AtomicFileWriter::Open(path);
  if (!file) {
    if (LastError().empty()) SetLastError("cannot create file: " + path);
    return nullptr;
  }
  auto encoder = std::make_unique<Encoder>(std::move(file));
  if (!encoder->Start(width, height)) return nullptr;
  return encoder;
}

}  // namespace

bool EncodesRows(const ImageEncoder& encoder) {
  return encoder.mimeType == "image/png" || encoder.mimeType == "image/jpeg" ||
         encoder.mimeType == "image/tiff";
}

std::unique_ptr<RowEncoder> OpenRowEncoder(const std::string& path, const ImageEncoder& encoder,
                                           int width, int height) {
  SetLastError(std::string());
  if (width <= 0 || height <= 0) return nullptr;
  if (encoder.mimeType == "image/png") return Open<PngRowEncoder>(path, width, height);
  if (encoder.mimeType == "image/jpeg") return Open<JpegRowEncoder>(path, width, height);
  if (encoder.mimeType == "image/tiff") return Open<TiffRowEncoder>(path, width, height);
  return nullptr;
}

}  // namespace platform
