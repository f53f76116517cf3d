// Encoders that spread their compression over the thread pool. Rows are gathered into blocks of
// a fixed number of rows and every finished block is compressed as a task of its own, so the
// bytes depend only on the pixels and the settings: never on the number of threads, nor on how
// many rows each call hands in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/parallel.h"

namespace platform {

// Where encoded bytes go, in order. False stops the encoder (the sink keeps its own reason).
using ByteSink = FunctionRef<bool(const uint8_t* data, size_t size)>;

// The deflate levels of PNG and TIFF output. Photos filtered per row compress at PNG's level to
// files a third smaller than libvips' default PNG of the same picture (level 6, unfiltered), in a
// quarter of level 6's time; TIFF strips at theirs to files smaller than libtiff's default level
// gave, in less than half the time.
inline constexpr int kPngDeflateLevel = 2;
inline constexpr int kTiffDeflateLevel = 3;

// A whole PNG (signature, IHDR, optional iCCP, IDAT, IEND) from rows of 0xAARRGGBB pixels, 8 bits
// a sample, or of 0xAAAARRRRGGGGBBBB pixels, 16 bits a sample: RGB, or RGBA with straight alpha.
// Each row takes the filter of least absolute sum (libpng's heuristic); the blocks are deflated on
// the pool and joined into the one zlib stream PNG holds: each ends on a byte boundary with a sync
// flush and starts from the previous block's last 32 KiB as its dictionary, so the stream
// compresses nearly as well as a single pass, and the Adler-32s of the blocks are combined.
class ParallelPngEncoder {
 public:
  struct Settings {
    int width = 0;
    int height = 0;
    bool alpha = false;
    int bits = 8;  // 8: rows of uint32_t; 16: rows of uint64_t
    int level = kPngDeflateLevel;
    const std::vector<uint8_t>* iccProfile = nullptr;  // written as iCCP when not empty
  };
  // Writes the chunks before the pixels. Null with the reason in LastError() (a size PNG cannot
  // hold, out of memory, the sink refusing).
  static std::unique_ptr<ParallelPngEncoder> Start(const Settings& settings, ByteSink sink);
  ~ParallelPngEncoder();
  ParallelPngEncoder(const ParallelPngEncoder&) = delete;
  ParallelPngEncoder& operator=(const ParallelPngEncoder&) = delete;

  // The next count rows, row r at rows + r * stride (in pixels): Stage, every job on the pool,
  // then Emit. False with LastError() set.
  bool WriteRows(const uint32_t* rows, size_t stride, int count, ByteSink sink);
  bool WriteRows(const uint64_t* rows, size_t stride, int count, ByteSink sink);
  // The same in three steps, for callers that run the jobs themselves: Stage copies the rows
  // (their buffer may be reused once it returns) and tells how many jobs they finished;
  // RunJob(0 .. jobs - 1) may run on any threads at once; Emit hands the jobs' bytes to sink in
  // order. Stage -1 and Emit false with LastError() set.
  int Stage(const uint32_t* rows, size_t stride, int count);
  int Stage(const uint64_t* rows, size_t stride, int count);  // 16 bits a sample
  void RunJob(int job);
  bool Emit(ByteSink sink);
  // After the last row: the end of the zlib stream and IEND. False when rows are missing.
  bool Finish(ByteSink sink);

  // Rows in each block of a picture this wide (the last block may have fewer).
  static int BlockRows(int width, bool alpha, int bits = 8);

 private:
  struct Block;
  explicit ParallelPngEncoder(const Settings& settings);
  template <typename Pixel>
  int StageRows(const Pixel* rows, size_t stride, int count);

  Settings settings_;
  size_t pixelBytes_;
  int blockRows_;
  int windowRows_;  // rows whose filtered bytes make up a deflate window
  int rowsIn_ = 0;
  uint32_t adler_ = 1;
  // The packed rows before the current block: the last windowRows_ of them and the one above
  // (zeros above the top), from which each block remakes its dictionary.
  std::vector<uint8_t> tail_;
  std::vector<std::unique_ptr<Block>> ready_;
  std::unique_ptr<Block> current_;
  bool failed_ = false;
};

// TIFF strips for Adobe Deflate compression with the horizontal predictor, from rows of
// 0xAARRGGBB pixels: 3 samples (RGB) or 4 (RGBA, the alpha byte as given); with 16 bits a sample,
// from rows of 0xAAAARRRRGGGGBBBB pixels, each sample in the host's byte order (that of the files
// libtiff writes). Each finished strip
// is compressed on the pool as its own zlib stream, ready for TIFFWriteRawStrip.
class TiffStripEncoder {
 public:
  // Receives each strip, in order from strip 0.
  using StripSink = FunctionRef<bool(uint32_t strip, const uint8_t* data, size_t size)>;

  TiffStripEncoder(int width, int height, int samples, int bits = 8, int level = kTiffDeflateLevel);
  ~TiffStripEncoder();
  TiffStripEncoder(const TiffStripEncoder&) = delete;
  TiffStripEncoder& operator=(const TiffStripEncoder&) = delete;

  // The RowsPerStrip tag's value.
  int StripRows() const { return stripRows_; }
  // As ParallelPngEncoder's: WriteRows, or Stage, RunJob for each job and Emit.
  bool WriteRows(const uint32_t* rows, size_t stride, int count, StripSink sink);
  bool WriteRows(const uint64_t* rows, size_t stride, int count, StripSink sink);
  int Stage(const uint32_t* rows, size_t stride, int count);
  int Stage(const uint64_t* rows, size_t stride, int count);  // 16 bits a sample
  void RunJob(int job);
  bool Emit(StripSink sink);
  // True when every row has been handed in (and so every strip written).
  bool Complete() const { return rowsIn_ == height_; }

 private:
  struct Strip;
  template <typename Pixel>
  int StageRows(const Pixel* rows, size_t stride, int count);

  int width_;
  int height_;
  int samples_;
  int bits_;
  int level_;
  int stripRows_;
  int rowsIn_ = 0;
  uint32_t nextStrip_ = 0;
  std::vector<std::unique_ptr<Strip>> ready_;
  std::unique_ptr<Strip> current_;
  bool failed_ = false;
};

}  // namespace platform
