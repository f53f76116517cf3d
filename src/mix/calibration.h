// Dark frames and the first look of a stack, for the streaming mix: what a front end asks for,
// and the checks and the look that come before any band is decoded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mix/mix_run.h"

// Before anything is decoded, from the files' headers: every dark and every light must have the
// first dark's size. Empty when they agree (headers that tell no size, or that are refused, are
// left to the decoders); else "dark frames are 6000 x 4000, but b.jpg is 4000 x 3000".
std::string DarkSizeMismatch(const std::vector<MixFile>& darks, const std::vector<MixFile>& lights);
// The same line for sizes known some other way.
std::string DarkSizeLine(int darkWidth, int darkHeight, const std::string& path, int width,
                         int height);

// The first look at every light, in parallel (with progress, Progress: kLooking): each one's
// brightness, and the frames that the rule leaves out. A light that cannot be decoded is a failed
// input, with its reason in results; leftOut is then empty.
struct FirstLook {
  std::vector<MixInputResult> results;  // one per light, in order
  std::vector<bool> leftOut;
  std::vector<LeftOutFrame> lines;  // the left-out frames, in order
  bool failed = false;
};
FirstLook LookAtFrames(MixHost& host, bool progress, const std::vector<std::string>& lights,
                       double k);

// The first look when calibration asks for one (K in rejectK): leftOut gets a flag per light,
// all false without a look. False when the run cannot go on (a light that cannot be decoded,
// fewer than two kept); outcome then says why. The left-out lines go to outcome.leftOut.
bool ApplyFirstLook(MixHost& host, bool progress, const CalibrationOptions& calibration,
                    const std::vector<std::string>& lights, std::vector<bool>& leftOut,
                    MixOutcome& outcome);
