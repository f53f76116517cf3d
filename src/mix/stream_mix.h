// The mix run for stacks of any size. Every input is opened once and decoded from the top in
// bands of rows; the bands of all inputs are mixed with the engine's row kernels and the output
// is written band by band, so only a few bands of each input are ever held (pictures that cannot
// be read in bands are decoded whole). The output bytes equal those RunMix writes.
#pragma once

#include <string>
#include <vector>

#include "mix/mix_run.h"
#include "platform/window.h"

// The host is used as RunMix uses it, with these differences: the output goes through
// OutputEncoder() instead of WriteOutput(); Progress() counts opened inputs (kLoading), then
// output rows written (kMixing); the preview, when the host gives a surface, draws the same
// points as RunMix's, band by band as they are mixed. The outcome's inputs also name those
// whose data failed part of the way down.
MixOutcome RunStreamMix(MixHost& host, const platform::DropHandle& drop);

// True when the mix run (RunMix) can hold every input of the list decoded, a 32-bit copy of each
// and the output within half of the run's memory budget (platform::MemoryBudget()), judged from
// the files' headers (platform::ProbeImageFile; for formats whose header tells no size, their
// length).
bool DropFitsInMemory(const std::vector<std::string>& paths);

// The window's drop: RunMix, with its holders, when the drop fits in memory; else the streaming
// mix, so a stack of hundreds of photos works there too.
MixOutcome RunDropMix(MixHost& host, const platform::DropHandle& drop);

namespace mix_detail {
// The height of the streaming mix's bands (the last may be shorter) for inputs of these widths
// and an output of outputWidth pixels.
int StreamBandRows(const std::vector<int>& inputWidths, int outputWidth);
}  // namespace mix_detail
