/*
 * Checks a stack's inputs before the mix itself. DarkSizeMismatch compares header sizes alone,
 * while LookAtFrames measures the brightness of every light and lets RejectFrames pick the ones to
 * leave out. ApplyFirstLook runs that look when rejectK is set and turns its result into flags for
 * the caller and an outcome to report.
 */
#include "mix/calibration.h"

#include <algorithm>
#include <new>

#include "mix/frame_rejection.h"
#include "mix/run_parts.h"
#include "platform/brightness.h"
#include "platform/codecs.h"
#include "platform/parallel.h"
#include "platform/types.h"

std::string DarkSizeLine(int darkWidth, int darkHeight, const std::string& path, int width,
                         int height) {
  return "dark frames are " + std::to_string(darkWidth) + " x " + std::to_string(darkHeight) +
         ", but " + path + " is " + std::to_string(width) + " x " + std::to_string(height);
}

std::string DarkSizeMismatch(const std::vector<MixFile>& darks,
                             const std::vector<MixFile>& lights) {
  int64_t width = 0;
  int64_t height = 0;
  // The darks come first, so the first of them with a known size becomes the reference for all
  // later files.
  for (const auto* files : {&darks, &lights}) {
    for (const MixFile& file : *files) {
      const std::optional<platform::ImageHeader>& header = file.header;
      const std::string& path = file.path;
      if (!header || header->width <= 0) continue;
      // A width of 0 means that there is no reference yet; sizes of 0 or less were skipped above,
      // so no file can set it to that.
      if (width == 0) {
        width = header->width;
        height = header->height;
      } else if (header->width != width || header->height != height) {
        return DarkSizeLine(static_cast<int>(width), static_cast<int>(height), path,
                            static_cast<int>(header->width), static_cast<int>(header->height));
      }
    }
    // Only a dark's size says what the others must be.
    if (width == 0) return std::string();
  }
  return std::string();
}

FirstLook LookAtFrames(MixHost& host, bool progress, const std::vector<std::string>& lights,
                       double k) {
  const size_t n = lights.size();
  FirstLook look;
  look.results.resize(n);
  std::vector<double> brightness(n, 0);
  // Each call writes only to its own index of vectors sized beforehand, so calls for different
  // lights share no element.
  auto lookAt = [&](size_t i) {
    MixInputResult& result = look.results[i];
    result.path = lights[i];
    try {
      // Cleared first, so that a message left by an earlier picture is not taken for this one's
      // reason.
      platform::SetLastError(std::string());
      const std::optional<double> b = platform::PictureBrightness(lights[i]);
      result.ok = b.has_value();
      if (b) {
        brightness[i] = *b;
      } else {
        result.reason = platform::LastError();
      }
    } catch (const std::bad_alloc&) {
      // Running out of memory on one light becomes that light's result, and the others still get
      // theirs.
      result.reason = "out of memory";
    }
  };
  if (progress) host.Progress(MixStage::kLooking, 0, static_cast<int>(n));
  mix_detail::ForEachReporting(host, progress, MixStage::kLooking, n, lookAt);
  for (const MixInputResult& result : look.results) look.failed = look.failed || !result.ok;
  // A failed light still has the initial brightness of 0, which would distort the median, so the
  // rule is not applied at all.
  if (look.failed) return look;
  const FrameRejection rejection = RejectFrames(brightness, k);
  look.leftOut = rejection.leftOut;
  for (size_t i = 0; i < n; ++i) {
    if (look.leftOut[i]) look.lines.push_back({lights[i], brightness[i], rejection.median});
  }
  return look;
}

bool ApplyFirstLook(MixHost& host, bool progress, const CalibrationOptions& calibration,
                    const std::vector<std::string>& lights, std::vector<bool>& leftOut,
                    MixOutcome& outcome) {
  // Set before any return, so the caller has one flag per light even when no look is made or it
  // fails.
  leftOut.assign(lights.size(), false);
  if (!calibration.rejectK) return true;
  FirstLook look = LookAtFrames(host, progress, lights, *calibration.rejectK);
  if (look.failed) {
    outcome.inputs = std::move(look.results);
    return false;
  }
  leftOut = look.leftOut;
  const size_t kept = static_cast<size_t>(std::count(leftOut.begin(), leftOut.end(), false));
  // Moved before the check below, so the outcome lists the left-out frames even when the run is
  // refused, and the message can count them.
  outcome.leftOut = std::move(look.lines);
  // This also refuses a single light with nothing left out: kept is 1, and the message says 0 of
  // 1.
  if (kept < 2) {
    outcome.detail = "the first look left out " + std::to_string(outcome.leftOut.size()) + " of " +
                     std::to_string(lights.size()) + " frames, and at least two are needed";
    return false;
  }
  return true;
}
