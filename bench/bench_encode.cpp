// The output encoders on one picture: the pool's PNG encoder at each deflate level, its TIFF
// strips, and the single-threaded whole-picture encoders (PNG, TIFF, JPEG), with the bytes each
// writes.
//   bench_encode [benchmark flags] FILE     (any picture the decoders read)
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/parallel_encode.h"
#include "platform/types.h"

namespace {

// Set once by main before the benchmarks run and only read after that, so they all encode the same
// pixels and the decoding stays out of their timings. They dereference it unchecked, relying on
// main to return early when the decode fails.
std::unique_ptr<platform::ArgbImage> gImage;

// Rows are handed in bands of this many, as the streaming mix writes them.
constexpr int kBandRows = 64;

void BM_ParallelPng(benchmark::State& state) {
  const platform::ArgbImage& image = *gImage;
  size_t bytes = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the output of one pass and not the sum over the
    // iterations. The sink adds up lengths and drops the data, which keeps disk speed out of the
    // result.
    bytes = 0;
    auto sink = [&](const uint8_t*, size_t n) {
      bytes += n;
      return true;
    };
    platform::ParallelPngEncoder::Settings settings;
    settings.width = image.Width();
    settings.height = image.Height();
    settings.level = static_cast<int>(state.range(0));
    auto encoder = platform::ParallelPngEncoder::Start(settings, sink);
    // The last band may be short: 1000 rows make 15 bands of 64 and one of 40.
    for (int y = 0; y < image.Height(); y += kBandRows) {
      encoder->WriteRows(image.Row(y), static_cast<size_t>(image.Width()),
                         std::min(kBandRows, image.Height() - y), sink);
    }
    encoder->Finish(sink);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  // The product starts from the 64-bit iteration count, so large pictures over many passes do not
  // overflow int.
  state.SetItemsProcessed(state.iterations() * image.Width() * image.Height());
}
// Wall time is what counts here, because the CPU time of the calling thread would leave out work
// done on the pool's threads.
BENCHMARK(BM_ParallelPng)->DenseRange(1, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParallelTiffStrips(benchmark::State& state) {
  const platform::ArgbImage& image = *gImage;
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    // Built anew for each pass, so its construction and destruction are timed too.
    platform::TiffStripEncoder encoder(image.Width(), image.Height(), 3,
                                       static_cast<int>(state.range(0)));
    auto sink = [&](uint32_t, const uint8_t*, size_t n) {
      bytes += n;
      return true;
    };
    for (int y = 0; y < image.Height(); y += kBandRows) {
      encoder.WriteRows(image.Row(y), static_cast<size_t>(image.Width()),
                        std::min(kBandRows, image.Height() - y), sink);
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * image.Width() * image.Height());
}
BENCHMARK(BM_ParallelTiffStrips)->DenseRange(1, 6)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeEncoder(benchmark::State& state, std::string mime) {
  const platform::ImageFormat* format = nullptr;
  for (const platform::ImageFormat& f : platform::ImageFormats()) {
    // The name must equal a listed mimeType exactly: without a match format stays null, and the
    // loop below dereferences it.
    if (f.mimeType == mime) format = &f;
  }
  std::vector<uint8_t> file;
  for (auto _ : state) {
    file.clear();
    if (!format->encode(*gImage, {}, &file)) state.SkipWithError(platform::LastError().c_str());
  }
  state.counters["bytes"] = static_cast<double>(file.size());
  state.SetItemsProcessed(state.iterations() * gImage->Width() * gImage->Height());
}
BENCHMARK_CAPTURE(BM_WholeEncoder, png, std::string("image/png"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_WholeEncoder, tiff, std::string("image/tiff"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
// One frame of a frame sequence: the whole picture to JPEG at the default quality (90).
BENCHMARK_CAPTURE(BM_WholeEncoder, jpeg, std::string("image/jpeg"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Takes the benchmark flags it knows out of argv, so it has to run before the count is checked;
  // only the program name and FILE may remain.
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    fprintf(stderr, "usage: bench_encode [benchmark flags] FILE\n");
    return 2;
  }
  // Lives until main returns, and so spans both the decode and the benchmark runs.
  platform::ImagingSession session;
  gImage = platform::DecodeImageFile(argv[1]);
  if (!gImage) {
    fprintf(stderr, "%s: %s\n", argv[1], platform::LastError().c_str());
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
