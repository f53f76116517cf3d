// The mix run: from the files a front end names to the mixed picture, by default a 24-bit BMP
// next to the first file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mix/mix_engine.h"
#include "platform/codecs.h"
#include "platform/parallel.h"
#include "platform/surface.h"
#include "platform/types.h"
#include "platform/window.h"

// How one dropped item fared when it was loaded and converted.
struct MixInputResult {
  std::string path;
  bool ok = false;
  std::string reason;  // the platform's one-line reason when !ok; may be empty
};

enum class MixStage {
  kLooking,  // the first look of a stack (calibration.h): done = frames looked at, total = N
  kLoading,  // done = inputs finished so far, total = N
  kMixing,   // done = output rows mixed so far, total = H
  kWriting,  // done = 0, total = 1
};

// A light frame that the first look left out (calibration.h), and why.
struct LeftOutFrame {
  std::string path;
  double brightness = 0;
  double median = 0;  // the stack's median brightness
};

// What a run came to, for front ends to decide their own messages and exit codes from; the
// host has already shown the run's message when RunMix returns it.
struct MixOutcome {
  enum class Result {
    kWritten,      // the mixed file is at outputPath
    kFailed,       // "Failed !": an input, the output or the run itself failed
    kTooFewFiles,  // "At least two images files are needed !": nothing was loaded
  };
  Result result = Result::kFailed;
  std::string outputPath;
  // Every input in drop order with how it fared, once the loads have run (empty when the run
  // failed before them, and for too few files).
  std::vector<MixInputResult> inputs;
  // Every dark frame with how it fared, when the run had any and got as far as reading them.
  std::vector<MixInputResult> darks;
  // The frames the first look left out, in input order.
  std::vector<LeftOutFrame> leftOut;
  // The frames written (FrameOptions), in order; on a failure, those before the failing one.
  std::vector<std::string> frames;
  // The folders the run made for the frames, outermost first: removed again, while still empty,
  // when the run fails.
  std::vector<std::string> madeFolders;
  // Why a run failed when no input is to blame: the output could not be made or written, or an
  // exception ended the run. Empty otherwise.
  std::string detail;
};

// Dark frames and the first look of a stack, for the streaming mix (calibration.h).
struct CalibrationOptions {
  // Their master dark (darks.h) is taken off every light frame; they are not inputs of the
  // mode or of the output name.
  std::vector<std::string> darks;
  // With a value K: frames whose brightness is off the stack's median by more than K x s are
  // left out (frame_rejection.h).
  std::optional<double> rejectK;
};

// The result after each input as a file of its own (prefix_mix.h): the command line's.
struct FrameOptions {
  std::string folder;                               // empty: no frames; else made when missing
  bool only = false;                                // the frames without the final output
  const platform::ImageEncoder* encoder = nullptr;  // null: the 24-bit BMP writer
  platform::EncodeOptions encodeOptions;
};

// What a front end asks of one run.
struct MixRequest {
  // MixMode (mix_engine.h), or one of the command line's StackModes: RunDropMix, the
  // window's, mixes those as kNormalMix.
  int mode = 0;
  uint32_t kappaHundredths = 300;  // sigma-clip's K x 100 (MixRule)
  bool autoOrient = false;         // turn each input upright, as its file's EXIF orientation says
  // Where the mixed image is written; empty: MixOutputName of the files, next to the first.
  std::string outputPath;
  // The output's format: null for the 24-bit BMP, else one of platform::ImageEncoders(), which
  // gets encodeOptions.
  const platform::ImageEncoder* encoder = nullptr;
  platform::EncodeOptions encodeOptions;
  // Progress calls to the host; without a client surface the run then mixes in bands of rows.
  bool progress = false;
  // Darks and the first look; the streaming mix only.
  CalibrationOptions calibration;
  // With kMaximumMix or kLightenMix, the fading trails' weight (PrefixRule, prefix_mix.h); 0
  // for none. The streaming mix only.
  uint32_t fadeWeight = 0;
  // The streaming mix only.
  FrameOptions frames;
  // The output's bits per sample: 8, or 16 (PNG and TIFF only); 0 for 16 when the output is PNG
  // or TIFF and an input has 16-bit samples, else 8. With any of these the streaming mix
  // computes at 16 bits when an input has 16-bit samples or the output is 16-bit. -1: every
  // input is read at 8 bits, as the window's runs are.
  int depth = -1;
};

// The engine's rule for the request's mode and options.
inline MixRule RuleOf(const MixRequest& request) {
  return MixRule{request.mode, request.kappaHundredths};
}

// One input, with its header read once for every step of the run that needs it (the window's
// choice between holding and streaming, the checks before anything is decoded).
struct MixFile {
  std::string path;
  uint64_t fileBytes = 0;
  std::optional<platform::ImageHeader> header;  // null: refused by its header (or unreadable)
  std::string reason;                           // why, when header is null
};

// The files at paths, in order, each header probed (platform::ProbeImageFile) once. An empty
// path names nothing and is left out, as a drop's empty items are.
std::vector<MixFile> ProbeMixFiles(const std::vector<std::string>& paths);
// The items of one drop, turned into a path list once, then probed.
std::vector<MixFile> ProbeMixFiles(const platform::DropHandle& drop);

