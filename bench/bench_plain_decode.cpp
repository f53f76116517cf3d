// The plain decode of a set of JPEG files, one after the other on one thread: TurboJPEG into a
// reused buffer (the least any mix of them must spend decoding), and the row decoder the
// streaming mix uses, in bands of 16 rows. compare.sh takes its targets from the first.
// With --depth=16 the files are 16-bit TIFFs: the plain decode is libtiff's own reading of every
// strip (or tile) into a reused buffer (inflate and predictor, nothing more), on one thread and
// with the files spread over every core (PlainDecodeCores); the row decoder hands out 16-bit
// rows; and EncodeDeep writes one 16-bit TIFF of the first file's size and pixels through the
// row encoder the mix uses (on the pool, into the temporary folder, with its closing sync and
// rename).
//   bench_plain_decode [benchmark flags] [--depth=16] FILE...
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/codecs.h"
#include "platform/file.h"
#include "platform/parallel.h"
#include "platform/row_decoder.h"
#include "platform/row_encoder.h"
#include "platform/types.h"

namespace {

std::vector<std::string> gFiles;
bool gDeep = false;

// Returns an empty vector if the file cannot be opened. A read error ends the loop just as the end
// of the file does, leaving the bytes read so far. A regular file of 150000 bytes typically
// arrives as two blocks of 65536 and one of 18928.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  uint8_t block[1 << 16];
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
    bytes.insert(bytes.end(), block, block + n);
  close(fd);
  return bytes;
}

// Every strip (or tile) of a TIFF as libtiff decodes it, into buffer; false when it cannot.
bool TiffPlainDecode(const std::string& path, std::vector<uint8_t>& buffer, int64_t& pixels) {
  TIFF* tif = TIFFOpen(path.c_str(), "rm");
  if (tif == nullptr) return false;
  const bool tiled = TIFFIsTiled(tif);
  const tmsize_t size = tiled ? TIFFTileSize(tif) : TIFFStripSize(tif);
  const uint32_t pieces = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  uint32_t width = 0, height = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  bool ok = size > 0;
  if (ok) buffer.resize(static_cast<size_t>(size));
  for (uint32_t i = 0; ok && i < pieces; ++i) {
    ok = (tiled ? TIFFReadEncodedTile(tif, i, buffer.data(), size)
                : TIFFReadEncodedStrip(tif, i, buffer.data(), size)) >= 0;
  }
  TIFFClose(tif);
  benchmark::DoNotOptimize(buffer.data());
  pixels += int64_t{width} * height;
  return ok;
}

void BM_PlainDecodeAll(benchmark::State& state) {
  std::vector<uint8_t> out;
  tjhandle tj = tjInitDecompress();
  int64_t pixels = 0;
  for (auto _ : state) {
    for (const std::string& path : gFiles) {
      if (gDeep) {
        if (!TiffPlainDecode(path, out, pixels)) {
          state.SkipWithError(("libtiff cannot read " + path).c_str());
          break;
        }
        continue;
      }
      const std::vector<uint8_t> bytes = ReadFile(path);
      int width = 0, height = 0, subsampling = 0, colorspace = 0;
      if (tjDecompressHeader3(tj, bytes.data(), bytes.size(), &width, &height, &subsampling,
                              &colorspace) != 0) {
        state.SkipWithError(("not a JPEG: " + path).c_str());
        break;
      }
      out.resize(static_cast<size_t>(width) * height * 4);
      tjDecompress2(tj, bytes.data(), bytes.size(), out.data(), width, width * 4, height, TJPF_BGRA,
                    0);
      benchmark::DoNotOptimize(out.data());
      pixels += int64_t{width} * height;
    }
  }
  tjDestroy(tj);
  state.SetItemsProcessed(pixels);
}

