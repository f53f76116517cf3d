#include "platform/resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/types.h"
#include "support/support.h"

namespace {

std::vector<uint8_t> FixtureBytes(const std::string& name) {
  return test_support::ReadBytes(std::string(QUILLMERE_FIXTURES) + "/" + name);
}

// Resources 9001 (a BMP) and 9002 (not a BMP) are embedded into this test program by
// quillmere_add_resources in tests/CMakeLists.txt.
TEST(ResourcesTest, EmbeddedFilesAreFoundByNumber) {
  const auto bmp = FixtureBytes("bmp/rgb24.bmp");
  const auto text = FixtureBytes("bmp/pattern.ppm");
  ASSERT_FALSE(bmp.empty());
  auto found = platform::FindResource(9001);
  EXPECT_EQ(std::vector<uint8_t>(found.begin(), found.end()), bmp);
  found = platform::FindResource(9002);
  EXPECT_EQ(std::vector<uint8_t>(found.begin(), found.end()), text);
  EXPECT_TRUE(platform::FindResource(12345).empty());
}

TEST(ResourcesTest, BitmapResourcesLoadInTheScreenFormat) {
  auto bitmap = platform::LoadBitmapResource(9001);
  ASSERT_TRUE(bitmap) << platform::LastError();
  EXPECT_EQ(bitmap->Width(), 5);
  EXPECT_EQ(bitmap->Height(), 3);
  EXPECT_EQ(bitmap->BitsPerPixel(), 32);
  EXPECT_FALSE(bitmap->IsTopDown());
  // Top-left pixel of the pattern is red: bytes blue, green, red, 0.
  const uint8_t* top = bitmap->Row(0);
  EXPECT_EQ(std::vector<uint8_t>(top, top + 4), (std::vector<uint8_t>{0, 0, 255, 0}));

  // Natively, as a DIB section in the picture's own format.
  auto native = platform::LoadBitmapResource(9001, platform::BmpLoadMode::Native);
  ASSERT_TRUE(native);
  EXPECT_EQ(native->BitsPerPixel(), 24);
  EXPECT_EQ(native->Width(), 5);

  EXPECT_EQ(platform::LoadBitmapResource(9002), nullptr);  // not a BMP
  EXPECT_EQ(platform::LoadBitmapResource(12345), nullptr);
  EXPECT_FALSE(platform::LastError().empty());
}

TEST(ResourcesTest, RegisteringAtRunTime) {
  static const uint8_t bytes[] = {1, 2, 3};
  const platform::ResourceEntry entries[] = {{9100, bytes, sizeof bytes}, {9101, bytes, 0}};
  platform::RegisterResources(entries);
  EXPECT_EQ(platform::FindResource(9100).size(), 3u);
  EXPECT_EQ(platform::FindResource(9100).data(), bytes);
  EXPECT_TRUE(platform::FindResource(9101).empty());
}

}  // namespace
