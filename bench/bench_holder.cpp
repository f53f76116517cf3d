// What the mix run pays per dropped photo: the holder's LoadFile as a decoded image and its
// ConvertTo the 32-bit image, beside the platform's plain decode of the same 6000 x 4000 JPEG.
// The pair should stay within 1.3 x the plain decode.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "platform/argb_image.h"
#include "platform/codecs.h"
#include "platform/file.h"
#include "toolkit/holder/bitmap_generic.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

// A photo-like picture (smooth gradients with grain), so the JPEG has a realistic size.
std::unique_ptr<platform::ArgbImage> MakePicture() {
  auto image = platform::ArgbImage::Create(kWidth, kHeight);
  if (!image) return nullptr;
  std::minstd_rand rng(7);
  for (int y = 0; y < kHeight; ++y) {
    uint32_t* row = image->Row(y);
    for (int x = 0; x < kWidth; ++x) {
      const uint32_t grain = rng() & 15;
      const uint32_t r = (x * 255 / kWidth + grain) & 0xFF;
      const uint32_t g = (y * 255 / kHeight + grain) & 0xFF;
      const uint32_t b = ((x + y) * 255 / (kWidth + kHeight)) & 0xFF;
      row[x] = 0xFF000000u | (r << 16) | (g << 8) | b;
    }
  }
  return image;
}

// The JPEG is written once, in the private temporary folder, and removed at exit.
const std::string& JpegPath() {
  struct Fixture {
    std::string path;
    Fixture() {
      const std::string folder = platform::TempFolder();
      if (folder.empty()) return;
      auto picture = MakePicture();
      if (!picture) return;
      const std::string candidate = folder + "bench_holder.jpg";
      if (const platform::ImageEncoder* jpeg = platform::FindImageEncoder("image/jpeg")) {
        if (platform::EncodeImageFile(*picture, candidate, *jpeg)) path = candidate;
      }
    }
    ~Fixture() {
      if (!path.empty()) platform::DeleteFile(path);
    }
  };
  static Fixture fixture;
  return fixture.path;
}

void SetCounters(benchmark::State& state) {
  state.counters["Mpx"] = benchmark::Counter(double(kWidth) * kHeight * 1e-6,
                                             benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlainDecode(benchmark::State& state) {
  const std::string& path = JpegPath();
  if (path.empty()) {
    state.SkipWithError("no JPEG");
    return;
  }
  for (auto _ : state) {
    auto image = platform::DecodeImageFile(path);
    if (!image) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(image->Pixels());
  }
  SetCounters(state);
}

void BM_LoadFileAndConvertTo4(benchmark::State& state) {
  const std::string& path = JpegPath();
  if (path.empty()) {
    state.SkipWithError("no JPEG");
    return;
  }
  for (auto _ : state) {
    CKVR_BitmapGeneric holder;
    if (holder.LoadFile(9, path) == 0 || holder.ConvertTo(4) == 0) {
      state.SkipWithError("load or conversion failed");
      return;
    }
    benchmark::DoNotOptimize(holder.GetHeldObject());
  }
  SetCounters(state);
}

// The conversion alone, from a decoded image already in the holder.
void BM_ConvertTo4(benchmark::State& state) {
  const std::string& path = JpegPath();
  auto decoded = path.empty() ? nullptr : platform::DecodeImageFile(path);
  if (!decoded) {
    state.SkipWithError("no decoded JPEG");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    CKVR_BitmapGeneric holder;
    holder.CopyFromImage(*decoded);
    state.ResumeTiming();
    holder.ConvertTo(4);
    benchmark::DoNotOptimize(holder.GetHeldObject());
    state.PauseTiming();
    holder.Clear();
    state.ResumeTiming();
  }
  SetCounters(state);
}

BENCHMARK(BM_PlainDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadFileAndConvertTo4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertTo4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
