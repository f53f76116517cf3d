// Opaque pictures encoded from the top down as their rows arrive, for callers that never hold
// the whole picture. Each format's row encoder sits in the table of formats beside its
// whole-file encoder: with the same options, the file holds the same bytes EncodeImageFile
// writes for an opaque image of the same pixels. The target is replaced atomically on Finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/codecs.h"

namespace platform {

class RowEncoder {
 public:
  virtual ~RowEncoder() = default;
  RowEncoder(const RowEncoder&) = delete;
  RowEncoder& operator=(const RowEncoder&) = delete;

  int Height() const { return height_; }
  int RowsWritten() const { return next_; }
  // 8: rows are handed in as uint32_t pixels; 16 (opened with sampleBits 16): as uint64_t
  // pixels 0xAAAARRRRGGGGBBBB. Rows of the other depth are refused.
  int SampleBits() const { return sampleBits_; }
  // The next count rows, row r at rows + r * stride (in pixels, 0xAARRGGBB with alpha 255).
  // False on failure with the reason in LastError(); every later call fails too, with the same
  // reason. Rows beyond the last one are refused (and nothing is written). May throw FileError.
  bool WriteRows(const uint32_t* rows, size_t stride, int count);
  bool WriteRows(const uint64_t* rows, size_t stride, int count);
  // WriteRows in three steps, for callers whose own work fills the thread pool, so that they
  // run the compression of encoders that spread it over the pool: StageRows takes the rows
  // (their buffer may be reused once it returns) and tells how many jobs wait since the last
  // EmitJobs (rows staged twice make the jobs of both), -1 on failure as WriteRows fails;
  // RunJob(0 .. jobs - 1) may run on any threads at once; EmitJobs then writes what they made
  // (false on failure as WriteRows fails; may throw FileError).
  int StageRows(const uint32_t* rows, size_t stride, int count);
  int StageRows(const uint64_t* rows, size_t stride, int count);
  virtual void RunJob(int /*job*/) {}
  bool EmitJobs();
  // After the last row: completes the file and puts it in place of the target. False on failure
  // with the reason in LastError(), and when rows are missing: the target is then left as it
  // was. May throw FileError.
  bool Finish();

 protected:
  explicit RowEncoder(int height) : height_(height) {}
  // Before the first row: the depth the encoder was opened for.
  void SetSampleBits(int bits) { sampleBits_ = bits; }
  // The next count rows, all inside the picture and of the encoder's depth; false with the
  // reason in LastError(). Only encoders opened for 16 bits are handed uint64_t rows.
  virtual bool EncodeRows(const uint32_t* rows, size_t stride, int count) = 0;
  virtual bool EncodeRows(const uint64_t* /*rows*/, size_t /*stride*/, int /*count*/) {
    return false;
  }
  // StageRows' and EmitJobs' parts: by default the rows are encoded at once, with no jobs.
  virtual int StageEncodeRows(const uint32_t* rows, size_t stride, int count) {
    return EncodeRows(rows, stride, count) ? 0 : -1;
  }
  virtual int StageEncodeRows(const uint64_t* rows, size_t stride, int count) {
    return EncodeRows(rows, stride, count) ? 0 : -1;
  }
  virtual bool EmitEncoded() { return true; }
  // Every row is in: the file's end, then the commit.
  virtual bool FinishFile() = 0;

 private:
  template <typename Pixel>
  int StageRows(const Pixel* rows, size_t stride, int count, bool staged);
  bool Fail();
  int height_;
  int sampleBits_ = 8;
  int next_ = 0;
  bool failed_ = false;
  std::string reason_;
};

// A row encoder of width x height pixels for encoder (one of ImageEncoders()) into path, with
// options as EncodeImageFile takes them (the ICC profile goes out before the first row). Null
// without a reason when the format has no row form (EncodesRows false: then EncodeImageFile is
// the way), or with one in LastError() when the target cannot be created, the size is not
// positive or the options ask for what the encoder cannot do (a sample depth other than 8, but
// 16 for PNG and TIFF).
std::unique_ptr<RowEncoder> OpenRowEncoder(const std::string& path, const ImageEncoder& encoder,
                                           int width, int height, const EncodeOptions& options);
// True when encoder's format has a row encoder (PNG, JPEG and TIFF), whatever the options.
bool EncodesRows(const ImageEncoder& encoder);

}  // namespace platform