// What the run needs of the window (or of whatever front end drives it): what only the front end
// has or does.
class MixHost {
 public:
  virtual ~MixHost() = default;
  // A drawing surface on the client area for the preview, and its rectangle; null for no
  // preview.
  virtual platform::Surface* ClientSurface() = 0;
  virtual platform::Rect ClientRect() = 0;
  // RedrawWindow(RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW): repaint everything now.
  virtual void Redraw() = 0;
  // A modal message with one OK button; returns when the user has closed it.
  virtual void ShowMessage(const std::string& text) = 0;
  virtual platform::WindowHandle Window() = 0;
  // Called after count more preview points were drawn on ClientSurface() (once per band of
  // mixed rows), so a window can show them.
  virtual void PreviewPointsDrawn(long count) { (void)count; }
  // The run is done with the surface that ClientSurface() returned.
  virtual void ReleaseClientSurface() {}
  // The run has failed: outcome holds every input's result and the run's own detail as far as
  // it got. Called just before the "Failed !" message, for a front end that says why with it.
  virtual void RunFailing(const MixOutcome& outcome) { (void)outcome; }
  // Called on the run's thread when the request asks for progress.
  virtual void Progress(MixStage stage, int done, int total) {
    (void)stage, (void)done, (void)total;
  }
};

// A front end without a window (the command line, benchmarks, tests): no preview, nothing to
// redraw, and messages left to whoever reads the outcome.
class WindowlessMixHost : public MixHost {
 public:
  platform::Surface* ClientSurface() override { return nullptr; }
  platform::Rect ClientRect() override { return {}; }
  void Redraw() override {}
  void ShowMessage(const std::string&) override {}
  platform::WindowHandle Window() override { return 0; }
};

inline constexpr const char* kNeedTwoFilesMessage = "At least two images files are needed !";
inline constexpr const char* kFailedMessage = "Failed !";

// Why a failed run failed, one line per cause, as front ends show it: "path: reason" for each
// input that failed, in drop order, then for each dark frame that failed, then the run's own
// detail.
std::vector<std::string> FailureReasons(const MixOutcome& outcome);

// Where the preview of a mix goes, on the thread that called MixWithPreview.
class MixPreview {
 public:
  virtual ~MixPreview() = default;
  // The points of one output row, in drawing order: (xs[i], y) in colours[i], each red |
  // green << 8 | blue << 16. The xs are distinct.
  virtual void DrawPoints(int y, std::span<const int> xs, std::span<const uint32_t> colours) = 0;
  // Output rows [0, rowsDone) are mixed and their points drawn, count of them since the last call.
  virtual void RowsDrawn(int rowsDone, long count) = 0;
};

// The mix with its preview scaled onto client: fills output as MixImages does, and draws the
// point (trunc(x * sx), trunc(y * sy)) of each output pixel in its colour, in row order, where
// it differs from the last point drawn (starting at (0, 0)); sx and sy are the client's width
// and height over the output's. Rows are mixed in bands across the cores; each finished band's
// points are drawn, in order, before any later band's.
void MixWithPreview(MixInputs inputs, int mode, CKVR_BmpAlpha32& output,
                    const platform::Rect& client, MixPreview& preview);

// The output file name: the first file's folder, every title joined by "-", "-Mix", ".bmp"
// (shortened where that would be too long a file name). files holds at least one.
std::string MixOutputName(const std::vector<MixFile>& files);
// Where the request's output goes: its path, else MixOutputName(files).
std::string MixOutputPath(const MixRequest& request, const std::vector<MixFile>& files);

// What every run does between the front end's files and its end: stop at fewer than two, catch
// what the steps throw, and on failure release the surface, then what the steps hold, then
// tell the host (RunFailing), show "Failed !" and redraw. run does the rest for two or more
// files and returns true when the file was written; it sets surfaceOpen once it has asked for
// the surface.
struct MixSteps {
  platform::FunctionRef<bool(bool& surfaceOpen, MixOutcome& outcome)> run;
  platform::FunctionRef<void()> release;
};
MixOutcome RunMixSteps(MixHost& host, const std::vector<MixFile>& files, const MixSteps& steps);

// What a run holds of the output besides its inputs.
enum class MixHolding {
  kEverything,  // the mix run: every input decoded, its 32-bit copy, and the output
  kRows,        // the streaming mix: bands only, and the inputs that decode whole
  // The streaming mix with an output encoded whole: also the output, the encoder's copy and its
  // working picture.
  kRowsAndOutput,
};

// Why encoder's format cannot hold a picture of width x height, naming target ("out.jpg: a JPEG
// holds at most 65500 x 65500 pixels; the mix is 70000 x 64"); empty when it can.
std::string TooLargeFor(const platform::ImageEncoder& encoder, const std::string& target,
                        int64_t width, int64_t height);

// Before anything is decoded, from the files' headers: the output's size and folder, and the
// memory the run would take within platform::MemoryBudget(), as holding says. False when the
// run cannot succeed; outcome's detail then says why. An input whose header is refused is left
// to its load, which refuses it the same way. Dark frames (streamed beside the inputs) count for
// memory only.
bool CheckMixBeforeDecoding(const MixRequest& request, const std::vector<MixFile>& files,
                            MixHolding holding, MixOutcome& outcome,
                            const std::vector<MixFile>& darks = {});

// OnDropFiles: the whole run, to its end, on the calling thread.
MixOutcome RunMix(MixHost& host, const MixRequest& request, const std::vector<MixFile>& files);
