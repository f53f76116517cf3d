/*
 * Runs the dialog from construction to close, handing over any start files first.
 */
#include "app/mix_app.h"

#include <QFile>
#include <QFileInfo>
#include <string>
#include <vector>

#include "app/mix_dialog.h"
#include "platform/window.h"

int MixApp::InitInstance() {
  MixDialog dialog;
  platform::SetMainWindow(dialog.Handle());
  if (!startFiles_.isEmpty()) {
    std::vector<std::string> items;
    for (const QString& file : startFiles_) {
      // Relative names are resolved against the current directory.
      items.push_back(QFile::encodeName(QFileInfo(file).absoluteFilePath()).toStdString());
    }
    // Must precede exec(), since a paint starts the drop.
    dialog.SetInitialDrop(platform::DropHandle(std::move(items)));
  }
  dialog.exec();
  return 0;
}
