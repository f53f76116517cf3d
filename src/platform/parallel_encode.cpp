/*
 * Packs pixel rows into blocks, compresses the blocks in parallel and hands the results to a sink
 * in picture order, as one PNG stream or as separate TIFF strips. A round has three steps: Stage
 * copies rows and returns how many full blocks are waiting, RunJob works on one block and touches
 * no other, and Emit delivers them and empties the list. WriteRows does such a round on the shared
 * pool. PNG blocks join into a single deflate stream, so each carries earlier rows as its
 * dictionary, while TIFF strips stand alone. Once failed_ is set, Stage and Emit refuse further
 * work.
 */
#include "platform/parallel_encode.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/codecs/codec.h"
#include "platform/types.h"

namespace platform {

namespace {

// A block or strip holds about this many bytes of packed rows: small enough that a band of a
// few dozen rows makes several tasks, large enough that the flushes cost almost nothing.
constexpr size_t kBlockBytes = size_t{128} << 10;
// Deflate looks back at most 32 KiB, so a longer dictionary would gain nothing.
constexpr size_t kWindowBytes = size_t{32} << 10;

// A row of 3001 bytes gives 131072 / 3001 = 43 rows; a row longer than a block gives 0, which the
// clamp raises to 1. rowBytes must not be zero and height must be at least 1.
int RowsPerBlock(size_t rowBytes, int height) {
  return static_cast<int>(
      std::clamp<size_t>(kBlockBytes / rowBytes, 1, static_cast<size_t>(height)));
}

// R, G, B (and A) bytes of each pixel, in that order.
void PackRow(const uint32_t* src, int width, size_t channels, uint8_t* out) {
  if (channels == 4) {
    for (int x = 0; x < width; ++x, out += 4) {
      // Alpha sits in the top byte: 0xFF102030 becomes 10 20 30 FF in hex. With three channels it
      // is simply dropped.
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

// 16-bit samples R, G, B (and A), big-endian as PNG stores them, or in the host's order.
template <bool bigEndian>
void PackRow(const uint64_t* src, int width, size_t channels, uint8_t* out) {
  auto put = [](uint8_t* p, uint64_t v) {
    // The cast keeps the low 16 bits, so callers only shift the wanted sample down and need not
    // mask it.
    const auto sample = static_cast<uint16_t>(v);
    if constexpr (bigEndian) {
      p[0] = static_cast<uint8_t>(sample >> 8);
      p[1] = static_cast<uint8_t>(sample);
    } else {
      std::memcpy(p, &sample, 2);
    }
  };
  for (int x = 0; x < width; ++x, out += 2 * channels) {
    const uint64_t v = src[x];
    put(out, v >> 32);
    put(out + 2, v >> 16);
    put(out + 4, v);
    if (channels == 4) put(out + 6, v >> 48);
  }
}

// Single bytes have no byte order, so the flag is ignored; the parameter lets StageRows make the
// same call for both pixel types.
void PackRowFor(const uint32_t* src, int width, size_t channels, bool, uint8_t* out) {
  PackRow(src, width, channels, out);
}
void PackRowFor(const uint64_t* src, int width, size_t channels, bool bigEndian, uint8_t* out) {
  if (bigEndian) {
    PackRow<true>(src, width, channels, out);
  } else {
    PackRow<false>(src, width, channels, out);
  }
}

// Bits per sample implied by the pixel type; StageRows compares it with the depth the encoder was
// set up for.
template <typename Pixel>
constexpr int kPixelBits = sizeof(Pixel) == 8 ? 16 : 8;

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// A chunk whose data already sits at chunk[8 ..]: fills in the length, the type and the CRC.
void SealChunk(std::vector<uint8_t>& chunk, const char type[4]) {
  // The eight bytes in front are the length and type fields, which the length does not count. The
  // CRC covers type and data, so the type has to be in place first. A 13-byte IHDR comes in as 21
  // bytes and leaves as 25.
  const size_t length = chunk.size() - 8;
  PutBe32(chunk.data(), static_cast<uint32_t>(length));
  std::memcpy(chunk.data() + 4, type, 4);
  const uLong crc = crc32_z(crc32(0, nullptr, 0), chunk.data() + 4, length + 4);
  chunk.resize(chunk.size() + 4);
  // The data pointer is fetched again because the resize may have moved the buffer.
  PutBe32(chunk.data() + chunk.size() - 4, static_cast<uint32_t>(crc));
}

bool PutChunk(ByteSink sink, const char type[4], const uint8_t* data, size_t size) {
  // This allocation may throw; Start and Finish catch it and report it.
  std::vector<uint8_t> chunk(8 + size);
  if (size > 0) std::memcpy(chunk.data() + 8, data, size);
  SealChunk(chunk, type);
  return sink(chunk.data(), chunk.size());
}

// PNG's filters on one row: type 0 to 4 against the row above, the result after the type byte.
uint8_t Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  // The order of the ties, left, above, above left, is fixed by PNG, and a decoder must repeat it
  // to undo the filter. With a = 10, b = 30 and c = 20, p is 20 and the distances are 10, 10 and
  // 0, so c wins.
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
  // Differences wrap modulo 256 and the decoder's addition wraps back: 5 less 250 is stored as 11,
  // and 11 + 250 gives 5 again.
  const size_t first = std::min(bpp, bytes);
  for (size_t i = 0; i < first; ++i)
    out[i] = static_cast<uint8_t>(row[i] - predict(0, above[i], 0));
  for (size_t i = first; i < bytes; ++i) {
    out[i] = static_cast<uint8_t>(row[i] - predict(row[i - bpp], above[i], above[i - bpp]));
  }
}

// The bytes' absolute sum, each taken as signed.
uint64_t AbsoluteSum(const uint8_t* p, size_t bytes) {
  // Small differences in either direction count as small: the bytes 1, 255 and 128 add 1, 1 and
  // 128.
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
  // Unfiltered is the starting candidate, and a later type must be strictly smaller to replace it.
  // The choice depends on nothing but the row and the one above, which lets the next block
  // reproduce these bytes for its dictionary. out takes bytes + 1, scratch takes bytes.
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
  // -100 means that no stream is set up; it lies outside zlib's own levels, where -1 already has a
  // meaning.
  int level = -100;
  ~ThreadDeflater() {
    if (level != -100) deflateEnd(&z);
  }
  z_stream* For(int wanted) {
    if (level == wanted) {
      // A reset keeps the allocated tables but forgets the last block's history, so the dictionary
      // has to be set again each time. If the reset fails, the stream is torn down and built anew
      // below.
      if (deflateReset(&z) == Z_OK) return &z;
      deflateEnd(&z);
      level = -100;
    } else if (level != -100) {
      deflateEnd(&z);
      level = -100;
    }
    z = z_stream{};
    // Negative window bits ask for raw deflate with a 32 KiB window. Header and checksum must not
    // appear in every block, so RunJob writes the one header and Finish the one checksum.
    if (deflateInit2(&z, wanted, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return nullptr;
    level = wanted;
    return &z;
  }
};

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// The compressor belongs to the calling thread and stays valid until that thread asks for another
// level or ends. After a failed allocation the pointer is null, so the next call tries again even
// at the same level.
libdeflate_compressor* ThreadCompressor(int level) {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor;
  thread_local int compressorLevel = -1;
  if (!compressor || compressorLevel != level) {
    compressor.reset(libdeflate_alloc_compressor(level));
    compressorLevel = level;
  }
  return compressor.get();
}

// Runs every job of an encoder on the pool.
template <typename Encoder>
void RunJobsOnPool(Encoder& encoder, int jobs) {
  // The pool returns only when every job has ended, so Emit can read the blocks without a lock.
  // Jobs record running out of memory in their block instead of letting the exception reach the
  // pool.
  if (jobs > 0)
    ParallelFor(static_cast<size_t>(jobs), [&](size_t j) { encoder.RunJob(static_cast<int>(j)); });
}

// Stage, every job on the pool, then Emit.
template <typename Encoder, typename Pixel, typename Sink>
bool WriteRowsOnPool(Encoder& encoder, const Pixel* rows, size_t stride, int count, Sink sink) {
  // Zero is no error: the rows were taken but filled no block yet, and Emit then has nothing to
  // write.
  const int jobs = encoder.Stage(rows, stride, count);
  if (jobs < 0) return false;
  RunJobsOnPool(encoder, jobs);
  return encoder.Emit(sink);
}

}  // namespace

// --- PNG

struct ParallelPngEncoder::Block {
  int rows = 0;
  // The rows this block will hold, fixed when it is opened; the block becomes ready when rows
  // reaches it.
  int capacity = 0;
  int windowRows = 0;  // rows before the block's own, for its dictionary
  bool first = false;
  bool last = false;  // the picture's last block: the stream's final deflate block
  // The row above the window rows, the window rows, then the block's own rows.
  std::vector<uint8_t> packed;
  std::vector<uint8_t> chunk;  // the finished IDAT chunk
  // 1 is the Adler-32 of no data; RunJob replaces it with the checksum of the block's own filtered
  // rows.
  uint32_t adler = 1;
  // Points to a literal, so recording a failure needs no memory. RunJob sets it, and Emit reports
  // it.
  const char* failure = nullptr;
};

// windowRows_ is the window divided by the filtered row length, rounded up. With 1000 RGB pixels
// at 8 bits a filtered row has 3001 bytes, so (32768 + 3000) / 3001 = 11 rows, or 33011 bytes,
// cover the window.
ParallelPngEncoder::ParallelPngEncoder(const Settings& settings)
    : settings_(settings),
      pixelBytes_((settings.alpha ? 4 : 3) * (settings.bits == 16 ? 2 : 1)),
      blockRows_(BlockRows(settings.width, settings.alpha, settings.bits)),
      windowRows_(static_cast<int>((kWindowBytes + settings.width * pixelBytes_) /
                                   (1 + settings.width * pixelBytes_))) {}

// Defined where Block is complete, as deleting the blocks through their smart pointers requires.
ParallelPngEncoder::~ParallelPngEncoder() = default;

int ParallelPngEncoder::BlockRows(int width, bool alpha, int bits) {
  return RowsPerBlock(1 + static_cast<size_t>(width) * (alpha ? 4 : 3) * (bits == 16 ? 2 : 1),
                      1 << 30);
}

std::unique_ptr<ParallelPngEncoder> ParallelPngEncoder::Start(const Settings& settings,
                                                              ByteSink sink) {
  // Each packed row fits a block's 32-bit sizes, and the level is one deflate knows.
  if (settings.width <= 0 || settings.height <= 0 || settings.width > (1 << 28) ||
      settings.level < 0 || settings.level > 9 || (settings.bits != 8 && settings.bits != 16)) {
    SetLastError("image size not allowed for PNG");
    return nullptr;
  }
  try {
    std::unique_ptr<ParallelPngEncoder> encoder(new ParallelPngEncoder(settings));
    // One row of zeros stands above the picture's first row, as PNG's filters expect, so the first
    // block needs no special case.
    encoder->tail_.assign(static_cast<size_t>(settings.width) * encoder->pixelBytes_, 0);
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (!sink(kSignature, sizeof kSignature)) return nullptr;
    uint8_t header[13];
    PutBe32(header, static_cast<uint32_t>(settings.width));
    PutBe32(header + 4, static_cast<uint32_t>(settings.height));
    header[8] = static_cast<uint8_t>(settings.bits);
    // PNG's colour types: 6 is RGB with alpha, 2 is plain RGB. The three zeros that follow are the
    // compression method, the filter method and no interlacing.
    header[9] = settings.alpha ? 6 : 2;
    header[10] = header[11] = header[12] = 0;
    if (!PutChunk(sink, "IHDR", header, sizeof header)) return nullptr;
    if (settings.iccProfile != nullptr && !settings.iccProfile->empty()) {
      // A profile PNG cannot carry is left out, as EmbedIccProfile leaves it out.
      std::vector<uint8_t> data;
      if (codecs::PngIccChunkData(*settings.iccProfile, &data) &&
          !PutChunk(sink, "iCCP", data.data(), data.size())) {
        return nullptr;
      }
    }
    return encoder;
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    return nullptr;
  }
}

bool ParallelPngEncoder::WriteRows(const uint32_t* rows, size_t stride, int count, ByteSink sink) {
  return WriteRowsOnPool(*this, rows, stride, count, sink);
}

bool ParallelPngEncoder::WriteRows(const uint64_t* rows, size_t stride, int count, ByteSink sink) {
  return WriteRowsOnPool(*this, rows, stride, count, sink);
}

int ParallelPngEncoder::Stage(const uint32_t* rows, size_t stride, int count) {
  return StageRows(rows, stride, count);
}

int ParallelPngEncoder::Stage(const uint64_t* rows, size_t stride, int count) {
  return StageRows(rows, stride, count);
}

template <typename Pixel>
int ParallelPngEncoder::StageRows(const Pixel* rows, size_t stride, int count) {
  if (failed_) return -1;
  if (kPixelBits<Pixel> != settings_.bits) {
    SetLastError("rows of another sample depth than the picture's");
    failed_ = true;
    return -1;
  }
  // Subtracting avoids the overflow that rowsIn_ + count could run into. rowsIn_ never passes the
  // height, so the difference is not negative.
  if (count < 0 || count > settings_.height - rowsIn_) {
    SetLastError("more rows than the picture has");
    failed_ = true;
    return -1;
  }
  const size_t rowBytes = static_cast<size_t>(settings_.width) * pixelBytes_;
  try {
    for (int r = 0; r < count; ++r) {
      if (!current_) {
        auto block = std::make_unique<Block>();
        const int rowsLeft = settings_.height - rowsIn_;
        block->capacity = std::min(blockRows_, rowsLeft);
        block->first = rowsIn_ == 0;
        // The capacity is cut to the rows left, so the last block fills exactly when the picture's
        // last row arrives and no partial block remains for Finish.
        block->last = block->capacity == rowsLeft;
        const size_t tailRows = tail_.size() / rowBytes;
        // The tail has one row more than the window, because filtering the first window row needs
        // the row above it. At the start it is only the zero row, which makes the window 0 rows.
        block->windowRows = static_cast<int>(tailRows) - 1;
        block->packed.resize((tailRows + static_cast<size_t>(block->capacity)) * rowBytes);
        std::memcpy(block->packed.data(), tail_.data(), tail_.size());
        current_ = std::move(block);
      }
      Block& block = *current_;
      // In the 1000-pixel RGB example a later block has 1 + 11 rows in front, so its own rows
      // start at row 12; in the first block they start at row 1.
      uint8_t* packed =
          block.packed.data() +
          (static_cast<size_t>(block.windowRows) + 1 + static_cast<size_t>(block.rows)) * rowBytes;
      PackRowFor(rows + static_cast<size_t>(r) * stride, settings_.width, settings_.alpha ? 4 : 3,
                 /*bigEndian=*/true, packed);
      ++rowsIn_;
      if (++block.rows == block.capacity) {
        // The next block's window: the last rows of this one and of those before it.
        const size_t keep =
            std::min(block.packed.size() / rowBytes, static_cast<size_t>(windowRows_) + 1);
        // The copy is made now because RunJob gives up the packed rows, possibly before the next
        // block is opened.
        tail_.assign(block.packed.end() - static_cast<ptrdiff_t>(keep * rowBytes),
                     block.packed.end());
        // The move leaves current_ empty, which makes the next row open a new block. A block that
        // is not full stays there between calls.
        ready_.push_back(std::move(current_));
      }
    }
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    failed_ = true;
    return -1;
  }
  return static_cast<int>(ready_.size());
}

// Runs once per staged block, since it releases the packed rows it reads. Different jobs may run
// at the same time: they share only the settings and the list, which they do not change.
void ParallelPngEncoder::RunJob(int job) {
  Block& block = *ready_[static_cast<size_t>(job)];
  try {
    const size_t rowBytes = static_cast<size_t>(settings_.width) * pixelBytes_;
    const size_t filteredRow = rowBytes + 1;
    const size_t windowRows = static_cast<size_t>(block.windowRows);
    // The window rows are filtered again exactly as the block before did, for the dictionary.
    std::vector<uint8_t> filtered((windowRows + static_cast<size_t>(block.rows)) * filteredRow);
    std::vector<uint8_t> scratch(rowBytes);
    for (size_t r = 0; r < windowRows + static_cast<size_t>(block.rows); ++r) {
      // Packed row r is the row above and r + 1 the row to filter, so packed holds one row more
      // than filtered.
      const uint8_t* above = block.packed.data() + r * rowBytes;
      FilterBest(above + rowBytes, above, rowBytes, pixelBytes_, filtered.data() + r * filteredRow,
                 scratch.data());
    }
    // Swapping with an empty vector really frees the memory, before the output buffer is
    // allocated.
    std::vector<uint8_t>().swap(block.packed);
    const uint8_t* own = filtered.data() + windowRows * filteredRow;
    const size_t ownBytes = static_cast<size_t>(block.rows) * filteredRow;
    // The dictionary is the end of the window rows, right before the block's own bytes: of 33011
    // bytes the last 32768 are used. The first block has none.
    const size_t dictionaryBytes = std::min(windowRows * filteredRow, kWindowBytes);
    // The window rows are left out, as the block before has already counted them.
    block.adler = static_cast<uint32_t>(adler32_z(adler32(0, nullptr, 0), own, ownBytes));

    thread_local ThreadDeflater deflater;
    z_stream* z = deflater.For(settings_.level);
    if (z == nullptr) throw std::bad_alloc();
    if (dictionaryBytes > 0 && deflateSetDictionary(z, own - dictionaryBytes,
                                                    static_cast<uInt>(dictionaryBytes)) != Z_OK) {
      block.failure = "cannot encode PNG";
      return;
    }
    size_t at = 8;  // after the chunk's length and type
    // The bound is meant for a single finishing call, so a sync flush may need a little more; the
    // loop below grows the buffer if the space still runs out.
    block.chunk.resize(at + 2 + deflateBound(z, ownBytes) + 16);
    if (block.first) {
      // The zlib header: a 32 KiB window, the level's class, the check bits.
      const int level = settings_.level;
      const int levelClass = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
      const unsigned header = (0x78u << 8) | (static_cast<unsigned>(levelClass) << 6);
      block.chunk[at++] = 0x78;
      // The low five bits make the two header bytes a multiple of 31. At level 6 the header is
      // 0x7880, which leaves 3, so 28 is added and the second byte becomes 0x9C.
      block.chunk[at++] = static_cast<uint8_t>((header | (31 - header % 31)) & 0xFF);
    }
    z->next_in = const_cast<uint8_t*>(own);
    z->avail_in = static_cast<uInt>(ownBytes);
    // A sync flush ends on a byte boundary without marking the stream's end, so the next block's
    // output can follow directly. Only the last block finishes the stream.
    const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
    for (;;) {
      z->next_out = block.chunk.data() + at;
      z->avail_out = static_cast<uInt>(block.chunk.size() - at);
      const int status = deflate(z, flush);
      at = block.chunk.size() - z->avail_out;
      // Finishing is complete at Z_STREAM_END, a sync flush once deflate returns with output space
      // to spare. A full buffer means that more may be pending, so it is doubled and writing goes
      // on at the same offset.
      if (status == Z_STREAM_END || (status == Z_OK && z->avail_out > 0 && flush == Z_SYNC_FLUSH)) {
        break;
      }
      if (status != Z_OK && status != Z_BUF_ERROR) {
        block.failure = "cannot encode PNG";
        return;
      }
      block.chunk.resize(block.chunk.size() * 2);
    }
    block.chunk.resize(at);
    SealChunk(block.chunk, "IDAT");
  } catch (const std::bad_alloc&) {
    block.failure = "out of memory";
  }
}

bool ParallelPngEncoder::Emit(ByteSink sink) {
  if (failed_) return false;
  const size_t filteredRow = static_cast<size_t>(settings_.width) * pixelBytes_ + 1;
  for (auto& block : ready_) {
    if (block->failure != nullptr) {
      SetLastError(block->failure);
      failed_ = true;
      break;
    }
    // Combining needs the length of the second part and the blocks in picture order, which is why
    // it happens here and not in the parallel jobs.
    adler_ = static_cast<uint32_t>(
        adler32_combine(adler_, block->adler,
                        static_cast<z_off_t>(static_cast<size_t>(block->rows) * filteredRow)));
    if (!sink(block->chunk.data(), block->chunk.size())) {
      failed_ = true;
      break;
    }
  }
  // Blocks are dropped after a failure too; failed_ keeps the stream from going on with a gap.
  ready_.clear();
  return !failed_;
}

// Comes after the last Emit: rowsIn_ counts staged rows, while adler_ covers only the blocks
// already emitted.
bool ParallelPngEncoder::Finish(ByteSink sink) {
  if (failed_) return false;
  if (rowsIn_ != settings_.height) {
    SetLastError("fewer rows than the picture has");
    return failed_ = true, false;
  }
  uint8_t trailer[4];
  PutBe32(trailer, adler_);
  try {
    // PNG readers join the data of all IDAT chunks, so the zlib checksum may have a chunk of its
    // own. It is known only after the last block.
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
  // The strip's position in the picture from the top, passed to the sink with its data.
  uint32_t index = 0;
  int rows = 0;
  int capacity = 0;
  std::vector<uint8_t> packed;
  std::vector<uint8_t> compressed;
  const char* failure = nullptr;
};

// Width and height are raised to at least 1 for this division and clamp only; width_ and height_
// keep the values given.
TiffStripEncoder::TiffStripEncoder(int width, int height, int samples, int bits, int level)
    : width_(width),
      height_(height),
      samples_(samples),
      bits_(bits),
      level_(level),
      stripRows_(RowsPerBlock(static_cast<size_t>(std::max(width, 1)) * samples * (bits / 8),
                              std::max(height, 1))) {}

TiffStripEncoder::~TiffStripEncoder() = default;

bool TiffStripEncoder::WriteRows(const uint32_t* rows, size_t stride, int count, StripSink sink) {
  return WriteRowsOnPool(*this, rows, stride, count, sink);
}

bool TiffStripEncoder::WriteRows(const uint64_t* rows, size_t stride, int count, StripSink sink) {
  return WriteRowsOnPool(*this, rows, stride, count, sink);
}

int TiffStripEncoder::Stage(const uint32_t* rows, size_t stride, int count) {
  return StageRows(rows, stride, count);
}

int TiffStripEncoder::Stage(const uint64_t* rows, size_t stride, int count) {
  return StageRows(rows, stride, count);
}

template <typename Pixel>
int TiffStripEncoder::StageRows(const Pixel* rows, size_t stride, int count) {
  if (failed_) return -1;
  if (kPixelBits<Pixel> != bits_) {
    SetLastError("rows of another sample depth than the picture's");
    failed_ = true;
    return -1;
  }
  if (count < 0 || count > height_ - rowsIn_) {
    SetLastError("more rows than the picture has");
    failed_ = true;
    return -1;
  }
  const size_t rowBytes = static_cast<size_t>(width_) * samples_ * (bits_ / 8);
  try {
    for (int r = 0; r < count; ++r) {
      if (!current_) {
        current_ = std::make_unique<Strip>();
        current_->index = nextStrip_++;
        // The last strip takes what is left: 100 rows in strips of 43 make 43, 43 and 14.
        current_->capacity = std::min(stripRows_, height_ - rowsIn_);
        current_->packed.resize(static_cast<size_t>(current_->capacity) * rowBytes);
      }
      Strip& strip = *current_;
      // Samples stay in the host's byte order, which the 16-bit predictor in RunJob relies on.
      PackRowFor(rows + static_cast<size_t>(r) * stride, width_, static_cast<size_t>(samples_),
                 /*bigEndian=*/false,
                 strip.packed.data() + static_cast<size_t>(strip.rows) * rowBytes);
      ++rowsIn_;
      if (++strip.rows == strip.capacity) ready_.push_back(std::move(current_));
    }
  } catch (const std::bad_alloc&) {
    SetLastError("out of memory");
    failed_ = true;
    return -1;
  }
  return static_cast<int>(ready_.size());
}

// Changes the packed rows in place and then frees them, so a strip is run once. No strip reads
// another, so jobs may run in any order.
void TiffStripEncoder::RunJob(int job) {
  Strip& strip = *ready_[static_cast<size_t>(job)];
  const size_t rowBytes = static_cast<size_t>(width_) * samples_ * (bits_ / 8);
  const size_t samples = static_cast<size_t>(samples_);
  // The horizontal predictor: each sample less the same sample of the pixel to its left.
  for (int r = 0; r < strip.rows; ++r) {
    uint8_t* row = strip.packed.data() + static_cast<size_t>(r) * rowBytes;
    if (bits_ == 16) {
      const size_t count = rowBytes / 2;
      // Going from right to left keeps the left neighbour unchanged until it has been used: 10,
      // 12, 15 in one channel become 10, 2, 3. The loop stops before the first pixel, which is
      // stored as it is.
      for (size_t i = count; i-- > samples;) {
        uint16_t here, left;
        std::memcpy(&here, row + 2 * i, 2);
        // The difference is taken on whole 16-bit samples, not on their bytes, and wraps modulo
        // 65536.
        std::memcpy(&left, row + 2 * (i - samples), 2);
        here = static_cast<uint16_t>(here - left);
        std::memcpy(row + 2 * i, &here, 2);
      }
      continue;
    }
    for (size_t i = rowBytes; i-- > samples;)
      row[i] = static_cast<uint8_t>(row[i] - row[i - samples]);
  }
  try {
    libdeflate_compressor* compressor = ThreadCompressor(level_);
    if (compressor == nullptr) throw std::bad_alloc();
    // With this bound the output is sure to fit, and libdeflate returns 0 only when it does not.
    strip.compressed.resize(libdeflate_zlib_compress_bound(compressor, strip.packed.size()));
    const size_t size =
        libdeflate_zlib_compress(compressor, strip.packed.data(), strip.packed.size(),
                                 strip.compressed.data(), strip.compressed.size());
    if (size == 0) {
      strip.failure = "cannot encode TIFF";
      return;
    }
    strip.compressed.resize(size);
    std::vector<uint8_t>().swap(strip.packed);
  } catch (const std::bad_alloc&) {
    strip.failure = "out of memory";
  }
}

bool TiffStripEncoder::Emit(StripSink sink) {
  if (failed_) return false;
  for (auto& strip : ready_) {
    if (strip->failure != nullptr) {
      SetLastError(strip->failure);
      failed_ = true;
      break;
    }
    // Strips go out in rising index order, whichever job ended first. A false from the sink stops
    // the encoder for good.
    if (!sink(strip->index, strip->compressed.data(), strip->compressed.size())) {
      failed_ = true;
      break;
    }
  }
  ready_.clear();
  return !failed_;
}

}  // namespace platform
