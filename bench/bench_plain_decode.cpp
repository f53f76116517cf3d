// The plain decode of a set of JPEG files, one after the other on one thread: TurboJPEG into a
// reused buffer (the least any mix of them must spend decoding), and the row decoder the
// streaming mix uses, in bands of 16 rows. compare.sh takes its targets from the first.
//   bench_plain_decode [benchmark flags] FILE...
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/row_decoder.h"
#include "platform/types.h"

namespace {

// Filled by main before the benchmarks start; both walk it in command-line order.
std::vector<std::string> gFiles;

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

// One decompressor and one output buffer serve all files, while reading each file is part of the
// measured time.
void BM_PlainDecodeAll(benchmark::State& state) {
  std::vector<uint8_t> out;
  tjhandle tj = tjInitDecompress();
  int64_t pixels = 0;
  for (auto _ : state) {
    for (const std::string& path : gFiles) {
      const std::vector<uint8_t> bytes = ReadFile(path);
      int width = 0, height = 0, subsampling = 0, colorspace = 0;
      if (tjDecompressHeader3(tj, bytes.data(), bytes.size(), &width, &height, &subsampling,
                              &colorspace) != 0) {
        state.SkipWithError(("not a JPEG: " + path).c_str());
        // Leaves only the file loop. The outer loop then ends by itself, because main registers
        // this benchmark with a single iteration.
        break;
      }
      // Shrinking keeps the capacity, so the buffer is reallocated only for a picture larger than
      // those before it. At 4 bytes a pixel, 6000 x 4000 needs 96000000 bytes.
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

void BM_RowDecodeAll(benchmark::State& state) {
  std::vector<uint32_t> band;
  int64_t pixels = 0;
  for (auto _ : state) {
    for (const std::string& path : gFiles) {
      std::unique_ptr<platform::RowDecoder> rows = platform::OpenRowDecoder(path);
      if (!rows) {
        state.SkipWithError(platform::LastError().c_str());
        break;
      }
      band.resize(static_cast<size_t>(rows->Width()) * 16);
      // ReadRows gets no row number, so the calls must follow one another down the picture. With
      // 1080 rows, 67 full bands cover 1072 and the last call asks for 8.
      for (int y = 0; y < rows->Height(); y += 16) {
        const int count = std::min(16, rows->Height() - y);
        rows->ReadRows(band.data(), static_cast<size_t>(rows->Width()), count);
      }
      benchmark::DoNotOptimize(band.data());
      pixels += int64_t{rows->Width()} * rows->Height();
    }
  }
  // The pixels are summed file by file, as sizes may differ, and already include every pass, so
  // there is no multiplying by the iteration count.
  state.SetItemsProcessed(pixels);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) gFiles.emplace_back(argv[i]);
  if (gFiles.empty()) {
    fprintf(stderr, "usage: bench_plain_decode [benchmark flags] FILE...\n");
    return 2;
  }
  // Registered with one iteration, so a run is one pass over the whole set. Real time also counts
  // waiting for the disk, which CPU time would miss.
  benchmark::RegisterBenchmark("PlainDecodeAll", BM_PlainDecodeAll)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::RegisterBenchmark("RowDecodeAll", BM_RowDecodeAll)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
