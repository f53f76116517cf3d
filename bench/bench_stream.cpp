// The streaming mix of the files given, to BMP in the temporary folder, several times: its wall
// time, and how much of its loops' time the pipeline waited with nothing ready (the cores it left
// blocked). compare.sh reads the last line.
//   bench_stream [benchmark flags] FILE FILE...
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

void BM_StreamMix(benchmark::State& state) {
  WindowlessMixHost host;
  MixRequest request;
  request.outputPath = platform::TempFolder() + "bench_stream.bmp";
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
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_stream [benchmark flags] FILE FILE...\n");
    return 2;
  }
  gFiles.assign(argv + 1, argv + argc);
  platform::ImagingSession session;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
