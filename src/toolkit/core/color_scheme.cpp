#include "toolkit/core/color_scheme.h"

#include "platform/window.h"

namespace {

uint8_t BlendChannel(uint8_t a, uint8_t b, float t) {
  // The products stay in float, as the weight is one; the half is added in double.
  return static_cast<uint8_t>(static_cast<int>(b * (1.0f - t) + a * t + 0.5));
}

}  // namespace

platform::ColorRef BlendColors(platform::ColorRef a, platform::ColorRef b, float t) {
  // Written so that a NaN weight counts as 0 rather than reaching the integer conversion.
  if (!(t >= 0.0f)) t = 0.0f;
  if (t > 1.0f) t = 1.0f;
  return platform::Rgb(BlendChannel(platform::RedOf(a), platform::RedOf(b), t),
                       BlendChannel(platform::GreenOf(a), platform::GreenOf(b), t),
                       BlendChannel(platform::BlueOf(a), platform::BlueOf(b), t));
}

platform::ColorRef CKVR_Color::Lighten(float weight) const {
  return BlendColors(0xFFFFFF, m_value, weight);
}

CKVR_ColorScheme::CKVR_ColorScheme() {
  AssignDefaults();
}

void CKVR_ColorScheme::AssignDefaults() {
  static constexpr platform::ColorRef kFixed[8] = {0xA56E3A, 0xFFFFFF, 0x62C8FF, 0x000080,
                                                   0xC8FFC8, 0x004000, 0xFF6000, 0xFFFFFF};
  for (int i = 0; i < 8; ++i) m_colors[i] = CKVR_Color(kFixed[i]);
  m_colors[8] = CKVR_Color(m_colors[0].Lighten(0.5f));
  m_colors[9] = m_colors[0];
  m_colors[10] = m_colors[0];
  m_colors[11] = CKVR_Color(0);
}

int CKVR_ColorScheme::SetDefaults() {
  AssignDefaults();
  const platform::WindowHandle main = platform::MainWindow();
  if (main != 0 && platform::IsWindow(main)) platform::RedrawWindow(main);
  return 1;
}

CKVR_Color CKVR_ColorScheme::GetFillColor() const {
  return m_colors[1];
}

CKVR_ColorScheme& GetColorScheme() {
  static CKVR_ColorScheme scheme;
  return scheme;
}

namespace {
// Builds the scheme at start-up rather than on first use.
[[maybe_unused]] const CKVR_ColorScheme& g_startupScheme = GetColorScheme();
}  // namespace
