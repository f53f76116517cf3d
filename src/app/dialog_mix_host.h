// The main window as the host of a mix run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mix/mix_run.h"

class MixDialog;

class DialogMixHost final : public MixHost {
 public:
  explicit DialogMixHost(MixDialog& dialog) : dialog_(dialog) {}

  int SelectedMode() override;
  platform::Surface* ClientSurface() override;
  platform::Rect ClientRect() override;
  void Redraw() override;
  void ShowMessage(const std::string& text) override;
  platform::WindowHandle Window() override;
  void PreviewPointDrawn() override;
  void InputsLoaded(const std::vector<MixInputResult>& results) override;
  void OutputWritten(const std::string& path) override;
  void FailureDetail(const std::string& detail) override;

  // Forgets what the last run reported; called before each run.
  void BeginRun();
  // After a run: the file it wrote and how many photos went into it; empty when none.
  const std::optional<std::string>& Written() const { return written_; }
  int InputCount() const { return static_cast<int>(results_.size()); }

 private:
  MixDialog& dialog_;
  std::vector<MixInputResult> results_;
  std::vector<std::string> details_;
  std::optional<std::string> written_;
};
