// One frame of a scrolling tile map: a 1920 x 1080 view of a 200 x 200 map of 32 x 32 tiles,
// drawn with DrawOnto onto a 32-bit holder on one thread. Tiles are decoded images (type 9),
// most opaque, some with transparent and half-transparent pixels. Target: 300 frames a second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>

#include "platform/argb_image.h"
#include "platform/types.h"
#include "toolkit/holder/bitmap_generic.h"
#include "toolkit/sprites/game_map.h"
#include "toolkit/sprites/image_bank.h"

namespace {

constexpr int kTile = 32;
constexpr int kMapSize = 200;
constexpr int kViewWidth = 1920;
constexpr int kViewHeight = 1080;
constexpr int kOpaqueTiles = 24;
constexpr int kSeeThroughTiles = 8;

// A tile of noise; see-through tiles have a transparent border and a half-transparent ring.
std::unique_ptr<CKVR_BitmapGeneric> MakeTile(std::minstd_rand& rng, bool seeThrough) {
  auto image = platform::ArgbImage::Create(kTile, kTile);
  if (!image) return nullptr;
  for (int y = 0; y < kTile; ++y) {
    for (int x = 0; x < kTile; ++x) {
      const int edge = std::min(std::min(x, y), std::min(kTile - 1 - x, kTile - 1 - y));
      uint32_t alpha = 0xFF;
      if (seeThrough) alpha = edge < 4 ? 0 : edge < 8 ? 0x80 : 0xFF;
      image->SetPixel(x, y, (alpha << 24) | (rng() & 0xFFFFFF));
    }
  }
  auto tile = std::make_unique<CKVR_BitmapGeneric>();
  if (tile->CopyFromImage(*image) != 1) return nullptr;
  return tile;
}

struct Scene {
  CKVR_SimpleImageBank bank;
  CKVR_GameMap map;
  CKVR_BitmapGeneric target;
  bool ready = false;

  Scene() {
    std::minstd_rand rng(11);
    for (int i = 0; i < kOpaqueTiles + kSeeThroughTiles; ++i) {
      auto tile = MakeTile(rng, i >= kOpaqueTiles);
      if (!tile || bank.AddImage(std::move(tile)) < 0) return;
    }
    for (int i = 0; i < kMapSize; ++i) map.InsertColumn(i);
    for (int j = 0; j < kMapSize; ++j) map.InsertRow(j);
    // One cell in eight shows a see-through tile.
    for (int i = 0; i < kMapSize; ++i) {
      for (int j = 0; j < kMapSize; ++j) {
        const uint32_t r = rng();
        const int tile =
            r % 8 == 0 ? kOpaqueTiles + int(r / 8 % kSeeThroughTiles) : int(r / 8 % kOpaqueTiles);
        map.SetCell(i, j, static_cast<uint16_t>(tile));
      }
    }
    ready = target.Create(4, kViewWidth, kViewHeight, 0) == 1;
  }
};

void BM_TileMapDrawOnto(benchmark::State& state) {
  static Scene scene;
  if (!scene.ready) {
    state.SkipWithError("scene not built");
    return;
  }
  const platform::Rect area{0, 0, kViewWidth, kViewHeight};
  int frame = 0;
  for (auto _ : state) {
    // Scroll diagonally, off the tile grid, so edge tiles are cut on every side.
    const int viewX = (frame * 7) % (kMapSize * kTile - kViewWidth);
    const int viewY = (frame * 5) % (kMapSize * kTile - kViewHeight);
    scene.map.DrawOnto(&scene.bank, &scene.target, viewX, viewY, area);
    benchmark::DoNotOptimize(scene.target.GetHeldObject());
    ++frame;
  }
  state.counters["fps"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TileMapDrawOnto)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
