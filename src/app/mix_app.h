// The application object: runs the main window modally and ends when it closes.
#pragma once

#include <QStringList>

class MixApp {
 public:
  MixApp() = default;
  virtual ~MixApp() = default;

  // Shows the main window modally; returns 0 once it has closed, so the program ends.
  virtual int InitInstance();

  // Files handed to the program (by the desktop entry) are mixed as if dropped on the window.
  void SetStartFiles(QStringList files) { startFiles_ = std::move(files); }

 private:
  QStringList startFiles_;
};
