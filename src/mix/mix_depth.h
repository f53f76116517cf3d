// The depth a streaming run computes at and writes at: 16 bits a sample when a 16-bit input or
// dark or --depth 16 asks for it, else 8, so that runs on 8-bit pictures never change.
#pragma once

#include <string>
#include <vector>

#include "mix/mix_run.h"

namespace mix_detail {

// True when the file's header says it has 16-bit samples.
bool HasDeepSamples(const MixFile& file);
// True when a 16-bit run reads the file at 16 bits: its header says it has 16-bit samples, or
// tells no size, so that its depth is not known before it is decoded. Other files are read at 8
// bits and widened as they are mixed.
bool ReadsDeep(const MixFile& file);
// True when the request's output format takes 16-bit samples: PNG and TIFF.
bool TakesDeepOutput(const MixRequest& request);

// The depth the output of request is written at: request.depth when 8 or 16; 0: 16 when the
// output is PNG or TIFF and an input (or dark) has 16-bit samples, else 8; -1: 8. With the
// frames only there is no output: 8.
int OutputDepth(const MixRequest& request, const std::vector<MixFile>& files,
                const std::vector<MixFile>& darks);
// The depth its frames (request.frames) are written at: 16 when their format is PNG or TIFF and
// request.depth is 16, or 0 with an input (or dark) that has 16-bit samples (the run then
// computes at 16 bits); else 8, the 16-bit results of a 16-bit run narrowed as its output's are.
int FramesDepth(const MixRequest& request, const std::vector<MixFile>& files,
                const std::vector<MixFile>& darks);
// True when the run computes at 16 bits: a 16-bit input or dark, a 16-bit output or 16-bit
// frames (never with request.depth -1).
bool ComputesDeep(const MixRequest& request, const std::vector<MixFile>& files,
                  const std::vector<MixFile>& darks);

}  // namespace mix_detail
