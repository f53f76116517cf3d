// The streaming mix of the files given, to BMP in the temporary folder, several times: its wall
// time, and how much of its loops' time the pipeline waited with nothing ready (the cores it left
// blocked). compare.sh reads the last line. With --depth=16 the mix is made at 16 bits, to a
// 16-bit TIFF.
//   bench_stream [benchmark flags] [--depth=16] FILE FILE...
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mix/mix_run.h"
#include "mix/stream_mix.h"
#include "platform/codecs.h"
#include "platform/file.h"

namespace {

std::vector<std::string> gFiles;
bool gDeep = false;

void BM_StreamMix(benchmark::State& state) {
  WindowlessMixHost host;
  MixRequest request;
  request.outputPath = platform::TempFolder() + (gDeep ? "bench_stream.tif" : "bench_stream.bmp");
  if (gDeep) {
    request.encoder = platform::FindImageEncoder("image/tiff");
    request.depth = 16;
  }
  const std::vector<MixFile> files = ProbeMixFiles(gFiles);
  double loops = 0, waited = 0;
  for (auto _ : state) {
    const MixOutcome outcome = RunStreamMix(host, request, files);
    if (outcome.outputPath.empty()) {
      state.SkipWithError(("the mix failed: " + outcome.detail).c_str());
      break;
    }
    const mix_detail::StreamPipelineTimes times = mix_detail::LastStreamPipelineTimes();
    loops += times.loopSeconds;
    waited += times.waitSeconds;
  }
  platform::DeleteFile(request.outputPath);
  state.counters["blocked"] = loops > 0 ? waited / loops : 0;
}
BENCHMARK(BM_StreamMix)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  int first = 1;
  if (argc > 1 && std::string(argv[1]) == "--depth=16") {
    gDeep = true;
    first = 2;
  }
  if (argc - first < 2) {
    std::fprintf(stderr, "usage: bench_stream [benchmark flags] [--depth=16] FILE FILE...\n");
    return 2;
  }
  gFiles.assign(argv + first, argv + argc);
  platform::ImagingSession session;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