// The 16-bit plain decode with the files spread over the pool's threads, one file a task.
void BM_PlainDecodeCores(benchmark::State& state) {
  int64_t pixels = 0;
  for (auto _ : state) {
    std::vector<int64_t> counts(gFiles.size(), 0);
    std::vector<char> failed(gFiles.size(), 0);
    platform::ParallelFor(gFiles.size(), [&](size_t i) {
      std::vector<uint8_t> buffer;
      failed[i] = !TiffPlainDecode(gFiles[i], buffer, counts[i]);
    });
    if (std::find(failed.begin(), failed.end(), 1) != failed.end()) {
      state.SkipWithError("libtiff cannot read a file");
      break;
    }
    for (const int64_t n : counts) pixels += n;
  }
  state.SetItemsProcessed(pixels);
}

template <typename Pixel>
bool RowDecodeFile(const std::string& path, std::vector<Pixel>& band, int64_t& pixels) {
  std::unique_ptr<platform::RowDecoder> rows =
      platform::OpenRowDecoder(path, sizeof(Pixel) == 8 ? 16 : 8);
  if (!rows) return false;
  band.resize(static_cast<size_t>(rows->Width()) * 16);
  for (int y = 0; y < rows->Height(); y += 16) {
    const int count = std::min(16, rows->Height() - y);
    if (!rows->ReadRows(band.data(), static_cast<size_t>(rows->Width()), count)) return false;
  }
  benchmark::DoNotOptimize(band.data());
  pixels += int64_t{rows->Width()} * rows->Height();
  return true;
}

void BM_RowDecodeAll(benchmark::State& state) {
  std::vector<uint32_t> band;
  std::vector<uint64_t> deepBand;
  int64_t pixels = 0;
  for (auto _ : state) {
    for (const std::string& path : gFiles) {
      if (!(gDeep ? RowDecodeFile(path, deepBand, pixels) : RowDecodeFile(path, band, pixels))) {
        state.SkipWithError((path + ": " + platform::LastError()).c_str());
        break;
      }
    }
  }
  state.SetItemsProcessed(pixels);
}

// One 16-bit TIFF of the first file's pixels, handed to the row encoder in bands of 64 rows.
void BM_EncodeDeep(benchmark::State& state) {
  std::unique_ptr<platform::RowDecoder> rows = platform::OpenRowDecoder(gFiles[0], 16);
  if (!rows) {
    state.SkipWithError(platform::LastError().c_str());
    return;
  }
  const int width = rows->Width(), height = rows->Height();
  std::vector<uint64_t> pixels(static_cast<size_t>(width) * height);
  if (!rows->ReadRows(pixels.data(), static_cast<size_t>(width), height)) {
    state.SkipWithError(platform::LastError().c_str());
    return;
  }
  const platform::ImageEncoder* tiff = platform::FindImageEncoder("image/tiff");
  const std::string path = platform::TempFolder() + "bench_encode_deep.tif";
  platform::EncodeOptions options;
  options.sampleBits = 16;
  for (auto _ : state) {
    std::unique_ptr<platform::RowEncoder> out =
        platform::OpenRowEncoder(path, *tiff, width, height, options);
    bool ok = out != nullptr;
    for (int y = 0; ok && y < height; y += 64) {
      ok = out->WriteRows(pixels.data() + static_cast<size_t>(y) * width,
                          static_cast<size_t>(width), std::min(64, height - y));
    }
    if (!ok || !out->Finish()) {
      state.SkipWithError(platform::LastError().c_str());
      break;
    }
  }
  platform::DeleteFile(path);
  state.SetItemsProcessed(state.iterations() * width * height);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int first = 1;
  if (argc > 1 && std::string(argv[1]) == "--depth=16") {
    gDeep = true;
    first = 2;
  }
  for (int i = first; i < argc; ++i) gFiles.emplace_back(argv[i]);
  if (gFiles.empty()) {
    fprintf(stderr, "usage: bench_plain_decode [benchmark flags] [--depth=16] FILE...\n");
    return 2;
  }
  platform::ImagingSession session;
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
  benchmark::RegisterBenchmark("PlainDecodeAll", BM_PlainDecodeAll)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("RowDecodeAll", BM_RowDecodeAll)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  if (gDeep) {
    benchmark::RegisterBenchmark("PlainDecodeCores", BM_PlainDecodeCores)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark("EncodeDeep", BM_EncodeDeep)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
