// The first look as the streaming mix runs it: its progress stage and its failures.
#include "mix/calibration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/codecs.h"
#include "support/support.h"

namespace {

class LookingHost : public WindowlessMixHost {
 public:
  std::vector<std::pair<int, int>> looked;  // (done, total) of kLooking
  void Progress(MixStage stage, int done, int total) override {
    if (stage == MixStage::kLooking) looked.emplace_back(done, total);
  }
};

TEST(FirstLook, ReportsItsOwnStageAndLeavesOutTheOddFrame) {
  test_support::TempDir dir;
  std::vector<std::string> paths;
  for (int i = 0; i < 6; ++i) {
    paths.push_back(dir.At("f" + std::to_string(i) + ".png"));
    const uint32_t grey = i == 2 ? 0xF0F0F0 : 0x202020 + static_cast<uint32_t>(i) * 0x010101;
    test_support::WritePng(paths.back(), 8, 8, [grey](int, int) { return grey; });
  }
  LookingHost host;
  const FirstLook look = LookAtFrames(host, true, paths, 3);
  ASSERT_FALSE(look.failed);
  EXPECT_EQ(look.leftOut, (std::vector<bool>{false, false, true, false, false, false}));
  ASSERT_EQ(look.lines.size(), 1u);
  EXPECT_EQ(look.lines[0].path, paths[2]);
  EXPECT_EQ(look.lines[0].brightness, 3 * 0xF0);
  ASSERT_FALSE(host.looked.empty());
  EXPECT_EQ(host.looked.front(), std::make_pair(0, 6));
  EXPECT_EQ(host.looked.back(), std::make_pair(6, 6));
  for (size_t i = 1; i < host.looked.size(); ++i) {
    EXPECT_GT(host.looked[i].first, host.looked[i - 1].first);
  }

  // A frame that cannot be decoded fails the look with its reason; nothing is left out.
  std::ofstream(dir.At("notes.png")) << "hello";
  paths.push_back(dir.At("notes.png"));
  const FirstLook bad = LookAtFrames(host, true, paths, 3);
  EXPECT_TRUE(bad.failed);
  ASSERT_EQ(bad.results.size(), paths.size());
  EXPECT_FALSE(bad.results.back().ok);
  EXPECT_EQ(bad.results.back().reason, "not an image file");
  EXPECT_TRUE(bad.results.front().ok);
  EXPECT_TRUE(bad.lines.empty());
}

}  // namespace
