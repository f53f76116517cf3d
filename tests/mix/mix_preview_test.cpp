// The banded mix with its preview against the per-pixel mix with the preview rule applied to
// every pixel: the same points in the same order, and the same output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "mix/mix_engine.h"
#include "mix/mix_run.h"
#include "platform/types.h"
#include "toolkit/images/bmp_alpha32.h"

namespace {

// Runs MixWithPreview and MixImages over the same generated inputs and demands identical preview
// points and identical output pixels. ReferencePoints rebuilds the expected points from the pixels
// MixImages reports, while Recorder collects what MixWithPreview draws along with its row and
// point counts. The test repeats this for modes 0 to 3 at each combination of sizes and client
// rectangle, with a fresh pair of outputs each time.
struct Point {
  int x;
  int y;
  uint32_t colour;
  friend bool operator==(const Point&, const Point&) = default;
};

// Lets a failed comparison print the point; the stream goes back to decimal so that later numbers
// are not shown in hex.
std::ostream& operator<<(std::ostream& os, const Point& p) {
  return os << "(" << p.x << ", " << p.y << ") #" << std::hex << p.colour << std::dec;
}

class Recorder final : public MixPreview {
 public:
  // One call carries points of a single row y, with xs and colours running in parallel. Appending
  // them keeps the draw order, which the test compares too.
  void DrawPoints(int y, std::span<const int> xs, std::span<const uint32_t> colours) override {
    EXPECT_EQ(xs.size(), colours.size());
    for (size_t i = 0; i < xs.size(); ++i) points.push_back({xs[i], y, colours[i]});
  }
  void RowsDrawn(int rowsDone, long count) override {
    // Once false it stays false. Each call must report more rows than the last, the first at least
    // 1, but a count of 0 is allowed, since rows may add no point.
    inOrder = inOrder && rowsDone > lastRows && count >= 0;
    lastRows = rowsDone;
    counted += count;
  }

  std::vector<Point> points;
  int lastRows = 0;
  long counted = 0;
  bool inOrder = true;
};

// Channels from a few levels, so colour sums and grey distances tie often.
std::unique_ptr<CKVR_BmpAlpha32> MakeInput(int width, int height, uint32_t seed) {
  auto image = std::make_unique<CKVR_BmpAlpha32>();
  EXPECT_EQ(image->SetSize(width, height), 1);
  // 64 and 192 both lie 64 from mid-grey 128, and 100 and 156 both lie 28 from it.
  static const uint32_t kLevels[] = {0, 64, 100, 128, 156, 192, 255};
  uint32_t h = seed * 2654435761u + 1;
  for (int i = 0; i < width * height; ++i) {
    h = h * 1664525u + 1013904223u;
    auto level = [&](int shift) { return kLevels[(h >> shift) % 7]; };
    image->m_pBits[i] = (h & 0xFF000000u) | level(5) << 16 | level(13) << 8 | level(21);
  }
  return image;
}

// The preview rule applied after each pixel the engine reports.
std::vector<Point> ReferencePoints(MixInputs inputs, int mode, CKVR_BmpAlpha32& output,
                                   const platform::Rect& client) {
  // Only the client's size matters, not its origin: {10, 20, 110, 70} over a 301 x 200 output
  // gives 100/301 and 50/200.
  const double sx = static_cast<double>(client.right - client.left) / output.m_nWidth;
  const double sy = static_cast<double>(client.bottom - client.top) / output.m_nHeight;
  std::vector<Point> points;
  // Starting at (0, 0) means the very first pixel yields no point, so a 1 x 1 output expects none
  // at all.
  int lastX = 0;
  int lastY = 0;
  MixImages(inputs, mode, output, [&](int x, int y, uint32_t colour) {
    const int px = static_cast<int>(x * sx);
    const int py = static_cast<int>(y * sy);
    // Compares with the last point only, not with all earlier ones. At scale 0.5, x = 1 repeats x
    // = 0 and is dropped, yet output row 1 draws preview row 0 again.
    if (px == lastX && py == lastY) return;
    points.push_back({px, py, colour});
    lastX = px;
    lastY = py;
  });
  return points;
}

struct Case {
  std::string name;
  std::vector<std::pair<int, int>> sizes;  // of the inputs, in drop order
  platform::Rect client;
};

TEST(MixPreviewTest, BandedPointsMatchThePerPixelMixInEveryMode) {
  const platform::Rect window{0, 0, 542, 275};
  const std::vector<Case> cases = {
      {"one pixel", {{1, 1}, {1, 1}}, window},
      {"smaller than the window", {{271, 137}, {271, 137}}, window},
      {"twice the window", {{1084, 550}, {1084, 550}, {1084, 550}}, window},
      {"tall, in many bands", {{600, 3000}, {590, 2990}}, window},
      {"different sizes", {{700, 180}, {333, 420}, {690, 415}}, window},
      {"one tall input", {{3, 2000}, {41, 7}}, window},
      {"a wide output", {{5000, 30}, {4000, 31}}, window},
      {"client taller than wide", {{640, 481}, {639, 480}}, {0, 0, 7, 900}},
      {"client not at the origin", {{300, 200}, {301, 199}}, {10, 20, 110, 70}},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<CKVR_BmpAlpha32>> owned;
    std::vector<const CKVR_BmpAlpha32*> inputs;
    int width = 0;
    int height = 0;
    for (const auto& [w, h] : c.sizes) {
      // The position in the drop enters the seed, so inputs of equal size still differ: three of
      // 1084 x 550 get 1634, 1665 and 1696.
      owned.push_back(MakeInput(w, h, static_cast<uint32_t>(owned.size() * 31 + w + h)));
      inputs.push_back(owned.back().get());
      // The output takes the widest width and the tallest height, possibly from different inputs:
      // 700 x 180 with 333 x 420 gives 700 x 420.
      width = std::max(width, w);
      height = std::max(height, h);
    }
    for (int mode = 0; mode < 4; ++mode) {
      SCOPED_TRACE(c.name + ", mode " + std::to_string(mode));
      CKVR_BmpAlpha32 expected;
      CKVR_BmpAlpha32 actual;
      ASSERT_EQ(expected.SetSize(width, height), 1);
      ASSERT_EQ(actual.SetSize(width, height), 1);
      const std::vector<Point> want = ReferencePoints(inputs, mode, expected, c.client);

      Recorder recorder;
      MixWithPreview(inputs, mode, actual, c.client, recorder);

      // Stops here on a mismatch, as the loop below indexes both lists by the expected size.
      ASSERT_EQ(recorder.points.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(recorder.points[i], want[i]) << "point " << i;
      }
      EXPECT_TRUE(recorder.inOrder);
      // The last report must reach the full height, even when its rows added no points.
      EXPECT_EQ(recorder.lastRows, height);
      EXPECT_EQ(recorder.counted, static_cast<long>(want.size()));
      const size_t pixels = static_cast<size_t>(width) * height;
      // Compares whole 32-bit pixels, so the top byte has to agree as well as the colour.
      EXPECT_TRUE(std::equal(actual.m_pBits, actual.m_pBits + pixels, expected.m_pBits));
    }
  }
}

}  // namespace
