/*
 * Settles 8 or 16 bits separately for the output, the frames and the computation, from the request
 * and the inputs' and darks' headers. ComputesDeep builds on the other two decisions, so a change
 * to either also moves the working depth.
 */
#include "mix/mix_depth.h"

#include <algorithm>
#include <string>
#include <vector>

namespace mix_detail {

namespace {

bool AnyDeep(const std::vector<MixFile>& files) {
  // An empty list gives false, so a run without darks is decided by its inputs alone.
  return std::any_of(files.begin(), files.end(), HasDeepSamples);
}

// PNG and TIFF; null is the BMP writer.
bool HoldsDeepSamples(const platform::ImageEncoder* encoder) {
  if (encoder == nullptr) return false;
  return encoder->mimeType == "image/png" || encoder->mimeType == "image/tiff";
}

}  // namespace

bool HasDeepSamples(const MixFile& file) {
  // A file whose header is not set counts as not deep.
  return file.header && file.header->sampleBits == 16;
}

bool ReadsDeep(const MixFile& file) {
  return HasDeepSamples(file) || (file.header && file.header->width <= 0);
}

bool TakesDeepOutput(const MixRequest& request) {
  return HoldsDeepSamples(request.encoder);
}

int OutputDepth(const MixRequest& request, const std::vector<MixFile>& files,
                const std::vector<MixFile>& darks) {
  // Tested before the depth, so frames only with depth 16 still gives 8 here; FramesDepth can then
  // still make the run deep.
  if (request.frames.only && !request.frames.folder.empty()) return 8;  // no output is written
  if (request.depth < 0 || request.depth == 8 || request.depth == 16) {
    return request.depth == 16 ? 16 : 8;
  }
  return TakesDeepOutput(request) && (AnyDeep(files) || AnyDeep(darks)) ? 16 : 8;
}

int FramesDepth(const MixRequest& request, const std::vector<MixFile>& files,
                const std::vector<MixFile>& darks) {
  const bool asked =
      request.depth == 16 || (request.depth == 0 && (AnyDeep(files) || AnyDeep(darks)));
  return asked && HoldsDeepSamples(request.frames.encoder) ? 16 : 8;
}

bool ComputesDeep(const MixRequest& request, const std::vector<MixFile>& files,
                  const std::vector<MixFile>& darks) {
  if (request.depth < 0) return false;
  // Depth 8 with a 16-bit input still computes at 16 bits, though OutputDepth returns 8.
  return AnyDeep(files) || AnyDeep(darks) || OutputDepth(request, files, darks) == 16 ||
         (!request.frames.folder.empty() && FramesDepth(request, files, darks) == 16);
}

}  // namespace mix_detail
