// The mix run for stacks of any size. Every input is opened once and decoded from the top in
// bands of rows; the bands of all inputs are mixed with the engine's row kernels and the output
// is written band by band, so only a few bands of each input are ever held (pictures that cannot
// be read in bands are decoded whole). The output bytes equal those RunMix writes.
#pragma once

#include <string>
#include <vector>

#include "mix/mix_run.h"

// The host and the request are used as RunMix uses them, with these differences: Progress()
// counts opened inputs (kLoading), then output rows written (kMixing); the preview, when the
// host gives a surface, draws the same points as RunMix's, band by band as they are mixed. The
// outcome's inputs also name those whose data failed part of the way down. PNG, JPEG and TIFF
// outputs are encoded as the bands come; other formats hold the output and encode it whole.
// Inputs that need turning upright (request.autoOrient) make it a RunMix.
MixOutcome RunStreamMix(MixHost& host, const MixRequest& request,
                        const std::vector<MixFile>& files);

// True when the mix run (RunMix) can hold every input decoded, a 32-bit copy of each and the
// output within half of the run's memory budget (platform::MemoryBudget()), judged from the
// files' headers; for formats whose header tells no size, from their length.
bool FilesFitInMemory(const std::vector<MixFile>& files);

// The window's drop: RunMix, with its holders, when the files fit in memory; else the streaming
// mix, so a stack of hundreds of photos works there too.
MixOutcome RunDropMix(MixHost& host, const MixRequest& request, const std::vector<MixFile>& files);

namespace mix_detail {
// What the last streaming mix's pipeline spent: its loops' time from their start to their end,
// and the part of it they waited with nothing ready to do (for benchmarks: a loop that waits is
// a core that is blocked).
struct StreamPipelineTimes {
  size_t loops = 0;
  double loopSeconds = 0;
  double waitSeconds = 0;
};
StreamPipelineTimes LastStreamPipelineTimes();

// The height of the streaming mix's bands (the last may be shorter) for inputs of these widths
// and an output of outputWidth pixels, the inputs read at inputBits a sample and the output
// written at outputBits (8 or 16).
int StreamBandRows(const std::vector<int>& inputWidths, int outputWidth, int inputBits = 8,
                   int outputBits = 8);
}  // namespace mix_detail
