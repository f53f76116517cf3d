// Throughput of the mix engine and the 24-bit BMP writer on 6000 x 4000 pictures. The counters
// print megapixels per second (Mpx) and gigabytes per second (GB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "mix/mix_engine.h"
#include "mix/mix_engine_deep.h"
#include "platform/file.h"
#include "platform/kernel_level.h"
#include "toolkit/core/path.h"
#include "toolkit/images/bmp_alpha32.h"

namespace {

constexpr int kWidth = 6000;
constexpr int kHeight = 4000;

std::unique_ptr<CKVR_BmpAlpha32> MakeRandomImage(uint32_t seed) {
  auto image = std::make_unique<CKVR_BmpAlpha32>();
  if (image->SetSize(kWidth, kHeight) == 0) return nullptr;
  std::minstd_rand rng(seed);
  for (int i = 0; i < kWidth * kHeight; ++i) image->m_pBits[i] = static_cast<uint32_t>(rng());
  return image;
}

// Inputs are made once and shared by every run.
const std::vector<std::unique_ptr<CKVR_BmpAlpha32>>& Inputs() {
  static const auto* inputs = [] {
    auto* v = new std::vector<std::unique_ptr<CKVR_BmpAlpha32>>();
    for (uint32_t i = 0; i < 8; ++i) v->push_back(MakeRandomImage(i + 1));
    return v;
  }();
  return *inputs;
}

void SetPixelCounters(benchmark::State& state) {
  const double pixels = double(kWidth) * kHeight;
  state.counters["Mpx"] =
      benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void MixArgs(benchmark::internal::Benchmark* b) {
  for (int n : {2, 3, 8}) {
    for (int mode = 0; mode < 4; ++mode) b->Args({n, mode});
  }
}

std::vector<const CKVR_BmpAlpha32*> FirstInputs(int n) {
  std::vector<const CKVR_BmpAlpha32*> p;
  for (int i = 0; i < n; ++i) p.push_back(Inputs()[static_cast<size_t>(i)].get());
  return p;
}

// The fast path as callers use it, threads included.
void BM_MixImages(benchmark::State& state) {
  const auto inputs = FirstInputs(static_cast<int>(state.range(0)));
  CKVR_BmpAlpha32 output;
  output.SetSize(kWidth, kHeight);
  for (auto _ : state) {
    MixImages(inputs, static_cast<int>(state.range(1)), output);
    benchmark::DoNotOptimize(output.m_pBits[0]);
  }
  SetPixelCounters(state);
}
BENCHMARK(BM_MixImages)
    ->ArgNames({"inputs", "mode"})
    ->Apply(MixArgs)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One core: every row on the calling thread.
void BM_MixRowsOneThread(benchmark::State& state) {
  const auto inputs = FirstInputs(static_cast<int>(state.range(0)));
  CKVR_BmpAlpha32 output;
  output.SetSize(kWidth, kHeight);
  for (auto _ : state) {
    MixRows(inputs, static_cast<int>(state.range(1)), output, 0, kHeight);
    benchmark::DoNotOptimize(output.m_pBits[0]);
  }
  SetPixelCounters(state);
}
BENCHMARK(BM_MixRowsOneThread)
    ->ArgNames({"inputs", "mode"})
    ->Apply(MixArgs)
    ->Unit(benchmark::kMillisecond);

// The streaming mix's step: one band of rows of many 4000-pixel inputs, each in its own buffer
// as the band decoders leave them, mixed row by row on the calling thread. The counter counts
// output pixels.
constexpr int kBandWidth = 4000;
constexpr int kBandRows = 10;

// Pixel uint32_t for the 8-bit engine, uint64_t for the 16-bit one.
template <typename Pixel = uint32_t, typename Fill>
void RunBand(benchmark::State& state, size_t n, const MixRule& rule, Fill fill) {
  constexpr bool kDeep = sizeof(Pixel) == 8;
  using Kernel = std::conditional_t<kDeep, DeepMixRowKernel, MixRowKernel>;
  using Source = std::conditional_t<kDeep, mix_detail::DeepRowSource, mix_detail::RowSource>;
  const size_t rowPixels = size_t{kBandWidth} * kBandRows;
  std::vector<std::unique_ptr<Pixel[]>> bands;
  for (size_t i = 0; i < n; ++i) {
    bands.emplace_back(new Pixel[rowPixels]);
    for (size_t p = 0; p < rowPixels; ++p) bands.back()[p] = fill(i, p);
  }
  const Kernel kernel(rule, n);
  std::vector<Source> sources(n);
  std::vector<const Pixel*> scratch(n + 1);
  std::vector<Pixel> out(rowPixels);
  for (auto _ : state) {
    for (int r = 0; r < kBandRows; ++r) {
      for (size_t i = 0; i < n; ++i) {
        sources[i] = {bands[i].get() + static_cast<size_t>(r) * kBandWidth, kBandWidth};
      }
      kernel.MixRow(sources.data(), n, scratch.data(),
                    out.data() + static_cast<size_t>(r) * kBandWidth, kBandWidth);
    }
    benchmark::DoNotOptimize(out[0]);
  }
  state.counters["Mpx"] =
      benchmark::Counter(double(rowPixels) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_MixRowKernelBand(benchmark::State& state) {
  std::minstd_rand rng(5);
  RunBand(state, static_cast<size_t>(state.range(0)), MixRule{static_cast<int>(state.range(1))},
          [&](size_t, size_t) { return static_cast<uint32_t>(rng()); });
}
BENCHMARK(BM_MixRowKernelBand)
    ->ArgNames({"inputs", "mode"})
    ->ArgsProduct({{16, 300}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond);

// The stacking modes beside the average (mode 0) on a stack like a series of one scene: the
// same picture in every input, with noise of a few levels and one value in a hundred far out
// (a passer-by, a satellite). 4 median, 5 sigma-clip (K = 3), 6 lighten, 7 darken.
void BM_StackKernelBand(benchmark::State& state) {
  std::minstd_rand rng(7);
  std::vector<uint32_t> scene(size_t{kBandWidth} * kBandRows);
  for (uint32_t& p : scene) p = static_cast<uint32_t>(rng()) & 0x00FFFFFFu;
  RunBand(state, static_cast<size_t>(state.range(0)), MixRule{static_cast<int>(state.range(1))},
          [&](size_t, size_t p) {
            const uint32_t r = static_cast<uint32_t>(rng());
            if (r % 100 == 0) return 0xFFFFFFFFu;
            uint32_t out = 0xFF000000u;
            for (int c = 0; c < 3; ++c) {
              const int v = int((scene[p] >> (8 * c)) & 0xFF) + int((r >> (8 + 4 * c)) & 15) - 8;
              out |= static_cast<uint32_t>(std::clamp(v, 0, 255)) << (8 * c);
            }
            return out;
          });
}
BENCHMARK(BM_StackKernelBand)
    ->ArgNames({"inputs", "mode"})
    ->ArgsProduct({{300}, {0, 4, 5, 6, 7}})
    ->Unit(benchmark::kMillisecond);

// BM_StackKernelBand's stack at 16 bits a sample, at each instruction-set level (0 plain, 1
// SSE2, 2 AVX2): the same scene with noise of a few hundred levels, one value in a hundred far
// out. Modes 0 (the average), 4 median, 5 sigma-clip (K = 3).
void BM_DeepStackKernelBand(benchmark::State& state) {
  const platform::KernelLevel previous =
      platform::SetKernelLevel(static_cast<platform::KernelLevel>(state.range(2)));
  std::minstd_rand rng(7);
  std::vector<uint64_t> scene(size_t{kBandWidth} * kBandRows);
  for (uint64_t& p : scene) p = uint64_t{static_cast<uint32_t>(rng())} << 16 ^ rng();
  RunBand<uint64_t>(state, static_cast<size_t>(state.range(0)),
                    MixRule{static_cast<int>(state.range(1))}, [&](size_t, size_t p) {
                      const uint32_t r = static_cast<uint32_t>(rng());
                      uint64_t out = 0xFFFF000000000000ull;
                      for (int c = 0; c < 3; ++c) {
                        const int64_t v = r % 100 == 0
                                              ? 0xFFFF
                                              : int64_t((scene[p] >> (16 * c)) & 0xFFFF) +
                                                    int64_t((r >> (4 + 8 * c)) & 255) * 2 - 256;
                        out |= static_cast<uint64_t>(std::clamp<int64_t>(v, 0, 0xFFFF)) << (16 * c);
                      }
                      return out;
                    });
  platform::SetKernelLevel(previous);
}
BENCHMARK(BM_DeepStackKernelBand)
    ->ArgNames({"inputs", "mode", "level"})
    ->ArgsProduct({{16, 300}, {0, 4, 5}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);

// The file goes to $QUILLMERE_BENCH_DIR (ending with "/") or to the private temporary folder;
// it is removed between runs, outside the timing, so every run writes a new file.
void BM_SaveBmp24(benchmark::State& state) {
  CKVR_BmpAlpha32& image = *Inputs()[0];
  const char* dir = std::getenv("QUILLMERE_BENCH_DIR");
  const std::string path =
      (dir != nullptr && *dir != 0 ? std::string(dir) : CKVR_Path::GetTempFolder()) +
      "bench_mix_out.bmp";
  for (auto _ : state) {
    if (image.SaveBmp24(path.c_str()) != 1) {
      state.SkipWithError("SaveBmp24 failed");
      break;
    }
    state.PauseTiming();
    platform::DeleteFile(path);
    state.ResumeTiming();
  }
  const double bytes = 54.0 + double(kWidth) * 3 * kHeight;
  state.counters["GB"] =
      benchmark::Counter(bytes * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SaveBmp24)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
