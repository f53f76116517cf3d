// Frames spoiled by headlights, clouds or twilight, found by their brightness against the stack's.
#pragma once

#include <span>
#include <string>
#include <vector>

// The rejection threshold (K) when none is asked for, and the range asked for values keep to.
inline constexpr int kDefaultRejectK = 3;
inline constexpr int kMinRejectK = 1;
inline constexpr int kMaxRejectK = 10;

struct FrameRejection {
  double median = 0;  // m: the median brightness of the stack
  double spread = 0;  // s: 1.4826 x the median absolute deviation from m
  std::vector<bool> leftOut;
};

// With m and s as above, frame i is left out when |brightness[i] - m| > k x s; when s is 0
// nothing is. The median of an even count is the mean of its two middle values.
FrameRejection RejectFrames(std::span<const double> brightness, double k);

// "left out: IMG_0042.jpg: brightness 512, the stack's median 118" (values rounded).
std::string LeftOutLine(const std::string& path, double brightness, double median);
