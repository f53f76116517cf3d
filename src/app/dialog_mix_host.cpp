#include "app/dialog_mix_host.h"

#include <QComboBox>
#include <QString>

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
  app::ShowWarning(&dialog_, QString::fromStdString(text));
}

platform::WindowHandle DialogMixHost::Window() {
  return dialog_.Handle();
}

void DialogMixHost::PreviewPointsDrawn(long) {
  dialog_.PresentPreview();
}
