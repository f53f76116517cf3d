// The progress line of quillmere-mix on a terminal: the stage, a bar, the percentage, the time
// since the start and an estimate of the time the stage still needs, on one line that is
// redrawn in place at most ten times a second and cleared at the end. The caller decides
// whether there is a terminal at all.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

class ProgressBar {
 public:
  // write gets every piece of output; now gives seconds on a steady clock; columns is the
  // terminal's width, which the line never reaches (a line that wraps cannot be redrawn).
  ProgressBar(std::function<void(std::string_view)> write, std::function<double()> now,
              int columns);

  // fraction: how much of stage is done, 0 to 1; none for a stage that cannot tell (the
  // writing). Drawn at once the first time, then only when a tenth of a second has gone by
  // since the last drawing.
  void Show(std::string_view stage, std::optional<double> fraction);
  // Clears the line, when one was drawn.
  void Clear();

  // The line for these figures, at most columns - 1 characters long: "mixing [####    ]  42%
  // 0:03 elapsed, 0:04 left"; the bar goes first when the terminal is narrow, then the rest.
  static std::string Line(std::string_view stage, std::optional<double> fraction, double elapsed,
                          std::optional<double> left, int columns);
  // 0:07, 1:05, 1:02:03.
  static std::string Duration(double seconds);

  static constexpr double kRedrawInterval = 0.1;

 private:
  std::function<void(std::string_view)> write_;
  std::function<double()> now_;
  int columns_;
  double start_ = 0;
  std::string stage_;
  double stageStart_ = 0;
  std::optional<double> lastDrawn_;  // when, if ever
};

// The width of the terminal on fd, or 80 when it does not say.
int TerminalColumns(int fd);
