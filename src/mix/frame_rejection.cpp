/*
 * Judges each frame's brightness against the stack with medians rather than a mean and standard
 * deviation, so a few spoiled frames barely move the limit they are measured by. RejectFrames
 * calls Median twice, first on the values and then on their distances from the first result.
 */
#include "mix/frame_rejection.h"

#include <algorithm>
#include <cmath>

namespace {

// The median absolute deviation times this estimates the standard deviation of normal data.
constexpr double kMadToSigma = 1.4826;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  const size_t half = values.size() / 2;
  // Afterwards nothing before half exceeds values[half], so the lower middle value is the maximum
  // of that part: 4, 1, 3, 2 gives high 3, low 2 and median 2.5.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half),
                   values.end());
  const double high = values[half];
  if (values.size() % 2 == 1) return high;
  const double low =
      *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(half));
  return (low + high) / 2;
}

}  // namespace

FrameRejection RejectFrames(std::span<const double> brightness, double k) {
  FrameRejection result;
  result.leftOut.assign(brightness.size(), false);
  if (brightness.empty()) return result;
  result.median = Median(std::vector<double>(brightness.begin(), brightness.end()));
  std::vector<double> deviations;
  deviations.reserve(brightness.size());
  for (double b : brightness) deviations.push_back(std::fabs(b - result.median));
  result.spread = kMadToSigma * Median(std::move(deviations));
  // With more than half the frames equal the spread is 0, and the test below would drop every
  // frame that differs at all.
  if (result.spread == 0) return result;
  for (size_t i = 0; i < brightness.size(); ++i) {
    result.leftOut[i] = std::fabs(brightness[i] - result.median) > k * result.spread;
  }
  return result;
}

std::string LeftOutLine(const std::string& path, double brightness, double median) {
  return "left out: " + path + ": brightness " + std::to_string(std::lround(brightness)) +
         ", the stack's median " + std::to_string(std::lround(median));
}
