// The terminal progress line, on a clock the test moves by hand.
#include "cli/progress_bar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(ProgressBarTest, Durations) {
  const struct {
    double seconds;
    const char* text;
  } cases[] = {{0, "0:00"},       {-3, "0:00"},      {7.4, "0:07"},
               {7.6, "0:08"},     {65, "1:05"},      {3599, "59:59"},
               {3600, "1:00:00"}, {3723, "1:02:03"}, {36000, "10:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(ProgressBar::Duration(c.seconds), c.text) << c.seconds;
}

TEST(ProgressBarTest, LineHasStageBarPercentElapsedAndLeftAndFitsTheTerminal) {
  const struct {
    const char* stage;
    std::optional<double> fraction;
    double elapsed;
    std::optional<double> left;
    int columns;
    const char* line;
  } cases[] = {
      {"mixing", 0.42, 3, 4, 80,
       "mixing [############                  ]  42%  0:03 elapsed, 0:04 left"},
      {"mixing", 1.0, 3, 0, 80,
       "mixing [##############################] 100%  0:03 elapsed, 0:00 left"},
      {"loading", 0.0, 0, std::nullopt, 80,
       "loading [                              ]   0%  0:00 elapsed"},
      {"writing", std::nullopt, 65, std::nullopt, 80, "writing 1:05 elapsed"},
      // Narrower terminals: a shorter bar, then none, then the line cut short of the edge.
      {"mixing", 0.5, 3, 3, 60, "mixing [##########          ]  50%  0:03 elapsed, 0:03 left"},
      {"mixing", 0.5, 3, 3, 43, "mixing  50%  0:03 elapsed, 0:03 left"},
      {"mixing", 0.5, 3, 3, 20, "mixing  50%  0:03 e"},
  };
  for (const auto& c : cases) {
    const std::string line = ProgressBar::Line(c.stage, c.fraction, c.elapsed, c.left, c.columns);
    EXPECT_EQ(line, c.line);
    EXPECT_LT(static_cast<int>(line.size()), c.columns) << line;
  }
}

// A recorder of what the bar writes, on a clock set by hand.
struct Terminal {
  double now = 100;
  std::vector<std::string> writes;
  ProgressBar Bar(int columns = 80) {
    return ProgressBar([this](std::string_view text) { writes.emplace_back(text); },
                       [this] { return now; }, columns);
  }
};

TEST(ProgressBarTest, RedrawsAtMostTenTimesASecondAndEstimatesFromTheStage) {
  Terminal terminal;
  ProgressBar bar = terminal.Bar();
  bar.Show("loading", 0.0);  // the first is drawn at once
  ASSERT_EQ(terminal.writes.size(), 1u);
  EXPECT_EQ(terminal.writes[0],
            "\r\033[Kloading [                              ]   0%  0:00 elapsed");
  for (int i = 1; i <= 9; ++i) {  // a hundredth of a second apart: none drawn
    terminal.now += 0.01;
    bar.Show("loading", i / 10.0);
  }
  EXPECT_EQ(terminal.writes.size(), 1u);
  terminal.now = 100.125;  // past a tenth of a second after the first drawing
  bar.Show("mixing", 0.0);
  ASSERT_EQ(terminal.writes.size(), 2u);
  EXPECT_NE(terminal.writes[1].find("mixing"), std::string::npos) << terminal.writes[1];

  // A quarter mixed two seconds into the stage: six more to go; elapsed counts from the start.
  terminal.now += 2;
  bar.Show("mixing", 0.25);
  ASSERT_EQ(terminal.writes.size(), 3u);
  EXPECT_NE(terminal.writes[2].find(" 25%  0:02 elapsed, 0:06 left"), std::string::npos)
      << terminal.writes[2];

  bar.Clear();
  ASSERT_EQ(terminal.writes.size(), 4u);
  EXPECT_EQ(terminal.writes[3], "\r\033[K");
  bar.Clear();  // nothing drawn since: nothing to clear
  EXPECT_EQ(terminal.writes.size(), 4u);
}

TEST(ProgressBarTest, NothingShownNothingCleared) {
  Terminal terminal;
  ProgressBar bar = terminal.Bar();
  bar.Clear();
  EXPECT_TRUE(terminal.writes.empty());
}

}  // namespace
