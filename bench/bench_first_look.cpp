// The first look of --reject on its own: every file's brightness on every core (JPEG at 1/8
// scale), then the rule. compare.sh holds it against the plain mix of the same files.
//   bench_first_look [benchmark flags] FILE...
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mix/calibration.h"
#include "mix/frame_rejection.h"

namespace {

std::vector<std::string> gFiles;

void BM_FirstLook(benchmark::State& state) {
  WindowlessMixHost host;
  for (auto _ : state) {
    const FirstLook look = LookAtFrames(host, false, gFiles, kDefaultRejectK);
    if (look.failed) {
      state.SkipWithError("a file could not be looked at");
      break;
    }
    benchmark::DoNotOptimize(look.lines.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * gFiles.size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) gFiles.emplace_back(argv[i]);
  if (gFiles.empty()) {
    fprintf(stderr, "usage: bench_first_look [benchmark flags] FILE...\n");
    return 2;
  }
  benchmark::RegisterBenchmark("FirstLook", BM_FirstLook)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
