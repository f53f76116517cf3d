// What the mix run and the streaming mix share: the preview plotter, progress over parallel
// tasks, and how a failed output is worded. Private to src/mix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "mix/mix_run.h"
#include "platform/file.h"
#include "platform/parallel.h"
#include "platform/row_decoder.h"
#include "platform/surface.h"
#include "platform/types.h"

class CKVR_BmpAlpha32;

namespace mix_detail {

// The preview points of whole output rows. Within a row the preview row is fixed, so only the
// first column of each run of columns that share a preview column can be drawn: after it, the
// last point drawn is that point. The last point drawn before a row is thus known without
// drawing the rows above it, so the colours of each band's candidate points can be gathered on
// the band's own thread, and only drawing them is left in order.
class PreviewPlotter {
 public:
  PreviewPlotter(int width, int height, const platform::Rect& client);

  // The reported colours of the candidate points of rows [yBegin, yEnd), row after row; output
  // row yBegin + r starts at first + r * step.
  std::vector<uint32_t> Gather(int yBegin, int yEnd, const uint32_t* first, ptrdiff_t step) const;

  // Draws rows [yBegin, yEnd) from their gathered colours; returns the number of points drawn.
  long Draw(int yBegin, int yEnd, const std::vector<uint32_t>& colours, MixPreview& preview);

 private:
  double sy_;
  std::vector<int> columns_;  // the first output column of each run
  std::vector<int> xs_;       // its preview column
  int lastX_ = 0;
  int lastY_ = 0;
};

// The host's client surface as the preview's target.
class SurfacePreview final : public MixPreview {
 public:
  SurfacePreview(MixHost& host, platform::Surface& surface);
  void DrawPoints(int y, std::span<const int> xs, std::span<const uint32_t> colours) override;
  void RowsDrawn(int, long count) override { host_.PreviewPointsDrawn(count); }

 private:
  MixHost& host_;
  platform::Surface& surface_;
  platform::BitmapInfoHeader header_;
  std::vector<uint32_t> row_;
};

// task(0) .. task(count - 1) across the cores; with progress, the host hears (stage, tasks done,
// count) on the calling thread as they finish.
void ForEachReporting(MixHost& host, bool progress, MixStage stage, size_t count,
                      platform::FunctionRef<void(size_t)> task);

// Writes the mixed picture to path in the request's format; 1 when written, 0 with a reason in
// platform::LastError() otherwise (may throw platform::FileError).
int WriteMixedImage(const MixRequest& request, CKVR_BmpAlpha32& image, const std::string& path);

// A reason about the output file that starts with its name.
std::string AboutOutput(const std::string& target, const std::string& reason);

// The reason of a file error without the path it starts with.
std::string ReasonOf(const platform::FileError& e);

// Opens in's row decoder at sampleBits per sample and takes its size; a file that cannot be
// opened, or memory that runs out, marks the input failed with its reason.
template <typename Input>
void OpenInputRows(Input& in, int sampleBits) {
  try {
    in.decoder = platform::OpenRowDecoder(in.path, sampleBits);
    if (in.decoder) {
      in.width = in.decoder->Width();
      in.height = in.decoder->Height();
    } else {
      in.failed = true;
      in.reason = platform::LastError();
    }
  } catch (const std::bad_alloc&) {
    in.failed = true;
    in.reason = "out of memory";
  }
}

// True when count files may be open at once beside the descriptors kept for the output, the
// libraries and the front end (raising the soft limit when that is needed); else false with the
// line in detail.
bool FitsOpenFileLimit(uint64_t count, std::string& detail);

}  // namespace mix_detail
