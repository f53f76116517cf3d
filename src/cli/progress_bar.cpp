/*
 * Keeps one terminal line up to date by erasing it and writing it whole again. Show holds the
 * state between calls: the current stage, when it began and when the line was last drawn. It hands
 * the derived times to Line, which with Duration only formats its arguments. The clock and the
 * output are functions given to the constructor.
 */
#include "cli/progress_bar.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

namespace {

constexpr int kMaxBarWidth = 30;
constexpr int kMinBarWidth = 5;
// Erases the line from the start: the next drawing or the caller's own text begins clean.
constexpr std::string_view kClearLine = "\r\033[K";

}  // namespace

// start_ calls now_, so now_ has to stay declared before it in the class.
ProgressBar::ProgressBar(std::function<void(std::string_view)> write, std::function<double()> now,
                         int columns)
    : write_(std::move(write)), now_(std::move(now)), columns_(columns), start_(now_()) {}

void ProgressBar::Show(std::string_view stage, std::optional<double> fraction) {
  const double now = now_();
  // The stage's clock restarts even when the drawing is skipped below, so the estimate never
  // counts time spent in an earlier stage.
  if (stage != stage_) {
    stage_ = std::string(stage);
    stageStart_ = now;
  }
  if (lastDrawn_ && now - *lastDrawn_ < kRedrawInterval) return;
  std::optional<double> left;
  if (fraction && *fraction > 0) {
    const double f = std::min(*fraction, 1.0);
    // Assumes a steady pace: 3 s for 0.42 of the stage leaves 3 * 0.58 / 0.42, about 4 s. A
    // fraction of 0 would divide by zero, hence the test above.
    left = (now - stageStart_) * (1 - f) / f;
  }
  lastDrawn_ = now;
  write_(std::string(kClearLine) + Line(stage, fraction, now - start_, left, columns_));
}

void ProgressBar::Clear() {
  if (!lastDrawn_) return;
  write_(kClearLine);
  // With no last drawing, the next Show draws without waiting for the interval.
  lastDrawn_.reset();
}

std::string ProgressBar::Line(std::string_view stage, std::optional<double> fraction,
                              double elapsed, std::optional<double> left, int columns) {
  std::string tail;
  double f = 0;
  if (fraction) {
    f = std::clamp(*fraction, 0.0, 1.0);
    char percent[8];
    // Rounded down, so 100% appears only when the fraction reaches 1.
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(std::floor(f * 100)));
    tail += percent;
    tail += "  ";
  }
  tail += Duration(elapsed) + " elapsed";
  if (left) tail += ", " + Duration(*left) + " left";

  std::string line(stage);
  const int room = columns - 1;
  // stage, " [", bar, "] ", tail; no bar where it would be too short to read
  const int width = std::min(kMaxBarWidth, room - static_cast<int>(line.size() + 4 + tail.size()));
  if (fraction && width >= kMinBarWidth) {
    // At 0.42, a bar of 30 cells gets floor(12.6) = 12 marks.
    const int filled = static_cast<int>(std::floor(f * width));
    line += " [" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(width - filled), ' ') + "] ";
  } else {
    line += ' ';
  }
  line += tail;
  if (static_cast<int>(line.size()) > room) line.resize(static_cast<size_t>(std::max(room, 0)));
  return line;
}

std::string ProgressBar::Duration(double seconds) {
  // Rounding comes before the split into units, so 59.7 s reads 1:00 and not 0:60.
  const long total = std::lround(std::max(seconds, 0.0));
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  }
  return text;
}

int TerminalColumns(int fd) {
  struct winsize size {};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}
