// The streaming mix at 16 bits a sample, for runs with a 16-bit input or --depth 16: every input
// decoded in bands of 16-bit rows (8-bit ones widened by 257), mixed by DeepMixRowKernel, and
// written band by band as 16-bit PNG or TIFF, or, for an 8-bit output, each sample divided by
// 257 and rounded down.
#pragma once

#include <vector>

#include "mix/mix_run.h"

namespace mix_detail {

// The depth the output of request is written at: request.depth when 8 or 16; 0: 16 when the
// output is PNG or TIFF and an input (or dark) has 16-bit samples, else 8; -1: 8.
int OutputDepth(const MixRequest& request, const std::vector<MixFile>& files,
                const std::vector<MixFile>& darks);
// True when the run computes at 16 bits: a 16-bit input or dark, or a 16-bit output (never with
// request.depth -1).
bool ComputesDeep(const MixRequest& request, const std::vector<MixFile>& files,
                  const std::vector<MixFile>& darks);
// Why the run cannot be made at 16 bits, empty when it can: what only the 8-bit streaming mix
// does (frame sequences).
std::string DeepRunRefusal(const MixRequest& request);

// The run's steps after the two-file check, at 16 bits, with the darks' probed headers; true
// when the file was written. The first look (8-bit, as it only chooses frames) and the master
// dark come as in the 8-bit streaming mix, and so do fading trails.
bool DeepStreamAndWrite(MixHost& host, const MixRequest& request, const std::vector<MixFile>& files,
                        const std::vector<MixFile>& darkFiles, bool& surfaceOpen,
                        MixOutcome& outcome);

}  // namespace mix_detail
