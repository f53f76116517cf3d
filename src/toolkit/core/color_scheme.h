// The toolkit's colour table: twelve colours set to fixed defaults at start-up, and the blend
// that derives the lighter ones.
#pragma once

#include <array>

#include "platform/types.h"

// Per channel b x (1 - t) + a x t, halves rounded up, t clamped to 0..1; top byte 0.
platform::ColorRef BlendColors(platform::ColorRef a, platform::ColorRef b, float t);

class CKVR_Color {
 public:
  CKVR_Color() = default;
  explicit CKVR_Color(platform::ColorRef value) : m_value(value) {}
  CKVR_Color(const CKVR_Color&) = default;
  CKVR_Color& operator=(const CKVR_Color&) = default;
  virtual ~CKVR_Color() = default;

  platform::ColorRef GetColor() const { return m_value; }
  // The colour blended toward white by weight (0 unchanged, 1 white); the object stays.
  platform::ColorRef Lighten(float weight) const;

  platform::ColorRef m_value = 0;
};

class CKVR_ColorScheme {
 public:
  static constexpr int kEntryCount = 12;

  // Entries black, then the defaults (no repaint: no window exists at start-up).
  CKVR_ColorScheme();
  virtual ~CKVR_ColorScheme() = default;
  CKVR_ColorScheme(const CKVR_ColorScheme&) = delete;
  CKVR_ColorScheme& operator=(const CKVR_ColorScheme&) = delete;

  // Resets every entry and repaints the application's main window at once when it has one.
  int SetDefaults();
  // A copy of entry 1: the tint of region images.
  CKVR_Color GetFillColor() const;

  std::array<CKVR_Color, kEntryCount> m_colors;

 private:
  void AssignDefaults();
};

// The one colour scheme of the program, built during static initialisation.
CKVR_ColorScheme& GetColorScheme();
