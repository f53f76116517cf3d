/*
 * Checks colour mixing and the default colour table against values worked out by hand. One test
 * drives BlendColors over its weight range, the next repeats a blend through Lighten, and
 * ExpectDefaults then compares a whole scheme, first the global one, later a local one that was
 * altered and reset. The last test also swaps the process-wide main window, so it saves the old
 * handle first and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/window.h"
#include "toolkit/core/color_scheme.h"

namespace {

TEST(ColorSchemeTest, BlendColorsRoundsAndClamps) {
  // t is the weight of a: the result is b + (a - b) * t per channel. Red 10 over 0 at 0.25 gives
  // 2.5, which rounds up to 3. A weight outside 0 to 1 acts as the nearer end, and NaN acts as 0.
  struct Case {
    platform::ColorRef a;
    platform::ColorRef b;
    float t;
    platform::ColorRef expected;
  };
  const Case cases[] = {
      // Halves 156.5 and 182.5 go up; 210.0 stays.
      {0xFFFFFF, 0xA56E3A, 0.5f, platform::Rgb(157, 183, 210)},
      {0xFFFFFF, 0xA56E3A, 0.0f, 0xA56E3A},
      {0xFFFFFF, 0xA56E3A, 1.0f, 0xFFFFFF},
      {0xFFFFFF, 0xA56E3A, -2.0f, 0xA56E3A},
      {0xFFFFFF, 0xA56E3A, 7.0f, 0xFFFFFF},
      {0xFFFFFF, 0xA56E3A, std::numeric_limits<float>::quiet_NaN(), 0xA56E3A},
      {platform::Rgb(10, 0, 0), platform::Rgb(0, 0, 0), 0.25f, platform::Rgb(3, 0, 0)},
      // Top bytes of the inputs never reach the result.
      {0xFF123456, 0xAB654321, 0.3f, BlendColors(0x123456, 0x654321, 0.3f)},
      {0xFF000000, 0xFF000000, 0.5f, 0},
  };
  for (const Case& c : cases) {
    const platform::ColorRef got = BlendColors(c.a, c.b, c.t);
    EXPECT_EQ(got, c.expected) << std::hex << c.a << " " << c.b << " " << c.t;
    EXPECT_EQ(got & 0xFF000000u, 0u);
  }
}

TEST(ColorSchemeTest, ColorLightensTowardWhite) {
  const CKVR_Color c(0xA56E3A);
  EXPECT_EQ(c.GetColor(), 0xA56E3Au);
  EXPECT_EQ(c.Lighten(0.0f), 0xA56E3Au);
  EXPECT_EQ(c.Lighten(0.5f), platform::Rgb(157, 183, 210));
  EXPECT_EQ(c.Lighten(1.0f), 0xFFFFFFu);
  EXPECT_EQ(c.GetColor(), 0xA56E3Au);
  EXPECT_EQ(CKVR_Color().GetColor(), 0u);
}

void ExpectDefaults(const CKVR_ColorScheme& scheme) {
  // Entry 8 is entry 0 lightened by half: (58 + 255) / 2 = 156.5 gives 157.
  const platform::ColorRef expected[CKVR_ColorScheme::kEntryCount] = {
      platform::Rgb(58, 110, 165), platform::Rgb(255, 255, 255), platform::Rgb(255, 200, 98),
      platform::Rgb(128, 0, 0),    platform::Rgb(200, 255, 200), platform::Rgb(0, 64, 0),
      platform::Rgb(0, 96, 255),   platform::Rgb(255, 255, 255), platform::Rgb(157, 183, 210),
      platform::Rgb(58, 110, 165), platform::Rgb(58, 110, 165),  0};
  for (int i = 0; i < CKVR_ColorScheme::kEntryCount; ++i) {
    EXPECT_EQ(scheme.m_colors[i].GetColor(), expected[i]) << "entry " << i;
  }
  EXPECT_EQ(scheme.GetFillColor().GetColor(), 0xFFFFFFu);
}

TEST(ColorSchemeTest, GlobalSchemeHasDefaultsAfterStartUp) {
  ExpectDefaults(GetColorScheme());
}

class CountingWindow : public platform::Window {
 public:
  void RedrawNow() override { ++redraws; }
  int redraws = 0;
};

TEST(ColorSchemeTest, SetDefaultsResetsAndRepaintsTheMainWindow) {
  CKVR_ColorScheme scheme;
  CountingWindow window;
  const platform::WindowHandle handle = platform::RegisterWindow(&window);
  const platform::WindowHandle before = platform::MainWindow();

  // No main window: only the entries are reset.
  platform::SetMainWindow(0);
  scheme.m_colors[1] = CKVR_Color(0x123456);
  EXPECT_EQ(scheme.SetDefaults(), 1);
  ExpectDefaults(scheme);
  EXPECT_EQ(window.redraws, 0);

  platform::SetMainWindow(handle);
  scheme.m_colors[8] = CKVR_Color(0);
  EXPECT_EQ(scheme.SetDefaults(), 1);
  ExpectDefaults(scheme);
  EXPECT_EQ(window.redraws, 1);

  // A main window that has gone is not asked; the platform's window test holds that a handle
  // that has gone is never redrawn.
  platform::UnregisterWindow(handle);
  // The window is a local object, so its handle must not remain the main window after the test.
  platform::SetMainWindow(before);
}

}  // namespace
