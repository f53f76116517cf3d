#include "app/dialog_mix_host.h"

#include <QString>
#include <QStringList>
#include <utility>

#include "app/mix_dialog.h"
#include "app/qt_adapters.h"

platform::Surface* DialogMixHost::ClientSurface() {
  return &dialog_.ClientSurface();
}

platform::Rect DialogMixHost::ClientRect() {
  return {0, 0, dialog_.width(), dialog_.height()};
}

void DialogMixHost::Redraw() {
  dialog_.RedrawNow();
}

void DialogMixHost::ShowMessage(const std::string& text) {
  // Everything drawn so far stays visible while the box is up.
  dialog_.PresentNow();
  // The box keeps its one fixed text; why it failed, file by file, is behind its details.
  QString details;
  if (text == kFailedMessage) details = std::exchange(failureDetails_, QString());
  app::ShowWarning(&dialog_, QString::fromStdString(text), details);
}

void DialogMixHost::RunFailing(const MixOutcome& outcome) {
  QStringList lines;
  for (const std::string& line : FailureReasons(outcome)) {
    lines.push_back(QString::fromStdString(line));
  }
  failureDetails_ = lines.join(u'\n');
}

platform::WindowHandle DialogMixHost::Window() {
  return dialog_.Handle();
}

void DialogMixHost::Progress(MixStage stage, int, int) {
  // The last points may have come within the preview's interval: the whole preview is on the
  // screen before the file is written.
  if (stage == MixStage::kWriting) dialog_.PresentNow();
}

void DialogMixHost::PreviewPointsDrawn(long) {
  dialog_.PresentPreview();
}
