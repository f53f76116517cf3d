// The first look as the streaming mix runs it: its progress stage and its failures.
#include "mix/calibration.h"

#include <filesystem>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "mix/stream_mix.h"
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

namespace {

// A JPEG that its Exif block (orientation 6) says must be turned a quarter clockwise.
std::vector<uint8_t> TurnedJpeg(const std::string& plainPath) {
  std::vector<uint8_t> bytes = test_support::ReadBytes(plainPath);
  const uint8_t tiff[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3,
                          0,   1,   0,  0, 0, 6, 0, 0, 0, 0, 0,    0,    0};
  std::vector<uint8_t> app1 = {0xFF, 0xE1, 0, 2 + 6 + sizeof tiff, 'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), std::begin(tiff), std::end(tiff));
  bytes.insert(bytes.begin() + 2, app1.begin(), app1.end());
  return bytes;
}

TEST(FirstLook, DarksAndRejectionNeverRunUnseenOnAWholeRun) {
  // A stack that must be turned upright is mixed whole, which has neither: it fails instead of
  // mixing the frames as they are.
  test_support::TempDir dir;
  const std::string plain = dir.At("plain.jpg");
  test_support::WritePng(dir.At("p.png"), 16, 8, [](int, int) { return 0x404040u; });
  auto image = platform::DecodeImageFile(dir.At("p.png"));
  ASSERT_TRUE(image);
  ASSERT_TRUE(EncodeImageFile(*image, plain, *platform::FindImageEncoder("image/jpeg")));
  const std::vector<uint8_t> turned = TurnedJpeg(plain);
  std::ofstream(dir.At("turned.jpg"), std::ios::binary)
      .write(reinterpret_cast<const char*>(turned.data()),
             static_cast<std::streamsize>(turned.size()));
  for (bool reject : {false, true}) {
    MixRequest request;
    request.autoOrient = true;
    request.outputPath = dir.At("out.bmp");
    if (reject) {
      request.calibration.rejectK = 3;
    } else {
      request.calibration.darks = {plain};
    }
    WindowlessMixHost host;
    const MixOutcome outcome =
        RunStreamMix(host, request, ProbeMixFiles({dir.At("turned.jpg"), plain}));
    EXPECT_EQ(outcome.result, MixOutcome::Result::kFailed);
    EXPECT_EQ(outcome.detail,
              "dark frames and the first look do not combine with turning inputs upright");
    EXPECT_FALSE(std::filesystem::exists(request.outputPath));
  }
}

}  // namespace
