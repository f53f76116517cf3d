#include "platform/parallel_encode.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/types.h"

namespace platform {

namespace {

// A block or strip holds about this many bytes of packed rows: small enough that a band of a
// few dozen rows makes several tasks, large enough that the flushes cost almost nothing.
constexpr size_t kBlockBytes = size_t{128} << 10;
constexpr size_t kWindowBytes = size_t{32} << 10;

int RowsPerBlock(size_t rowBytes, int height) {
  return static_cast<int>(
      std::clamp<size_t>(kBlockBytes / rowBytes, 1, static_cast<size_t>(height)));
}

// R, G, B (and A) bytes of each pixel, in that order.
void PackRow(const uint32_t* src, int width, size_t channels, uint8_t* out) {
  if (channels == 4) {
    for (int x = 0; x < width; ++x, out += 4) {
      const uint32_t v = src[x];
      out[0] = static_cast<uint8_t>(v >> 16);
      out[1] = static_cast<uint8_t>(v >> 8);
      out[2] = static_cast<uint8_t>(v);
      out[3] = static_cast<uint8_t>(v >> 24);
    }
  } else {
    for (int x = 0; x < width; ++x, out += 3) {
      const uint32_t v = src[x];
      out[0] = static_cast<uint8_t>(v >> 16);
      out[1] = static_cast<uint8_t>(v >> 8);
      out[2] = static_cast<uint8_t>(v);
    }
  }
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A chunk whose data already sits at chunk[8 ..]: fills in the length, the type and the CRC.
void SealChunk(std::vector<uint8_t>& chunk, const char type[4]) {
  const size_t length = chunk.size() - 8;
  PutBe32(chunk.data(), static_cast<uint32_t>(length));
  std::memcpy(chunk.data() + 4, type, 4);
  const uLong crc = crc32_z(crc32(0, nullptr, 0), chunk.data() + 4, length + 4);
  chunk.resize(chunk.size() + 4);
  PutBe32(chunk.data() + chunk.size() - 4, static_cast<uint32_t>(crc));
}

bool PutChunk(ByteSink sink, const char type[4], const uint8_t* data, size_t size) {
  std::vector<uint8_t> chunk(8 + size);
  if (size > 0) std::memcpy(chunk.data() + 8, data, size);
  SealChunk(chunk, type);
  return sink(chunk.data(), chunk.size());
}

// PNG's filters on one row: type 0 to 4 against the row above, the result after the type byte.
uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Filter type into out: each byte less its prediction from a (left), b (above), c (above left);
// the first pixel has nothing to its left.
template <int type>
void FilterRow(const uint8_t* row, const uint8_t* above, size_t bytes, size_t bpp, uint8_t* out) {
  auto predict = [](int a, int b, int c) {
    if constexpr (type == 1) return a;
    if constexpr (type == 2) return b;
    if constexpr (type == 3) return (a + b) >> 1;
    if constexpr (type == 4) return static_cast<int>(Paeth(a, b, c));
  };
  const size_t first = std::min(bpp, bytes);
  for (size_t i = 0; i < first; ++i)
    out[i] = static_cast<uint8_t>(row[i] - predict(0, above[i], 0));
  for (size_t i = first; i < bytes; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - predict(row[i - bpp], above[i], above[i - bpp]));
  }
}

// The bytes' absolute sum, each taken as signed.
uint64_t AbsoluteSum(const uint8_t* p, size_t bytes) {
  uint64_t sum = 0;
  for (size_t i = 0; i < bytes; ++i)
    sum += static_cast<unsigned>(std::abs(static_cast<int8_t>(p[i])));
  return sum;
}

// The filter of least absolute sum, written as its type byte and the filtered row; ties go to
// the lower type, as in libpng.
void FilterBest(const uint8_t* row, const uint8_t* above, size_t bytes, size_t bpp, uint8_t* out,
                uint8_t* scratch) {
  using Filter = void (*)(const uint8_t*, const uint8_t*, size_t, size_t, uint8_t*);
  static constexpr Filter kFilters[] = {FilterRow<1>, FilterRow<2>, FilterRow<3>, FilterRow<4>};
  std::memcpy(out + 1, row, bytes);
  out[0] = 0;
  uint64_t best = AbsoluteSum(row, bytes);
  for (int type = 1; type <= 4; ++type) {
    kFilters[type - 1](row, above, bytes, bpp, scratch);
    const uint64_t sum = AbsoluteSum(scratch, bytes);
    if (sum < best) {
      best = sum;
      out[0] = static_cast<uint8_t>(type);
      std::memcpy(out + 1, scratch, bytes);
    }
  }
}

// One raw-deflate stream per thread and level, reset between blocks instead of set up again.
struct ThreadDeflater {
  z_stream z{};
  int level = -100;
  ~ThreadDeflater() {
    if (level != -100) deflateEnd(&z);
  }
  z_stream* For(int wanted) {
    if (level == wanted) {
      if (deflateReset(&z) == Z_OK) return &z;
      deflateEnd(&z);
      level = -100;
    } else if (level != -100) {
      deflateEnd(&z);
      level = -100;
    }
    z = z_stream{};
    if (deflateInit2(&z, wanted, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    level = wanted;
    return &z;
  }
};

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

libdeflate_compressor* ThreadCompressor(int level) {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
  thread_local int compressorLevel = -1;
  if (!compressor || compressorLevel != level) {
    compressor.reset(libdeflate_alloc_compressor(level));
    compressorLevel = level;
  }
  return compressor.get();
}

// Runs task over every ready item on the pool. False with LastError() set: "out of memory", or
// failure when a task returned false.
template <typename Item, typename Task>
bool RunOnPool(std::vector<std::unique_ptr<Item>>& items, const char* failure, Task task) {
  std::atomic<bool> ok{true};
  try {
    ParallelFor(items.size(), [&](size_t i) {
      if (!task(*items[i])) ok = false;
    });
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return false;
  }
  if (!ok) SetLastError(failure);
  return ok;
}

}  // namespace

// --- PNG

struct ParallelPngEncoder::Block {
  int rows = 0;
  bool last = false;  // the picture's last block: the stream's final deflate block
  bool first = false;
  std::vector<uint8_t> packed;    // the row above, then the block's rows
  std::vector<uint8_t> filtered;  // each row's type byte and filtered bytes
  std::vector<uint8_t> dictionary;
  std::vector<uint8_t> chunk;  // the finished IDAT chunk
  uint32_t adler = 1;
};

ParallelPngEncoder::ParallelPngEncoder(const Settings& settings)
    : settings_(settings),
      pixelBytes_(settings.alpha ? 4 : 3),
      blockRows_(BlockRows(settings.width, settings.alpha)) {}

ParallelPngEncoder::~ParallelPngEncoder() = default;

int ParallelPngEncoder::BlockRows(int width, bool alpha) {
  return RowsPerBlock(1 + static_cast<size_t>(width) * (alpha ? 4 : 3), 1 << 30);
}

std::unique_ptr<ParallelPngEncoder> ParallelPngEncoder::Start(const Settings& settings,
                                                              ByteSink sink) {
  // Each packed row fits a block's 32-bit sizes, and the level is one deflate knows.
  if (settings.width <= 0 || settings.height <= 0 || settings.width > (1 << 28) ||
      settings.level < 0 || settings.level > 9) {
    SetLastError("image size not allowed for PNG");
    return nullptr;
  }
  try {
    std::unique_ptr<ParallelPngEncoder> encoder(new ParallelPngEncoder(settings));
    encoder->lastRow_.assign(static_cast<size_t>(settings.width) * encoder->pixelBytes_, 0);
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!sink(kSignature, sizeof kSignature)) return nullptr;
    uint8_t header[13];
    PutBe32(header, static_cast<uint32_t>(settings.width));
    PutBe32(header + 4, static_cast<uint32_t>(settings.height));
    header[8] = 8;
    header[9] = settings.alpha ? 6 : 2;
    header[10] = header[11] = header[12] = 0;
    if (!PutChunk(sink, "IHDR", header, sizeof header)) return nullptr;
    if (settings.iccProfile != nullptr && !settings.iccProfile->empty()) {
      const std::vector<uint8_t>& profile = *settings.iccProfile;
      std::vector<uint8_t> data(14 + compressBound(profile.size()));
      std::memcpy(data.data(), "ICC profile\0\0", 13);  // the name, its end, method 0 (zlib)
      uLongf size = data.size() - 13;
      if (compress2(data.data() + 13, &size, profile.data(), profile.size(), 9) != Z_OK) {
        SetLastError("cannot encode PNG");
        return nullptr;
      }
      if (!PutChunk(sink, "iCCP", data.data(), 13 + size)) return nullptr;
    }
    return encoder;
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return nullptr;
  }
}

bool ParallelPngEncoder::WriteRows(const uint32_t* rows, size_t stride, int count, ByteSink sink) {
  if (failed_) return false;
  if (count < 0 || count > settings_.height - rowsIn_) {
    SetLastError("more rows than the picture has");
    return failed_ = true, false;
  }
  const size_t rowBytes = static_cast<size_t>(settings_.width) * pixelBytes_;
  try {
    for (int r = 0; r < count; ++r) {
      if (!current_) {
        current_ = std::make_unique<Block>();
        const int rowsLeft = settings_.height - rowsIn_;
        const int blockRows = std::min(blockRows_, rowsLeft);
        current_->first = rowsIn_ == 0;
        current_->last = blockRows == rowsLeft;
        current_->packed.resize((static_cast<size_t>(blockRows) + 1) * rowBytes);
        std::memcpy(current_->packed.data(), lastRow_.data(), rowBytes);
      }
      Block& block = *current_;
      uint8_t* packed = block.packed.data() + (static_cast<size_t>(block.rows) + 1) * rowBytes;
      PackRow(rows + static_cast<size_t>(r) * stride, settings_.width, pixelBytes_, packed);
      ++block.rows;
      ++rowsIn_;
      if ((static_cast<size_t>(block.rows) + 1) * rowBytes == block.packed.size()) {
        std::memcpy(lastRow_.data(), packed, rowBytes);
        ready_.push_back(std::move(current_));
      }
    }
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return failed_ = true, false;
  }
  if (ready_.empty()) return true;
  if (!CompressReady(sink)) failed_ = true;
  return !failed_;
}

bool ParallelPngEncoder::CompressReady(ByteSink sink) {
  const size_t rowBytes = static_cast<size_t>(settings_.width) * pixelBytes_;
  const size_t bpp = pixelBytes_;
  bool filteredOk = RunOnPool(ready_, "cannot encode PNG", [&](Block& block) {
    block.filtered.resize(static_cast<size_t>(block.rows) * (rowBytes + 1));
    std::vector<uint8_t> scratch(rowBytes);
    for (int r = 0; r < block.rows; ++r) {
      const uint8_t* above = block.packed.data() + static_cast<size_t>(r) * rowBytes;
      FilterBest(above + rowBytes, above, rowBytes, bpp,
                 block.filtered.data() + static_cast<size_t>(r) * (rowBytes + 1), scratch.data());
    }
    std::vector<uint8_t>().swap(block.packed);
    block.adler = static_cast<uint32_t>(
        adler32_z(adler32(0, nullptr, 0), block.filtered.data(), block.filtered.size()));
    return true;
  });
  if (!filteredOk) return false;

  // Each block's dictionary: the last 32 KiB of what precedes it in the stream.
  try {
    for (auto& block : ready_) {
      block->dictionary = history_;
      const std::vector<uint8_t>& f = block->filtered;
      const size_t take = std::min(f.size(), kWindowBytes);
      history_.insert(history_.end(), f.end() - static_cast<ptrdiff_t>(take), f.end());
      if (history_.size() > kWindowBytes) {
        history_.erase(history_.begin(), history_.end() - static_cast<ptrdiff_t>(kWindowBytes));
      }
    }
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return false;
  }

  const int level = settings_.level;
  bool deflatedOk = RunOnPool(ready_, "cannot encode PNG", [&](Block& block) {
    thread_local ThreadDeflater deflater;
    z_stream* z = deflater.For(level);
    if (z == nullptr) throw std::bad_alloc();
    if (!block.dictionary.empty() &&
        deflateSetDictionary(z, block.dictionary.data(),
                             static_cast<uInt>(block.dictionary.size())) != Z_OK) {
      return false;
    }
    size_t at = 8;  // after the chunk's length and type
    block.chunk.resize(at + 2 + deflateBound(z, block.filtered.size()) + 16);
    if (block.first) {
      // The zlib header: a 32 KiB window, the level's class, the check bits.
      const int levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
      const unsigned header = (0x78u << 8) | (static_cast<unsigned>(levelClass) << 6);
      block.chunk[at++] = 0x78;
      block.chunk[at++] = static_cast<uint8_t>((header | (31 - header % 31)) & 0xFF);
    }
    z->next_in = block.filtered.data();
    z->avail_in = static_cast<uInt>(block.filtered.size());
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z->next_out = block.chunk.data() + at;
      z->avail_out = static_cast<uInt>(block.chunk.size() - at);
      const int status = deflate(z, flush);
      at = block.chunk.size() - z->avail_out;
      if (status == Z_STREAM_END || (status == Z_OK && z->avail_out > 0 && flush == Z_SYNC_FLUSH)) {
        break;
      }
      if (status != Z_OK && status != Z_BUF_ERROR) return false;
      block.chunk.resize(block.chunk.size() * 2);
    }
    block.chunk.resize(at);
    std::vector<uint8_t>().swap(block.filtered);
    std::vector<uint8_t>().swap(block.dictionary);
    SealChunk(block.chunk, "IDAT");
    return true;
  });
  if (!deflatedOk) return false;
  for (auto& block : ready_) {
    adler_ = static_cast<uint32_t>(
        adler32_combine(adler_, block->adler,
                        static_cast<z_off_t>(static_cast<size_t>(block->rows) * (rowBytes + 1))));
    if (!sink(block->chunk.data(), block->chunk.size())) return false;
  }
  ready_.clear();
  return true;
}

bool ParallelPngEncoder::Finish(ByteSink sink) {
  if (failed_) return false;
  if (rowsIn_ != settings_.height) {
    SetLastError("fewer rows than the picture has");
    return failed_ = true, false;
  }
  uint8_t trailer[4];
  PutBe32(trailer, adler_);
  try {
    if (!PutChunk(sink, "IDAT", trailer, sizeof trailer) || !PutChunk(sink, "IEND", nullptr, 0)) {
      return failed_ = true, false;
    }
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return failed_ = true, false;
  }
  return true;
}

// --- TIFF

struct TiffStripEncoder::Strip {
  uint32_t index = 0;
  int rows = 0;
  int capacity = 0;
  std::vector<uint8_t> packed;
  std::vector<uint8_t> compressed;
};

TiffStripEncoder::TiffStripEncoder(int width, int height, int samples, int level)
    : width_(width),
      height_(height),
      samples_(samples),
      level_(level),
      stripRows_(
          RowsPerBlock(static_cast<size_t>(std::max(width, 1)) * samples, std::max(height, 1))) {}

TiffStripEncoder::~TiffStripEncoder() = default;

bool TiffStripEncoder::WriteRows(const uint32_t* rows, size_t stride, int count, StripSink sink) {
  if (failed_) return false;
  if (count < 0 || count > height_ - rowsIn_) {
    SetLastError("more rows than the picture has");
    return failed_ = true, false;
  }
  const size_t rowBytes = static_cast<size_t>(width_) * samples_;
  try {
    for (int r = 0; r < count; ++r) {
      if (!current_) {
        current_ = std::make_unique<Strip>();
        current_->index = nextStrip_++;
        current_->capacity = std::min(stripRows_, height_ - rowsIn_);
        current_->packed.resize(static_cast<size_t>(current_->capacity) * rowBytes);
      }
      Strip& strip = *current_;
      PackRow(rows + static_cast<size_t>(r) * stride, width_, static_cast<size_t>(samples_),
              strip.packed.data() + static_cast<size_t>(strip.rows) * rowBytes);
      ++rowsIn_;
      if (++strip.rows == strip.capacity) ready_.push_back(std::move(current_));
    }
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return failed_ = true, false;
  }
  if (ready_.empty()) return true;
  if (!CompressReady(sink)) failed_ = true;
  return !failed_;
}

bool TiffStripEncoder::CompressReady(StripSink sink) {
  const size_t rowBytes = static_cast<size_t>(width_) * samples_;
  const size_t samples = static_cast<size_t>(samples_);
  const int level = level_;
  const bool ok = RunOnPool(ready_, "cannot encode TIFF", [&](Strip& strip) {
    // The horizontal predictor: each sample less the same sample of the pixel to its left.
    for (int r = 0; r < strip.rows; ++r) {
      uint8_t* row = strip.packed.data() + static_cast<size_t>(r) * rowBytes;
      for (size_t i = rowBytes; i-- > samples;)
        row[i] = static_cast<uint8_t>(row[i] - row[i - samples]);
    }
    libdeflate_compressor* compressor = ThreadCompressor(level);
    if (compressor == nullptr) throw std::bad_alloc();
    strip.compressed.resize(libdeflate_zlib_compress_bound(compressor, strip.packed.size()));
    const size_t size =
        libdeflate_zlib_compress(compressor, strip.packed.data(), strip.packed.size(),
                                 strip.compressed.data(), strip.compressed.size());
    if (size == 0) return false;
    strip.compressed.resize(size);
    std::vector<uint8_t>().swap(strip.packed);
    return true;
  });
  if (!ok) return false;
  for (auto& strip : ready_) {
    if (!sink(strip->index, strip->compressed.data(), strip->compressed.size())) return false;
  }
  ready_.clear();
  return true;
}

}  // namespace platform
