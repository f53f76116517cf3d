#include "app/dialog_mix_host.h"

#include <QComboBox>
#include <QString>
#include <QStringList>

#include "app/mix_dialog.h"
#include "app/qt_adapters.h"

int DialogMixHost::SelectedMode() {
  return dialog_.ModeList() ? dialog_.ModeList()->currentIndex() : 0;
}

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
  QStringList details;
  if (text == kFailedMessage) {
    for (const std::string& line : FailureReasons(results_, details_)) {
      details.push_back(QString::fromStdString(line));
    }
  }
  app::ShowWarning(&dialog_, QString::fromStdString(text), details.join(u'\n'));
}

void DialogMixHost::InputsLoaded(const std::vector<MixInputResult>& results) {
  results_ = results;
}

void DialogMixHost::OutputWritten(const std::string& path) {
  written_ = path;
}

void DialogMixHost::FailureDetail(const std::string& detail) {
  details_.push_back(detail);
}

void DialogMixHost::BeginRun() {
  results_.clear();
  details_.clear();
  written_.reset();
}

platform::WindowHandle DialogMixHost::Window() {
  return dialog_.Handle();
}

void DialogMixHost::PreviewPointDrawn() {
  dialog_.PresentPreview();
}
