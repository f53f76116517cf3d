// The main window as the host of a mix run.
#pragma once

#include <QString>
#include <string>

#include "mix/mix_run.h"

class MixDialog;

class DialogMixHost final : public MixHost {
 public:
  explicit DialogMixHost(MixDialog& dialog) : dialog_(dialog) {}

  platform::Surface* ClientSurface() override;
  platform::Rect ClientRect() override;
  void Redraw() override;
  void ShowMessage(const std::string& text) override;
  platform::WindowHandle Window() override;
  void PreviewPointsDrawn(long count) override;
  void RunFailing(const MixOutcome& outcome) override;
  // Asked for (MixRequest::progress) only to know when the writing starts.
  void Progress(MixStage stage, int done, int total) override;

 private:
  MixDialog& dialog_;
  QString failureDetails_;  // for the next "Failed !" box
};
