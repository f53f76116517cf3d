// Decoding a 6000 x 4000 photo-like JPEG: DecodeImageFile against TurboJPEG's own decompression
// of the same file into a caller's buffer. Every variant reads the file from disk (the page
// cache, after the first round) inside the timed loop, and every variant but the last gets a
// fresh output buffer each time, as DecodeImageFile does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/codecs.h"
#include "platform/types.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// A gradient with noise, so the JPEG is about as dense as a real photo, encoded at quality 90
// with 4:2:0 subsampling into a temporary file (removed at exit).
class PhotoFile {
 public:
  PhotoFile() {
    std::vector<uint8_t> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        seed = seed * 1664525u + 1013904223u;
        const int noise = static_cast<int>((seed >> 24) & 31) - 16;
        uint8_t* p = &pixels[(static_cast<size_t>(y) * kWidth + x) * 4];
        auto clamp = [](int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); };
        p[0] = clamp(x * 255 / kWidth + noise);
        p[1] = clamp(y * 255 / kHeight + noise);
        p[2] = clamp(((x + y) / 40) % 256 + noise);
        p[3] = 255;
      }
    }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(tj, pixels.data(), kWidth, kWidth * 4, kHeight, TJPF_BGRX, &jpeg, &size,
                    TJSAMP_420, 90, 0) != 0) {
      throw std::runtime_error("cannot encode the benchmark JPEG");
    }
    tjDestroy(tj);
    char name[] = "/tmp/bench_decode_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0 || write(fd, jpeg, size) != static_cast<ssize_t>(size)) {
      throw std::runtime_error("cannot write the benchmark JPEG");
    }
    close(fd);
    tjFree(jpeg);
    path_ = name;
    size_ = size;
  }
  ~PhotoFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }
  size_t Size() const { return size_; }

 private:
  std::string path_;
  size_t size_ = 0;
};

const PhotoFile& Photo() {
  static PhotoFile photo;
  return photo;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<uint8_t> bytes(Photo().Size());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  bytes.resize(done);
  return bytes;
}

void BM_DecodeImageFile(benchmark::State& state) {
  const std::string& path = Photo().Path();
  for (auto _ : state) {
    auto image = platform::DecodeImageFile(path);
    if (!image) {
      state.SkipWithError(platform::LastError().c_str());
      break;
    }
    benchmark::DoNotOptimize(image->Pixels());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

// Header, then decompression into a buffer the caller allocates; fresh (untouched) pages each
// time, like the decoded image's store, unless reuse is asked for.
void TurboJpeg(benchmark::State& state, bool reuseBuffer) {
  const std::string& path = Photo().Path();
  std::unique_ptr<uint8_t[]> kept;
  if (reuseBuffer) {
    kept.reset(new uint8_t[size_t{kWidth} * kHeight * 4]());
  }
  for (auto _ : state) {
    const std::vector<uint8_t> bytes = ReadWholeFile(path);
    tjhandle tj = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    tjDecompressHeader3(tj, bytes.data(), bytes.size(), &width, &height, &subsampling, &colorspace);
    std::unique_ptr<uint8_t[]> fresh;
    uint8_t* out = kept.get();
    if (!reuseBuffer) {
      fresh.reset(new uint8_t[static_cast<size_t>(width) * height * 4]);
      out = fresh.get();
    }
    if (tjDecompress2(tj, bytes.data(), bytes.size(), out, width, width * 4, height, TJPF_BGRA,
                      0) != 0) {
      state.SkipWithError(tjGetErrorStr2(tj));
      tjDestroy(tj);
      break;
    }
    tjDestroy(tj);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
}

void BM_TurboJpegFreshBuffer(benchmark::State& state) {
  TurboJpeg(state, false);
}
void BM_TurboJpegReusedBuffer(benchmark::State& state) {
  TurboJpeg(state, true);
}

BENCHMARK(BM_DecodeImageFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TurboJpegFreshBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TurboJpegReusedBuffer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
