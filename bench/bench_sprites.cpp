// The 16-bit image's per-frame sprite operations on 1920 x 1080 images, one thread: Copy, the
// transparent and keyed copies, BlendAlpha and Darken, in pixels per second. Each runs at the
// scalar, SSE2 and AVX2 kernel levels (a level the processor lacks runs its best one below).
// Targets: Copy at least 2 Gpx/s, the transparent and keyed copies 1 Gpx/s, BlendAlpha and
// Darken 500 Mpx/s.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "platform/kernel_level.h"
#include "toolkit/images/bmp16.h"
#include "toolkit/images/bmp16_kernels.h"
#include "toolkit/images/bmp8.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Images {
  CKVR_Bmp16 source;
  CKVR_Bmp16 target;
  CKVR_Bmp8 alpha;
  Images() {
    source.Create(kWidth, kHeight);
    target.Create(kWidth, kHeight);
    alpha.Create(kWidth, kHeight);
    // A sprite-like mix: a quarter transparent, a quarter keyed, the rest colours.
    std::minstd_rand rng(3);
    for (int i = 0; i < kWidth * kHeight; ++i) {
      const uint32_t r = rng();
      source.m_pBits[i] = (r & 3) == 0   ? 0
                          : (r & 3) == 1 ? CKVR_Bmp16::kColorKey
                                         : static_cast<uint16_t>((r >> 8) & 0x7FFF);
      target.m_pBits[i] = static_cast<uint16_t>((r >> 12) & 0x7FFF);
      alpha.m_pBits[i] = static_cast<uint8_t>(r >> 24);
    }
  }
};

Images& Shared() {
  static Images images;
  return images;
}

template <class Op>
void Run(benchmark::State& state, Op op) {
  Images& images = Shared();
  const auto previous =
      platform::SetKernelLevel(static_cast<platform::KernelLevel>(state.range(0)));
  const auto level = platform::CurrentKernelLevel();
  state.SetLabel(level == platform::KernelLevel::Avx2   ? "avx2"
                 : level == platform::KernelLevel::Sse2 ? "sse2"
                                                        : "scalar");
  for (auto _ : state) {
    op(images);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kWidth} * kHeight);
  platform::SetKernelLevel(previous);
}

void BM_Copy(benchmark::State& state) {
  Run(state, [](Images& i) { i.target.CopyAll(&i.source, 0, 0); });
}
void BM_CopyTransparent(benchmark::State& state) {
  Run(state, [](Images& i) { i.target.CopyTransparentAll(&i.source, 0, 0); });
}
void BM_CopyKeyed(benchmark::State& state) {
  Run(state, [](Images& i) { i.target.CopyKeyedAll(&i.source, 0, 0); });
}
void BM_PunchBlack(benchmark::State& state) {
  Run(state, [](Images& i) { i.target.PunchBlackAll(&i.source, 0, 0); });
}
void BM_BlendAlpha(benchmark::State& state) {
  Run(state, [](Images& i) { i.target.BlendAlphaAll(&i.source, &i.alpha, 0, 0); });
}
void BM_Darken(benchmark::State& state) {
  // Darkening by 1 each frame keeps the picture from going black within the run's length.
  Run(state, [](Images& i) { i.target.Darken(1); });
}

}  // namespace

BENCHMARK(BM_Copy)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyTransparent)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CopyKeyed)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PunchBlack)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlendAlpha)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Darken)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
